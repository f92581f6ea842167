// vtrel-undo's scratch database: a private temporary SQLite database, gone
// when closed, that holds what an undo must remember of each account or
// report line (app/undo_report.h, app/undo_runs.h), so that memory stays the
// same whatever their number: SQLite keeps a few megabytes of it in memory
// and the rest in a file of TMPDIR. Every statement binds its values.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

// Thrown when the scratch database fails (no room in TMPDIR, say); a lack of
// memory is std::bad_alloc.
struct scratch_failed {
  std::string why;
};

class scratch_statement {
 public:
  scratch_statement(sqlite3 *db, const char *sql);
  ~scratch_statement();
  scratch_statement(const scratch_statement &) = delete;
  scratch_statement &operator=(const scratch_statement &) = delete;
  scratch_statement &bind(int i, int64_t v);
  scratch_statement &bind(int i, std::string_view blob);
  bool step();   // a row, or false when done (and reset)
  void run();    // to its end
  void reset();  // and the bindings cleared
  int64_t integer(int c) const;
  bool is_null(int c) const;
  std::string_view blob(int c) const;

 private:
  sqlite3 *db_;
  sqlite3_stmt *s_ = nullptr;
  [[noreturn]] void fail() const;
};

class scratch {
 public:
  // Makes the database with the tables of `schema` (SQL), in a transaction
  // that stays open: nothing of it need ever reach the disk.
  explicit scratch(const char *schema);
  ~scratch();
  scratch(const scratch &) = delete;
  scratch &operator=(const scratch &) = delete;
  void exec(const char *sql);
  sqlite3 *db() const { return db_; }

 private:
  sqlite3 *db_ = nullptr;
};

// The message for a failed scratch database, with the next step.
std::string scratch_failure_words(const scratch_failed &e);
