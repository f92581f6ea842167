// The SQL statement wrapper of the record manager: a prepared statement that
// binds its values, steps, and resets on every way out (sql_statement,
// sql_reset), with one error path: every failed SQLite call throws rm_error
// with the status that names its cause (rm_sqlite_status), the system's
// error number kept where SQLite lost it (rm_watch_write_errors). Also how
// every connection is opened and hardened (rm_file_uri, rm_harden). Every
// statement binds its values; no SQL text is built from outside input.
// Used inside the record manager only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

// How long a request waits for another process (a writer, a lock, room in
// the log) before it answers RM_FILE_IN_USE.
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
// nothing stored in the file runs (triggers and views off, defensive mode),
// and SQL cannot write SQLite's own structures.
void rm_harden(sqlite3 *db);

// Whether a failed SQLite call was the system's failure (an input/output
// error, no room, no memory, a lock) rather than SQL that does not suit the
// database (a missing table, damage): the status of the first is kept when a
// file is read at open, the second means another kind of file.
bool rm_system_failure(sqlite3 *db);

// The name of a file as an SQLite URI of this code's making (every byte that
// is not plainly part of a path escaped), read without its log when immutable.
std::string rm_file_uri(const std::string &name, bool immutable);
