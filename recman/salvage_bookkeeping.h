// The salvage's bookkeeping (recman/salvage.cpp): what it has found and done
// so far, kept in a private temporary database of its own, in memory and
// spilled to a temporary file when large, so that a file of millions of
// records needs no more memory than a small one. Inside the salvage only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "recman/sql.h"
#include "recman/status.h"

// Raised when the salvage's own bookkeeping fails (its temporary database):
// no damage of the file, and the end of the salvage.
struct rm_bookkeeping_failed {
  int16_t status;
};

// A cell of the records found on the pages.
struct rm_found_cell {
  int64_t id;
  uint32_t page;
  uint16_t slot;
};

// The salvage's bookkeeping: the cells found, the positions the indexes
// name, the positions saved or named, and, for each key that allows no
// duplicates, the values the saved records hold.
struct rm_salvage_bookkeeping {
  sqlite3 *db = nullptr;
  sql_statement row, add_cell, cell_at, cell_by, handle_cell, stored_at, name, name_value,
      orphans_in, mark, marked, take, holder;

  rm_salvage_bookkeeping() {
    // An empty name: a private temporary database, deleted when closed.
    if (sqlite3_open_v2("", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      db = nullptr;
      throw rm_bookkeeping_failed{RM_OUT_OF_MEMORY};
    }
    try {
      prepare();
    } catch (const rm_error &e) {
      close();
      throw rm_bookkeeping_failed{e.status};
    }
  }

  void prepare() {
    sql_exec(db,
             "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;"
             "CREATE TABLE cells(id INTEGER PRIMARY KEY, position INTEGER, page INTEGER,"
             "  slot INTEGER, value BLOB, sequence INTEGER, good INTEGER, handled INTEGER);"
             "CREATE INDEX cells_at ON cells(position);"
             "CREATE INDEX cells_by ON cells(value, sequence);"
             "CREATE TABLE named(position INTEGER PRIMARY KEY, key_no INTEGER, value BLOB,"
             "  sequence INTEGER);"
             "CREATE TABLE handled(position INTEGER PRIMARY KEY);"
             "CREATE TABLE taken(key_no INTEGER, value BLOB, position INTEGER,"
             "  PRIMARY KEY (key_no, value)) WITHOUT ROWID;"
             "BEGIN");
    // A row of the records' table, as the cell holds it, for the store's checks.
    row.prepare(db, "SELECT ?1, ?2, ?3, ?4");
    add_cell.prepare(db,
                     "INSERT INTO cells(position, page, slot, value, sequence, good, handled) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0)");
    cell_at.prepare(db,
                    "SELECT id, page, slot FROM cells WHERE position = ?1 AND value = ?2 AND "
                    "sequence = ?3 AND NOT handled LIMIT 1");
    cell_by.prepare(db,
                    "SELECT id, page, slot FROM cells WHERE value = ?1 AND sequence = ?2 AND good "
                    "AND NOT handled ORDER BY position LIMIT 1");
    handle_cell.prepare(db, "UPDATE cells SET handled = 1 WHERE id = ?1");
    stored_at.prepare(db,
                      "SELECT position FROM cells WHERE value = ?1 AND sequence = ?2 AND good "
                      "ORDER BY position LIMIT 1");
    name.prepare(db, "INSERT OR IGNORE INTO named(position, key_no) VALUES (?1, ?2)");
    name_value.prepare(db,
                       "UPDATE named SET value = ?2, sequence = ?3 WHERE position = ?1 AND "
                       "value IS NULL");
    orphans_in.prepare(db,
                       "SELECT count(*) FROM named AS n WHERE n.position BETWEEN ?1 AND ?2 AND "
                       "NOT EXISTS (SELECT 1 FROM cells AS c WHERE c.position = n.position)");
    mark.prepare(db, "INSERT OR IGNORE INTO handled VALUES (?1)");
    marked.prepare(db, "SELECT 1 FROM handled WHERE position = ?1");
    take.prepare(db, "INSERT INTO taken VALUES (?1, ?2, ?3)");
    holder.prepare(db, "SELECT position FROM taken WHERE key_no = ?1 AND value = ?2");
  }

  ~rm_salvage_bookkeeping() { close(); }
  rm_salvage_bookkeeping(const rm_salvage_bookkeeping &) = delete;
  rm_salvage_bookkeeping &operator=(const rm_salvage_bookkeeping &) = delete;

  // Runs work on the bookkeeping; its failure ends the salvage.
  template <typename F>
  static void guarded(F &&work) {
    try {
      work();
    } catch (const rm_error &e) {
      throw rm_bookkeeping_failed{e.status};
    }
  }

  // A statement that returns one row, or none: its first column, or `none`.
  static int64_t first(sql_statement &s, int64_t none) {
    const sql_reset guard(s);
    int64_t out = none;
    guarded([&] {
      if (s.step()) out = s.integer(0);
    });
    return out;
  }

  void handle(int64_t position) {
    guarded([&] { mark.bind(1, position).run(); });
  }
  bool handled(int64_t position) { return first(marked.bind(1, position), 0) != 0; }
  // The position of the saved record that holds this value of key k, or 0.
  int64_t holder_of(size_t k, const std::string &value) {
    return first(holder.bind(1, static_cast<int64_t>(k)).bind(2, value), 0);
  }
  void take_value(size_t k, const std::string &value, int64_t position) {
    guarded([&] { take.bind(1, static_cast<int64_t>(k)).bind(2, value).bind(3, position).run(); });
  }
  // A cell not handled yet that `s` finds (columns id, page, slot).
  static bool find(sql_statement &s, rm_found_cell *out) {
    const sql_reset guard(s);
    bool found = false;
    guarded([&] {
      found = s.step();
      if (found)
        *out = {s.integer(0), static_cast<uint32_t>(s.integer(1)),
                static_cast<uint16_t>(s.integer(2))};
    });
    return found;
  }

 private:
  void close() {
    for (sql_statement *s : {&row, &add_cell, &cell_at, &cell_by, &handle_cell, &stored_at, &name,
                             &name_value, &orphans_in, &mark, &marked, &take, &holder})
      s->finalize();
    sqlite3_close(db);
    db = nullptr;
  }
};
