// A connection of the record manager to a record file: the open (which file
// a name gives, what lies beside it, the checks of the schema and layout),
// the pragmas every connection runs with, the prepared statements of the
// requests, and the close, which takes the log into the file when this
// process is its last user. Used inside the record manager only.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "recman/layout.h"
#include "recman/snapshot.h"
#include "recman/sql.h"

// Orders in which a key seek walks the index.
enum rm_seek {
  SEEK_EQUAL,
  SEEK_GREATER,
  SEEK_GREATER_EQUAL,
  SEEK_LESS,
  SEEK_LESS_EQUAL,
  SEEK_FIRST,
  SEEK_LAST,
  SEEK_NEXT,
  SEEK_PREVIOUS,
  SEEK_COUNT
};
enum rm_step { STEP_FIRST, STEP_LAST, STEP_NEXT, STEP_PREVIOUS, STEP_COUNT };

// Columns of a seek's row: the index entry, then the record it names (NULL
// when there is none).
enum rm_seek_column { SEEK_VALUE, SEEK_SEQUENCE, SEEK_POSITION, SEEK_RECORD };

struct rm_upkeep_file;
struct rm_file_handles;
struct rm_run_state;

// One open database file, shared by every block of the process that opens the
// same file in the same access mode. The database is closed with
// sqlite3_close_v2, so it goes once the member statements are finalized.
//
// Snapshot: outside a caller's transaction, the read transaction of the last
// read is kept open after its request (`snapshot`), so that the requests that
// follow on the same record need no new one. `snapshot_mark` is the log's mark
// at its start, valid when it is known exactly; a request reads in the open
// snapshot only while the log's mark is still that one, and a write upgrades
// it when nothing was committed since.
struct rm_connection {
  sqlite3 *db = nullptr;
  rm_layout layout;
  bool has_duplicates = false;
  bool readonly = false;
  bool exclusive = false;
  int schema = 0;                   // the file's schema version (schema.h)
  bool stamped = false;             // the file has rm_log (log_identity.h): schema 2 and up
  // A writer that found no log beside the file is still to move it to a
  // state of its own before its first change (rm_before_first_change).
  bool fresh_state_pending = false;
  rm_run_state *run = nullptr;      // the run declared for the file (runs.h), or null
  // Runs met in histories: each one's stamp key and the run it undoes (runs.cpp).
  std::map<int64_t, std::pair<int64_t, int64_t>> run_keys;
  bool in_transaction = false;      // a Begin Transaction of the caller is open
  int16_t transaction_lost = 0;     // the caller's transaction was rolled back: the status why
  const char *lost_detail = "";     // and the words
  int64_t transaction_changes = 0;  // rows changed on the connection before it began
  uint32_t transaction_frames = 0;  // the log's frames when it began
  std::chrono::steady_clock::time_point last_used{};  // the end of the last request on it
  rm_file_handles *handles = nullptr;                 // the process's descriptors of the file
  dev_t device = 0;
  ino_t inode = 0;
  int opens = 0;
  uint64_t transaction_serial = 0;              // raised at every Begin Transaction of the caller
  const volatile uint8_t *wal_index = nullptr;  // the -shm index's first page (handles')
  rm_upkeep_file *upkeep = nullptr;             // background checkpoints (writers only)
  bool snapshot = false;                        // a read transaction of ours is open
  bool snapshot_begun = false;                  // its first statement has run
  bool snapshot_exact = false;                  // snapshot_mark is exactly the snapshot's
  rm_wal_mark snapshot_mark{};

  sql_statement get_record, update_data, update_history, update_record, insert_record,
      delete_record;
  sql_statement insert_index, delete_index, find_index, value_exists, read_counters, write_counters;
  sql_statement read_distinct, add_distinct;
  sql_statement begin, begin_read, upgrade, commit, rollback;
  sql_statement seek[SEEK_COUNT];
  sql_statement step[STEP_COUNT];

  ~rm_connection();
};

// Opens and validates a record file; throws rm_error (RM_FILE_NOT_FOUND,
// RM_INVALID_NAME, RM_NOT_A_RECORD_FILE, RM_ACCESS_DENIED, RM_FILE_IN_USE,
// RM_OUT_OF_MEMORY, RM_IO_ERROR). The name is a plain file name, whatever its
// text. A file in a folder this process cannot write can be opened read-only:
// with no log beside it, it is read as a file that nobody writes meanwhile. A
// file is open by one name at a time, in every process (RM_FILE_IN_USE
// otherwise): SQLite keeps the log beside the name, symbolic links resolved,
// so that two names (hard links, a bind mount) would give one file two logs
// (identity.h). What lies at the companions' names is looked at first
// (companions.h); a process that has the file to itself sets aside a log or
// journal not its own and puts a file switched to a rollback journal back
// into write-ahead-log mode; one that finds the file open elsewhere must find
// those processes' log and index at the names. A child made by fork does not
// use its parent's connections (see rm_connection::~rm_connection, fork.h).
// A file that these checks refuse (RM_NOT_A_RECORD_FILE) but whose pages show
// the record manager's tables is a damaged record file: RM_IO_ERROR, with the
// detail naming the damage and the salvage as the next step.
std::unique_ptr<rm_connection> rm_connect(const char *name, bool readonly, bool exclusive);
// The same, answering RM_NOT_A_RECORD_FILE for every file the checks refuse,
// for the salvage, which reads such a file as it lies.
std::unique_ptr<rm_connection> rm_connect_as_it_is(const char *name, bool readonly, bool exclusive);

// Whether `name` is the name the connection's file was opened by, as far as
// SQLite's log and index go (the same last part in the same folder).
bool rm_opened_by(const rm_connection &c, const char *name);

// Before the first change of a writer connection, outside any transaction of
// its own: moves the file to a state of its own when the writer found no log
// beside it (log_identity.h), and brings a file of schema version 2 to the
// run record's version (schema.h), preparing its statements anew. Nothing is
// written to a file that the connection never changes. Throws rm_error.
void rm_before_first_change(rm_connection &c);

// Before a change: the log and index at the file's names must still be the
// ones this process writes through, whole (companions.h). Throws rm_error(RM_IO_ERROR),
// with the detail noted, once they are not: nothing more is written.
void rm_check_log_held(rm_connection &c);

// The last close of a file found its log written over (before its checkpoint,
// or by the checks of the checkpoint itself, which then took nothing in):
// noted by the close, answered by the Close request that made it, which
// calls rm_log_overwritten_at_close (true once, with the detail noted).
void rm_log_written_over_at_close(const rm_file_handles &h);
bool rm_log_overwritten_at_close();
