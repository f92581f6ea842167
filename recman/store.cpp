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

#include "recman/companions.h"
#include "recman/log_identity.h"
#include "recman/status.h"
#include "recman/upkeep.h"
#include "platform/files.h"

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

}  // namespace

std::string rm_file_uri(const std::string &name, bool immutable) {
  return file_uri(name, immutable);
}

namespace {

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

}  // namespace

// The descriptors this process holds on a record file besides SQLite's own:
// the one that carries the file's advisory lock, and those of its log and its
// -shm index with the index's first page mapped. Every connection to the file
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
  int write_fd = -1;       // the file opened for writing, for writers: the checkpoint guard's
  bool exclusive = false;  // the advisory lock is exclusive
  rm_log_hold log;         // the log and index this process writes through
  std::atomic<int> log_state{LOG_INTACT};  // rm_log_state: whether they are still the ones at the names
  std::vector<int> spare_fds;  // descriptors of the file that cannot be closed before it
  int users = 0;

  rm_file_handles() = default;
  rm_file_handles(const rm_file_handles &) = delete;
  rm_file_handles &operator=(const rm_file_handles &) = delete;
  ~rm_file_handles();
};

namespace {

// The first page of the -shm index, which holds the WAL-index header.
constexpr size_t WAL_INDEX_MAP = 4096;

// How long a close waits for another process's checkpoint before it leaves
// the log to the file's next user.
constexpr int RM_CLOSE_WAIT_MS = 1000;

// How long an open waits for another process that has the file open to have
// its log and index at their names: a process opening the file claims them
// within moments; one whose log or index is not there or not its own after
// that was robbed of them.
constexpr int RM_OPENING_WAIT_MS = 1000;

}  // namespace

rm_file_handles::~rm_file_handles() {
  if (log.wal_index) munmap(const_cast<uint8_t *>(log.wal_index), WAL_INDEX_MAP);
  if (log.watch_fd >= 0) close(log.watch_fd);
  if (log.shm_fd >= 0) close(log.shm_fd);
  if (log.wal_fd >= 0) close(log.wal_fd);
  for (int fd : spare_fds)
    if (fd >= 0) close(fd);
  if (write_fd >= 0) close(write_fd);
  if (lock_fd >= 0) close(lock_fd);
}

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
  delete h;
}

// Keeps `fd`, a descriptor of a file that `h` has open, with h's handles: it
// cannot be closed before them without dropping the process's locks on that
// file. Room for it is made before the descriptor is had (keep_room), so that
// keeping it never fails.
void keep_room(rm_file_handles *h) {
  if (h) h->spare_fds.reserve(h->spare_fds.size() + 1);
}
void keep_with(rm_file_handles *h, int fd) {
  if (h)
    h->spare_fds.push_back(fd);
  else
    close(fd);
}

// A descriptor closed on every way out, unless released.
struct unique_fd {
  int fd = -1;
  explicit unique_fd(int f = -1) : fd(f) {}
  unique_fd(const unique_fd &) = delete;
  unique_fd &operator=(const unique_fd &) = delete;
  ~unique_fd() {
    if (fd >= 0) close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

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

// The schema of a record file of `version` (1, or VRM_SCHEMA_VERSION), as
// SQLite stores it: read once from a database made with the text that creates
// record files, so that the check can never drift from it.
const std::vector<schema_row> &expected_schema(int version) {
  static const auto make = [](bool with_log) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, nullptr) !=
        SQLITE_OK) {
      sqlite3_close(db);
      throw rm_error{88};
    }
    std::vector<schema_row> out;
    try {
      sql_exec(db, SCHEMA);
      if (with_log) sql_exec(db, LOG_TABLE);
      out = schema_of(db);
    } catch (...) {
      sqlite3_close(db);
      throw;
    }
    sqlite3_close(db);
    return out;
  };
  static const std::vector<schema_row> first = make(false), second = make(true);
  return version == 1 ? first : second;
}

// An integer column of a stored layout, within its range, or the file is refused.
int64_t layout_value(const sql_statement &s, int column, int64_t low, int64_t high) {
  if (s.type(column) != SQLITE_INTEGER) throw rm_error{30};
  const int64_t v = s.integer(column);
  if (v < low || v > high) throw rm_error{30};
  return v;
}

}  // namespace

namespace {

// The error number of this thread's last failed write or truncation by
// SQLite. SQLite reports those failures without their cause when it is not
// a full disk (its error number is read after other calls ran), and a quota
// or a file size limit would then be taken for damage; so its writes go
// through these watchers.
thread_local int last_write_error = 0;
sqlite3_syscall_ptr real_write = nullptr, real_pwrite = nullptr, real_pwrite64 = nullptr,
                    real_ftruncate = nullptr;

template <typename R>
R watched(R result) {
  if (result < 0) last_write_error = errno;
  return result;
}
ssize_t watched_write(int fd, const void *bytes, size_t size) {
  return watched(reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(real_write)(fd, bytes,
                                                                                     size));
}
ssize_t watched_pwrite(int fd, const void *bytes, size_t size, off_t at) {
  return watched(reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(real_pwrite)(
      fd, bytes, size, at));
}
ssize_t watched_pwrite64(int fd, const void *bytes, size_t size, off64_t at) {
  return watched(reinterpret_cast<ssize_t (*)(int, const void *, size_t, off64_t)>(
      real_pwrite64)(fd, bytes, size, at));
}
int watched_ftruncate(int fd, off_t size) {
  return watched(reinterpret_cast<int (*)(int, off_t)>(real_ftruncate)(fd, size));
}

// The error number of a failed call that SQLite reported as `rc`.
int system_error(sqlite3 *db, int rc) {
  const int primary = rc & 0xFF;
  if ((rc == SQLITE_IOERR_WRITE || rc == SQLITE_IOERR_TRUNCATE || primary == SQLITE_FULL) &&
      last_write_error != 0) {
    const int e = last_write_error;
    last_write_error = 0;
    return e;
  }
  return db ? sqlite3_system_errno(db) : 0;
}

}  // namespace

void rm_watch_write_errors() {
  static const bool watching = [] {
    sqlite3_vfs *vfs = sqlite3_vfs_find(nullptr);
    if (!vfs || vfs->iVersion < 3 || !vfs->xSetSystemCall) return false;
    const struct {
      const char *name;
      sqlite3_syscall_ptr *real, watcher;
    } calls[] = {
        {"write", &real_write, reinterpret_cast<sqlite3_syscall_ptr>(watched_write)},
        {"pwrite", &real_pwrite, reinterpret_cast<sqlite3_syscall_ptr>(watched_pwrite)},
        {"pwrite64", &real_pwrite64, reinterpret_cast<sqlite3_syscall_ptr>(watched_pwrite64)},
        {"ftruncate", &real_ftruncate, reinterpret_cast<sqlite3_syscall_ptr>(watched_ftruncate)},
    };
    for (const auto &c : calls) {
      *c.real = vfs->xGetSystemCall(vfs, c.name);
      if (*c.real) vfs->xSetSystemCall(vfs, c.name, c.watcher);
    }
    return true;
  }();
  (void)watching;
}

int16_t rm_sqlite_status(sqlite3 *db, int rc) {
  const int primary = rc & 0xFF;
  const int os = system_error(db, rc);
  switch (primary) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return 0;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return 85;
    case SQLITE_FULL:
      rm_note_os_error(os ? os : ENOSPC);
      return 18;
    case SQLITE_NOTADB:
      return 30;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      if (os) rm_note_os_error(os);
      return 46;
    case SQLITE_NOMEM:
      return 88;
    case SQLITE_CANTOPEN:
      return os ? rm_os_status(os) : 12;
    case SQLITE_IOERR:
      // A failed mapping of the log's index, or any read or write, for want of
      // memory or address space is exhausted memory, not damage.
      // (SQLite's error number is not always that of a failed mmap of the
      // index, so a failed mapping is taken as that.)
      if (rc == SQLITE_IOERR_NOMEM || rc == SQLITE_IOERR_SHMMAP) return rm_os_status(ENOMEM);
      return os ? rm_os_status(os) : 2;
    default:
      return 2;
  }
}

namespace {

// Whether a failed SQLite call was the system's failure (an input/output
// error, no room, no memory, a lock) rather than SQL that does not suit the
// database (a missing table, damage): the status of the first is kept when a
// file is read at open, the second means another kind of file.
bool system_failure(sqlite3 *db) {
  switch (sqlite3_errcode(db) & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return true;
    default:
      return false;
  }
}

}  // namespace

void sql_statement::prepare(sqlite3 *db, const char *sql) {
  db_ = db;
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    const int16_t status = rm_sqlite_status(db, rc);
    throw rm_error{status == 2 && !system_failure(db) ? int16_t{30} : status};
  }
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

namespace {
bool close_last_writer(rm_connection &c);
bool close_last_reader(rm_connection &c);
}  // namespace

rm_connection::~rm_connection() {
  // The checkpoint connection goes first, so that closing this one, the last,
  // checkpoints what the upkeep thread left and removes the log; the
  // descriptors go after SQLite's, since closing them drops the locks.
  rm_upkeep_detach(upkeep, db);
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
  const bool last = db && !inherited && handles && handles->users == 1;
  bool guarded = false, alone = false;
  try {
    guarded = last && !readonly && close_last_writer(*this);
    alone = last && readonly && close_last_reader(*this);
  } catch (...) {
    // No memory for the last steps: the log stays for the file's next user.
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  for (sql_statement *s :
       {&get_record, &update_data, &update_record, &insert_record, &delete_record, &insert_index,
        &delete_index, &find_index, &value_exists, &read_counters, &write_counters, &read_distinct,
        &add_distinct, &begin, &begin_read, &upgrade, &commit, &rollback})
    s->finalize();
  for (sql_statement &s : seek) s.finalize();
  for (sql_statement &s : step) s.finalize();
  sqlite3_close_v2(db);
  if (guarded) rm_release_checkpoint_guard(handles->write_fd);
  // A log left empty by this last user, which has the file to itself, goes:
  // no writer closed it, and none needs it.
  if (alone && size_of(handles->path + "-wal") == 0) {
    unlink((handles->path + "-wal").c_str());
    unlink((handles->path + "-shm").c_str());
  }
  release_handles(handles);
}



uint32_t rm_wal_mark::commits() const {
  uint32_t n;
  std::memcpy(&n, bytes + 8, 4);
  return n;
}

uint32_t rm_wal_mark::frames() const {
  uint32_t n;
  std::memcpy(&n, bytes + 16, 4);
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
  // A read that cannot be committed (it never fails but for a lost
  // connection) is rolled back, so that the next begins afresh.
  if (!sqlite3_get_autocommit(c.db) && !c.commit.try_run()) c.rollback.try_run();
}

rm_layout rm_read_layout(sqlite3 *db, bool *stamped) {
  try {
    sql_statement id(db, "PRAGMA application_id");
    if (!id.step() || id.integer(0) != VRM_APPLICATION_ID) throw rm_error{30};
    sql_statement version(db, "PRAGMA user_version");
    if (!version.step()) throw rm_error{30};
    const int64_t schema_version = version.integer(0);
    if (schema_version != 1 && schema_version != VRM_SCHEMA_VERSION) throw rm_error{30};
    if (schema_of(db) != expected_schema(static_cast<int>(schema_version))) throw rm_error{30};
    if (stamped) *stamped = schema_version != 1;
    if (schema_version != 1) {
      // Exactly one row saying which log the file takes.
      sql_statement log(db,
                        "SELECT id, generation, seal, base_generation, base_seal FROM rm_log");
      if (!log.step() || log.type(1) != SQLITE_BLOB || log.blob(1).size() != 8 ||
          log.type(3) != SQLITE_BLOB || log.blob(3).size() != 8)
        throw rm_error{30};
      layout_value(log, 2, 0, INT64_MAX);
      layout_value(log, 4, 0, INT64_MAX);
      if (log.step()) throw rm_error{30};
    }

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
    // A missing table or column means another kind of database; a failed
    // read is what it is.
    throw rm_error{e.status == 2 && !system_failure(db) ? int16_t{30} : e.status};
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

// The slot byte of a claim of `hash`.
off_t claim_slot(uint64_t hash) {
  return CLAIMS + static_cast<off_t>(hash % static_cast<uint64_t>(CLAIM_SLOTS));
}

// Whether another open file description (another process) holds a lock on
// the byte at `at` of the file of `fd`.
bool held_by_another(int fd, off_t at) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = at;
  probe.l_len = 1;
  return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// Before the close of the last connection of this process to a file it
// writes: SQLite's close then takes the log into the file and removes it,
// when no other process has the file open. That checkpoint, too, is sealed
// (log_identity.h): the seal is committed under the checkpoint guard, which
// the caller lets go of after the close (true). A log that was written over
// is never taken in; one that was removed from its name, and the log of a
// file renamed or removed while open (which SQLite leaves beside the name,
// where it would be taken for the log of the next file of that name), are
// taken in and emptied here, and SQLite's close does not look at the names.
bool close_last_writer(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  const uint64_t name_claim = claim_hash(h.name.data(), h.name.size());
  if (held_by_another(h.lock_fd, claim_slot(name_claim))) return false;  // theirs to take in
  // No other process writes the file now: the log is looked at as it stands.
  if (h.log_state.load() == LOG_INTACT) h.log_state.store(rm_companions_intact(h.log, true));
  const int state = h.log_state.load();
  if (state == LOG_OVERWRITTEN) {
    sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return false;
  }
  struct stat now {};
  const bool moved =
      stat(h.path.c_str(), &now) != 0 || now.st_dev != c.device || now.st_ino != c.inode;
  if (state == LOG_UNLINKED || moved) {
    rm_sealed_checkpoint(
        c.db, h.write_fd, c.stamped, h.log.wal_index, SQLITE_CHECKPOINT_TRUNCATE,
        RM_CLOSE_WAIT_MS, [] { return true; }, nullptr, nullptr);
    sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return false;
  }
  if (!c.stamped) return false;
  if (rm_take_checkpoint_guard(h.write_fd, RM_CLOSE_WAIT_MS)) {
    try {
      c.begin.run();
      rm_stamp_commit(c.db, h.log.wal_index, true);
      c.commit.run();
      return true;
    } catch (const rm_error &) {
      c.rollback.try_run();
    }
    rm_release_checkpoint_guard(h.write_fd);
  }
  // No seal, no checkpoint: the log stays for the next user of the file.
  sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return false;
}


// Before the close of the last connection of this process to a file it only
// reads: SQLite's close of a read-only connection takes nothing in, so a log
// that writers left would stay. When no other process has the file open and
// this one may write the file and its folder, the log is taken in here
// (sealed, log_identity.h). Returns whether the file is this process's alone
// (its advisory lock taken exclusively), so that an empty log can go.
bool close_last_reader(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  const uint64_t name_claim = claim_hash(h.name.data(), h.name.size());
  if (!h.log.wal_index || held_by_another(h.lock_fd, claim_slot(name_claim)) ||
      flock(h.lock_fd, LOCK_EX | LOCK_NB) != 0)
    return false;
  if (size_of(h.path + "-wal") > 0 && folder_writable(h.path) && access(h.path.c_str(), W_OK) == 0) {
    sqlite3 *db = nullptr;
    h.spare_fds.reserve(h.spare_fds.size() + 1);
    const int fd = open(h.path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0 && sqlite3_open_v2(file_uri(h.path, false).c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                   nullptr) == SQLITE_OK) {
      harden(db);
      sqlite3_wal_autocheckpoint(db, 0);
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      rm_sealed_checkpoint(
          db, fd, c.stamped, h.log.wal_index, SQLITE_CHECKPOINT_TRUNCATE, RM_CLOSE_WAIT_MS,
          [&h] { return rm_companions_intact(h.log, true) == LOG_INTACT; }, nullptr, nullptr);
    }
    sqlite3_close(db);
    if (fd >= 0) h.spare_fds.push_back(fd);  // closed with the handles, after SQLite's
  }
  return true;
}

// The claim of the index by the file of `h`.
uint64_t index_claim(const rm_file_handles &h) {
  const uint64_t file[2] = {static_cast<uint64_t>(h.device), static_cast<uint64_t>(h.inode)};
  return claim_hash(file, sizeof file);
}

// Opens the index of the file of `h` and claims it for the file. False, and
// no descriptor, when the index is another file's; if that file is open here,
// by this name, the descriptor is kept with its handles, since closing it
// would drop the locks that SQLite holds on the index for it. With
// `others_have_it` (another process has the file open), the index is taken
// only when that process claimed it for the file: true without a descriptor
// otherwise (a missing index, or one claimed by none: removed or replaced
// under that process, unless it is still opening the file).
bool open_index(rm_file_handles &h, bool others_have_it) {
  rm_file_handles *other = nullptr;
  for (rm_file_handles *o : registry)
    if (o != &h && o->name == h.name) other = o;
  keep_room(other);
  const int fd = open((h.path + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno != ENOENT) throw rm_error{rm_os_status(errno)};
    if (!others_have_it) return true;
  } else {
    struct stat info {};
    const bool is_file = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const bool claimed = is_file && claim(fd, index_claim(h));
    if (claimed && (!others_have_it || held_by_another(fd, claim_slot(index_claim(h))))) {
      h.log.shm_fd = fd;
      return true;
    }
    keep_with(other, fd);
    if (!is_file) throw rm_error{2};  // put there since it was looked at
    if (!claimed) return false;
  }
  return true;  // no index of the others' yet
}

// A write-ahead log of this size or less holds no frame: its header at most.
constexpr off_t LOG_HEADER_BYTES = 32;

// Reads the header at the start of the file of `fd`; false when it is not an
// SQLite database's (too short, or another magic: a log, an index or a
// journal). Throws the status of a failed read.
constexpr size_t SQLITE_HEADER_BYTES = 100;
bool read_sqlite_header(int fd, uint8_t (&header)[SQLITE_HEADER_BYTES]) {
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
int header_mode(const uint8_t (&header)[SQLITE_HEADER_BYTES]) {
  const uint8_t write_version = header[18], read_version = header[19];
  if (write_version == 2 && read_version == 2) return 2;
  if ((write_version == 1 || write_version == 2) && (read_version == 1 || read_version == 2))
    return 1;
  return 0;
}

// Whether the header says a record file's: the application id and a schema
// version this code reads.
bool record_file_header(const uint8_t (&header)[SQLITE_HEADER_BYTES]) {
  const uint32_t version = big_endian32(header + 60);
  return big_endian32(header + 68) == static_cast<uint32_t>(VRM_APPLICATION_ID) &&
         (version == 1 || version == static_cast<uint32_t>(VRM_SCHEMA_VERSION));
}

// A record file that another program switched to a rollback journal: put back
// into write-ahead-log mode, after its layout was checked as it stands, so
// that nothing but a record file is ever changed. REQUIRES: no other process
// has it open.
void put_back_into_wal_mode(const std::string &path) {
  sqlite3 *db = nullptr;
  auto fail = [&](int rc) {
    const int16_t status = rm_sqlite_status(db, rc);
    sqlite3_close(db);
    throw rm_error{status};
  };
  int rc = sqlite3_open_v2(file_uri(path, true).c_str(), &db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  harden(db);
  try {
    rm_read_layout(db);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  db = nullptr;
  rc = sqlite3_open_v2(file_uri(path, false).c_str(), &db,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  harden(db);
  sqlite3_stmt *s = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  const bool wal = rc == SQLITE_ROW &&
                   std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "wal") == 0;
  sqlite3_finalize(s);
  if (!wal) fail(rc == SQLITE_ROW ? SQLITE_IOERR : rc);
  rc = sqlite3_close(db);
  db = nullptr;
  if (rc != SQLITE_OK) throw rm_error{2};
  rm_notice("%s: another program had switched it to a rollback journal; it was put back into "
            "write-ahead-log mode",
            path.c_str());
}

// Whether the index beside the file's name is in use by any process: it is
// then another file's, one renamed or removed while it was open (the file
// itself is open nowhere), and what lies beside the name is that file's.
bool index_in_use(const rm_file_handles &h) {
  for (const rm_file_handles *o : registry)
    if (o != &h && o->name == h.name) return true;  // open here: its descriptor must stay
  unique_fd fd(open((h.path + "-shm").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = CLAIMS;
  probe.l_len = CLAIM_SLOTS;
  return fcntl(fd.fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

// What a process that has a file to itself (no other process has it open,
// and none can open it meanwhile) makes of what lies beside it, before SQLite
// reads any of it. A journal beside a file that keeps a log is no journal of
// its own, and a log not written against the file's state (rm_judge_log) is
// no log of its own: either is set aside. A record file in rollback-journal
// mode is put back into write-ahead-log mode. Returns true when the file is
// to be read as it stands, without what lies beside it, because what lies
// there is not its own and this process cannot set it aside (a folder it
// cannot write).
bool settle_companions(const rm_file_handles &h, bool readonly) {
  if (index_in_use(h)) return false;  // by another file of this name: the open fails (85)
  uint8_t header[SQLITE_HEADER_BYTES];
  if (!read_sqlite_header(h.lock_fd, header) || !record_file_header(header)) return false;
  const bool writable = folder_writable(h.path);
  const int mode = header_mode(header);
  if (mode == 1) {
    if (writable && access(h.path.c_str(), W_OK) == 0) {
      put_back_into_wal_mode(h.path);
      return false;
    }
    if (readonly && size_of(h.path + "-journal") <= 0) return true;
    rm_note_detail(
        "%s is in rollback-journal mode (another program switched it), which this record manager "
        "does not write in; open it once as a user who may write the file and its folder, and it "
        "is put back into write-ahead-log mode",
        h.path.c_str());
    throw rm_error{46};
  }
  if (mode != 2) return false;
  if (size_of(h.path + "-journal") > 0) {
    if (!writable) return true;
    if (!rm_set_aside(h.path, "-journal",
                      "a rollback journal lay beside it, though it keeps a write-ahead log: it "
                      "was no journal of its own"))
      throw rm_error{rm_os_status(errno)};
  }
  if (size_of(h.path + "-wal") <= LOG_HEADER_BYTES || rm_judge_log(h.path) == LOG_BELONGS) return false;
  static const char why[] =
      "the log beside it was not written against this state of the file (an older copy put "
      "back over it, say), so it was not applied";
  if (!writable) {
    rm_notice("%s: %s; the file is read as it stands", h.path.c_str(), why);
    return true;
  }
  if (!rm_set_aside(h.path, "-wal", why)) throw rm_error{rm_os_status(errno)};
  if (unlink((h.path + "-shm").c_str()) != 0 && errno != ENOENT)
    throw rm_error{rm_os_status(errno)};
  return false;
}

// Whether the log at the file's name holds what the index that another
// process uses (h's, just claimed) says: not when the log was removed or
// replaced under that process.
bool others_log_matches(const rm_file_handles &h) {
  uint8_t header[SQLITE_HEADER_BYTES];
  if (!read_sqlite_header(h.lock_fd, header) || header_mode(header) != 2) return true;
  const uint32_t page_size = (static_cast<uint32_t>(header[16]) << 8 | header[17]) == 1
                                 ? 65536
                                 : static_cast<uint32_t>(header[16]) << 8 | header[17];
  unique_fd wal(open((h.path + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  return wal.fd >= 0 && rm_log_matches_index(wal.fd, h.log.shm_fd, page_size, false);
}

// Waits up to `wait_ms`, in short steps, until `attempt` succeeds; false when
// it never does.
template <typename F>
bool within(int wait_ms, F attempt) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!attempt()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The handles of the file at `info`, registered, with its advisory lock:
// those of another connection of this process, or new ones. Null when the
// name was given to another file meanwhile. Throws 85 when the lock cannot be
// had within VRM_BUSY_TIMEOUT_MS (the file is open exclusively, or wanted so
// while open, or being replaced), or another process has the file open
// without its log and index at their names after RM_OPENING_WAIT_MS. A process that gets the file to itself
// first sets right what lies beside it (settle_companions), holding the lock
// exclusively meanwhile; `*as_it_stands` is then set when the file is to be
// read without what lies beside it. A process that finds the file open in
// others must find their index at its name (open_index): one that is half
// opened claims it within moments.
rm_file_handles *take_handles(const std::string &name, const std::string &path,
                              const std::string &key, const struct stat &info, bool readonly,
                              bool exclusive, bool *as_it_stands) {
  *as_it_stands = false;
  if (rm_file_handles *h = registered(info.st_dev, info.st_ino)) {
    // Handles the parent left to a child stay only for a copy of a connection
    // in a write transaction; under another name, SQLite would give the file
    // a second log.
    if (h->exclusive || exclusive || h->pid != getpid() || h->name != key) throw rm_error{85};
    ++h->users;
    return h;
  }
  unique_fd fd(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.fd < 0) throw rm_error{rm_os_status(errno)};
  struct stat opened {};
  if (fstat(fd.fd, &opened) != 0) throw rm_error{rm_os_status(errno)};
  if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    // Another file took the name. If this process has that one open, the
    // descriptor must live as long as its handles do.
    rm_file_handles *other = registered(opened.st_dev, opened.st_ino);
    keep_room(other);
    keep_with(other, fd.release());
    return nullptr;
  }
  bool alone = false;
  const int wanted = exclusive ? LOCK_EX : LOCK_SH;
  if (!within(VRM_BUSY_TIMEOUT_MS, [&] {
        alone = flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
        return alone || flock(fd.fd, wanted | LOCK_NB) == 0;
      }))
    throw rm_error{85};
  auto h = std::make_unique<rm_file_handles>();
  h->pid = getpid();
  h->path = path;
  h->name = key;
  h->device = info.st_dev;
  h->inode = info.st_ino;
  h->lock_fd = fd.release();
  h->exclusive = exclusive;
  h->users = 1;
  if (alone) {
    *as_it_stands = settle_companions(*h, readonly);
    if (!exclusive && flock(h->lock_fd, LOCK_SH | LOCK_NB) != 0) throw rm_error{85};
  }
  if (!claim(h->lock_fd, claim_hash(key.data(), key.size()))) throw rm_error{85};
  registry.reserve(registry.size() + 1);
  // An index left beside the name is claimed before SQLite reads it; one
  // that SQLite makes, once it is made (see map_wal_index).
  if (!*as_it_stands) {
    const bool others_have_it = !alone && folder_writable(path);
    bool own = true;
    const bool found = within(RM_OPENING_WAIT_MS, [&] {
      own = open_index(*h, others_have_it);
      if (!own || !others_have_it) return true;
      if (h->log.shm_fd >= 0 && others_log_matches(*h)) return true;
      if (h->log.shm_fd >= 0) close(h->log.shm_fd);  // no connection here uses it yet
      h->log.shm_fd = -1;
      return false;
    });
    if (!own) throw rm_error{85};
    if (!found) {
      rm_note_detail(
          "the log or the log index of %s was removed or replaced while another process had the "
          "file open; that process writes no more to it; open the file again once it has ended",
          path.c_str());
      throw rm_error{85};
    }
    if (others_have_it && size_of(path + "-journal") > 0) {
      rm_note_detail(
          "a rollback journal lies beside %s, which keeps a write-ahead log and is open in another "
          "process; it is no journal of its own, and is set aside at the next open once that "
          "process has ended",
          path.c_str());
      throw rm_error{85};
    }
  }
  registry.push_back(h.get());
  return h.release();
}

// Maps the first page of the -shm index, for the log's mark, and takes a
// descriptor of the log, for the checks of rm_companions_intact; the file
// then stays without them when it is not in write-ahead-log mode or its index
// is not what this code reads.
void map_wal_index(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  if (!h.log.wal_index) {
    sql_statement mode(c.db, "PRAGMA journal_mode");
    if (!mode.step() || mode.blob(0) != "wal") return;
    if (h.log.shm_fd < 0 && !open_index(h, false)) {
      // The index is another file's: closing must not copy its log in here.
      sqlite3_db_config(c.db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      throw rm_error{85};
    }
    if (h.log.shm_fd < 0) return;
    struct stat info {};
    if (fstat(h.log.shm_fd, &info) != 0 || info.st_size < static_cast<off_t>(WAL_INDEX_MAP))
      return;
    sql_statement page_size(c.db, "PRAGMA page_size");
    if (!page_size.step()) return;
    if (h.log.wal_fd < 0) {
      h.log.wal_fd = open((h.path + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (h.log.wal_fd < 0) return;
    }
    void *p = mmap(nullptr, WAL_INDEX_MAP, PROT_READ, MAP_SHARED, h.log.shm_fd, 0);
    if (p == MAP_FAILED) return;
    uint32_t version = 0;
    std::memcpy(&version, p, 4);
    if (version != 3007000) {
      munmap(p, WAL_INDEX_MAP);
      return;
    }
    h.log.page_size = static_cast<uint32_t>(page_size.integer(0));
    h.log.wal_index = static_cast<const volatile uint8_t *>(p);
    rm_watch_companions(h.log, h.path);
  }
  c.wal_index = h.log.wal_index;
}

// One attempt to open the file; null when the name was given to another file
// while it was being opened (a create replaced it), so that the caller tries
// again.
std::unique_ptr<rm_connection> connect_once(const std::string &name, bool readonly,
                                            bool exclusive) {
  struct stat info {};
  if (stat(name.c_str(), &info) != 0) throw rm_error{rm_os_status(errno)};
  if (const char *kind = rm_not_a_file(name, true)) {
    rm_note_os_error(S_ISDIR(info.st_mode) ? EISDIR : 0);
    rm_note_detail("%s is %s, not a record file", name.c_str(), kind);
    throw rm_error{30};
  }
  if (access(name.c_str(), readonly ? R_OK : R_OK | W_OK) != 0)
    throw rm_error{rm_os_status(errno)};
  // SQLite names the log and index after the file's name with its symbolic
  // links resolved: every check of them uses that name.
  const std::string path = resolved_path(name.c_str());
  if (path.empty()) throw rm_error{rm_os_status(errno)};
  const std::string key = name_key(path);
  if (key.empty()) throw rm_error{rm_os_status(errno)};
  rm_check_companion_names(path);

  auto c = std::make_unique<rm_connection>();
  c->readonly = readonly;
  c->exclusive = exclusive;
  bool as_it_stands = false;
  c->handles = take_handles(name, path, key, info, readonly, exclusive, &as_it_stands);
  if (!c->handles) return nullptr;
  c->device = info.st_dev;
  c->inode = info.st_ino;
  uint8_t header[SQLITE_HEADER_BYTES];
  if (!read_sqlite_header(c->handles->lock_fd, header) || header_mode(header) == 0)
    throw rm_error{30};

  // The write-ahead log and its index live beside the file. Where they cannot
  // be made, the file can still be read: as it stands when no log is left
  // beside it, or through the log and index that are there.
  bool immutable = as_it_stands;
  if (!folder_writable(path)) {
    if (!readonly) throw rm_error{rm_os_status(EACCES)};
    const off_t log = size_of(path + "-wal");
    if (log > 0 && size_of(path + "-shm") < 0) throw rm_error{rm_os_status(EACCES)};
    immutable |= log <= 0;
  }
  if (header_mode(header) == 1 && record_file_header(header) && !readonly && !immutable) {
    rm_note_detail("%s is in rollback-journal mode and another process has it open", path.c_str());
    throw rm_error{85};
  }

  const int flags = (readonly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_URI |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(file_uri(name, immutable).c_str(), &c->db, flags, nullptr);
  if (rc != SQLITE_OK) throw rm_error{rm_sqlite_status(c->db, rc)};
  harden(c->db);
  sqlite3_busy_handler(c->db, wait_for_writer, nullptr);
  sqlite3_extended_result_codes(c->db, 1);
  c->layout = rm_read_layout(c->db, &c->stamped);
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
    // the bound when it restarts. SQLite's own checkpoints are off: every
    // checkpoint is sealed (log_identity.h).
    sql_exec(c->db, "PRAGMA synchronous = NORMAL");
    char limit[64];
    std::snprintf(limit, sizeof limit, "PRAGMA journal_size_limit = %d",
                  (RM_RESTART_PAGES + RM_PASSIVE_PAGES) * 4096);
    sql_exec(c->db, limit);
    sqlite3_wal_autocheckpoint(c->db, 0);
    rm_file_handles &h = *c->handles;
    if (h.write_fd < 0) {
      h.write_fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (h.write_fd < 0) throw rm_error{rm_os_status(errno)};
    }
    // A writer that finds no log moves the file to a state of its own (a
    // sealed checkpoint) before its first change. Its log is then written
    // against a state that no copy taken before it opened has, so that a
    // backup put back over the file after this writer was killed never takes
    // this writer's log (log_identity.h).
    if (c->stamped && size_of(path + "-wal") <= LOG_HEADER_BYTES)
      rm_sealed_checkpoint(
          c->db, h.write_fd, true, h.log.wal_index, SQLITE_CHECKPOINT_PASSIVE, RM_CLOSE_WAIT_MS,
          [] { return true; }, nullptr, nullptr);
    c->upkeep = rm_upkeep_attach(c->db, file_uri(name, false), h.write_fd,
                                 rm_upkeep_log{&c->handles->log, &c->handles->log_state,
                                               c->stamped});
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

void rm_drop_inherited_descriptors() {
  for (rm_file_handles *h : registry) {
    close(h->lock_fd);
    h->lock_fd = -1;
    for (int *fd : {&h->log.shm_fd, &h->log.wal_fd, &h->write_fd, &h->log.watch_fd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    for (int &fd : h->spare_fds) close(fd), fd = -1;
  }
}

bool rm_opened_by(const rm_connection &c, const char *name) {
  const std::string path = resolved_path(name);
  return !path.empty() && name_key(path) == c.handles->name;
}

bool rm_open_here(dev_t device, ino_t inode) {
  return registered(device, inode) != nullptr;
}

void rm_keep_or_close(int fd) {
  struct stat info {};
  rm_file_handles *h = fstat(fd, &info) == 0 ? registered(info.st_dev, info.st_ino) : nullptr;
  try {
    keep_room(h);
  } catch (const std::bad_alloc &) {
    h = nullptr;  // no room to keep it: closed, though that drops this process's locks on it
  }
  keep_with(h, fd);
}

std::string rm_resolved_path(const char *name) {
  return resolved_path(name);
}

void rm_make_empty_file(const std::string &path, const rm_layout &layout) {
  sqlite3 *db = nullptr;
  auto fail = [&](int16_t status) {
    sqlite3_close(db);
    throw rm_error{status};
  };
  const int opened = sqlite3_open_v2(
      file_uri(path, false).c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  if (opened != SQLITE_OK) fail(rm_sqlite_status(db, opened));
  harden(db);
  sqlite3_wal_autocheckpoint(db, 0);
  try {
    sql_exec(db, "PRAGMA page_size = 4096");
    sql_exec(db, "PRAGMA journal_mode = WAL");
    sql_exec(db, "BEGIN");
    sql_exec(db, SCHEMA);
    sql_exec(db, LOG_TABLE);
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
    sql_exec(db, "COMMIT");
  } catch (const rm_error &e) {
    fail(e.status);
  } catch (const std::bad_alloc &) {
    fail(88);
  }
  // The close would report success though its checkpoint failed: the log is
  // taken in here, and every page of it must be.
  int log = 0, copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, &log, &copied);
  if (rc != SQLITE_OK) fail(rm_sqlite_status(db, rc));
  if (log != copied) fail(2);
  if (sqlite3_close(db) != SQLITE_OK) throw rm_error{2};
}

void rm_check_log_held(rm_connection &c) {
  rm_file_handles &h = *c.handles;
  if (h.log_state.load() == LOG_INTACT) h.log_state.store(rm_companions_intact(h.log));
  const int state = h.log_state.load();
  if (state == LOG_INTACT) return;
  if (state == LOG_UNLINKED)
    rm_note_detail(
        "the log or the log index of %s was removed or renamed while this process had the file "
        "open: what was committed before stays (it is copied into the file when the process closes "
        "it), but nothing more is written; open the file again",
        h.path.c_str());
  else
    rm_note_detail(
        "the log of %s was written over (a copy put back?) while this process had the file open: "
        "what it held since the last checkpoint is lost, and nothing more is written; check the "
        "file (rmutil check) once this process has closed it",
        h.path.c_str());
  rm_note_os_error(ESTALE);
  throw rm_error{2};
}

namespace {

// The pages of the file's log not yet taken into the file, as the index's
// header and checkpoint information say (mxFrame, nBackfill: read as they
// stand; a count a moment old does for a bound).
uint32_t log_pages_not_taken_in(const rm_connection &c) {
  uint32_t frames = 0, taken_in = 0;
  std::memcpy(&frames, const_cast<const uint8_t *>(c.wal_index) + 16, 4);
  std::memcpy(&taken_in, const_cast<const uint8_t *>(c.wal_index) + 96, 4);
  return frames > taken_in ? frames - taken_in : 0;
}

// Before a change of its own: a log that holds RM_LOG_LIMIT_PAGES pages not
// taken in waits for the upkeep to take them in (a reader that keeps them
// from it ends its read, or is gone), up to VRM_BUSY_TIMEOUT_MS; then 85.
void wait_for_room_in_log(rm_connection &c) {
  if (log_pages_not_taken_in(c) < RM_LOG_LIMIT_PAGES) return;
  rm_end_snapshot(c);
  rm_upkeep_log_full(c.upkeep);
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(VRM_BUSY_TIMEOUT_MS);
  while (log_pages_not_taken_in(c) >= RM_LOG_LIMIT_PAGES) {
    if (std::chrono::steady_clock::now() >= until) {
      rm_note_detail(
          "the log of %s holds %u pages that a process reading the file since long (stopped, "
          "or another program) keeps from being taken in; end or continue that process",
          c.handles->path.c_str(), log_pages_not_taken_in(c));
      throw rm_error{85};
    }
    if (!c.upkeep)
      rm_upkeep_inline(c.db, c.handles->write_fd,
                       rm_upkeep_log{&c.handles->log, &c.handles->log_state, c.stamped});
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

rm_write_scope::rm_write_scope(rm_connection &c, bool one_statement)
    : c_(c), own_(!c.in_transaction) {
  if (c_.readonly) throw rm_error{46};
  if (own_ && c_.wal_index) wait_for_room_in_log(c_);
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
    rm_check_log_held(c_);
    const bool seal = c_.stamped && rm_upkeep_take_seal(c_.upkeep);
    try {
      if (c_.stamped) rm_stamp_commit(c_.db, c_.wal_index, seal);
      c_.commit.run();
    } catch (...) {
      if (seal) rm_upkeep_sealed(c_.upkeep, false);
      throw;
    }
    if (seal) rm_upkeep_sealed(c_.upkeep, true);
    if (!c_.upkeep)
      rm_upkeep_inline(c_.db, c_.handles->write_fd,
                       rm_upkeep_log{&c_.handles->log, &c_.handles->log_state, c_.stamped});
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
