#include "recman/store.h"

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

#include "recman/status.h"
#include "recman/upkeep.h"
#include "support/files.h"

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

// The record is joined with a left join, so that an index entry without its
// record is seen (its record columns are NULL) instead of skipped.
#define SEEK_SELECT                                                                \
  "SELECT i.value, i.sequence, i.position, r.position, r.version, r.sequences, "   \
  "r.data FROM rm_index AS i LEFT JOIN rm_record AS r ON r.position = i.position " \
  "WHERE i.key_no = ?1 "
#define ASCENDING " ORDER BY i.value, i.sequence LIMIT 1"
#define DESCENDING " ORDER BY i.value DESC, i.sequence DESC LIMIT 1"

const char *const SEEK_SQL[SEEK_COUNT] = {
    SEEK_SELECT "AND i.value = ?2" ASCENDING,
    SEEK_SELECT "AND i.value > ?2" ASCENDING,
    SEEK_SELECT "AND i.value >= ?2" ASCENDING,
    SEEK_SELECT "AND i.value < ?2" DESCENDING,
    SEEK_SELECT "AND i.value <= ?2" DESCENDING,
    SEEK_SELECT ASCENDING,
    SEEK_SELECT DESCENDING,
    SEEK_SELECT "AND (i.value, i.sequence) > (?2, ?3)" ASCENDING,
    SEEK_SELECT "AND (i.value, i.sequence) < (?2, ?3)" DESCENDING,
};

#define STEP_SELECT "SELECT position, version, sequences, data FROM rm_record "
const char *const STEP_SQL[STEP_COUNT] = {
    STEP_SELECT "ORDER BY position LIMIT 1",
    STEP_SELECT "ORDER BY position DESC LIMIT 1",
    STEP_SELECT "WHERE position > ?1 ORDER BY position LIMIT 1",
    STEP_SELECT "WHERE position < ?1 ORDER BY position DESC LIMIT 1",
};

std::atomic<unsigned> temp_counter{0};

bool is_space_error(int e) {
  return e == ENOSPC || e == EFBIG || e == EDQUOT;
}

// The file name as an SQLite URI. SQLite reads a name that begins with
// "file:" as a URI (this platform's library is built so), which would let the
// text of a name choose another file or set parameters; every name is
// therefore handed over as a URI of our own making, each byte that is not
// plainly part of a path escaped, and a relative name as ./name, which no
// special name (":memory:") matches.
std::string file_uri(const std::string &name, bool immutable) {
  static const char digits[] = "0123456789ABCDEF";
  std::string uri = name.empty() || name[0] != '/' ? "file:./" : "file:";
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    const bool plain = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' || ch == '_';
    if (ch == '/') {
      if (uri.back() != '/') uri += '/';  // a//b is a/b; "file://" would be an authority
    } else if (plain) {
      uri += static_cast<char>(ch);
    } else {
      uri += '%';
      uri += digits[ch >> 4];
      uri += digits[ch & 15];
    }
  }
  if (immutable) uri += "?immutable=1";
  return uri;
}

std::string folder_of(const std::string &name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// The name with every symbolic link resolved; empty, with errno, when it
// cannot be.
std::string resolved_path(const char *name) {
  char *resolved = realpath(name, nullptr);
  if (!resolved) return {};
  std::string path = resolved;
  std::free(resolved);
  return path;
}

// The files SQLite keeps beside a database, by the suffix of their names.
const char *const COMPANIONS[] = {"-wal", "-shm", "-journal"};

// SQLite's longest path of a database; its companions' names must fit too.
constexpr size_t RM_MAX_PATH = 512;

// The first page of the -shm index, which holds the WAL-index header.
constexpr size_t WAL_INDEX_MAP = 4096;

}  // namespace

// The descriptors this process holds on a record file besides SQLite's own:
// the one that carries the file's advisory lock, and the one of its -shm
// index with the index's first page mapped. Every connection to the file
// shares them, and they are closed only with the last one, after SQLite's:
// closing any descriptor of a file drops every POSIX lock the process holds
// on it, SQLite's included.
struct rm_file_handles {
  pid_t pid = 0;     // the process that made them
  std::string path;  // the file's name, symbolic links resolved, as SQLite names it
  std::string name;  // which log and index that name gives: see name_key
  dev_t device = 0;
  ino_t inode = 0;
  int lock_fd = -1;
  bool exclusive = false;  // the advisory lock is exclusive
  int shm_fd = -1;
  const volatile uint8_t *wal_index = nullptr;
  std::vector<int> spare_fds;  // descriptors of the file that cannot be closed before it
  int users = 0;
};

namespace {

// The registry of handles; never destroyed, so that connections closed by
// static destructors at exit still find it.
alignas(std::vector<rm_file_handles *>) unsigned char registry_storage[sizeof(
    std::vector<rm_file_handles *>)];
std::vector<rm_file_handles *> &registry =
    *new (registry_storage) std::vector<rm_file_handles *>;  // allocates nothing before main

rm_file_handles *registered(dev_t device, ino_t inode) {
  for (rm_file_handles *h : registry)
    if (h->device == device && h->inode == inode) return h;
  return nullptr;
}

void release_handles(rm_file_handles *h) {
  if (!h || --h->users > 0) return;
  std::erase(registry, h);
  if (h->wal_index) munmap(const_cast<uint8_t *>(h->wal_index), WAL_INDEX_MAP);
  if (h->shm_fd >= 0) close(h->shm_fd);
  for (int fd : h->spare_fds)
    if (fd >= 0) close(fd);
  if (h->lock_fd >= 0) close(h->lock_fd);
  delete h;
}

bool folder_writable(const std::string &name) {
  return access(folder_of(name).c_str(), W_OK | X_OK) == 0;
}

off_t size_of(const std::string &name) {
  struct stat info {};
  return stat(name.c_str(), &info) == 0 ? info.st_size : -1;
}

// The busy handler of request connections: waits for another writer in short
// steps, so that a request goes on soon after the lock is free, for up to
// VRM_BUSY_TIMEOUT_MS in all (the request then answers 85).
int wait_for_writer(void *, int count) {
  static thread_local std::chrono::steady_clock::time_point start;
  const auto now = std::chrono::steady_clock::now();
  if (count == 0) start = now;
  if (now - start >= std::chrono::milliseconds(VRM_BUSY_TIMEOUT_MS)) return 0;
  std::this_thread::sleep_for(count < 100 ? std::chrono::microseconds(200)
                                          : std::chrono::milliseconds(1));
  return 1;
}

// Hardening of every connection: nothing stored in a file runs, and SQL cannot
// write the database's own structures.
void harden(sqlite3 *db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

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

// The schema of a record file, as SQLite stores it: read once from a database
// made with the text that creates record files, so that the check can never
// drift from it.
const std::vector<schema_row> &expected_schema() {
  static const std::vector<schema_row> rows = [] {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      throw rm_error{88};
    }
    std::vector<schema_row> out;
    try {
      sql_exec(db, SCHEMA);
      out = schema_of(db);
    } catch (...) {
      sqlite3_close(db);
      throw;
    }
    sqlite3_close(db);
    return out;
  }();
  return rows;
}

// An integer column of a stored layout, within its range, or the file is refused.
int64_t layout_value(const sql_statement &s, int column, int64_t low, int64_t high) {
  if (s.type(column) != SQLITE_INTEGER) throw rm_error{30};
  const int64_t v = s.integer(column);
  if (v < low || v > high) throw rm_error{30};
  return v;
}

}  // namespace

int16_t rm_sqlite_status(sqlite3 *db, int rc) {
  const int primary = rc & 0xFF;
  if (db && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL ||
             primary == SQLITE_PERM || primary == SQLITE_READONLY) &&
      sqlite3_system_errno(db) != 0)
    rm_note_os_error(sqlite3_system_errno(db));
  switch (primary) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return 85;
    case SQLITE_FULL:
      return 18;
    case SQLITE_NOTADB:
      return 30;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return 46;
    case SQLITE_CANTOPEN:
      return 12;
    case SQLITE_NOMEM:
      return 88;
    case SQLITE_IOERR:
      // A failed mapping of the log's index, or any read or write, for want of
      // memory or address space is exhausted memory, not damage.
      // (SQLite's error number is not always that of a failed mmap of the
      // index, so a failed mapping is taken as that.)
      if (rc == SQLITE_IOERR_NOMEM || rc == SQLITE_IOERR_SHMMAP ||
          (db && sqlite3_system_errno(db) == ENOMEM))
        return 88;
      return db && is_space_error(sqlite3_system_errno(db)) ? 18 : 2;
    default:
      return 2;
  }
}

void sql_statement::prepare(sqlite3 *db, const char *sql) {
  db_ = db;
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK)
    throw rm_error{rm_sqlite_status(db, rc) == 2 ? int16_t{30} : rm_sqlite_status(db, rc)};
}

sql_statement::~sql_statement() {
  sqlite3_finalize(stmt_);
}

sql_statement &sql_statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

sql_statement &sql_statement::bind(int index, std::string_view blob) {
  sqlite3_bind_blob(stmt_, index, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
  return *this;
}

sql_statement &sql_statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

sql_statement &sql_statement::bind_text(int index, std::string_view text) {
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  return *this;
}

sql_statement &sql_statement::bind_real(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

bool sql_statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const int16_t status = rm_sqlite_status(db_, rc);
  sqlite3_reset(stmt_);
  throw rm_error{status};
}

void sql_statement::run() {
  step();
  reset();
}

bool sql_statement::try_run() {
  const int rc = sqlite3_step(stmt_);
  sqlite3_reset(stmt_);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void sql_statement::finalize() {
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

void sql_statement::reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t sql_statement::integer(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view sql_statement::blob(int column) const {
  const void *p = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return p ? std::string_view(static_cast<const char *>(p), static_cast<size_t>(n))
           : std::string_view();
}

bool sql_statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int sql_statement::type(int column) const {
  return sqlite3_column_type(stmt_, column);
}

void sql_exec(sqlite3 *db, const char *sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw rm_error{rm_sqlite_status(db, rc)};
}

void rm_harden(sqlite3 *db) {
  harden(db);
}

rm_connection::~rm_connection() {
  // The checkpoint connection goes first, so that closing this one, the last,
  // checkpoints what the upkeep thread left and removes the log; the
  // descriptors go after SQLite's, since closing them drops the locks.
  rm_upkeep_detach(upkeep);
  const bool inherited = handles && handles->pid != getpid();
  if (db && inherited) {
    // A child's copy of its parent's connection, which holds none of the
    // parent's locks. Closed, it checkpoints nothing, which is the parent's
    // to do. A copy inside a write transaction is never closed, since the
    // rollback would clear the parent's uncommitted pages from the shared
    // index; its handles stay registered, and the child cannot open the file.
    if (sqlite3_txn_state(db, "main") == SQLITE_TXN_WRITE) {
      static std::vector<sqlite3 *> &kept = *new std::vector<sqlite3 *>;
      try {
        kept.push_back(db);  // still reachable: a leak checker sees it kept on purpose
      } catch (const std::bad_alloc &) {
      }
      db = nullptr;
      return;
    }
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    snapshot = false;
  }
  if (db) rm_end_snapshot(*this);
  for (sql_statement *s :
       {&get_record, &update_data, &update_record, &insert_record, &delete_record, &insert_index,
        &delete_index, &find_index, &value_exists, &read_counters, &write_counters, &read_distinct,
        &add_distinct, &begin, &begin_read, &upgrade, &commit, &rollback})
    s->finalize();
  for (sql_statement &s : seek) s.finalize();
  for (sql_statement &s : step) s.finalize();
  // SQLite leaves the log of a file that was renamed or removed while open
  // where it is, beside the name, where it would be taken for the log of the
  // next file of that name. The last connection here empties it first; a
  // connection of another process still open makes that fail, and it does it.
  struct stat now {};
  if (db && !readonly && !inherited && handles && handles->users == 1 &&
      (stat(handles->path.c_str(), &now) != 0 || now.st_dev != device || now.st_ino != inode))
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_close_v2(db);
  release_handles(handles);
}

uint32_t rm_wal_mark::commits() const {
  uint32_t n;
  std::memcpy(&n, bytes + 8, 4);
  return n;
}

bool rm_read_wal_mark(const rm_connection &c, rm_wal_mark *mark) {
  if (!c.wal_index) return false;
  // As SQLite reads it: the first copy, a barrier, the second copy; a writer
  // writes them in the other order, so equal copies are a whole header.
  uint8_t second[48];
  std::memcpy(mark->bytes, const_cast<const uint8_t *>(c.wal_index), 48);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::memcpy(second, const_cast<const uint8_t *>(c.wal_index) + 48, 48);
  return mark->bytes[12] == 1 && std::memcmp(mark->bytes, second, 48) == 0;
}

void rm_end_snapshot(rm_connection &c) {
  if (!c.snapshot) return;
  c.snapshot = false;
  if (!sqlite3_get_autocommit(c.db)) c.commit.try_run();
}

rm_layout rm_read_layout(sqlite3 *db) {
  try {
    sql_statement id(db, "PRAGMA application_id");
    if (!id.step() || id.integer(0) != VRM_APPLICATION_ID) throw rm_error{30};
    sql_statement version(db, "PRAGMA user_version");
    if (!version.step() || version.integer(0) != VRM_SCHEMA_VERSION) throw rm_error{30};
    if (schema_of(db) != expected_schema()) throw rm_error{30};

    sql_statement file(db,
                       "SELECT record_length, variable, page_size, key_count FROM rm_file "
                       "WHERE id = 1");
    if (!file.step()) throw rm_error{30};
    rm_layout layout{};
    layout.record_length = static_cast<uint16_t>(layout_value(file, 0, 1, 0xFFFF));
    layout.variable = layout_value(file, 1, 0, 1) != 0;
    layout.page_size = static_cast<uint16_t>(layout_value(file, 2, 0, 0xFFFF));
    const int64_t keys = layout_value(file, 3, 1, RM_MAX_KEYS);
    if (file.step()) throw rm_error{30};
    layout.keys.resize(static_cast<size_t>(keys));

    // Every key's segments, numbered from 0 without a gap.
    sql_statement segments(db,
                           "SELECT key_no, seg_no, position, length, flags, ext_type, null_value "
                           "FROM rm_segment ORDER BY key_no, seg_no");
    while (segments.step()) {
      const int64_t k = layout_value(segments, 0, 0, keys - 1);
      rm_key &key = layout.keys[static_cast<size_t>(k)];
      if (layout_value(segments, 1, 0, 0xFFFF) != static_cast<int64_t>(key.segments.size()))
        throw rm_error{30};
      rm_segment sg{};
      sg.position = static_cast<uint16_t>(layout_value(segments, 2, 1, 0xFFFF));
      sg.length = static_cast<uint16_t>(layout_value(segments, 3, 1, 255));
      sg.flags = static_cast<uint16_t>(layout_value(segments, 4, 0, 0xFFFF));
      sg.ext_type = static_cast<uint8_t>(layout_value(segments, 5, 0, 255));
      sg.null_value = static_cast<uint8_t>(layout_value(segments, 6, 0, 255));
      key.segments.push_back(sg);
      if (key.segments.size() > 255) throw rm_error{30};
    }
    for (const rm_key &k : layout.keys)
      if (k.segments.empty()) throw rm_error{30};

    // The layout must be one that Create accepts, and read back as itself: the
    // specification Create would be given for it, parsed, gives every key,
    // segment, type and length that the rows hold, and no other.
    std::vector<uint8_t> spec(rm_spec_bytes(layout));
    if (spec.size() > 0xFFFF) throw rm_error{30};
    rm_write_spec(layout, 0, {}, spec.data());
    rm_layout parsed{};
    if (rm_parse_spec(spec.data(), static_cast<uint16_t>(spec.size()), &parsed) != 0)
      throw rm_error{30};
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
    if (!(parsed == layout)) throw rm_error{30};

    // A distinct-value count for each key with duplicates, and only for those.
    sql_statement distinct(db, "SELECT key_no, distinct_count FROM rm_key ORDER BY key_no");
    size_t counted = 0;
    while (distinct.step()) {
      const int64_t k = layout_value(distinct, 0, 0, keys - 1);
      layout_value(distinct, 1, 0, 0xFFFFFFFFll);
      if (!layout.keys[static_cast<size_t>(k)].duplicates) throw rm_error{30};
      ++counted;
    }
    size_t with_duplicates = 0;
    for (const rm_key &k : layout.keys) with_duplicates += k.duplicates;
    if (counted != with_duplicates) throw rm_error{30};
    return layout;
  } catch (const rm_error &e) {
    // A missing table or column means another kind of database.
    throw rm_error{e.status == 2 ? int16_t{30} : e.status};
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
  if (rm_row_fault(c, s, first, &row)) throw rm_error{2};
  return row;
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
  if (!s.step()) throw rm_error{2};
  for (int i = 0; i < 3; ++i)
    if (s.type(i) != SQLITE_INTEGER) throw rm_error{2};
  const rm_counters n{s.integer(0), s.integer(1), s.integer(2)};
  if (n.records < 0 || n.records > 0xFFFFFFFFll || n.next_position < 1 ||
      n.next_position > 0x100000000ll || n.next_sequence < 1 || n.next_sequence > RM_MAX_SEQUENCE)
    throw rm_error{2};
  return n;
}

namespace {

int16_t stat_status(int e) {
  rm_note_os_error(e);
  return e == ENOENT || e == ENOTDIR ? int16_t{12} : e == EACCES ? int16_t{46} : int16_t{2};
}

// Claims of a file's names. SQLite keeps a file's log and index beside the
// name it was opened by (its symbolic links resolved), and knows them only by
// that name. So one file opened by two names in two folders (hard links, a
// bind-mounted file) would have two logs, each blind to the other's commits;
// and a file renamed over one that is open (mv) would take the open file's log
// and index for its own. Every process that has a file open therefore holds a
// read lock on one byte of a range far past any data, on the file chosen by
// the name it opened it by (its folder, as a file, and its last part: a folder
// seen through two mount points is one), and on the index chosen by the file;
// an open that finds another name's byte held on the file, or another file's
// on the index, fails. A claim is
// taken before the others are looked for, so that of two opens at once,
// neither goes on unseen. Where the file system has no such locks, nothing is
// claimed.
constexpr off_t CLAIMS = off_t{1} << 41;
constexpr off_t CLAIM_SLOTS = off_t{1} << 40;

uint64_t claim_hash(const void *bytes, size_t size) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a: the same in every build
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ static_cast<const unsigned char *>(bytes)[i]) * 1099511628211ull;
  return hash;
}

// Takes the claim of `hash` on the file of `fd`; false when another's is held.
bool claim(int fd, uint64_t hash) {
  const off_t slot = CLAIMS + static_cast<off_t>(hash % static_cast<uint64_t>(CLAIM_SLOTS));
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = slot;
  lock.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &lock) != 0) return errno != EAGAIN && errno != EACCES;
  const off_t ranges[2][2] = {{CLAIMS, slot}, {slot + 1, CLAIMS + CLAIM_SLOTS}};
  for (const auto &range : ranges) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = range[0];
    probe.l_len = range[1] - range[0];
    if (probe.l_len > 0 && fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK)
      return false;
  }
  return true;
}

// Which log and index the resolved name `path` gives: its folder's device and
// inode, and its last part. Empty when the folder cannot be looked at.
std::string name_key(const std::string &path) {
  struct stat folder {};
  if (stat(folder_of(path).c_str(), &folder) != 0) return {};
  const uint64_t where[2] = {static_cast<uint64_t>(folder.st_dev),
                             static_cast<uint64_t>(folder.st_ino)};
  std::string key(reinterpret_cast<const char *>(where), sizeof where);
  return key + path.substr(path.rfind('/') + 1);
}

// Opens the index of the file of `h` and claims it for the file. False, and
// no descriptor, when the index is another file's; if that file is open here,
// by this name, the descriptor is kept with its handles, since closing it
// would drop the locks that SQLite holds on the index for it.
bool open_index(rm_file_handles &h) {
  const int fd = open((h.path + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return true;
  const uint64_t file[2] = {static_cast<uint64_t>(h.device), static_cast<uint64_t>(h.inode)};
  if (!claim(fd, claim_hash(file, sizeof file))) {
    for (rm_file_handles *other : registry) {
      if (other != &h && other->name == h.name) {
        other->spare_fds.push_back(fd);
        return false;
      }
    }
    close(fd);
    return false;
  }
  h.shm_fd = fd;
  return true;
}

// The handles of the file at `info`, registered, with its advisory lock:
// those of another connection of this process, or new ones. Null when the
// name was given to another file meanwhile. Throws 85 when the lock cannot be
// had (the file is open exclusively, or wanted so while open).
rm_file_handles *take_handles(const std::string &name, const std::string &path,
                              const std::string &key, const struct stat &info, bool exclusive) {
  if (rm_file_handles *h = registered(info.st_dev, info.st_ino)) {
    // Handles the parent left to a child stay only for a copy of a connection
    // in a write transaction; under another name, SQLite would give the file
    // a second log.
    if (h->exclusive || exclusive || h->pid != getpid() || h->name != key) throw rm_error{85};
    ++h->users;
    return h;
  }
  const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw rm_error{stat_status(errno)};
  struct stat opened {};
  if (fstat(fd, &opened) != 0) {
    close(fd);
    throw rm_error{2};
  }
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    // Another file took the name. If this process has that one open, the
    // descriptor must live as long as its handles do.
    if (rm_file_handles *other = registered(opened.st_dev, opened.st_ino))
      other->spare_fds.push_back(fd);
    else
      close(fd);
    return nullptr;
  }
  if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 ||
      !claim(fd, claim_hash(key.data(), key.size()))) {
    close(fd);
    throw rm_error{85};
  }
  auto *h = new rm_file_handles;
  h->pid = getpid();
  h->path = path;
  h->name = key;
  h->device = info.st_dev;
  h->inode = info.st_ino;
  h->lock_fd = fd;
  h->exclusive = exclusive;
  h->users = 1;
  registry.push_back(h);
  // An index left beside the name is claimed before SQLite reads it; one that
  // SQLite makes, once it is made (see map_wal_index).
  if (!open_index(*h)) {
    release_handles(h);
    throw rm_error{85};
  }
  return h;
}

// Maps the first page of the -shm index, for the log's mark; the file then
// stays without one when it is not in write-ahead-log mode or its index is
// not what this code reads.
void map_wal_index(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  if (!h.wal_index) {
    sql_statement mode(c.db, "PRAGMA journal_mode");
    if (!mode.step() || mode.blob(0) != "wal") return;
    if (h.shm_fd < 0 && !open_index(h)) {
      // The index is another file's: closing must not copy its log in here.
      sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      throw rm_error{85};
    }
    if (h.shm_fd < 0) return;
    struct stat info {};
    if (fstat(h.shm_fd, &info) != 0 || info.st_size < static_cast<off_t>(WAL_INDEX_MAP)) return;
    void *p = mmap(nullptr, WAL_INDEX_MAP, PROT_READ, MAP_SHARED, h.shm_fd, 0);
    if (p == MAP_FAILED) return;
    uint32_t version = 0;
    std::memcpy(&version, p, 4);
    if (version != 3007000) {
      munmap(p, WAL_INDEX_MAP);
      return;
    }
    h.wal_index = static_cast<const volatile uint8_t *>(p);
  }
  c.wal_index = h.wal_index;
}

// Reads the header at the start of the file of `fd`; false when it is not an
// SQLite database's (too short, or another magic: a log, an index or a journal).
constexpr size_t SQLITE_HEADER_BYTES = 100;
bool read_sqlite_header(int fd, uint8_t (&header)[SQLITE_HEADER_BYTES]) {
  static const char magic[] = "SQLite format 3";
  return pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header, magic, sizeof magic) == 0;
}

// Whether the file begins with an SQLite header that this library reads and
// writes as it stands: a header of a later format version would open, and
// then refuse every change.
bool header_sound(int fd) {
  uint8_t header[SQLITE_HEADER_BYTES];
  const auto version_known = [](uint8_t v) { return v == 1 || v == 2; };  // rollback or WAL
  return read_sqlite_header(fd, header) && version_known(header[18]) && version_known(header[19]);
}

// One attempt to open the file; null when the name was given to another file
// while it was being opened (a create replaced it), so that the caller tries
// again.
std::unique_ptr<rm_connection> connect_once(const std::string &name, bool readonly,
                                            bool exclusive) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) throw rm_error{stat_status(errno)};
  if (!S_ISREG(info.st_mode)) throw rm_error{30};
  if (access(name.c_str(), readonly ? R_OK : R_OK | W_OK) != 0) throw rm_error{46};
  // SQLite names the log and index after the file's name with its symbolic
  // links resolved: every check of them uses that name.
  const std::string path = resolved_path(name.c_str());
  if (path.empty()) throw rm_error{errno == ENOMEM ? int16_t{88} : stat_status(errno)};
  const std::string key = name_key(path);
  if (key.empty()) throw rm_error{stat_status(errno)};

  auto c = std::make_unique<rm_connection>();
  c->readonly = readonly;
  c->exclusive = exclusive;
  c->handles = take_handles(name, path, key, info, exclusive);
  if (!c->handles) return nullptr;
  c->device = info.st_dev;
  c->inode = info.st_ino;
  if (!header_sound(c->handles->lock_fd)) throw rm_error{30};

  // The write-ahead log and its index live beside the file. Where they cannot
  // be made, the file can still be read: as it stands when no log is left
  // beside it, or through the log and index that are there.
  bool immutable = false;
  if (!folder_writable(path)) {
    if (!readonly) throw rm_error{46};
    const off_t log = size_of(path + "-wal");
    if (log > 0 && size_of(path + "-shm") < 0) throw rm_error{46};
    immutable = log <= 0;
  }

  const int flags = (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file_uri(name, immutable).c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) throw rm_error{rm_sqlite_status(c->db, rc)};
  harden(c->db);
  sqlite3_busy_handler(c->db, wait_for_writer, nullptr);
  sqlite3_extended_result_codes(c->db, 1);
  c->layout = rm_read_layout(c->db);
  for (const rm_key &k : c->layout.keys) c->has_duplicates |= k.duplicates;

  // SQLite opened the file by its name: it must be the file that is locked.
  struct stat now {};
  if (stat(name.c_str(), &now) != 0 || now.st_dev != c->device || now.st_ino != c->inode)
    return nullptr;
  if (!immutable) map_wal_index(*c);
  if (!readonly) {
    // Commits reach the write-ahead log before a request returns; the log is
    // synced and copied into the database by the upkeep thread's checkpoints,
    // and at close. A log that grew large (a long transaction) is cut back to
    // the bound when it restarts.
    sql_exec(c->db, "PRAGMA synchronous = NORMAL");
    char limit[64];
    std::snprintf(limit, sizeof limit, "PRAGMA journal_size_limit = %d",
                  (RM_RESTART_PAGES + RM_PASSIVE_PAGES) * 4096);
    sql_exec(c->db, limit);
    c->upkeep = rm_upkeep_attach(c->db, file_uri(name, false), c->handles->lock_fd);
    if (!c->upkeep) sql_exec(c->db, "PRAGMA wal_autocheckpoint = 8192");
  }
  return c;
}

void prepare_statements(rm_connection &conn) {
  sqlite3 *db = conn.db;
  conn.get_record.prepare(
      db, "SELECT position, version, sequences, data FROM rm_record WHERE position = ?1");
  conn.update_data.prepare(db,
                           "UPDATE rm_record SET version = version + 1, data = ?1 "
                           "WHERE position = ?2 AND version = ?3");
  conn.update_record.prepare(
      db,
      "UPDATE rm_record SET version = version + 1, sequences = ?1, data = ?2 "
      "WHERE position = ?3");
  conn.insert_record.prepare(
      db, "INSERT INTO rm_record(position, version, sequences, data) VALUES (?1, 1, ?2, ?3)");
  conn.delete_record.prepare(db, "DELETE FROM rm_record WHERE position = ?1");
  conn.insert_index.prepare(
      db, "INSERT INTO rm_index(key_no, value, sequence, position) VALUES (?1, ?2, ?3, ?4)");
  conn.delete_index.prepare(
      db,
      "DELETE FROM rm_index WHERE key_no = ?1 AND value = ?2 AND sequence = ?3 AND position = ?4");
  conn.find_index.prepare(
      db, "SELECT position FROM rm_index WHERE key_no = ?1 AND value = ?2 AND sequence = ?3");
  conn.value_exists.prepare(db, "SELECT 1 FROM rm_index WHERE key_no = ?1 AND value = ?2 LIMIT 1");
  conn.read_counters.prepare(
      db, "SELECT record_count, next_position, next_sequence FROM rm_file WHERE id = 1");
  conn.write_counters.prepare(
      db,
      "UPDATE rm_file SET record_count = ?1, next_position = ?2, next_sequence = ?3 "
      "WHERE id = 1");
  conn.read_distinct.prepare(db, "SELECT distinct_count FROM rm_key WHERE key_no = ?1");
  conn.add_distinct.prepare(
      db, "UPDATE rm_key SET distinct_count = distinct_count + ?2 WHERE key_no = ?1");
  conn.begin.prepare(db, "BEGIN IMMEDIATE");
  conn.begin_read.prepare(db, "BEGIN");
  // A write that changes nothing: it turns the open read transaction into a
  // write transaction, or fails when that cannot be (another writer, or a
  // commit since the read began).
  conn.upgrade.prepare(db, "UPDATE rm_file SET id = id WHERE 0");
  conn.commit.prepare(db, "COMMIT");
  conn.rollback.prepare(db, "ROLLBACK");
  for (int i = 0; i < SEEK_COUNT; ++i) conn.seek[i].prepare(db, SEEK_SQL[i]);
  for (int i = 0; i < STEP_COUNT; ++i) conn.step[i].prepare(db, STEP_SQL[i]);
}

}  // namespace

std::unique_ptr<rm_connection> rm_connect(const char *name, bool readonly, bool exclusive) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<rm_connection> c = connect_once(name, readonly, exclusive);
    if (!c) {
      if (attempt == 20) throw rm_error{85};
      continue;
    }
    prepare_statements(*c);
    return c;
  }
}

namespace {

// Whether the file `name` begins as an SQLite database does.
bool is_database(const char *name) {
  const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  uint8_t header[SQLITE_HEADER_BYTES];
  const bool database = read_sqlite_header(fd, header);
  close(fd);
  return database;
}

// Copies what the log of the record file `name` holds into the file and
// empties the log, before the file is replaced. The caller holds the file's
// exclusive lock. A file SQLite cannot read as a database has no log to keep;
// a log that cannot be copied (another program has the file open) leaves the
// file as it is: 85.
void fold_log_in(const std::string &name) {
  if (size_of(name + "-wal") <= 0) return;
  sqlite3 *db = nullptr;
  int rc = sqlite3_open_v2(file_uri(name, false).c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  int busy = 0;
  if (rc == SQLITE_OK) {
    harden(db);
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) {
      int log = 0, copied = 0;
      rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
      busy = rc == SQLITE_OK && log != copied;
    }
  }
  const int16_t status = rm_sqlite_status(db, rc);
  sqlite3_close(db);
  if ((rc & 0xFF) == SQLITE_NOTADB || (rc & 0xFF) == SQLITE_CORRUPT) return;
  if (busy || status == 85) throw rm_error{85};
  if (status != 0) throw rm_error{status == 88 || status == 18 ? status : int16_t{25}};
}

}  // namespace

void rm_drop_inherited_descriptors() {
  for (rm_file_handles *h : registry) {
    close(h->lock_fd);
    h->lock_fd = -1;
    if (h->shm_fd >= 0) close(h->shm_fd);
    h->shm_fd = -1;
    for (int &fd : h->spare_fds) close(fd), fd = -1;
  }
}

bool rm_opened_by(const rm_connection &c, const char *name) {
  const std::string path = resolved_path(name);
  return !path.empty() && name_key(path) == c.handles->name;
}

void rm_create_file(const char *given, const rm_layout &layout, bool refuse_existing) {
  struct stat info {};
  const bool exists = stat(given, &info) == 0;
  if (exists && refuse_existing) throw rm_error{59};
  if (exists && !S_ISREG(info.st_mode)) throw rm_error{25};
  // A symbolic link to an existing file: the file it names is replaced, as
  // every opener of the link would find it, and the link stays.
  std::string target = given;
  struct stat link {};
  const bool is_link = lstat(given, &link) == 0 && S_ISLNK(link.st_mode);
  // A link to nothing (a file on media not mounted, say) is left as it is.
  if (is_link && !exists) throw rm_error{25};
  if (is_link) {
    target = resolved_path(given);
    if (target.empty()) throw rm_error{errno == ENOMEM ? int16_t{88} : int16_t{25}};
  }
  const char *const name = target.c_str();

  // The log lives beside the file under the file's name and "-wal": a name
  // too long for that, or a whole path longer than SQLite opens, could be
  // created but never opened.
  const std::string folder = folder_of(target);
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const long name_max = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (base.size() + 4 > static_cast<size_t>(name_max > 0 ? name_max : 255)) throw rm_error{25};
  const std::string real_folder = resolved_path(folder.c_str());
  if (real_folder.empty()) throw rm_error{errno == ENOMEM ? int16_t{88} : int16_t{25}};
  if (real_folder.size() + 1 + base.size() + std::strlen("-journal") >= RM_MAX_PATH)
    throw rm_error{25};
  // A companion of an existing file (its log, index or journal) is never
  // taken for a record file: replacing it would wreck that file. Nor is a
  // file made whose companions' names hold databases of their own (record
  // files made under such names): they would be removed below, or taken by
  // SQLite for the new file's log or journal.
  for (const char *suffix : COMPANIONS) {
    const size_t n = std::strlen(suffix);
    struct stat owner {};
    if (base.size() > n && base.ends_with(suffix) &&
        stat(target.substr(0, target.size() - n).c_str(), &owner) == 0 && S_ISREG(owner.st_mode))
      throw rm_error{25};
    if (is_database((target + suffix).c_str())) throw rm_error{25};
  }

  // A file that is open anywhere holds a shared lock on itself: it is left as
  // it is. The exclusive lock is held until the new file stands in its place.
  struct lock_holder {
    int fd = -1;
    ~lock_holder() {
      if (fd >= 0) close(fd);
    }
  } old_file;
  if (exists) {
    if (registered(info.st_dev, info.st_ino)) throw rm_error{85};  // open in this process
    const int fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) throw rm_error{errno == EACCES ? int16_t{46} : int16_t{25}};
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
      // Another file took the name meanwhile: it is in use.
      if (rm_file_handles *other = registered(opened.st_dev, opened.st_ino))
        other->spare_fds.push_back(fd);
      else
        close(fd);
      throw rm_error{85};
    }
    old_file.fd = fd;
    if (flock(old_file.fd, LOCK_EX | LOCK_NB) != 0) throw rm_error{85};
  }

  // What the old file's log holds is copied into it first, so that the old
  // file stays whole if the new one never takes its place.
  if (exists) fold_log_in(target);

  // The new file is built beside the target under a short name of its own, so
  // that the name fits whatever the length of the target's. It takes the
  // owner (where this process may give it) and permissions of the file it
  // replaces.
  std::string temp;
  for (int attempt = 0; temp.empty(); ++attempt) {
    std::string candidate =
        folder + "/.rm-new-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter++);
    const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      close(fd);
      temp = std::move(candidate);
    } else if (errno != EEXIST || attempt == 20) {
      throw rm_error{errno == ENOSPC || errno == EDQUOT ? int16_t{18} : int16_t{25}};
    }
  }
  sqlite3 *db = nullptr;
  auto fail = [&](int16_t status) {
    if (db) sqlite3_close(db);
    std::remove(temp.c_str());
    for (const char *suffix : COMPANIONS) std::remove((temp + suffix).c_str());
    throw rm_error{status};
  };
  const int opened =
      sqlite3_open_v2(file_uri(temp, false).c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (opened != SQLITE_OK) fail(opened == SQLITE_NOMEM ? int16_t{88} : int16_t{25});
  harden(db);
  try {
    sql_exec(db, "PRAGMA page_size = 4096");
    sql_exec(db, "PRAGMA journal_mode = WAL");
    sql_exec(db, "BEGIN");
    sql_exec(db, SCHEMA);
    {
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
    sql_exec(db, "COMMIT");
  } catch (const rm_error &e) {
    fail(e.status == 18 || e.status == 88 ? e.status : int16_t{25});
  } catch (const std::bad_alloc &) {
    fail(88);
  }
  if (sqlite3_close(db) != SQLITE_OK) fail(25);
  db = nullptr;
  // The old file's log, now copied into it, must not be applied to the new one.
  for (const char *suffix : COMPANIONS) std::remove((target + suffix).c_str());
  if (exists) {
    if (chown(temp.c_str(), info.st_uid, info.st_gid) != 0) {
      // Only root may give a file away; the group alone may still be kept.
      [[maybe_unused]] const int group = chown(temp.c_str(), static_cast<uid_t>(-1), info.st_gid);
    }
    chmod(temp.c_str(), info.st_mode & 07777);
  }
  if (rename(temp.c_str(), target.c_str()) != 0) fail(25);
  sync_folder_of(target);  // the rename itself reaches the disk before Create returns
}
rm_write_scope::rm_write_scope(rm_connection &c, bool one_statement)
    : c_(c), own_(!c.in_transaction) {
  if (c_.readonly) throw rm_error{46};
  if (!own_) {
    // Inside the caller's transaction, never a write of its own.
    if (sqlite3_get_autocommit(c_.db)) throw rm_error{2};
    changes_ = sqlite3_total_changes64(c_.db);
    return;
  }
  rm_upkeep_pace_writer(c_.upkeep);
  if (c_.snapshot && c_.snapshot_begun && one_statement) {
    upgrade_pending_ = true;
  } else if (c_.snapshot && c_.snapshot_begun && c_.upgrade.try_run()) {
    c_.snapshot = false;  // the transaction is this change's now
    before_known_ = rm_read_wal_mark(c_, &before_);
  } else {
    begin_anew();
  }
}

// Ends the snapshot and begins the change's own transaction, waiting for
// another writer; the write lock is then held, so no commit can come between
// the mark read now and this change's.
void rm_write_scope::begin_anew() {
  rm_end_snapshot(c_);
  if (!sqlite3_get_autocommit(c_.db)) c_.rollback.try_run();
  c_.begin.run();
  before_known_ = rm_read_wal_mark(c_, &before_);
}

void rm_write_scope::write(sql_statement &s) {
  if (upgrade_pending_) {
    upgrade_pending_ = false;
    c_.snapshot = false;  // the transaction becomes this change's
    try {
      s.step();
      before_known_ = rm_read_wal_mark(c_, &before_);  // the uncommitted change is not in it
      return;
    } catch (const rm_error &e) {
      // With a read open, SQLite does not wait: another writer holds the
      // lock, or something was committed since the read began.
      if (e.status != 85) throw;
    }
    c_.snapshot = true;
    begin_anew();
  }
  s.step();
}

rm_write_scope::~rm_write_scope() {
  if (done_) return;
  if (own_) {
    c_.rollback.try_run();
  } else if (sqlite3_total_changes64(c_.db) != changes_) {
    // The change failed after it began to write: the caller's transaction
    // cannot be kept in part, so all of it goes.
    c_.rollback.try_run();
  }
}

void rm_write_scope::commit() {
  if (own_) {
    c_.commit.run();
    after_known_ =
        before_known_ && rm_read_wal_mark(c_, &after_) && after_.commits() == before_.commits() + 1;
  }
  done_ = true;
}

bool rm_write_scope::mark_after(rm_wal_mark *mark) const {
  if (!after_known_) return false;
  *mark = after_;
  return true;
}
