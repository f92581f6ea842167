#include "recman/sql.h"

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
#include "recman/identity.h"
#include "recman/log_identity.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/status.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"

// The file name as an SQLite URI. SQLite reads a name that begins with
// "file:" as a URI (this platform's library is built so), which would let the
// text of a name choose another file or set parameters; every name is
// therefore handed over as a URI of our own making, each byte that is not
// plainly part of a path escaped, and a relative name as ./name, which no
// special name (":memory:") matches.
std::string rm_file_uri(const std::string &name, bool immutable) {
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

// Hardening of every connection: nothing stored in a file runs, and SQL cannot
// write the database's own structures.
void rm_harden(sqlite3 *db) {
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
}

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
  return watched(
      reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(real_write)(fd, bytes, size));
}
ssize_t watched_pwrite(int fd, const void *bytes, size_t size, off_t at) {
  return watched(reinterpret_cast<ssize_t (*)(int, const void *, size_t, off_t)>(real_pwrite)(
      fd, bytes, size, at));
}
ssize_t watched_pwrite64(int fd, const void *bytes, size_t size, off64_t at) {
  return watched(reinterpret_cast<ssize_t (*)(int, const void *, size_t, off64_t)>(real_pwrite64)(
      fd, bytes, size, at));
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
      return RM_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return RM_FILE_IN_USE;
    case SQLITE_FULL:
      rm_note_os_error(os ? os : ENOSPC);
      return RM_DISK_FULL;
    case SQLITE_NOTADB:
      return RM_NOT_A_RECORD_FILE;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      if (os) rm_note_os_error(os);
      return RM_ACCESS_DENIED;
    case SQLITE_NOMEM:
      return RM_OUT_OF_MEMORY;
    case SQLITE_CANTOPEN:
      return os ? rm_os_status(os) : int16_t{RM_FILE_NOT_FOUND};
    case SQLITE_IOERR:
      // A failed mapping of the log's index, or any read or write, for want of
      // memory or address space is exhausted memory, not damage.
      // (SQLite's error number is not always that of a failed mmap of the
      // index, so a failed mapping is taken as that.)
      if (rc == SQLITE_IOERR_NOMEM || rc == SQLITE_IOERR_SHMMAP) return rm_os_status(ENOMEM);
      return os ? rm_os_status(os) : int16_t{RM_IO_ERROR};
    default:
      return RM_IO_ERROR;
  }
}

// Whether a failed SQLite call was the system's failure (an input/output
// error, no room, no memory, a lock) rather than SQL that does not suit the
// database (a missing table, damage): the status of the first is kept when a
// file is read at open, the second means another kind of file.
bool rm_system_failure(sqlite3 *db) {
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

void sql_statement::prepare(sqlite3 *db, const char *sql) {
  db_ = db;
  sqlite3_finalize(stmt_);
  stmt_ = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr);
  if (rc != SQLITE_OK) {
    const int16_t status = rm_sqlite_status(db, rc);
    throw rm_error{status == RM_IO_ERROR && !rm_system_failure(db) ? int16_t{RM_NOT_A_RECORD_FILE}
                                                                   : status};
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
