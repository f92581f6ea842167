/*
 * Turns failed prepares, steps and scripts in SQLite into exceptions. A statement is prepared on a
 * scratch's connection, bound from index 1, then stepped until false or run; columns, counted from
 * 0, hold a row only after a true step.
 */
#include "app/undo_scratch.h"

#include <cstdlib>
#include <new>

scratch_statement::scratch_statement(sqlite3 *db, const char *sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) fail();
}

scratch_statement::~scratch_statement() {
  sqlite3_finalize(s_);
}

scratch_statement &scratch_statement::bind(int i, int64_t v) {
  sqlite3_bind_int64(s_, i, v);
  return *this;
}

scratch_statement &scratch_statement::bind(int i, std::string_view blob) {
  // SQLITE_TRANSIENT has SQLite copy the bytes now, so the caller's buffer may go before the step.
  sqlite3_bind_blob(s_, i, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  return *this;
}

bool scratch_statement::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  // Resetting leaves the step's error on the connection for fail() to read; bindings survive it.
  sqlite3_reset(s_);
  if (rc != SQLITE_DONE) fail();
  return false;
}

void scratch_statement::run() {
  while (step()) {
  }
}

void scratch_statement::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int64_t scratch_statement::integer(int c) const {
  return sqlite3_column_int64(s_, c);
}

bool scratch_statement::is_null(int c) const {
  return sqlite3_column_type(s_, c) == SQLITE_NULL;
}

// The view points into SQLite's memory and ends with the next step, reset or destruction; NULL
// gives an empty view.
std::string_view scratch_statement::blob(int c) const {
  const void *p = sqlite3_column_blob(s_, c);
  return {static_cast<const char *>(p), static_cast<size_t>(sqlite3_column_bytes(s_, c))};
}

void scratch_statement::fail() const {
  if (sqlite3_errcode(db_) == SQLITE_NOMEM) throw std::bad_alloc{};
  throw scratch_failed{sqlite3_errmsg(db_)};
}

scratch::scratch(const char *schema) {
  // An empty name is a private temporary database, removed when closed.
  if (sqlite3_open_v2("", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    // Copied first, as closing frees the message.
    const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    throw scratch_failed{why};
  }
  // Negative means KiB, so 4 MiB of cache. Must precede BEGIN: synchronous can't change inside a
  // transaction.
  exec("PRAGMA cache_size = -4096; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
  exec(schema);
  exec("BEGIN");
}

scratch::~scratch() {
  // The v2 close waits for statements not yet finalized.
  sqlite3_close_v2(db_);
}

void scratch::exec(const char *sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return;
  if (sqlite3_errcode(db_) == SQLITE_NOMEM) throw std::bad_alloc{};
  throw scratch_failed{sqlite3_errmsg(db_)};
}

std::string scratch_failure_words(const scratch_failed &e) {
  const char *folder = std::getenv("TMPDIR");
  return "the temporary file in which vtrel-undo keeps what it walked failed (" + e.why + "), in " +
         (folder && *folder ? std::string("TMPDIR (") + folder + ")" : "/tmp") +
         ": make room there, or set TMPDIR to a folder with room, and run again; nothing was "
         "undone";
}
