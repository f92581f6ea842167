#include "recman/companions.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "recman/connection.h"
#include "recman/identity.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"

namespace {

const char *kind_of(mode_t mode) {
  if (S_ISREG(mode)) return nullptr;
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a fifo";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a file";
}

uint32_t native32(const uint8_t *p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

uint32_t rm_big32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void rm_log_checksum(bool big_endian, const uint8_t *bytes, size_t size, uint32_t (&sum)[2]) {
  uint32_t s0 = sum[0], s1 = sum[1];
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint32_t x0, x1;
    if (big_endian) {
      x0 = rm_big32(bytes + i);
      x1 = rm_big32(bytes + i + 4);
    } else {
      x0 = native32(bytes + i);
      x1 = native32(bytes + i + 4);
    }
    s0 += x0 + s1;
    s1 += x1 + s0;
  }
  sum[0] = s0;
  sum[1] = s1;
}

const char *rm_companion_role(const char *suffix) {
  if (std::strcmp(suffix, RM_LOG_SUFFIX) == 0) return "write-ahead log";
  if (std::strcmp(suffix, RM_INDEX_SUFFIX) == 0) return "log index";
  return "rollback journal";
}

const char *rm_not_a_file(const std::string &path, bool follow_link) {
  struct stat info {};
  if ((follow_link ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) return nullptr;
  return kind_of(info.st_mode);
}

void rm_check_companion_names(const std::string &path) {
  for (const char *suffix : RM_COMPANIONS) {
    const std::string companion = path + suffix;
    struct stat info {};
    if (lstat(companion.c_str(), &info) != 0) {
      if (errno == ENOENT || errno == ENAMETOOLONG) continue;  // none can be there
      rm_note_detail("%s cannot be looked at", companion.c_str());
      throw rm_error{rm_os_status(errno)};
    }
    if (const char *kind = kind_of(info.st_mode)) {
      rm_note_os_error(S_ISDIR(info.st_mode) ? EISDIR : 0);
      rm_note_detail(
          "%s is %s, where the record file's %s belongs; move it away (nothing of the record "
          "file is in it) and try again",
          companion.c_str(), kind, rm_companion_role(suffix));
      throw rm_error{RM_IO_ERROR};
    }
  }
}

bool rm_set_aside(const std::string &path, const char *suffix, const char *why) {
  const std::string from = path + suffix;
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  for (int n = 0; n < 100; ++n) {
    std::string to = from + ".stale-" + stamp;
    if (n > 0) {
      to += '-';
      to += std::to_string(n);
    }
    struct stat taken {};
    if (lstat(to.c_str(), &taken) == 0) continue;
    if (rename(from.c_str(), to.c_str()) != 0) return false;
    rm_notice("%s: %s; it was set aside as %s, and the file opens as it stands", path.c_str(), why,
              to.c_str());
    return true;
  }
  errno = EEXIST;
  return false;
}

namespace {

// Whether the log holds what the index header says (its salts, every frame).
enum header_match { MATCHES, DIFFERS, UNSURE };
header_match log_matches(int wal_fd, off_t wal_size, const uint8_t (&header)[48],
                         uint32_t page_size) {
  if (header[12] != 1) return UNSURE;             // not built
  const uint32_t frames = native32(header + 16);  // mxFrame
  if (frames == 0) return MATCHES;
  const off_t needed = 32 + static_cast<off_t>(frames) * (24 + page_size);
  if (wal_size < needed) return DIFFERS;
  uint8_t log_header[32];
  if (pread(wal_fd, log_header, sizeof log_header, 0) != sizeof log_header) return DIFFERS;
  // aSalt, copied from the log's header as it stands there
  if (std::memcmp(header + 32, log_header + 16, 8) != 0 || rm_big32(log_header + 8) != page_size)
    return DIFFERS;
  return MATCHES;
}

// Whether the log goes on, past the frames the index knows of, with frames of
// the same log up to a commit: the index is older than the log (a copy of it
// put back), or a writer is between writing its frames and the index.
bool log_goes_on(int wal_fd, const uint8_t (&header)[48], uint32_t page_size) {
  uint8_t log_header[32];
  if (pread(wal_fd, log_header, sizeof log_header, 0) != sizeof log_header) return false;
  const bool big_endian = (rm_big32(log_header) & 1) != 0;
  uint32_t sum[2];
  std::memcpy(sum, header + 24, 8);  // aFrameCksum: the checksum of the last frame known
  std::vector<uint8_t> frame(24 + page_size);
  for (uint32_t n = native32(header + 16) + 1;; ++n) {
    const off_t at = 32 + static_cast<off_t>(n - 1) * (24 + page_size);
    if (pread(wal_fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size()))
      return false;
    if (std::memcmp(frame.data() + 8, log_header + 16, 8) != 0) return false;  // another log's
    rm_log_checksum(big_endian, frame.data(), 8, sum);
    rm_log_checksum(big_endian, frame.data() + 24, page_size, sum);
    if (sum[0] != rm_big32(frame.data() + 16) || sum[1] != rm_big32(frame.data() + 20)) return false;
    if (rm_big32(frame.data() + 4) != 0) return true;  // a commit
  }
}

}  // namespace

void rm_watch_companions(rm_log_hold &hold, const std::string &path) {
  hold.path = path;
  if (hold.watch_fd >= 0) return;
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return;
  constexpr uint32_t OTHERS = IN_OPEN | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF;
  if (inotify_add_watch(fd, rm_log_name(path).c_str(), OTHERS) < 0 ||
      inotify_add_watch(fd, rm_index_name(path).c_str(), OTHERS) < 0) {
    close(fd);
    return;
  }
  hold.watch_fd = fd;
}

rm_log_state rm_companions_intact(rm_log_hold &hold, bool thorough) {
  struct stat wal {
  }, shm{};
  if (hold.wal_fd < 0 || hold.shm_fd < 0 || !hold.wal_index) return LOG_INTACT;  // nothing held
  // The index's header as it stands: with the write lock held (or nobody else
  // using the file) nobody writes it meanwhile.
  uint8_t header[48];
  std::memcpy(header, const_cast<const uint8_t *>(hold.wal_index), sizeof header);
  if (header[12] != 1) return LOG_INTACT;  // not yet built: looked at next time
  // An older copy of the index, put back over it, knows of fewer frames of
  // the same log than were seen in it before (a look that costs no call).
  const uint32_t frames = native32(header + 16);
  const bool same_log = std::memcmp(hold.seen_salts, header + 32, 8) == 0;
  if (same_log && frames < hold.seen_frames) return LOG_OVERWRITTEN;
  const uint32_t seen_before = same_log ? hold.seen_frames : 0;
  std::memcpy(hold.seen_salts, header + 32, 8);
  hold.seen_frames = frames;
  if (hold.watch_fd >= 0) {
    // Events are read away; any at all means the whole look.
    alignas(inotify_event) char events[4096];
    bool seen = false;
    while (read(hold.watch_fd, events, sizeof events) > 0) seen = true;
    if (!seen && !thorough && ++hold.quick_looks < RM_LOOK_EVERY) return LOG_INTACT;
    hold.quick_looks = 0;
  }
  if (fstat(hold.wal_fd, &wal) != 0 || fstat(hold.shm_fd, &shm) != 0) return LOG_OVERWRITTEN;
  // The log must hold every frame the index knows of, under the index's
  // salts: a log written over by another (a copy put back) has other salts in
  // its header, or is shorter; so has the log of an index written over.
  if (log_matches(hold.wal_fd, wal.st_size, header, hold.page_size) == DIFFERS)
    return LOG_OVERWRITTEN;
  // A copy put back with cp while this process commits: the copy is shorter,
  // and a commit between cp's truncation and its last write extends the log
  // past a hole of zeros, so that size and header match again. The last frame
  // the previous look saw must still be a frame of this log.
  if (seen_before > 0) {
    uint8_t frame[16];
    const off_t at = 32 + static_cast<off_t>(seen_before - 1) * (24 + hold.page_size);
    if (pread(hold.wal_fd, frame, sizeof frame, at) != static_cast<ssize_t>(sizeof frame) ||
        std::memcmp(frame + 8, header + 32, 8) != 0)
      return LOG_OVERWRITTEN;
  }
  if (wal.st_nlink == 0 || shm.st_nlink == 0) return LOG_UNLINKED;
  // Renamed away (mv) keeps the links: the names must still lead to them.
  if (!hold.path.empty()) {
    const auto at_name = [](const std::string &name, const struct stat &held) {
      struct stat now {};
      return lstat(name.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
             now.st_ino == held.st_ino;
    };
    if (!at_name(hold.path + "-wal", wal) || !at_name(hold.path + "-shm", shm)) return LOG_UNLINKED;
  }
  return LOG_INTACT;
}

bool rm_log_matches_index(int wal_fd, int shm_fd, uint32_t page_size, bool unsure_matches,
                          bool frames_may_follow) {
  uint8_t header[48], second[48];
  if (pread(shm_fd, header, sizeof header, 0) != sizeof header ||
      pread(shm_fd, second, sizeof second, sizeof header) != sizeof second ||
      std::memcmp(header, second, sizeof header) != 0)
    return unsure_matches;
  struct stat wal {};
  if (fstat(wal_fd, &wal) != 0) return false;
  const header_match m = log_matches(wal_fd, wal.st_size, header, page_size);
  if (m == UNSURE) return unsure_matches;
  return m == MATCHES && (frames_may_follow || !log_goes_on(wal_fd, header, page_size));
}
