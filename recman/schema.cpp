#include "recman/schema.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "recman/companions.h"
#include "recman/connection.h"
#include "recman/history.h"
#include "recman/identity.h"
#include "recman/log_identity.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"

namespace {

const char *const SCHEMA = R"sql(
CREATE TABLE rm_file(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  record_length INTEGER NOT NULL,
  variable INTEGER NOT NULL,
  page_size INTEGER NOT NULL,
  key_count INTEGER NOT NULL,
  record_count INTEGER NOT NULL,
  next_position INTEGER NOT NULL,
  next_sequence INTEGER NOT NULL);
CREATE TABLE rm_segment(
  key_no INTEGER NOT NULL, seg_no INTEGER NOT NULL,
  position INTEGER NOT NULL, length INTEGER NOT NULL, flags INTEGER NOT NULL,
  ext_type INTEGER NOT NULL, null_value INTEGER NOT NULL,
  PRIMARY KEY (key_no, seg_no)) WITHOUT ROWID;
CREATE TABLE rm_key(key_no INTEGER PRIMARY KEY, distinct_count INTEGER NOT NULL);
CREATE TABLE rm_record(
  position INTEGER PRIMARY KEY,
  version INTEGER NOT NULL,
  sequences BLOB,
  data BLOB NOT NULL);
CREATE TABLE rm_index(
  key_no INTEGER NOT NULL, value BLOB NOT NULL, sequence INTEGER NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (key_no, value, sequence)) WITHOUT ROWID;
)sql";

// The table of the second schema version: which log the file takes
// (log_identity.h).
const char *const LOG_TABLE = R"sql(
CREATE TABLE rm_log(
  id INTEGER PRIMARY KEY CHECK (id = 1),
  generation BLOB NOT NULL,
  seal INTEGER NOT NULL,
  base_generation BLOB NOT NULL,
  base_seal INTEGER NOT NULL);
)sql";

// What the third schema version adds: the run record (runs.h). The history
// column is added as an older file gets it, so that a file made afresh and
// one brought up to date store the very same schema.
const char *const RUN_TABLES = R"sql(
ALTER TABLE rm_record ADD COLUMN history BLOB;
CREATE TABLE rm_run(
  id INTEGER PRIMARY KEY,
  stamp_key INTEGER NOT NULL,
  began INTEGER NOT NULL,
  ended INTEGER,
  changed INTEGER,
  left_alone INTEGER,
  undoes INTEGER,
  program TEXT NOT NULL,
  arguments BLOB NOT NULL,
  file BLOB NOT NULL);
)sql";

using schema_row = std::array<std::string, 4>;  // type, name, table name, SQL

std::vector<schema_row> schema_of(sqlite3 *db) {
  // The statistics tables that ANALYZE makes only steer the query planner:
  // they are passed over when they are exactly those tables. Any other object
  // belongs to the schema, whatever its name.
  sql_statement s(db,
                  "SELECT type, name, tbl_name, coalesce(sql, '') FROM sqlite_schema "
                  "WHERE NOT (type = 'table' AND name = tbl_name AND "
                  "(name = 'sqlite_stat1' AND sql = 'CREATE TABLE sqlite_stat1(tbl,idx,stat)' OR "
                  "name = 'sqlite_stat4' AND "
                  "sql = 'CREATE TABLE sqlite_stat4(tbl,idx,neq,nlt,ndlt,sample)')) "
                  "ORDER BY type, name");
  std::vector<schema_row> rows;
  while (s.step()) {
    schema_row row;
    for (int i = 0; i < 4; ++i) row[static_cast<size_t>(i)] = std::string(s.blob(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The schema of a record file of `version` (1 to VRM_SCHEMA_VERSION), as
// SQLite stores it: read once from a database made with the text that creates
// record files, so that the check can never drift from it.
const std::vector<schema_row> &expected_schema(int version) {
  static const auto make = [](int with) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      throw rm_error{RM_OUT_OF_MEMORY};
    }
    std::vector<schema_row> out;
    try {
      sql_exec(db, SCHEMA);
      if (with >= 2) sql_exec(db, LOG_TABLE);
      if (with >= 3) sql_exec(db, RUN_TABLES);
      out = schema_of(db);
    } catch (...) {
      sqlite3_close(db);
      throw;
    }
    sqlite3_close(db);
    return out;
  };
  static const std::vector<schema_row> first = make(1), second = make(2), third = make(3);
  return version == 1 ? first : version == 2 ? second : third;
}

// An integer column of a stored layout, within its range, or the file is refused.
int64_t layout_value(const sql_statement &s, int column, int64_t low, int64_t high) {
  if (s.type(column) != SQLITE_INTEGER) throw rm_error{RM_NOT_A_RECORD_FILE};
  const int64_t v = s.integer(column);
  if (v < low || v > high) throw rm_error{RM_NOT_A_RECORD_FILE};
  return v;
}

}  // namespace

rm_layout rm_read_layout(sqlite3 *db, int *schema) {
  try {
    sql_statement id(db, "PRAGMA application_id");
    if (!id.step() || id.integer(0) != VRM_APPLICATION_ID) throw rm_error{RM_NOT_A_RECORD_FILE};
    sql_statement version(db, "PRAGMA user_version");
    if (!version.step()) throw rm_error{RM_NOT_A_RECORD_FILE};
    const int64_t schema_version = version.integer(0);
    if (schema_version < 1 || schema_version > VRM_SCHEMA_VERSION)
      throw rm_error{RM_NOT_A_RECORD_FILE};
    if (schema_of(db) != expected_schema(static_cast<int>(schema_version)))
      throw rm_error{RM_NOT_A_RECORD_FILE};
    if (schema) *schema = static_cast<int>(schema_version);
    if (schema_version != 1) {
      // Exactly one row saying which log the file takes.
      sql_statement log(db, "SELECT id, generation, seal, base_generation, base_seal FROM rm_log");
      if (!log.step() || log.type(1) != SQLITE_BLOB || log.blob(1).size() != 8 ||
          log.type(3) != SQLITE_BLOB || log.blob(3).size() != 8)
        throw rm_error{RM_NOT_A_RECORD_FILE};
      layout_value(log, 2, 0, INT64_MAX);
      layout_value(log, 4, 0, INT64_MAX);
      if (log.step()) throw rm_error{RM_NOT_A_RECORD_FILE};
    }

    sql_statement file(db,
                       "SELECT record_length, variable, page_size, key_count FROM rm_file "
                       "WHERE id = 1");
    if (!file.step()) throw rm_error{RM_NOT_A_RECORD_FILE};
    rm_layout layout{};
    layout.record_length = static_cast<uint16_t>(layout_value(file, 0, 1, 0xFFFF));
    layout.variable = layout_value(file, 1, 0, 1) != 0;
    layout.page_size = static_cast<uint16_t>(layout_value(file, 2, 0, 0xFFFF));
    const int64_t keys = layout_value(file, 3, 1, RM_MAX_KEYS);
    if (file.step()) throw rm_error{RM_NOT_A_RECORD_FILE};
    layout.keys.resize(static_cast<size_t>(keys));

    // Every key's segments, numbered from 0 without a gap.
    sql_statement segments(db,
                           "SELECT key_no, seg_no, position, length, flags, ext_type, null_value "
                           "FROM rm_segment ORDER BY key_no, seg_no");
    while (segments.step()) {
      const int64_t k = layout_value(segments, 0, 0, keys - 1);
      rm_key &key = layout.keys[static_cast<size_t>(k)];
      if (layout_value(segments, 1, 0, 0xFFFF) != static_cast<int64_t>(key.segments.size()))
        throw rm_error{RM_NOT_A_RECORD_FILE};
      rm_segment sg{};
      sg.position = static_cast<uint16_t>(layout_value(segments, 2, 1, 0xFFFF));
      sg.length = static_cast<uint16_t>(layout_value(segments, 3, 1, 255));
      sg.flags = static_cast<uint16_t>(layout_value(segments, 4, 0, 0xFFFF));
      sg.ext_type = static_cast<uint8_t>(layout_value(segments, 5, 0, 255));
      sg.null_value = static_cast<uint8_t>(layout_value(segments, 6, 0, 255));
      key.segments.push_back(sg);
      if (key.segments.size() > 255) throw rm_error{RM_NOT_A_RECORD_FILE};
    }
    for (const rm_key &k : layout.keys)
      if (k.segments.empty()) throw rm_error{RM_NOT_A_RECORD_FILE};

    // The layout must be one that Create accepts, and read back as itself: the
    // layout block Create would be given for it, parsed, gives every key,
    // segment, type and length that the rows hold, and no other.
    std::vector<uint8_t> block(rm_layout_block_bytes(layout));
    if (block.size() > 0xFFFF) throw rm_error{RM_NOT_A_RECORD_FILE};
    rm_write_layout_block(layout, 0, {}, block.data());
    rm_layout parsed{};
    if (rm_parse_layout_block(block.data(), static_cast<uint16_t>(block.size()), &parsed) != 0)
      throw rm_error{RM_NOT_A_RECORD_FILE};
    for (rm_key &k : layout.keys) {
      // What the parser derives from each key's segments, for the comparison.
      k.duplicates = (k.segments.front().flags & SEG_DUPLICATES) != 0;
      k.modifiable = (k.segments.front().flags & SEG_MODIFIABLE) != 0;
      for (rm_segment &sg : k.segments) {
        sg.type = (sg.flags & SEG_EXTENDED) ? sg.ext_type
                  : (sg.flags & SEG_BINARY) ? TYPE_UNSIGNED
                                            : TYPE_STRING;
        k.length = static_cast<uint16_t>(k.length + sg.length);
      }
    }
    if (!(parsed == layout)) throw rm_error{RM_NOT_A_RECORD_FILE};

    // A distinct-value count for each key with duplicates, and only for those.
    sql_statement distinct(db, "SELECT key_no, distinct_count FROM rm_key ORDER BY key_no");
    size_t counted = 0;
    while (distinct.step()) {
      const int64_t k = layout_value(distinct, 0, 0, keys - 1);
      layout_value(distinct, 1, 0, 0xFFFFFFFFll);
      if (!layout.keys[static_cast<size_t>(k)].duplicates) throw rm_error{RM_NOT_A_RECORD_FILE};
      ++counted;
    }
    size_t with_duplicates = 0;
    for (const rm_key &k : layout.keys) with_duplicates += k.duplicates;
    if (counted != with_duplicates) throw rm_error{RM_NOT_A_RECORD_FILE};
    return layout;
  } catch (const rm_error &e) {
    // A missing table or column means another kind of database; a failed
    // read is what it is.
    throw rm_error{e.status == RM_IO_ERROR && !rm_system_failure(db) ? int16_t{RM_NOT_A_RECORD_FILE}
                                                                     : e.status};
  }
}

const char *rm_row_fault(const rm_connection &c, const sql_statement &s, int first, rm_row *row) {
  if (s.type(first) != SQLITE_INTEGER) return "position is not a number";
  row->position = s.integer(first);
  if (row->position < 1 || row->position > 0xFFFFFFFFll) return "position out of range";
  if (s.type(first + 1) != SQLITE_INTEGER) return "version is not a number";
  row->version = s.integer(first + 1);
  if (row->version < 1 || row->version >= RM_MAX_SEQUENCE) return "version out of range";
  if (const char *fault = rm_data_fault(c, s, first + 3)) return fault;
  row->data = s.blob(first + 3);
  row->sequences = {};
  if (!c.has_duplicates) return s.type(first + 2) == SQLITE_NULL ? nullptr : "stray sequence data";
  if (s.type(first + 2) != SQLITE_BLOB) return "duplicate sequence numbers missing";
  row->sequences = s.blob(first + 2);
  const size_t keys = c.layout.keys.size();
  if (row->sequences.size() != 8 * keys) return "duplicate sequence numbers of the wrong length";
  for (size_t k = 0; k < keys; ++k) {
    const int64_t sequence = rm_sequence_of(row->sequences, k);
    if (c.layout.keys[k].duplicates ? sequence < 1 || sequence >= RM_MAX_SEQUENCE : sequence != 0)
      return "duplicate sequence number out of range";
  }
  return nullptr;
}

const char *rm_data_fault(const rm_connection &c, const sql_statement &s, int column) {
  if (s.type(column) != SQLITE_BLOB) return "data is not a byte string";
  const size_t length = s.blob(column).size();
  if (c.layout.variable ? length < c.layout.record_length || length > 0xFFFF
                        : length != c.layout.record_length)
    return "length does not suit the file";
  return nullptr;
}

rm_row rm_read_row(const rm_connection &c, const sql_statement &s, int first) {
  rm_row row{};
  if (rm_row_fault(c, s, first, &row) || rm_history_fault(s, first + 4, row.data.size()))
    throw rm_error{RM_IO_ERROR};
  if (!s.is_null(first + 4)) row.history = s.blob(first + 4);
  return row;
}

const char *rm_history_fault(const sql_statement &s, int column, size_t record_length) {
  if (s.type(column) == SQLITE_NULL) return nullptr;
  if (s.type(column) != SQLITE_BLOB) return "history is not a byte string";
  static thread_local std::vector<rm_entry> entries;
  return rm_parse_history(s.blob(column), record_length, entries) ? nullptr
                                                                   : "history damaged";
}

int64_t rm_sequence_of(std::string_view sequences, size_t k) {
  if (sequences.size() < 8 * (k + 1)) return 0;
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(sequences[8 * k + i]);
  return static_cast<int64_t>(v);
}

rm_counters rm_read_counters(rm_connection &c) {
  sql_statement &s = c.read_counters;
  const sql_reset guard(s);
  if (!s.step()) throw rm_error{RM_IO_ERROR};
  for (int i = 0; i < 3; ++i)
    if (s.type(i) != SQLITE_INTEGER) throw rm_error{RM_IO_ERROR};
  const rm_counters n{s.integer(0), s.integer(1), s.integer(2)};
  if (n.records < 0 || n.records > 0xFFFFFFFFll || n.next_position < 1 ||
      n.next_position > 0x100000000ll || n.next_sequence < 1 || n.next_sequence > RM_MAX_SEQUENCE)
    throw rm_error{RM_IO_ERROR};
  return n;
}

// Reads the header at the start of the file of `fd`; false when it is not an
// SQLite database's (too short, or another magic: a log, an index or a
// journal). Throws the status of a failed read.
bool rm_read_sqlite_header(int fd, uint8_t (&header)[RM_SQLITE_HEADER_BYTES]) {
  static const char magic[] = "SQLite format 3";
  const ssize_t n = pread(fd, header, sizeof header, 0);
  if (n < 0) throw rm_error{rm_os_status(errno)};
  return n == static_cast<ssize_t>(sizeof header) && std::memcmp(header, magic, sizeof magic) == 0;
}

uint32_t big_endian32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The journal mode a database's header gives: 2 (write-ahead log), 1
// (rollback journal), or 0 for a version this library would open, then refuse
// every change of (a later format), or no SQLite header at all.
int rm_header_mode(const uint8_t (&header)[RM_SQLITE_HEADER_BYTES]) {
  const uint8_t write_version = header[18], read_version = header[19];
  if (write_version == 2 && read_version == 2) return 2;
  if ((write_version == 1 || write_version == 2) && (read_version == 1 || read_version == 2))
    return 1;
  return 0;
}

// Whether the header says a record file's: the application id and a schema
// version this code reads.
bool rm_record_file_header(const uint8_t (&header)[RM_SQLITE_HEADER_BYTES]) {
  const uint32_t version = big_endian32(header + 60);
  return big_endian32(header + 68) == static_cast<uint32_t>(VRM_APPLICATION_ID) && version >= 1 &&
         version <= static_cast<uint32_t>(VRM_SCHEMA_VERSION);
}

void rm_write_schema(sqlite3 *db, const rm_layout &layout) {
  sql_exec(db, SCHEMA);
  sql_exec(db, LOG_TABLE);
  sql_exec(db, RUN_TABLES);
  {
    const std::string generation = rm_new_generation();
    sql_statement log(db, "INSERT INTO rm_log VALUES (1, ?1, 0, zeroblob(8), 0)");
    log.bind(1, generation);
    log.step();
    sql_statement file(db, "INSERT INTO rm_file VALUES (1, ?1, ?2, ?3, ?4, 0, 1, 1)");
    file.bind(1, layout.record_length)
        .bind(2, layout.variable ? 1 : 0)
        .bind(3, layout.page_size)
        .bind(4, static_cast<int64_t>(layout.keys.size()));
    file.step();
    sql_statement segment(db, "INSERT INTO rm_segment VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    sql_statement key(db, "INSERT INTO rm_key VALUES (?1, 0)");
    for (size_t k = 0; k < layout.keys.size(); ++k) {
      const rm_key &rk = layout.keys[k];
      for (size_t s = 0; s < rk.segments.size(); ++s) {
        const rm_segment &sg = rk.segments[s];
        const sql_reset guard(segment);
        segment.bind(1, static_cast<int64_t>(k))
            .bind(2, static_cast<int64_t>(s))
            .bind(3, sg.position)
            .bind(4, sg.length)
            .bind(5, sg.flags)
            .bind(6, sg.ext_type)
            .bind(7, sg.null_value);
        segment.step();
      }
      if (rk.duplicates) {
        const sql_reset guard(key);
        key.bind(1, static_cast<int64_t>(k));
        key.step();
      }
    }
  }
  char pragma[64];
  std::snprintf(pragma, sizeof pragma, "PRAGMA application_id = %d", VRM_APPLICATION_ID);
  sql_exec(db, pragma);
  std::snprintf(pragma, sizeof pragma, "PRAGMA user_version = %d", VRM_SCHEMA_VERSION);
  sql_exec(db, pragma);
}

void rm_add_run_record(sqlite3 *db) {
  sql_exec(db, RUN_TABLES);
  char pragma[64];
  std::snprintf(pragma, sizeof pragma, "PRAGMA user_version = %d", VRM_SCHEMA_VERSION);
  sql_exec(db, pragma);
}
