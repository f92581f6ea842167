#include "recman/private_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "recman/companions.h"
#include "recman/connection.h"
#include "recman/identity.h"
#include "recman/recman.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"

namespace {

// Where the bytes of the file and of its log come from: SQLite's own
// descriptor of an open record file (read inside its read transaction), or
// a descriptor of our own for a file that open refuses. (Closing any
// descriptor of a file drops every lock the process holds on it; a file
// that open refuses holds none of this process's.)
struct source {
  sqlite3_file *file = nullptr;
  int fd = -1;

  source() = default;
  source(const source &) = delete;
  source &operator=(const source &) = delete;
  ~source() {
    if (fd >= 0) close(fd);
  }
  bool present() const { return (file && file->pMethods) || fd >= 0; }

  // The size in bytes, or -1 with errno.
  int64_t size() const {
    if (fd >= 0) {
      struct stat info {};
      return fstat(fd, &info) == 0 ? info.st_size : -1;
    }
    sqlite3_int64 n = 0;
    if (file->pMethods->xFileSize(file, &n) == SQLITE_OK) return n;
    if (!errno) errno = EIO;
    return -1;
  }

  // Reads `n` bytes at `offset` (zeros past the end); 0, or the errno of
  // the failure.
  int read(uint8_t *buffer, size_t n, int64_t offset) const {
    errno = 0;
    if (fd < 0) {
      const int rc = file->pMethods->xRead(file, buffer, static_cast<int>(n), offset);
      if (rc == SQLITE_OK || rc == SQLITE_IOERR_SHORT_READ) return 0;
      return errno ? errno : EIO;
    }
    size_t done = 0;
    while (done < n) {
      const ssize_t got = pread(fd, buffer + done, n - done, offset + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errno ? errno : EIO;
      if (got == 0) break;
      done += static_cast<size_t>(got);
    }
    std::memset(buffer + done, 0, n - done);
    return 0;
  }
};

bool write_all(int fd, const uint8_t *bytes, size_t n, off_t offset) {
  while (n > 0) {
    const ssize_t put = pwrite(fd, bytes, n, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    bytes += put, n -= static_cast<size_t>(put), offset += put;
  }
  return true;
}

int16_t status_of_error(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return RM_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return RM_ACCESS_DENIED;
    case ENOENT:
    case ENOTDIR:
      return RM_FILE_NOT_FOUND;
    case ENOMEM:
      return RM_OUT_OF_MEMORY;
    default:
      return RM_IO_ERROR;
  }
}

// A stored value as it reads in a message, at most 20 characters of it.
std::string shown(const sql_statement &s, int column) {
  const std::string_view text = s.blob(column);
  return text.size() <= 20 ? std::string(text) : std::string(text.substr(0, 20)) + "...";
}

constexpr int64_t MOST_DISTINCT = 0xFFFFFFFFll;

// The counts of distinct values that rm_key holds, by key, as far as they
// are numbers of the right range.
std::map<int64_t, int64_t> stored_counts(sqlite3 *db) {
  std::map<int64_t, int64_t> counts;
  sql_statement rows(db, "SELECT key_no, distinct_count FROM rm_key");
  while (rows.step())
    if (rows.type(0) == SQLITE_INTEGER && rows.type(1) == SQLITE_INTEGER && rows.integer(1) >= 0 &&
        rows.integer(1) <= MOST_DISTINCT)
      counts[rows.integer(0)] = rows.integer(1);
  return counts;
}

}  // namespace

rm_private_copy::~rm_private_copy() {
  sqlite3_close(db);
  if (map_) munmap(const_cast<uint8_t *>(map_), map_size_);
  remove_files();
}

void rm_private_copy::make(const char *name) {
  copy_file(name);
  take_log_in();
  open_copy();
}

void rm_private_copy::temporary_failure(int error) {
  temporary_failed = true;
  rm_note_os_error(error);
  throw rm_error{status_of_error(error)};
}

void rm_private_copy::remove_files() {
  if (folder_.empty()) return;
  for (const char *suffix : {"", RM_LOG_SUFFIX, RM_INDEX_SUFFIX, RM_JOURNAL_SUFFIX})
    unlink((path_ + suffix).c_str());
  rmdir(folder_.c_str());
  folder_.clear();
}

void rm_private_copy::copy_file(const char *name) {
  std::unique_ptr<rm_connection> held;
  try {
    held = rm_connect(name, true, false);
  } catch (const rm_error &e) {
    if (e.status != RM_NOT_A_RECORD_FILE) throw;
  }
  source data, log;
  if (held) {
    // A read transaction, begun by a read: until it ends, no checkpoint
    // writes into the file what it does not hold, and the log is not
    // restarted.
    sql_exec(held->db, "BEGIN");
    sql_statement(held->db, "SELECT 1 FROM sqlite_schema LIMIT 1").step();
    sqlite3_file_control(held->db, "main", SQLITE_FCNTL_FILE_POINTER, &data.file);
    sql_statement mode(held->db, "PRAGMA journal_mode");
    if (mode.step() && mode.blob(0) == "wal")
      sqlite3_file_control(held->db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log.file);
    if (!data.present()) throw rm_error{RM_IO_ERROR};
  } else {
    // Refused: the file must still be an SQLite database, whose layout alone
    // may be read past.
    data.fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (data.fd < 0) {
      rm_note_os_error(errno);
      throw rm_error{status_of_error(errno)};
    }
    struct stat info {};
    uint8_t magic[16];
    static const char sqlite_magic[] = "SQLite format 3";
    if (fstat(data.fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        data.read(magic, sizeof magic, 0) != 0 || std::memcmp(magic, sqlite_magic, 16) != 0)
      throw rm_error{RM_NOT_A_RECORD_FILE};
    if (char *real = realpath(name, nullptr)) {
      log.fd = open(rm_log_name(std::string(real)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
      std::free(real);
    }
  }

  const char *tmpdir = std::getenv("TMPDIR");
  temporary_folder = tmpdir && *tmpdir ? tmpdir : "/tmp";
  // An absolute name, which SQLite never takes for a URI.
  char *parent = realpath(temporary_folder.c_str(), nullptr);
  if (!parent) temporary_failure(errno);
  std::string pattern = std::string(parent) + "/vantrel-salvage-XXXXXX";
  std::free(parent);
  if (!mkdtemp(pattern.data())) temporary_failure(errno);
  folder_ = pattern;
  path_ = folder_ + "/copy.dat";

  const int64_t size = data.size();
  if (size < 0) {
    rm_note_os_error(errno);
    throw rm_error{RM_IO_ERROR};
  }
  // Page by page, in the file's page size as its header gives it.
  uint8_t header[100] = {};
  size_t unit = 4096;
  if (size >= 100 && data.read(header, sizeof header, 0) == 0) {
    const uint32_t page_size = header[16] << 8 | header[17];
    const uint32_t n = page_size == 1 ? 65536 : page_size;
    if (n >= 512 && n <= 65536 && (n & (n - 1)) == 0) unit = n;
  }
  std::vector<uint8_t> buffer(std::max<size_t>(unit, 65536));
  const auto copy = [&](const source &from, const std::string &to, int64_t bytes, size_t step,
                        bool pages) {
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) temporary_failure(errno);
    for (int64_t at = 0; at < bytes; at += static_cast<int64_t>(step)) {
      const size_t n =
          static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(step), bytes - at));
      if (const int error = from.read(buffer.data(), n, at)) {
        if (!pages) {  // the log holds what comes before the failure
          log_unread_from = at;
          log_error = error;
          break;
        }
        std::memset(buffer.data(), 0, n);
        const auto page = static_cast<uint32_t>(at / static_cast<int64_t>(step) + 1);
        if (!unreadable.empty() && unreadable.back().last + 1 == page &&
            unreadable.back().error == error)
          unreadable.back().last = page;
        else
          unreadable.push_back({page, page, error});
      }
      if (!write_all(out, buffer.data(), n, static_cast<off_t>(at))) {
        const int error = errno;
        close(out);
        temporary_failure(error);
      }
    }
    if (close(out) != 0) temporary_failure(errno);
  };
  copy(data, path_, size, unit, true);
  if (!unreadable.empty() && unreadable.front().first == 1) {
    // Without its first page the file is nothing that can be read.
    rm_note_os_error(unreadable.front().error);
    throw rm_error{RM_IO_ERROR};
  }
  if (log.present()) {
    const int64_t log_size = log.size();
    if (log_size > 0) copy(log, rm_log_name(path_), log_size, buffer.size(), false);
  }
  if (held) sqlite3_exec(held->db, "COMMIT", nullptr, nullptr, nullptr);
}

void rm_private_copy::take_log_in() {
  sqlite3 *w = nullptr;
  const struct closer {
    sqlite3 *&db;
    ~closer() { sqlite3_close(db); }
  } close_w{w};
  // A failure on the copy is damage of the file, memory that ran out, or a
  // failure of the temporary folder.
  const auto check = [&](int rc) {
    if (rc == SQLITE_OK) return;
    const int primary = rc & 0xFF;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) throw rm_error{RM_NOT_A_RECORD_FILE};
    if (primary == SQLITE_NOMEM) throw rm_error{RM_OUT_OF_MEMORY};
    temporary_failure(w && sqlite3_system_errno(w) ? sqlite3_system_errno(w) : EIO);
  };
  check(sqlite3_open_v2(path_.c_str(), &w, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
  rm_harden(w);
  check(sqlite3_exec(w, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr));
  read_layout(w);
  // The log (and what reading past damaged values wrote) goes into the file,
  // which then keeps no log.
  check(sqlite3_wal_checkpoint_v2(w, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr));
  check(sqlite3_exec(w, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr));
}

void rm_private_copy::read_layout(sqlite3 *w) {
  try {
    layout = rm_read_layout(w);
  } catch (const rm_error &e) {
    if (e.status != RM_NOT_A_RECORD_FILE || !read_past_damaged_values(w)) throw;
    layout = rm_read_layout(w);
  }
  sql_statement count(w, "SELECT record_count FROM rm_file WHERE id = 1");
  if (count.step() && count.type(0) == SQLITE_INTEGER && count.integer(0) >= 0 &&
      count.integer(0) <= 0xFFFFFFFFll)
    records = count.integer(0);
  if (distinct.empty()) {
    const std::map<int64_t, int64_t> counts = stored_counts(w);
    for (size_t k = 0; k < layout.keys.size(); ++k) {
      const auto found = counts.find(static_cast<int64_t>(k));
      distinct.push_back(found != counts.end() ? found->second : -1);
    }
  }
  for (size_t k = 0; k < layout.keys.size(); ++k)
    if (!layout.keys[k].duplicates) distinct[k] = records;
}

// Finds the values that open checks and no record needs, tells each one that
// is damaged, and gives it a neutral value in the copy; false when none is
// damaged, or they cannot be read (the layout itself is then at fault).
bool rm_private_copy::read_past_damaged_values(sqlite3 *w) {
  try {
    sql_exec(w, "BEGIN IMMEDIATE");
    const bool changed = neutralise_damaged_values(w);
    sql_exec(w, changed ? "COMMIT" : "ROLLBACK");
    return changed;
  } catch (const rm_error &) {
    sqlite3_exec(w, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
}

bool rm_private_copy::neutralise_damaged_values(sqlite3 *w) {
  const size_t before = damaged_values.size();
  sql_statement file(w, "SELECT page_size, quote(page_size), key_count FROM rm_file WHERE id = 1");
  if (!file.step() || file.type(2) != SQLITE_INTEGER || file.integer(2) < 1 ||
      file.integer(2) > RM_MAX_KEYS)
    return false;
  const int64_t page_size = file.integer(0);
  const bool page_size_damaged =
      file.type(0) != SQLITE_INTEGER || page_size < 512 || page_size > 4096 || page_size % 512 != 0;
  if (page_size_damaged) {
    damaged_values.push_back("its page size is damaged (" + shown(file, 1) + ")");
    this->page_size_damaged = true;
  }
  const auto keys = static_cast<size_t>(file.integer(2));
  file.reset();
  if (page_size_damaged) sql_exec(w, "UPDATE rm_file SET page_size = 4096 WHERE id = 1");

  // Which keys allow duplicates, as their first segments say.
  std::vector<bool> duplicates(keys, false), has_row(keys, false);
  sql_statement firsts(w, "SELECT key_no, flags FROM rm_segment WHERE seg_no = 0");
  while (firsts.step())
    if (firsts.type(0) == SQLITE_INTEGER && firsts.integer(0) >= 0 &&
        static_cast<uint64_t>(firsts.integer(0)) < keys && firsts.type(1) == SQLITE_INTEGER)
      duplicates[static_cast<size_t>(firsts.integer(0))] = firsts.integer(1) & SEG_DUPLICATES;

  const std::map<int64_t, int64_t> valid = stored_counts(w);
  distinct.assign(keys, -1);
  bool counts_damaged = false;
  sql_statement rows(w, "SELECT key_no, quote(key_no), quote(distinct_count) FROM rm_key");
  while (rows.step()) {
    const int64_t k = rows.integer(0);
    const bool known = rows.type(0) == SQLITE_INTEGER && k >= 0 && static_cast<uint64_t>(k) < keys;
    const std::string key = "key " + std::to_string(k);
    counts_damaged =
        counts_damaged || !known || !duplicates[static_cast<size_t>(k)] || !valid.count(k);
    if (!known)
      damaged_values.push_back("a count of distinct values is stored for a key it does not have (" +
                               shown(rows, 1) + ")");
    else if (!duplicates[static_cast<size_t>(k)])
      damaged_values.push_back(key +
                               " allows no duplicates, yet a count of distinct values is "
                               "stored for it");
    else if (!valid.count(k))
      damaged_values.push_back(key + "'s count of distinct values is damaged (" + shown(rows, 2) +
                               ")");
    else
      distinct[static_cast<size_t>(k)] = valid.at(k);
    if (known) has_row[static_cast<size_t>(k)] = true;
  }
  rows.reset();
  for (size_t k = 0; k < keys; ++k) {
    if (!duplicates[k] || has_row[k]) continue;
    damaged_values.push_back("key " + std::to_string(k) + "'s count of distinct values is missing");
    counts_damaged = true;
  }
  if (counts_damaged) {
    // One row for each key with duplicates: its count where it was whole.
    sql_exec(w, "DELETE FROM rm_key");
    sql_statement put(w, "INSERT INTO rm_key VALUES (?1, ?2)");
    for (size_t k = 0; k < keys; ++k)
      if (duplicates[k])
        put.bind(1, static_cast<int64_t>(k)).bind(2, std::max<int64_t>(distinct[k], 0)).run();
  }
  return damaged_values.size() > before;
}

void rm_private_copy::open_copy() {
  if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK)
    temporary_failure(db && sqlite3_system_errno(db) ? sqlite3_system_errno(db) : EIO);
  rm_harden(db);
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) temporary_failure(errno);
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    temporary_failure(error);
  }
  map_size_ = static_cast<size_t>(info.st_size);
  if (map_size_ == 0) {
    close(fd);
    throw rm_error{RM_NOT_A_RECORD_FILE};
  }
  void *p = mmap(nullptr, map_size_, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  close(fd);
  if (p == MAP_FAILED) {
    map_size_ = 0;
    if (error == ENOMEM) throw rm_error{RM_OUT_OF_MEMORY};
    temporary_failure(error);
  }
  map_ = static_cast<const uint8_t *>(p);
  if (!image.open(map_, map_size_)) throw rm_error{RM_NOT_A_RECORD_FILE};
  remove_files();
}

int rm_read_damaged_layout(const char *name, rm_damaged_layout *out) {
  rm_note_os_error(0);
  rm_private_copy copy;
  try {
    copy.make(name);
  } catch (const rm_error &e) {
    return e.status;
  }
  out->layout = copy.layout;
  if (copy.page_size_damaged) out->layout.page_size = 0;
  out->records = copy.records;
  out->distinct = copy.distinct;
  out->damage = copy.damaged_values;
  if (copy.records < 0) out->damage.push_back("its count of records is damaged");
  return 0;
}
