#include "recman/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>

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

#define SEEK_SELECT                                                         \
  "SELECT i.value, i.sequence, r.position, r.version, r.sequences, r.data " \
  "FROM rm_index AS i JOIN rm_record AS r ON r.position = i.position WHERE i.key_no = ?1 "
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

}  // namespace

int16_t rm_sqlite_status(sqlite3 *db, int rc) {
  switch (rc & 0xFF) {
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

bool sql_statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const int16_t status = rm_sqlite_status(db_, rc);
  sqlite3_reset(stmt_);
  throw rm_error{status};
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

void sql_exec(sqlite3 *db, const char *sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) throw rm_error{rm_sqlite_status(db, rc)};
}

rm_connection::~rm_connection() {
  sqlite3_close_v2(db);
  if (lock_fd >= 0) close(lock_fd);
}

rm_layout rm_read_layout(sqlite3 *db) {
  try {
    sql_statement id(db, "PRAGMA application_id");
    if (!id.step() || id.integer(0) != VRM_APPLICATION_ID) throw rm_error{30};
    sql_statement version(db, "PRAGMA user_version");
    if (!version.step() || version.integer(0) != VRM_SCHEMA_VERSION) throw rm_error{30};
    sql_statement file(db,
                       "SELECT record_length, variable, page_size, key_count FROM rm_file "
                       "WHERE id = 1");
    if (!file.step()) throw rm_error{30};
    rm_layout layout{};
    layout.record_length = static_cast<uint16_t>(file.integer(0));
    layout.variable = file.integer(1) != 0;
    layout.page_size = static_cast<uint16_t>(file.integer(2));
    const int64_t keys = file.integer(3);
    if (keys < 1 || keys > RM_MAX_KEYS) throw rm_error{30};
    layout.keys.resize(static_cast<size_t>(keys));
    sql_statement segments(db,
                           "SELECT key_no, position, length, flags, ext_type, null_value "
                           "FROM rm_segment ORDER BY key_no, seg_no");
    while (segments.step()) {
      const int64_t k = segments.integer(0);
      if (k < 0 || k >= keys) throw rm_error{30};
      rm_segment s{};
      s.position = static_cast<uint16_t>(segments.integer(1));
      s.length = static_cast<uint16_t>(segments.integer(2));
      s.flags = static_cast<uint16_t>(segments.integer(3));
      s.ext_type = static_cast<uint8_t>(segments.integer(4));
      s.null_value = static_cast<uint8_t>(segments.integer(5));
      s.type = (s.flags & SEG_EXTENDED) ? s.ext_type
               : (s.flags & SEG_BINARY) ? TYPE_UNSIGNED
                                        : TYPE_STRING;
      rm_key &key = layout.keys[static_cast<size_t>(k)];
      if (key.segments.empty()) {
        key.duplicates = (s.flags & SEG_DUPLICATES) != 0;
        key.modifiable = (s.flags & SEG_MODIFIABLE) != 0;
      }
      key.length = static_cast<uint16_t>(key.length + s.length);
      key.segments.push_back(s);
    }
    // The stored layout must be one that Create accepts.
    std::string spec(rm_spec_bytes(layout), '\0');
    rm_write_spec(layout, 0, {}, reinterpret_cast<uint8_t *>(spec.data()));
    rm_layout check{};
    for (const rm_key &k : layout.keys)
      if (k.segments.empty()) throw rm_error{30};
    if (spec.size() > 0xFFFF || rm_parse_spec(reinterpret_cast<const uint8_t *>(spec.data()),
                                              static_cast<uint16_t>(spec.size()), &check) != 0)
      throw rm_error{30};
    return layout;
  } catch (const rm_error &e) {
    // A missing table or column means another kind of database.
    throw rm_error{e.status == 2 ? int16_t{30} : e.status};
  }
}

std::unique_ptr<rm_connection> rm_connect(const char *name, bool readonly, bool exclusive) {
  struct stat info {};
  if (stat(name, &info) != 0)
    throw rm_error{errno == ENOENT || errno == ENOTDIR ? int16_t{12}
                   : errno == EACCES                   ? int16_t{46}
                                                       : int16_t{2}};
  if (!S_ISREG(info.st_mode)) throw rm_error{30};
  if (access(name, readonly ? R_OK : R_OK | W_OK) != 0) throw rm_error{46};

  auto c = std::make_unique<rm_connection>();
  c->readonly = readonly;
  c->exclusive = exclusive;
  c->device = info.st_dev;
  c->inode = info.st_ino;
  c->lock_fd = open(name, O_RDONLY | O_CLOEXEC);
  if (c->lock_fd < 0) throw rm_error{46};
  if (flock(c->lock_fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) throw rm_error{85};
  if (info.st_size == 0) throw rm_error{30};

  const int flags = (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(name, &c->db, flags, nullptr);
  if (rc != SQLITE_OK) throw rm_error{rm_sqlite_status(c->db, rc)};
  sqlite3_busy_timeout(c->db, VRM_BUSY_TIMEOUT_MS);
  sqlite3_extended_result_codes(c->db, 1);
  c->layout = rm_read_layout(c->db);
  for (const rm_key &k : c->layout.keys) c->has_duplicates |= k.duplicates;
  if (!readonly) {
    // Commits reach the write-ahead log before a request returns; the log is
    // synced and copied into the database at checkpoints, every 8192 pages.
    sql_exec(c->db, "PRAGMA synchronous = NORMAL");
    sql_exec(c->db, "PRAGMA wal_autocheckpoint = 8192");
  }

  sqlite3 *db = c->db;
  c->get_record.prepare(db, "SELECT version, sequences, data FROM rm_record WHERE position = ?1");
  c->update_data.prepare(db,
                         "UPDATE rm_record SET version = version + 1, data = ?1 "
                         "WHERE position = ?2 AND version = ?3");
  c->update_record.prepare(db,
                           "UPDATE rm_record SET version = version + 1, sequences = ?1, data = ?2 "
                           "WHERE position = ?3");
  c->insert_record.prepare(
      db, "INSERT INTO rm_record(position, version, sequences, data) VALUES (?1, 1, ?2, ?3)");
  c->delete_record.prepare(db, "DELETE FROM rm_record WHERE position = ?1");
  c->insert_index.prepare(
      db, "INSERT INTO rm_index(key_no, value, sequence, position) VALUES (?1, ?2, ?3, ?4)");
  c->delete_index.prepare(
      db, "DELETE FROM rm_index WHERE key_no = ?1 AND value = ?2 AND sequence = ?3");
  c->value_exists.prepare(db, "SELECT 1 FROM rm_index WHERE key_no = ?1 AND value = ?2 LIMIT 1");
  c->read_counters.prepare(
      db, "SELECT record_count, next_position, next_sequence FROM rm_file WHERE id = 1");
  c->write_counters.prepare(
      db,
      "UPDATE rm_file SET record_count = ?1, next_position = ?2, next_sequence = ?3 "
      "WHERE id = 1");
  c->read_distinct.prepare(db, "SELECT distinct_count FROM rm_key WHERE key_no = ?1");
  c->add_distinct.prepare(
      db, "UPDATE rm_key SET distinct_count = distinct_count + ?2 WHERE key_no = ?1");
  for (int i = 0; i < SEEK_COUNT; ++i) c->seek[i].prepare(db, SEEK_SQL[i]);
  for (int i = 0; i < STEP_COUNT; ++i) c->step[i].prepare(db, STEP_SQL[i]);
  return c;
}

void rm_create_file(const char *name, const rm_layout &layout, bool refuse_existing) {
  struct stat info {};
  const bool exists = stat(name, &info) == 0;
  if (exists && refuse_existing) throw rm_error{59};
  if (exists && !S_ISREG(info.st_mode)) throw rm_error{25};
  const std::string target = name;
  const std::string temp =
      target + ".new-" + std::to_string(getpid()) + "-" + std::to_string(temp_counter++);
  sqlite3 *db = nullptr;
  auto fail = [&](int16_t status) {
    if (db) sqlite3_close(db);
    std::remove(temp.c_str());
    std::remove((temp + "-wal").c_str());
    std::remove((temp + "-shm").c_str());
    std::remove((temp + "-journal").c_str());
    throw rm_error{status};
  };
  if (sqlite3_open_v2(
          temp.c_str(), &db,
          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_EXCLUSIVE | SQLITE_OPEN_NOMUTEX,
          nullptr) != SQLITE_OK)
    fail(25);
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
    fail(e.status == 18 ? int16_t{18} : int16_t{25});
  }
  if (sqlite3_close(db) != SQLITE_OK) fail(25);
  db = nullptr;
  // A journal left behind by the file being replaced must not be applied to
  // the new one.
  std::remove((target + "-wal").c_str());
  std::remove((target + "-shm").c_str());
  std::remove((target + "-journal").c_str());
  if (rename(temp.c_str(), target.c_str()) != 0) fail(25);
}

rm_write_scope::rm_write_scope(rm_connection &c) : c_(c), own_(!c.in_transaction) {
  if (c_.readonly) throw rm_error{46};
  if (own_) sql_exec(c_.db, "BEGIN IMMEDIATE");
}

rm_write_scope::~rm_write_scope() {
  if (own_ && !done_) sqlite3_exec(c_.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void rm_write_scope::commit() {
  if (own_) sql_exec(c_.db, "COMMIT");
  done_ = true;
}
