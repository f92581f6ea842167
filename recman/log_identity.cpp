#include "recman/log_identity.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "recman/connection.h"
#include "recman/frame_check.h"
#include "recman/identity.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"

namespace {

// The checkpoint guard: one byte just below the claims of a file's names.
constexpr off_t CHECKPOINT_GUARD = (off_t{1} << 41) - 2;

uint32_t native32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether the next frames written start a new log: the log is empty, or a
// checkpoint took all of it in (SQLite then starts it again from its first
// frame for a writer that reads none of it). Read from the WAL-index header
// (mxFrame) and the checkpoint information after its two copies (nBackfill).
// REQUIRES: the file's write lock held, so that nobody writes the header.
bool log_starts(const volatile uint8_t *wal_index) {
  if (!wal_index) return true;
  const uint8_t *index = const_cast<const uint8_t *>(wal_index);
  if (index[12] != 1) return true;  // not built: a new log
  const uint32_t frames = native32(index + 16);
  return frames == 0 || frames == native32(index + 96);
}

void run(sqlite3 *db, const char *sql, const std::string *blob = nullptr) {
  sqlite3_stmt *s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK && blob)
    rc = sqlite3_bind_blob(s, 1, blob->data(), static_cast<int>(blob->size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  sqlite3_finalize(s);
  if (rc != SQLITE_DONE && rc != SQLITE_OK) throw rm_error{rm_sqlite_status(db, rc)};
}

}  // namespace

bool rm_take_checkpoint_guard(int fd, int wait_ms) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = CHECKPOINT_GUARD;
  lock.l_len = 1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) return true;  // no locks here: nothing to guard with
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void rm_release_checkpoint_guard(int fd) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = CHECKPOINT_GUARD;
  lock.l_len = 1;
  fcntl(fd, F_OFD_SETLK, &lock);
}

namespace {

struct stamp {
  std::string generation, base_generation;
  int64_t seal = 0, base_seal = 0;
};

// Reads rm_log through the connection; false when the table is not there or
// the database cannot be read as one (another database's log applied to it);
// throws the status of a failure of the system.
bool read_stamp(sqlite3 *db, stamp *out) {
  sqlite3_stmt *s = nullptr;
  int rc = sqlite3_prepare_v2(
      db, "SELECT generation, seal, base_generation, base_seal FROM rm_log WHERE id = 1", -1, &s,
      nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  bool found = false;
  if (rc == SQLITE_ROW) {
    auto text = [&](int column) {
      const void *p = sqlite3_column_blob(s, column);
      return p ? std::string(static_cast<const char *>(p),
                             static_cast<size_t>(sqlite3_column_bytes(s, column)))
               : std::string();
    };
    out->generation = text(0);
    out->seal = sqlite3_column_int64(s, 1);
    out->base_generation = text(2);
    out->base_seal = sqlite3_column_int64(s, 3);
    found = true;
  }
  sqlite3_finalize(s);
  if (found) return true;
  switch (rc & 0xFF) {
    case SQLITE_IOERR:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw rm_error{rm_sqlite_status(db, rc)};
    default:
      return false;
  }
}

// Opens the file read-only, through its log or (immutable) without it.
sqlite3 *open_reader(const std::string &path, bool immutable) {
  sqlite3 *db = nullptr;
  const int rc = sqlite3_open_v2(
      rm_file_uri(path, immutable).c_str(), &db,
      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
      nullptr);
  if (rc != SQLITE_OK) {
    const int16_t status = rm_sqlite_status(db, rc);
    sqlite3_close(db);
    throw rm_error{status};
  }
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
  return db;
}

struct closer {
  sqlite3 *db;
  ~closer() { sqlite3_close(db); }
};

}  // namespace

std::string rm_new_generation() {
  std::string g(8, '\0');
  size_t got = 0;
  while (got < g.size()) {
    const ssize_t n = getrandom(g.data() + got, g.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw rm_error{rm_os_status(errno)};
    got += static_cast<size_t>(n);
  }
  return g;
}

void rm_stamp_commit(sqlite3 *db, const volatile uint8_t *wal_index, bool seal) {
  if (log_starts(wal_index)) {
    const std::string generation = rm_new_generation();
    run(db,
        "UPDATE rm_log SET base_generation = generation, base_seal = seal, generation = ?1, "
        "seal = 0 WHERE id = 1",
        &generation);
  } else if (seal) {
    run(db, "UPDATE rm_log SET seal = seal + 1 WHERE id = 1");
  }
}

namespace {

// The log's frames in the index header, read as SQLite's readers read it (two
// copies that agree); 0 when it cannot be read so.
uint32_t index_frames(const volatile uint8_t *wal_index) {
  for (int tries = 0; tries < 100; ++tries) {
    uint8_t one[48], two[48];
    std::memcpy(one, const_cast<const uint8_t *>(wal_index), 48);
    std::memcpy(two, const_cast<const uint8_t *>(wal_index) + 48, 48);
    if (std::memcmp(one, two, 48) == 0 && one[12] == 1) return native32(one + 16);
  }
  return 0;
}

int note_frames(void *frames, sqlite3 *, const char *, int n) {
  *static_cast<uint32_t *>(frames) = static_cast<uint32_t>(n);
  return SQLITE_OK;
}

}  // namespace

sqlite3 *rm_open_pin(sqlite3 *db) {
  const char *name = sqlite3_db_filename(db, "main");
  if (!name || !*name) return nullptr;
  sqlite3 *pin = nullptr;
  if (sqlite3_open_v2(rm_file_uri(name, false).c_str(), &pin,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    sqlite3_close(pin);
    return nullptr;
  }
  rm_harden(pin);
  sqlite3_db_config(pin, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return pin;
}

bool rm_pin_log(sqlite3 *pin, const volatile uint8_t *wal_index, uint32_t sealed_at) {
  if (!pin || !wal_index || sealed_at == 0) return false;
  if (sqlite3_exec(pin, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  if (sqlite3_exec(pin, "SELECT seal FROM rm_log", nullptr, nullptr, nullptr) == SQLITE_OK &&
      index_frames(wal_index) == sealed_at)
    return true;  // the read began with the log ending at the seal
  sqlite3_exec(pin, "ROLLBACK", nullptr, nullptr, nullptr);
  return false;
}

void rm_unpin_log(sqlite3 *pin) {
  if (pin) sqlite3_exec(pin, "ROLLBACK", nullptr, nullptr, nullptr);
}

int rm_sealed_checkpoint(sqlite3 *db, int guard_fd, bool stamped, const volatile uint8_t *wal_index,
                         int mode, int wait_ms, const std::function<bool()> &log_usable,
                         int *log_pages, int *copied_pages, const std::function<bool()> &hold,
                         const std::function<void()> &release) {
  if (!rm_take_checkpoint_guard(guard_fd, wait_ms)) return SQLITE_BUSY;
  if (hold && !hold()) {
    rm_release_checkpoint_guard(guard_fd);
    return SQLITE_BUSY;
  }
  // The frames after the seal's commit, for the pin of a passive checkpoint.
  uint32_t sealed_at = 0;
  sqlite3_wal_hook(db, note_frames, &sealed_at);
  int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) {
    try {
      if (!log_usable())
        rc = SQLITE_ABORT;
      else if (stamped)
        rm_stamp_commit(db, wal_index, true);
    } catch (const rm_error &) {
      rc = SQLITE_IOERR;
    }
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  sqlite3_wal_hook(db, nullptr, nullptr);
  // A passive checkpoint copies up to the seal, and no further: a read held
  // there keeps it from frames committed after the seal. A checkpoint that
  // takes the whole log in (restart, truncate) holds writers off itself.
  sqlite3 *pin = nullptr;
  const bool pinned = rc != SQLITE_OK || mode != SQLITE_CHECKPOINT_PASSIVE || !stamped ||
                      !wal_index || sealed_at == 0 ||
                      rm_pin_log(pin = rm_open_pin(db), wal_index, sealed_at);
  if (hold && release) release();
  if (rc == SQLITE_OK && !pinned) rc = SQLITE_BUSY;
  if (rc == SQLITE_OK) rc = rm_checked_checkpoint(db, mode, log_pages, copied_pages, wal_index);
  rm_unpin_log(pin);
  sqlite3_close(pin);
  rm_release_checkpoint_guard(guard_fd);
  return rc;
}

rm_log_verdict rm_judge_log(const std::string &path) {
  stamp file, log;
  {
    const closer alone{open_reader(path, true)};
    if (!read_stamp(alone.db, &file)) return LOG_BELONGS;  // no rm_log: nothing to tell by
  }
  const closer through{open_reader(path, false)};
  if (!read_stamp(through.db, &log)) return LOG_NOT_ITS_OWN;
  // The log holds what the file took in of it, and more: the checkpoint that
  // took in the part up to the file's seal stopped just after that seal.
  if (file.generation == log.generation && file.seal <= log.seal) return LOG_BELONGS;
  if (file.generation == log.base_generation && file.seal == log.base_seal) return LOG_BELONGS;
  return LOG_NOT_ITS_OWN;
}
