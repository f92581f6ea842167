// The SQLite side of the record manager: a record file as a database, its
// connection with prepared statements, and the write scope that commits each
// change before a request returns. Used inside the record manager only.
//
// Schema (application id VRM_APPLICATION_ID, user version VRM_SCHEMA_VERSION),
// documented in docs/record-files.md:
//   rm_file(id = 1, record_length, variable, page_size, key_count,
//           record_count, next_position, next_sequence)
//   rm_segment(key_no, seg_no, position, length, flags, ext_type, null_value)
//   rm_key(key_no, distinct_count)      -- kept for keys with duplicates
//   rm_record(position, version, sequences, data)
//   rm_index(key_no, value, sequence, position), primary key (key_no, value, sequence)
//   rm_log(id = 1, generation, seal, base_generation, base_seal)  -- version 2
// Every statement binds its values; no SQL text is built from outside input.
//
// A file is hostile until checked: opening one checks its schema object by
// object and every value of its layout (30 when anything is off), and every
// row is checked against the layout when it is read (rm_read_row, 2 when it
// does not suit). SQLite runs with triggers and views off and in defensive
// mode, so nothing stored in a file runs.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "recman/layout.h"

constexpr int32_t VRM_APPLICATION_ID = 0x56524D31;  // "VRM1"
constexpr int32_t VRM_SCHEMA_VERSION = 2;  // version 1, without rm_log, is read too
constexpr int VRM_BUSY_TIMEOUT_MS = 3000;

// Thrown inside the record manager; the request interface answers its status.
struct rm_error {
  int16_t status;
};

// The record manager status for an SQLite result code, from the table of
// operating system causes (status.h) where the system failed a call.
int16_t rm_sqlite_status(sqlite3 *db, int rc);

// Makes SQLite's writes and truncations keep their error numbers for
// rm_sqlite_status. Called once, before any file is opened (rm_install).
void rm_watch_write_errors();

// A prepared statement. step() returns true for a row, false when done, and
// throws rm_error on failure; the statement is reset by the scope guard.
class sql_statement {
 public:
  sql_statement() = default;
  sql_statement(sqlite3 *db, const char *sql) { prepare(db, sql); }
  ~sql_statement();
  void prepare(sqlite3 *db, const char *sql);
  sql_statement(const sql_statement &) = delete;
  sql_statement &operator=(const sql_statement &) = delete;

  sql_statement &bind(int index, int64_t value);
  sql_statement &bind(int index, std::string_view blob);
  sql_statement &bind_null(int index);
  sql_statement &bind_text(int index, std::string_view text);
  sql_statement &bind_real(int index, double value);
  bool step();
  void reset();
  // Runs a statement that returns no rows and resets it: run() throws
  // rm_error on failure, try_run() returns false.
  void run();
  bool try_run();
  void finalize();
  int64_t integer(int column) const;
  std::string_view blob(int column) const;
  bool is_null(int column) const;
  int type(int column) const;  // SQLITE_INTEGER, SQLITE_BLOB, SQLITE_NULL...

 private:
  sqlite3 *db_ = nullptr;
  sqlite3_stmt *stmt_ = nullptr;
};

class sql_reset {
 public:
  explicit sql_reset(sql_statement &s) : s_(s) {}
  ~sql_reset() { s_.reset(); }

 private:
  sql_statement &s_;
};

// Runs one SQL text that takes no values (schema, pragmas, transaction control).
void sql_exec(sqlite3 *db, const char *sql);

// Hardens a connection as every connection of the record manager is:
// nothing stored in the file runs, and SQL cannot write SQLite's own
// structures.
void rm_harden(sqlite3 *db);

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

// The first copy of the WAL-index header (the first 48 bytes of the file's
// -shm index, whose layout SQLite documents with its file formats). Every
// commit to the file, by any process, changes it (its commit counter and its
// count of log frames), so two equal marks mean that nothing was committed in
// between.
struct rm_wal_mark {
  uint8_t bytes[48];
  uint32_t commits() const;  // the commit counter
  uint32_t frames() const;   // the frames in the log (mxFrame)
  bool operator==(const rm_wal_mark &) const = default;
};

struct rm_upkeep_file;
struct rm_file_handles;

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
  bool stamped = false;                // the file has rm_log (log_identity.h)
  bool in_transaction = false;         // a Begin Transaction of the caller is open
  int16_t transaction_lost = 0;        // the caller's transaction was rolled back: the status why
  const char *lost_detail = "";        // and the words
  int64_t transaction_changes = 0;     // rows changed on the connection before it began
  uint32_t transaction_frames = 0;     // the log's frames when it began
  std::chrono::steady_clock::time_point last_used{};  // the end of the last request on it
  rm_file_handles *handles = nullptr;  // the process's descriptors of the file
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

  sql_statement get_record, update_data, update_record, insert_record, delete_record;
  sql_statement insert_index, delete_index, find_index, value_exists, read_counters, write_counters;
  sql_statement read_distinct, add_distinct;
  sql_statement begin, begin_read, upgrade, commit, rollback;
  sql_statement seek[SEEK_COUNT];
  sql_statement step[STEP_COUNT];

  ~rm_connection();
};

// Opens and validates a record file; throws rm_error (12, 11, 30, 46, 85, 88,
// 2). The name is a plain file name, whatever its text. A file in a folder
// this process cannot write can be opened read-only: with no log beside it,
// it is read as a file that nobody writes meanwhile. A file is open by one
// name at a time, in every process (85 otherwise): SQLite keeps the log
// beside the name, symbolic links resolved, so that two names (hard links, a
// bind mount) would give one file two logs. What lies at the companions'
// names is looked at first (companions.h); a process that has the file to
// itself sets aside a log or journal not its own and puts a file switched to
// a rollback journal back into write-ahead-log mode; one that finds the file
// open elsewhere must find those processes' log and index at the names. A
// child made by fork does not use its parent's connections (see
// rm_connection::~rm_connection).
std::unique_ptr<rm_connection> rm_connect(const char *name, bool readonly, bool exclusive);

// In a child made by fork, at once: closes its copies of the descriptors that
// carry the files' locks and claims, so that a child that never makes a
// request keeps no file open after its parent closed it. Async-signal-safe.
void rm_drop_inherited_descriptors();

// Whether `name` is the name the connection's file was opened by, as far as
// SQLite's log and index go (the same last part in the same folder).
bool rm_opened_by(const rm_connection &c, const char *name);

// Makes the database of an empty record file of `layout` at `path` (a file
// just made, empty, that nobody else uses), in write-ahead-log mode, and takes
// its log in: every page of it must be on its way to the disk when this
// returns, or it throws rm_error with the status of what failed.
void rm_make_empty_file(const std::string &path, const rm_layout &layout);

// Whether this process has the file (device, inode) open.
bool rm_open_here(dev_t device, ino_t inode);

// Closes `fd`, a descriptor of a file, unless this process has that file
// open: closing it would then drop the locks SQLite holds on it, and it is
// kept until the file's last connection closes.
void rm_keep_or_close(int fd);

// The name with every symbolic link resolved; empty, with errno, when it
// cannot be.
std::string rm_resolved_path(const char *name);

// The log's mark now; false when the file has no index to read it from (a
// file in a folder that cannot be written) or a writer is updating it.
bool rm_read_wal_mark(const rm_connection &c, rm_wal_mark *mark);

// Before a change: the log and index at the file's names must still be the
// ones this process writes through, whole (companions.h). Throws rm_error(RM_IO_ERROR),
// with the detail noted, once they are not: nothing more is written.
void rm_check_log_held(rm_connection &c);

// Ends the connection's snapshot, if one is open.
void rm_end_snapshot(rm_connection &c);

// Reads the layout stored in an open database after checking its schema;
// throws rm_error(RM_NOT_A_RECORD_FILE) when the database is not a record file of either schema
// version or any value of its layout (or of its rm_log row) is out of place,
// and the status of a failed read. `stamped`: whether the file has rm_log.
rm_layout rm_read_layout(sqlite3 *db, bool *stamped = nullptr);

// The name of a file as an SQLite URI of this code's making (every byte that
// is not plainly part of a path escaped), read without its log when immutable.
std::string rm_file_uri(const std::string &name, bool immutable);

// A record row, checked against the file's layout.
struct rm_row {
  int64_t position;
  int64_t version;
  std::string_view sequences;  // 8 bytes per key when a key has duplicates, else empty
  std::string_view data;
};
// Reads the record row whose columns position, version, sequences and data
// start at column `first` of the statement's current row. Throws rm_error(RM_IO_ERROR)
// when the row does not suit the file: a position outside 1 to 2^32 - 1, a
// version that is not a positive integer, sequence data of the wrong length or
// with a sequence out of place, data of a length the file does not allow.
rm_row rm_read_row(const rm_connection &c, const sql_statement &s, int first);
// What is wrong with that row, for a report, or null when it suits the file.
const char *rm_row_fault(const rm_connection &c, const sql_statement &s, int first, rm_row *row);
// What is wrong with a record's data in column `column` (not bytes, or of a
// length the file does not allow), or null when the record can be used as
// it is; a row whose only faults are elsewhere holds a usable record.
const char *rm_data_fault(const rm_connection &c, const sql_statement &s, int column);

// The duplicate sequence of key k in a record's sequence data (0 for none).
int64_t rm_sequence_of(std::string_view sequences, size_t k);

// The file's counters, checked: throws rm_error(RM_IO_ERROR) when one is out of range.
struct rm_counters {
  int64_t records, next_position, next_sequence;
};
rm_counters rm_read_counters(rm_connection &c);

// The largest sequence number a file may hold.
constexpr int64_t RM_MAX_SEQUENCE = int64_t{1} << 62;

// Makes the statements of one change a single committed transaction, or a
// part of the caller's transaction when one is open. Its own transaction
// upgrades the connection's snapshot when nothing was committed since it
// began, and otherwise begins anew, waiting up to three seconds for another
// writer (85); first, a log that holds RM_LOG_LIMIT_PAGES pages not taken in
// waits up to three seconds for room (85). Its commit first checks that the
// log and index at the names are still this process's (rm_check_log_held) and
// stamps the file's rm_log when the commit starts a new log (log_identity.h).
// Left without commit(), it rolls back all that the change did, so a refused
// or failed request leaves nothing of itself: a request refuses before it
// writes anything, and one that fails after it began to write inside the
// caller's transaction rolls that whole transaction back (the manager then
// answers its status at End).
class rm_write_scope {
 public:
  // With `one_statement`, the change is a single statement run through
  // write(), which itself upgrades the snapshot (saving a statement).
  explicit rm_write_scope(rm_connection &c, bool one_statement = false);
  ~rm_write_scope();
  // Runs the change's statement (one_statement only).
  void write(sql_statement &s);
  void commit();
  // After commit(): the log's mark just after this change, when it is known
  // that no other commit came between (false inside a caller's transaction).
  bool mark_after(rm_wal_mark *mark) const;

 private:
  rm_connection &c_;
  bool own_;
  bool done_ = false;
  int64_t changes_ = 0;           // rows changed on the connection before the change began
  bool upgrade_pending_ = false;  // the snapshot is to be upgraded by write()
  bool before_known_ = false, after_known_ = false;
  rm_wal_mark before_{}, after_{};
  void begin_anew();
};
