// The schema of a record file: the tables that make a database a record file
// (rm_write_schema, for create), and every check that open makes on what it
// reads: the SQLite header (which kind of database, which journal mode), the
// schema object by object, every value of the layout, and every row against
// the layout when it is read. Used inside the record manager only.
//
// Schema (application id VRM_APPLICATION_ID, user version VRM_SCHEMA_VERSION),
// documented in docs/record-files.md:
//   rm_file(id = 1, record_length, variable, page_size, key_count,
//           record_count, next_position, next_sequence)
//   rm_segment(key_no, seg_no, position, length, flags, ext_type, null_value)
//   rm_key(key_no, distinct_count)      -- kept for keys with duplicates
//   rm_record(position, version, sequences, data, history)  -- history: version 3
//   rm_index(key_no, value, sequence, position), primary key (key_no, value, sequence)
//   rm_log(id = 1, generation, seal, base_generation, base_seal)  -- version 2
//   rm_run(id, stamp_key, began, ended, changed, left_alone, undoes, program, arguments,
//          file)  -- version 3
// rm_record.version is the record's change stamp (stamp.h), history the
// changes that kept runs made to it (history.h), rm_run the runs (runs.h).
// A file is hostile until checked: opening one checks its schema object by
// object and every value of its layout (RM_NOT_A_RECORD_FILE when anything is off), and every
// row is checked against the layout when it is read (rm_read_row, RM_IO_ERROR
// when it does not suit). SQLite runs with triggers and views off and in defensive
// mode, so nothing stored in a file runs.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "recman/layout.h"
#include "recman/sql.h"

constexpr int32_t VRM_APPLICATION_ID = 0x56524D31;  // "VRM1"
constexpr int32_t VRM_SCHEMA_VERSION = 3;  // versions 1 (no rm_log) and 2 (no run record) too

struct rm_connection;

// Writes the schema of a record file of `layout` into the empty database
// `db`, inside the caller's transaction: the tables, the layout's rows, a new
// rm_log row (log_identity.h), the application id and the schema version.
// Throws rm_error.
void rm_write_schema(sqlite3 *db, const rm_layout &layout);

// Brings a file of the second schema version to the third, inside the
// caller's write transaction: the history column and the table of runs, and
// the version. Throws rm_error.
void rm_add_run_record(sqlite3 *db);

// Reads the layout stored in an open database after checking its schema;
// throws rm_error(RM_NOT_A_RECORD_FILE) when the database is not a record file of a schema
// version this code reads or any value of its layout (or of its rm_log row) is out of place,
// and the status of a failed read. `schema`: the file's schema version (rm_log from 2, the run
// record from 3).
rm_layout rm_read_layout(sqlite3 *db, int *schema = nullptr);

// The header at the start of an SQLite database file.
constexpr size_t RM_SQLITE_HEADER_BYTES = 100;
// Reads the header at the start of the file of `fd`; false when it is not an
// SQLite database's (too short, or another magic: a log, an index or a
// journal). Throws the status of a failed read.
bool rm_read_sqlite_header(int fd, uint8_t (&header)[RM_SQLITE_HEADER_BYTES]);
// The journal mode a database's header gives: 2 (write-ahead log), 1
// (rollback journal), or 0 for a version this library would open, then refuse
// every change of (a later format), or no SQLite header at all.
int rm_header_mode(const uint8_t (&header)[RM_SQLITE_HEADER_BYTES]);
// Whether the header says a record file's: the application id and a schema
// version this code reads.
bool rm_record_file_header(const uint8_t (&header)[RM_SQLITE_HEADER_BYTES]);

// A record row, checked against the file's layout.
struct rm_row {
  int64_t position;
  int64_t version;
  std::string_view sequences;  // 8 bytes per key when a key has duplicates, else empty
  std::string_view data;
  std::string_view history;  // rm_read_row only: the record's history (history.h), or empty
};
// Reads the record row whose columns position, version, sequences, data and
// history start at column `first` of the statement's current row. Throws rm_error(RM_IO_ERROR)
// when the row does not suit the file: a position outside 1 to 2^32 - 1, a
// version that is not a positive integer, sequence data of the wrong length or
// with a sequence out of place, data of a length the file does not allow, a
// history that is neither NULL nor one that fits the record.
rm_row rm_read_row(const rm_connection &c, const sql_statement &s, int first);
// What is wrong with a record's history in column `column`, or null.
const char *rm_history_fault(const sql_statement &s, int column, size_t record_length);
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
