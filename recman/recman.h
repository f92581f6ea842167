// The record manager: an embedded keyed record store, reached through the
// platform's interrupt 7Bh exactly as the resident record manager it stands
// in for.
//
// Each record file is one SQLite database (schema.h, docs/record-files.md).
// Every change is committed before its request returns, so a process that
// dies at any moment leaves a consistent file holding every change whose
// request returned. Several processes may use one file: a request waits up to
// three seconds for another process's write and then answers RM_FILE_IN_USE, and an
// update or delete of a record that another block or process changed since
// this block read it answers RM_CONFLICT. Each request costs about a logarithm of the
// file's size; no request loads the whole file.
//
// Outside a caller's transaction, a connection keeps the read of its last
// request open while nothing is committed to the file, so that the requests on
// one record (Get Position, Get Direct, Update) need no new one, and its
// checkpoints run in an upkeep thread (upkeep.h), never inside a request.
//
// A file's log is only ever applied to the state of the file it was written
// against (log_identity.h), and what lies beside a file is looked at before
// anything opens it (companions.h); every failure of the system answers the
// status that names its cause (status.h).
//
// The position block (128 bytes, the caller's memory) holds what identifies
// the block's open file: bytes 0-3 a mark, 4-7 the slot, 8-11 a serial, and
// 12-15 the current record's position. A block that is not open answers RM_NOT_OPEN.
// Requests are made one at a time: each holds the request lock (upkeep.h) from
// start to end, whichever thread makes it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/vectors.h"
#include "recman/layout.h"

// Loads the record manager: installs it at vector 7Bh, offset 0033h. Also
// makes writes beyond a file size limit fail with a status instead of
// killing the process (SIGXFSZ is ignored).
void rm_install();

// Where the record manager's notices go: lines that tell the operator of
// something it did on its own, such as a log that was not written against the
// file it lies beside, set aside instead of applied. Null restores the
// default, which writes "record manager: LINE" on standard error.
void rm_set_notice_handler(void (*handler)(const char *line));

// The request handler behind interrupt 7Bh.
void rm_interrupt(pc_record_request *request);

// Told how far a check or a salvage has come: `done` records of `total` (0
// while the total is not known). A check calls it with `done` 0 while
// SQLite checks the database's pages, before the first record.
using rm_progress = void (*)(uint64_t done, uint64_t total);
// Builds a record file and installs it under `name`, as Create does, but lets
// the caller fill it first: the new file, of the layout block `layout` (the
// data buffer of Create, `layout_length` bytes), is made beside `name` under a name
// of its own, which `fill` is given; `fill` puts the records in through
// ordinary requests (Open of that name, Insert..., Close: the file must be
// closed when it returns) and returns 0, or a status that abandons the build.
// The new file is then checked as rmutil check does, synced, given the old
// file's owner and permissions, and renamed over `name`, its folder synced
// before and after. An existing file is replaced only with `replace` (else
// RM_FILE_EXISTS), and only when no process has it open (RM_FILE_IN_USE, at once: the caller may
// try again); it is locked exclusively from the start to the rename, so that nobody opens it
// meanwhile (their opens wait up to three seconds, then answer RM_FILE_IN_USE), and what its log
// holds is taken into it first. On any failure the old file is as it was and nothing of the new one
// is left. Returns 0, or the status of the first failure (the create statuses, the statuses of the
// checks, or fill's). `fill` may be null: an empty file, as Create makes. REQUIRES: not called from
// within a request.
int rm_build_file(const char *name, const uint8_t *layout, uint16_t layout_length, bool replace,
                  int (*fill)(const char *new_name, void *context), void *context);

// Verifies a record file: SQLite's integrity check, every record's length and
// keys against its bytes and the indexes, unique keys unique, and the stored
// counts. Returns 0 and fills problems (empty when the file is sound), or the
// status for a file that cannot be opened, or RM_OUT_OF_MEMORY when memory ran out during
// the check (no fault of the file); rm_last_os_error() then gives the cause.
// May throw std::bad_alloc.
int rm_check_file(const char *name, std::vector<std::string> *problems,
                  rm_progress progress = nullptr);

// What a salvage met on its way (recman/salvage.cpp).
enum rm_salvage_kind {
  SALVAGE_LEFT_OUT,      // a record not saved: its data cannot be used, or the file cannot give it
  SALVAGE_DAMAGED_PART,  // positions on a page that cannot be read whole: `count` records there
                         // that no index names are lost (-1: not known)
  SALVAGE_OUT_OF_ORDER,  // saved, after the records in key order: the key's index misses it
  SALVAGE_BOOKKEEPING,   // saved as it is, though the file's bookkeeping of it is damaged
  SALVAGE_DOUBTFUL,      // saved, but its bytes may be damaged: it lies on a damaged page
  SALVAGE_LOST,          // an account that an index entry names, at a position where the file
                         // holds another record: lost (`why` names its key value)
  SALVAGE_UNINDEXED,     // saved, but no index entry names it: found without its entry (it may
                         // come from another file, or its entry was lost)
  SALVAGE_NOTICE,        // what the salvage found and read past: damage that no record needs,
                         // pages that cannot be read, a damaged tree, where the layout came from
};
struct rm_salvage_note {
  rm_salvage_kind kind;
  int64_t position;       // the record's position; for a part, its first; 0 for no place
  int64_t last_position;  // a part of the file: its last position; else `position`
  std::string why;
  int64_t count = 0;  // SALVAGE_DAMAGED_PART: see there
  int os_error = 0;   // the system's error number behind it (EIO), or 0
};

// What a salvage did, in all. `left_out` counts each record left out once:
// those named by position and those a damaged part counts; `lost` the
// accounts whose index entries name a position that holds another record;
// `unindexed` the records saved that no index entry names. `counted` is the
// number of records the file says it holds (-1 when that count is damaged or
// lost); `certain` says that the salvage saw every page that can hold a
// record and every index entry, so that whatever it did not name is not in
// the file. `layout` says where the layout came from when it was not the
// file's own (empty: the file's own).
struct rm_salvage_summary {
  uint64_t saved = 0, left_out = 0, parts = 0, out_of_order = 0, lost = 0, unindexed = 0;
  int64_t counted = -1;
  bool certain = true;
  std::string layout;
  std::string temporary_folder;  // set when the salvage failed there (no space, no access)
};

// Reads every record of a record file that can still be read, below the
// requests (which stop at the first damage), for a save of a damaged file.
//
// The salvage works on a private copy of the file and its log, made in the
// temporary folder (TMPDIR, else /tmp) under the file's read lock where the
// record manager can open the file, so that the damaged file is never
// written; a page that the disk cannot give (EIO) is told with its cause. It
// reads every page itself, SQLite's header, schema and log included
// (recman/salvage_map.h): the records of every page of the records' table that
// its tree reaches, and, when that tree is damaged or its root is lost, every
// page that no other part of the file claims and that holds cells of a
// record's shape; every index entry likewise. The layout is the file's own;
// where it is lost, the one of `layout_file` (another record file of the same
// layout: a backup, or a file made with the create line that stat printed),
// else a record length that every record found has, without keys (then all
// comes in position order), and a note says which.
//
// Every record is held against the index entries of each key: an entry
// whose position holds no record, or another record than the one it names,
// names an account that is lost (by its key value and position); a record
// that an entry of each key names is whole; one that some key's index does
// not name is saved and told as found without its entry.
//
// With a key number, the records come in that key's order as far as its
// index leads to them, then every other one in position order; with -1, all
// in position order. Each record goes to `saved`. A record is left out, and
// told to `noted` once, when its data is not of a length the file allows,
// when the file cannot give it (each position an index names on a damaged
// page, and the page's part as a range), when an index names its position
// but no row is there, or when a key that allows no duplicates would repeat
// the value of a record saved (so that what is saved loads into a file of the
// same layout). A callback that returns false ends the salvage there.
// Returns 0 and fills `summary`, or the status of a file that cannot be read
// (RM_FILE_NOT_FOUND, RM_NOT_A_RECORD_FILE for no database at all,
// RM_ACCESS_DENIED, RM_FILE_IN_USE...), RM_INVALID_KEY_NUMBER for a key the
// layout does not have, RM_IO_ERROR with the detail when the layout is lost and
// cannot be had, RM_OUT_OF_MEMORY when memory ran out, RM_DISK_FULL or
// RM_IO_ERROR when the temporary folder failed (summary->temporary_folder names
// it); rm_last_os_error() then gives the cause. May throw std::bad_alloc.
int rm_salvage_file(const char *name, int key_number,
                    const std::function<bool(std::string_view record)> &saved,
                    const std::function<bool(const rm_salvage_note &)> &noted,
                    rm_progress progress = nullptr, rm_salvage_summary *summary = nullptr,
                    const char *layout_file = nullptr);

// The layout of a record file that open refuses (RM_NOT_A_RECORD_FILE, or RM_IO_ERROR for a
// damaged record file), read from its pages as the salvage reads them: `damage`
// says what is wrong, in words; a damaged value is 0 (the page size) or -1
// (the count of records, a key's count of distinct values). Works on a
// private copy, as the salvage does. Returns 0, or the status the open
// answers when the layout itself is lost or the file is no record file.
struct rm_damaged_layout {
  rm_layout layout;
  int64_t records = -1;
  std::vector<int64_t> distinct;  // per key (a key without duplicates: `records`)
  std::vector<std::string> damage;
};
int rm_read_damaged_layout(const char *name, rm_damaged_layout *out);

// --- The run record ---------------------------------------------------------
// A record file keeps a record of the runs that changed it (docs/record-files.md,
// "The run record"): for each run, a row of its own, and in each record it
// changed an entry with the bytes before and after, committed in the change's
// own transaction, so that after a kill or a power loss the record holds
// exactly the changes the file holds.

// The runs a file keeps unless the declaration says otherwise.
constexpr int RM_DEFAULT_RUNS_KEPT = 10;
constexpr int RM_MAX_RUNS_KEPT = 1000;

// What a program says of its run.
struct rm_run_declaration {
  std::string program;                 // its name, for a list of runs
  std::vector<std::string> arguments;  // as given
  int64_t undoes = 0;                  // the run whose changes it puts back, or 0
  size_t field_offset = 0, field_length = 0;  // bytes every entry holds (0: just those changed)
  int keep = RM_DEFAULT_RUNS_KEPT;     // runs kept, this one among them; 0 records nothing
};

// From now on, every change this process makes to the record file `name`
// (the file it names now, by any name: a link, another path) belongs to the
// run declared, until another declaration; a run whose first change never
// comes leaves nothing. Changes inside a caller's transaction, and changes
// that alter a record's length, are not recorded. A declaration without a
// program ends the run: later changes belong to none. Call between requests.
void rm_declare_run(const char *name, const rm_run_declaration &run);

// What the declared run left alone: records it was to change and did not
// (an undo's accounts changed since), noted with its end. Call between
// requests, before the file's close.
void rm_note_left_alone(int64_t count);

// A run kept in a file.
struct rm_run_info {
  int64_t id = 0;
  int64_t began = 0;    // seconds since 1970
  int64_t ended = 0;    // when the program closed the file, or 0: stopped before
  int64_t changed = -1;  // records changed, when it ended
  int64_t left_alone = -1;  // records it left alone, as its program said (rm_note_left_alone)
  int64_t undoes = 0;
  bool recorded = true;  // false: declared to keep no record of its changes (keep 0)
  std::string program;
  std::vector<std::string> arguments;
  std::string file;  // the file's name, links resolved, when the run began
};
// The runs kept in the file that the open block `position_block` is of,
// newest first (none for a file of an older schema version, which keeps no
// runs). Returns 0 or the status of a failure; RM_IO_ERROR for a damaged row.
int rm_read_runs(const uint8_t *position_block, std::vector<rm_run_info> *runs);

// One change recorded in a record: the run's, a range of the record's bytes
// and its values before and after.
struct rm_change {
  int64_t run = 0;
  size_t offset = 0;
  std::string before, after;
  bool stands = false;  // nothing changed the record since but changes that came to nothing
};
struct rm_record_changes {
  std::vector<rm_change> changes;  // oldest first
  // The index of the change of the run asked for that stands: nothing changed
  // the record since but changes undone again (-1: none). Asked for run 0,
  // the newest change, when it stands.
  int standing = -1;
};
// The changes recorded in the current record of the open block, as the
// block last read it, and which of `run`'s stands. Returns 0 or a status
// (RM_INVALID_POSITIONING without a current record).
int rm_changes_of_current(const uint8_t *position_block, int64_t run, rm_record_changes *out);

// How many records of the block's file hold a change of each of `runs` (by
// index), reading every record: for runs that stopped before their end.
int rm_count_changes(const uint8_t *position_block, const std::vector<int64_t> &runs,
                     std::vector<int64_t> *counts);
