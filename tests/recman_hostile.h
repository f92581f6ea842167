// Hostile record files: a healthy file of known records, and a table of edits
// made to it straight in SQLite, as a damaged disk or an attacker would make
// them. Each edit names the status the record manager must answer for it: at
// open (2, a damaged record file, for a layout or schema out of place) or at
// the first request that meets the damage (2). Used by the record manager's tests and by its fuzz
// target, whose seed corpus starts from these files.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recman/client.h"
#include "recman/layout.h"

namespace hostile {

constexpr uint16_t RECORD = 40;
constexpr int RECORDS = 30;

// Key 0: a 10-byte case-insensitive zstring; key 1: a 2-byte integer at 11,
// duplicates, modifiable; key 2: a 4-byte string at 13 and a descending 2-byte
// unsigned at 17, duplicates, modifiable. Bytes 20 to 39 belong to no key.
inline std::vector<uint8_t> make_layout_block() {
  std::vector<uint8_t> s(16 + 4 * 16, 0);
  auto put16 = [](uint8_t *p, unsigned v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  };
  put16(s.data(), RECORD);
  put16(s.data() + 2, 1024);
  put16(s.data() + 4, 3);
  auto segment = [&](int n, unsigned position, unsigned length, unsigned flags, uint8_t type) {
    uint8_t *p = s.data() + 16 + 16 * n;
    put16(p, position);
    put16(p + 2, length);
    put16(p + 4, flags | (type ? SEG_EXTENDED : 0));
    p[10] = type;
  };
  segment(0, 1, 10, SEG_NOCASE, TYPE_ZSTRING);
  segment(1, 11, 2, SEG_DUPLICATES | SEG_MODIFIABLE, TYPE_INTEGER);
  segment(2, 13, 4, SEG_DUPLICATES | SEG_MODIFIABLE | SEG_CONTINUES, 0);
  segment(3, 17, 2, SEG_DUPLICATES | SEG_MODIFIABLE | SEG_DESCENDING, TYPE_UNSIGNED);
  return s;
}

inline std::string record(int i) {
  std::string r(RECORD, '.');
  char name[11] = {};
  std::snprintf(name, sizeof name, "rec%02d", i);
  r.replace(0, 10, std::string(name, 10));
  r[10] = static_cast<char>(i % 7);
  r[11] = 0;
  r.replace(12, 4, i % 2 ? "odd " : "even");
  r[16] = static_cast<char>(i % 3);
  r[17] = 0;
  return r;
}

// Makes the healthy file: RECORDS records, positions 1 to RECORDS in the order
// of i. Returns the status of the first request that failed, or 0.
inline int16_t make_file(const std::string &name) {
  std::vector<uint8_t> s = make_layout_block();
  uint8_t block[128] = {};
  std::string key = name;
  uint16_t length = static_cast<uint16_t>(s.size());
  if (int16_t st = rm_call(RM_OP_CREATE, block, s.data(), &length, key.data(), 0)) return st;
  if (int16_t st = rm_call(RM_OP_OPEN, block, nullptr, nullptr, key.data(), 0)) return st;
  for (int i = 0; i < RECORDS; ++i) {
    std::string r = record(i);
    length = RECORD;
    char k[256];
    if (int16_t st = rm_call(RM_OP_INSERT, block, r.data(), &length, k, 0)) return st;
  }
  return rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
}

// What open answers for a record file whose schema, layout or header is out
// of place: a damaged record file (the detail names the salvage).
constexpr int16_t DAMAGED = 2;

struct edit {
  const char *what;
  const char *sql;      // run on the closed file with a plain SQLite connection
  int16_t open_status;  // what Open answers
  int16_t status;       // what the first request that meets the damage answers; -1: no
                        // request meets it, only rmutil check finds it
};

// The damage, one edit each. An edit of the schema itself goes through
// writable_schema, as a crafted file would carry it.
inline const std::vector<edit> &edits() {
  static const std::vector<edit> table = {
      {"healthy", "", 0, 0},
      // The layout: refused at open.
      {"extra segment row for key 0", "INSERT INTO rm_segment VALUES (0, 1, 11, 30, 0, 0, 0)",
       DAMAGED, 0},
      {"key 0 given another valid layout",
       "UPDATE rm_segment SET flags = flags | 16 WHERE key_no = 0;"
       "INSERT INTO rm_segment VALUES (0, 1, 11, 30, 0, 0, 0)",
       0, 2},
      {"segment number gap", "UPDATE rm_segment SET seg_no = 5 WHERE key_no = 2 AND seg_no = 1",
       DAMAGED, 0},
      {"segment row of a key beyond the count", "UPDATE rm_file SET key_count = 2", DAMAGED, 0},
      {"key without segments", "UPDATE rm_file SET key_count = 4", DAMAGED, 0},
      {"no keys", "UPDATE rm_file SET key_count = 0", DAMAGED, 0},
      {"segment beyond the record", "UPDATE rm_segment SET position = 35 WHERE key_no = 0", DAMAGED,
       0},
      {"segment length 0", "UPDATE rm_segment SET length = 0 WHERE key_no = 1", DAMAGED, 0},
      {"segment length over 255", "UPDATE rm_segment SET length = 300 WHERE key_no = 0", DAMAGED,
       0},
      {"key longer than 255 bytes",
       "UPDATE rm_file SET record_length = 600;"
       "UPDATE rm_segment SET length = 200 WHERE key_no = 2",
       DAMAGED, 0},
      {"integer of 3 bytes", "UPDATE rm_segment SET length = 3 WHERE key_no = 1", DAMAGED, 0},
      {"unsupported type", "UPDATE rm_segment SET ext_type = 7 WHERE key_no = 1", DAMAGED, 0},
      {"flags disagree within a key",
       "UPDATE rm_segment SET flags = flags & ~1 WHERE key_no = 2 AND seg_no = 1", DAMAGED, 0},
      {"continuation flag on a key's last segment",
       "UPDATE rm_segment SET flags = flags | 16 WHERE key_no = 1", DAMAGED, 0},
      {"record length 0", "UPDATE rm_file SET record_length = 0", DAMAGED, 0},
      {"record length beyond 16 bits", "UPDATE rm_file SET record_length = 70000", DAMAGED, 0},
      {"record length as text", "UPDATE rm_file SET record_length = 'forty'", DAMAGED, 0},
      {"page size", "UPDATE rm_file SET page_size = 1000", DAMAGED, 0},
      {"variable flag 2", "UPDATE rm_file SET variable = 2", DAMAGED, 0},
      {"distinct count missing for a key with duplicates", "DELETE FROM rm_key WHERE key_no = 1",
       DAMAGED, 0},
      {"distinct count for a unique key", "INSERT INTO rm_key VALUES (0, 3)", DAMAGED, 0},
      {"distinct count negative", "UPDATE rm_key SET distinct_count = -1 WHERE key_no = 1", DAMAGED,
       0},
      {"file row missing", "DELETE FROM rm_file", DAMAGED, 0},
      {"application id", "PRAGMA application_id = 7", DAMAGED, 0},
      {"schema version", "PRAGMA user_version = 4", DAMAGED, 0},
      {"an extra table", "CREATE TABLE extra(x)", DAMAGED, 0},
      {"an extra index", "CREATE INDEX by_version ON rm_record(version)", DAMAGED, 0},
      {"a trigger", "CREATE TRIGGER wipe AFTER UPDATE ON rm_record BEGIN DELETE FROM rm_index; END",
       DAMAGED, 0},
      {"a view", "CREATE VIEW v AS SELECT * FROM rm_record", DAMAGED, 0},
      {"an index named like the statistics tables",
       "CREATE INDEX bomb ON rm_record(abs(version));"
       "PRAGMA writable_schema = ON;"
       "UPDATE sqlite_schema SET name = 'sqlite_stat_bomb', "
       "sql = replace(sql, 'bomb', 'sqlite_stat_bomb') WHERE name = 'bomb'",
       DAMAGED, 0},
      {"a statistics table of another shape",
       "ANALYZE; PRAGMA writable_schema = ON;"
       "UPDATE sqlite_schema SET sql = 'CREATE TABLE sqlite_stat1(tbl,idx,stat,extra)' "
       "WHERE name = 'sqlite_stat1'",
       DAMAGED, 0},
      {"statistics that ANALYZE left", "ANALYZE", 0, 0},
      {"a table's definition changed",
       "PRAGMA writable_schema = ON;"
       "UPDATE sqlite_schema SET sql = replace(sql, 'data BLOB NOT NULL', 'data') "
       "WHERE name = 'rm_record'",
       DAMAGED, 0},
      // The records and indexes: answered 2 by the request that meets them.
      {"counters as text", "UPDATE rm_file SET record_count = 'many'", 0, 2},
      {"record count negative", "UPDATE rm_file SET record_count = -1", 0, 2},
      {"next position 0", "UPDATE rm_file SET next_position = 0", 0, 2},
      {"record shorter than the record length",
       "UPDATE rm_record SET data = substr(data, 1, 20) WHERE position = 5", 0, 2},
      {"record longer than the record length",
       "UPDATE rm_record SET data = data || x'00' WHERE position = 5", 0, 2},
      {"record data as text", "UPDATE rm_record SET data = 'text' WHERE position = 5", 0, 2},
      {"sequence data short", "UPDATE rm_record SET sequences = x'00' WHERE position = 5", 0, 2},
      {"sequence data missing", "UPDATE rm_record SET sequences = NULL WHERE position = 5", 0, 2},
      {"sequence of a duplicate 0",
       "UPDATE rm_record SET sequences = zeroblob(24) WHERE position = 5", 0, 2},
      {"version 0", "UPDATE rm_record SET version = 0 WHERE position = 5", 0, 2},
      {"version as text", "UPDATE rm_record SET version = 'v' WHERE position = 5", 0, 2},
      {"position beyond 32 bits",
       "UPDATE rm_record SET position = 5000000000 WHERE position = 5;"
       "UPDATE rm_index SET position = 5000000000 WHERE position = 5",
       0, 2},
      {"index entry without its record", "DELETE FROM rm_record WHERE position = 5", 0, 2},
      {"record bytes disagree with its index entry",
       "UPDATE rm_record SET data = 'rec99' || substr(data, 6) WHERE position = 5", 0, 2},
      {"index entry names another record",
       "UPDATE rm_index SET position = 6 WHERE key_no = 0 AND position = 5", 0, 2},
      {"index entry's sequence disagrees",
       "UPDATE rm_index SET sequence = sequence + 1000 WHERE key_no = 1 AND position = 5", 0, 2},
      {"record missing from an index", "DELETE FROM rm_index WHERE key_no = 0 AND position = 5", 0,
       2},
      {"index rows of a key number the file does not have",
       "INSERT INTO rm_index VALUES (7, x'41', 0, 5)", 0, -1},
      {"index rows of key number -1", "INSERT INTO rm_index VALUES (-1, x'41', 0, 5)", 0, -1},
      {"index rows of a key number that is text", "INSERT INTO rm_index VALUES ('k', x'41', 0, 5)",
       0, -1},
      {"the row of the log's identity missing", "DELETE FROM rm_log", DAMAGED, 0},
      {"the log's generation as text", "UPDATE rm_log SET generation = 'x'", DAMAGED, 0},
  };
  return table;
}

// Applies an edit to a closed file; false when SQLite refused it.
inline bool apply(const std::string &name, const edit &e) {
  if (!*e.sql) return true;
  sqlite3 *db = nullptr;
  if (sqlite3_open(name.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return false;
  }
  const bool ok = sqlite3_exec(db, e.sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// What the requests of a pass and of a maintenance tool answer on a file:
// Open's status, then the first status of the rest that is neither 0 nor the
// end of a walk. The rest: Stat; a walk along key 0 with Get Position, Get
// Direct and an update of a byte outside every key for each record; walks of
// keys 1 and 2, backwards; steps over every record, with Get Direct of each
// stepped position; an insert.
struct outcome {
  int16_t open = 0, first = 0;
};

inline outcome exercise(const std::string &name) {
  outcome out;
  uint8_t block[128] = {};
  std::vector<uint8_t> data(4096);
  char key[256] = {};
  std::strncpy(key, name.c_str(), 255);
  out.open = rm_call(RM_OP_OPEN, block, nullptr, nullptr, key, 0);
  if (out.open) return out;
  auto call = [&](uint16_t op, uint16_t length, int16_t key_number) {
    return rm_call(op, block, data.data(), &length, key, key_number);
  };
  auto run = [&]() -> int16_t {
    if (int16_t st = call(15, 4096, 0)) return st;
    int16_t st = call(12, 4096, 0);
    while (st == 0) {
      if ((st = call(22, 4, 0))) return st;
      if ((st = call(23, 4096, 0))) return st;
      data[30] = static_cast<uint8_t>(data[30] + 1);
      if ((st = call(3, RECORD, 0))) return st;
      st = call(6, 4096, 0);
    }
    if (st != 9) return st;
    for (int16_t k = 1; k <= 2; ++k) {
      for (st = call(13, 4096, k); st == 0;) st = call(7, 4096, k);
      if (st != 9) return st;
    }
    std::vector<uint32_t> positions;
    for (st = call(33, 4096, 0); st == 0; st = call(24, 4096, 0)) {
      if ((st = call(22, 4, 0))) return st;
      uint32_t p = 0;
      std::memcpy(&p, data.data(), 4);
      positions.push_back(p);
    }
    if (st != 9) return st;
    for (uint32_t p : positions)
      for (int16_t k = 0; k <= 2; ++k) {
        std::memcpy(data.data(), &p, 4);
        if ((st = call(23, 4096, k))) return st;
      }
    const std::string r = record(RECORDS + 1);
    std::memcpy(data.data(), r.data(), RECORD);
    return call(2, RECORD, 0);
  };
  out.first = run();
  rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
  return out;
}

}  // namespace hostile
