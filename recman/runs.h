// The run record inside a record file: the table of runs (rm_run) and what
// the record manager does for the run that a program declares (recman.h,
// rm_declare_run), so that every change the run makes commits together with
// its record, in the change's own transaction.
//
// A run's row is written in the transaction of its first change: its id
// (one above the newest kept, so never reused while the newest stays), the
// random key its stamps are reckoned from (stamp.h), when it began, the
// program, its arguments, the run it undoes and the file's name; the runs
// beyond the number to keep go in the same transaction (never the run being
// undone). Each change of the run puts its entry in the record's history
// (history.h), the entries of runs no longer kept dropped on the way. The
// run's end and its count of records changed are noted when the program
// closes the file; a run stopped before (killed, a fatal report) has none.
//
// A change belongs to the run when the file keeps runs (schema version 3;
// an older file of version 2 is brought to it before its first change), no
// caller's transaction is open, and the record keeps its length. A run
// declared to keep no record of its changes still gets its row (with a stamp
// key of 0), so that a list of runs shows it; the runs beyond the most kept
// then go. A change of
// an undo run (one that undoes another) is refused (RM_CONFLICT) unless it
// puts back exactly the change of the run it undoes, and that change stands
// (history.h): so nothing changed since is ever put back.
// Used inside the record manager only, with the request lock held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recman/recman.h"

struct rm_connection;
struct rm_cursor;

// The run declared for a file in this process.
struct rm_run_state {
  std::string name;  // the file, as the declaration named it
  rm_run_declaration declared;
  bool begun = false;  // its row is committed
  int64_t id = 0, key = 0;
  int64_t changed = 0;        // records it changed, in this process
  int64_t left_alone = -1;    // records it left alone, as the program said (-1: not said)
  std::vector<int64_t> kept;  // the runs kept when it began, ascending
  // Set by a change under way, taken by its commit.
  bool beginning = false, new_entry = false;
};

// At connect: gives the connection the run declared for its file, if any.
void rm_attach_declared_run(rm_connection &c);

// What an update of the block's current record to `data` is to the declared
// run: none of its changes, one that the file records in the record's
// history, or one of a run that keeps no record of its changes (declared
// with `keep` 0: only its row is written, so that the file knows it ran).
enum rm_run_role { RUN_NONE, RUN_RECORDED, RUN_UNRECORDED };
rm_run_role rm_run_role_of(const rm_connection &conn, const rm_cursor &c, std::string_view data);
// For an undo run: RM_CONFLICT unless `data` puts back the undone run's
// change to the block's record, and that change stands; else RM_OK (also
// for the undo of a run that kept no record of its changes, which gives
// nothing to check against).
int16_t rm_check_undo(rm_connection &conn, const rm_cursor &c, std::string_view data);
// Inside the update's write scope, before its statement, for a change of the
// run: begins the run at its first change; for a recorded one, gives the
// record's new stamp and history.
void rm_run_change(rm_connection &conn, const rm_cursor &c, std::string_view data, rm_run_role role,
                   int64_t *stamp, std::string *history);
// After that change committed.
void rm_run_change_committed(rm_connection &conn);
// At the close of the last block of a writer connection whose run began:
// notes the run's end and count, as far as it can (a failure leaves the run
// as one that stopped).
void rm_note_run_end(rm_connection &conn);

// The runs kept in the file, newest first. Throws rm_error(RM_IO_ERROR) for
// a damaged row.
void rm_read_run_rows(rm_connection &conn, std::vector<rm_run_info> *runs);
// The changes recorded in the block's current record (see recman.h).
void rm_changes_of(rm_connection &conn, const rm_cursor &c, int64_t run, rm_record_changes *out);
// How many records hold an entry of each of `runs`, into `counts` (by index).
void rm_count_run_changes(rm_connection &conn, const std::vector<int64_t> &runs,
                          std::vector<int64_t> *counts);
// What is wrong with the rows of rm_run, for rmutil check: one line each.
void rm_check_run_rows(rm_connection &conn, std::vector<std::string> *problems);
