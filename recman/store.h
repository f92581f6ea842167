// The SQLite side of the record manager: a record file as a database, its
// connection with prepared statements, and the write scope that commits each
// change before a request returns. Used by the manager and the checker only.
//
// Schema (application id VRM_APPLICATION_ID, user version VRM_SCHEMA_VERSION),
// documented in docs/record-files.md:
//   rm_file(id = 1, record_length, variable, page_size, key_count,
//           record_count, next_position, next_sequence)
//   rm_segment(key_no, seg_no, position, length, flags, ext_type, null_value)
//   rm_key(key_no, distinct_count)      -- kept for keys with duplicates
//   rm_record(position, version, sequences, data)
//   rm_index(key_no, value, sequence, position), primary key (key_no, value, sequence)
// Every statement binds its values; no SQL text is built from outside input.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "recman/layout.h"

constexpr int32_t VRM_APPLICATION_ID = 0x56524D31;  // "VRM1"
constexpr int32_t VRM_SCHEMA_VERSION = 1;
constexpr int VRM_BUSY_TIMEOUT_MS = 3000;

// Thrown inside the record manager; the request interface answers its status.
struct rm_error {
  int16_t status;
};

// The record manager status for an SQLite result code.
int16_t rm_sqlite_status(sqlite3 *db, int rc);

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
  bool step();
  void reset();
  int64_t integer(int column) const;
  std::string_view blob(int column) const;
  bool is_null(int column) const;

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

// One open database file, shared by every block of the process that opens the
// same file in the same access mode. The database is closed with
// sqlite3_close_v2, so it goes once the member statements are finalized.
struct rm_connection {
  sqlite3 *db = nullptr;
  rm_layout layout;
  bool has_duplicates = false;
  bool readonly = false;
  bool exclusive = false;
  bool in_transaction = false;  // a Begin Transaction of the caller is open
  int lock_fd = -1;             // flock: shared, or exclusive for an exclusive open
  dev_t device = 0;
  ino_t inode = 0;
  int opens = 0;

  sql_statement get_record, update_data, update_record, insert_record, delete_record;
  sql_statement insert_index, delete_index, value_exists, read_counters, write_counters;
  sql_statement read_distinct, add_distinct;
  sql_statement seek[SEEK_COUNT];
  sql_statement step[STEP_COUNT];

  ~rm_connection();
};

// Opens and validates a record file; throws rm_error (12, 30, 46, 85, 2).
std::unique_ptr<rm_connection> rm_connect(const char *name, bool readonly, bool exclusive);

// Creates a record file with an empty set of records, atomically replacing an
// existing one unless refuse_existing (then 59). Throws rm_error (25, 59).
void rm_create_file(const char *name, const rm_layout &layout, bool refuse_existing);

// Reads the layout stored in an open database; throws rm_error(30) when the
// database is not a record file of this schema.
rm_layout rm_read_layout(sqlite3 *db);

// Makes the statements of one change a single committed transaction, unless a
// transaction of the caller is open; rolls back when left without commit().
class rm_write_scope {
 public:
  explicit rm_write_scope(rm_connection &c);
  ~rm_write_scope();
  void commit();

 private:
  rm_connection &c_;
  bool own_;
  bool done_ = false;
};
