#include "recman/private_copy.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "recman/companions.h"
#include "recman/connection.h"
#include "recman/identity.h"
#include "recman/sql.h"
#include "recman/status.h"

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

}  // namespace

rm_private_copy::~rm_private_copy() {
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
    held = rm_connect_as_it_is(name, true, false);
  } catch (const rm_error &e) {
    if (e.status != RM_NOT_A_RECORD_FILE) throw;
  }
  opened = held != nullptr;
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
    // Refused: read as it lies, whatever its header, beside whatever log
    // lies at its name.
    data.fd = open(name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (data.fd < 0) {
      rm_note_os_error(errno);
      throw rm_error{status_of_error(errno)};
    }
    struct stat info {};
    if (fstat(data.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0)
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
  if (log.present()) {
    const int64_t log_size = log.size();
    if (log_size > 0) copy(log, rm_log_name(path_), log_size, buffer.size(), false);
  }
  if (held) sqlite3_exec(held->db, "COMMIT", nullptr, nullptr, nullptr);
}

namespace {

constexpr size_t LOG_HEADER = 32, FRAME_HEADER = 24;

}  // namespace

// Every frame of the log under its header's salts whose running checksum
// holds, up to the last commit among them, goes into the copy: the page it
// carries at its place, and the copy cut or grown to the size the last
// commit gives.
void rm_private_copy::take_log_in() {
  const std::string log = rm_log_name(path_);
  const int fd = open(log.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // no log beside the file
  struct stat info {};
  const bool sized = fstat(fd, &info) == 0;
  const size_t size = sized ? static_cast<size_t>(info.st_size) : 0;
  void *mapped = size >= LOG_HEADER ? mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : nullptr;
  close(fd);
  unlink(log.c_str());
  if (!sized) temporary_failure(errno);
  if (mapped == MAP_FAILED) {
    if (errno == ENOMEM) throw rm_error{RM_OUT_OF_MEMORY};
    temporary_failure(errno);
  }
  if (!mapped) return;
  const struct unmapper {
    void *p;
    size_t n;
    ~unmapper() { munmap(p, n); }
  } unmap{mapped, size};
  const auto *bytes = static_cast<const uint8_t *>(mapped);
  const uint32_t magic = rm_big32(bytes), page_size = rm_big32(bytes + 8);
  if ((magic & 0xFFFFFFFEu) != 0x377F0682u || rm_big32(bytes + 4) != 3007000 || page_size < 512 ||
      page_size > 65536 || (page_size & (page_size - 1)) != 0)
    return;
  const bool big_endian = magic & 1;
  uint32_t sum[2] = {0, 0};
  rm_log_checksum(big_endian, bytes, 24, sum);
  if (sum[0] != rm_big32(bytes + 24) || sum[1] != rm_big32(bytes + 28)) return;
  log_page_size_ = page_size;

  // The last frame of each page, up to the last commit.
  std::unordered_map<uint32_t, size_t> latest, pending;
  uint32_t pages = 0, frames = 0, pending_frames = 0;
  const size_t frame = FRAME_HEADER + page_size;
  for (size_t at = LOG_HEADER; at + frame <= size; at += frame) {
    const uint8_t *f = bytes + at;
    if (std::memcmp(f + 8, bytes + 16, 8) != 0) break;  // another log's salts: the end
    rm_log_checksum(big_endian, f, 8, sum);
    rm_log_checksum(big_endian, f + FRAME_HEADER, page_size, sum);
    if (sum[0] != rm_big32(f + 16) || sum[1] != rm_big32(f + 20)) break;
    const uint32_t page = rm_big32(f);
    if (page == 0) break;
    pending[page] = at;
    ++pending_frames;
    if (const uint32_t commit = rm_big32(f + 4)) {
      for (const auto &[p, offset] : pending) latest[p] = offset;
      pending.clear();
      pages = commit;
      frames += pending_frames;
      pending_frames = 0;
    }
  }
  if (latest.empty()) return;
  const int out = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) temporary_failure(errno);
  bool written = ftruncate(out, static_cast<off_t>(pages) * page_size) == 0;
  for (const auto &[page, offset] : latest) {
    if (!written || page > pages) continue;
    written = write_all(out, bytes + offset + FRAME_HEADER, page_size,
                        static_cast<off_t>(page - 1) * page_size);
  }
  const int error = errno;
  if (close(out) != 0 && written) temporary_failure(errno);
  if (!written) temporary_failure(error);
  log_frames = frames;
}

void rm_private_copy::open_copy() {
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
  remove_files();

  // The page size: the header's when the pages agree with it, else the
  // log's, else the one the pages show.
  const uint32_t header = rm_header_page_size(map_, map_size_);
  uint32_t page_size = header;
  const auto fits = [&](uint32_t n) {
    return n && rm_page_size_fit(map_, map_size_, n, nullptr) >= 0.5;
  };
  // A header that says a page is larger than it is still finds pages at
  // its multiples, which are multiples of the true size: half of it must
  // not find about twice as many.
  const auto smaller = [&](uint32_t n) {
    while (n > 512) {
      size_t at_n = 0, at_half = 0;
      rm_page_size_fit(map_, map_size_, n, &at_n);
      if (rm_page_size_fit(map_, map_size_, n / 2, &at_half) < 0.5 || at_half < at_n * 3 / 2) break;
      n /= 2;
    }
    return n;
  };
  if (map_size_ <= header && header) {
    // One page: nothing to compare with.
  } else if (fits(header) && smaller(header) != header) {
    page_size = smaller(header);
    page_size_found = "damaged in its header (" + std::to_string(header) + " bytes); " +
                      std::to_string(page_size) + " bytes, found from its pages";
  } else if (!fits(header)) {
    if (fits(log_page_size_)) {
      page_size = log_page_size_;
      page_size_found = "taken from its log";
    } else if (const uint32_t probed = rm_probe_page_size(map_, map_size_)) {
      page_size = probed;
      page_size_found = "found from its pages";
    } else {
      page_size = header ? header : log_page_size_ ? log_page_size_ : 4096;
      page_size_found = "assumed";
    }
    if (header && page_size != header)
      page_size_found = "damaged in its header (" + std::to_string(header) + " bytes); " +
                        std::to_string(page_size) + " bytes, " + page_size_found;
    else if (!header)
      page_size_found =
          "damaged in its header; " + std::to_string(page_size) + " bytes, " + page_size_found;
    else
      page_size_found.clear();
  }
  const uint32_t reserved = header && page_size == header ? map_[20] : 0;
  if (!image.open(map_, map_size_, page_size, reserved) &&
      !image.open(map_, map_size_, page_size, 0))
    throw rm_error{RM_NOT_A_RECORD_FILE};
}
