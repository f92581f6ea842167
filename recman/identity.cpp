#include "recman/identity.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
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
#include "recman/log_identity.h"
#include "recman/schema.h"
#include "recman/snapshot.h"
#include "recman/sql.h"
#include "recman/status.h"
#include "recman/transaction.h"
#include "recman/upkeep.h"

namespace {

std::string folder_of(const std::string &name) {
  const size_t slash = name.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}

// How long an open waits for another process that has the file open to have
// its log and index at their names: a process opening the file claims them
// within moments; one whose log or index is not there or not its own after
// that was robbed of them.
constexpr int RM_OPENING_WAIT_MS = 1000;

}  // namespace

std::string rm_resolved_path(const char *name) {
  char *resolved = realpath(name, nullptr);
  if (!resolved) return {};
  std::string path = resolved;
  std::free(resolved);
  return path;
}

rm_file_handles::~rm_file_handles() {
  if (log.wal_index) munmap(const_cast<uint8_t *>(log.wal_index), RM_WAL_INDEX_MAP);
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

}  // namespace

void rm_release_handles(rm_file_handles *h) {
  if (!h || --h->users > 0) return;
  std::erase(registry, h);
  delete h;
}

namespace {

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

}  // namespace

bool rm_folder_writable(const std::string &name) {
  return access(folder_of(name).c_str(), W_OK | X_OK) == 0;
}

off_t rm_size_of(const std::string &name) {
  struct stat info {};
  return stat(name.c_str(), &info) == 0 ? info.st_size : -1;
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

}  // namespace

// Which log and index the resolved name `path` gives: its folder's device and
// inode, and its last part. Empty when the folder cannot be looked at.
std::string rm_name_key(const std::string &path) {
  struct stat folder {};
  if (stat(folder_of(path).c_str(), &folder) != 0) return {};
  const uint64_t where[2] = {static_cast<uint64_t>(folder.st_dev),
                             static_cast<uint64_t>(folder.st_ino)};
  std::string key(reinterpret_cast<const char *>(where), sizeof where);
  return key + path.substr(path.rfind('/') + 1);
}

namespace {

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

// The claim of the index by the file of `h`.
uint64_t index_claim(const rm_file_handles &h) {
  const uint64_t file[2] = {static_cast<uint64_t>(h.device), static_cast<uint64_t>(h.inode)};
  return claim_hash(file, sizeof file);
}

}  // namespace

bool rm_name_claimed_elsewhere(const rm_file_handles &h) {
  return held_by_another(h.lock_fd, claim_slot(claim_hash(h.name.data(), h.name.size())));
}

// Opens the index of the file of `h` and claims it for the file. False, and
// no descriptor, when the index is another file's; if that file is open here,
// by this name, the descriptor is kept with its handles, since closing it
// would drop the locks that SQLite holds on the index for it. With
// `others_have_it` (another process has the file open), the index is taken
// only when that process claimed it for the file: true without a descriptor
// otherwise (a missing index, or one claimed by none: removed or replaced
// under that process, unless it is still opening the file).
bool rm_open_index(rm_file_handles &h, bool others_have_it) {
  rm_file_handles *other = nullptr;
  for (rm_file_handles *o : registry)
    if (o != &h && o->name == h.name) other = o;
  keep_room(other);
  const int fd = open(rm_index_name(h.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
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
    if (!is_file) throw rm_error{RM_IO_ERROR};  // put there since it was looked at
    if (!claimed) return false;
  }
  return true;  // no index of the others' yet
}

namespace {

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
  int rc = sqlite3_open_v2(rm_file_uri(path, true).c_str(), &db,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  rm_harden(db);
  try {
    rm_read_layout(db);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  db = nullptr;
  rc = sqlite3_open_v2(rm_file_uri(path, false).c_str(), &db,
                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  rm_harden(db);
  sqlite3_stmt *s = nullptr;
  rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode = WAL", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  const bool wal =
      rc == SQLITE_ROW &&
      std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "wal") == 0;
  sqlite3_finalize(s);
  if (!wal) fail(rc == SQLITE_ROW ? SQLITE_IOERR : rc);
  rc = sqlite3_close(db);
  db = nullptr;
  if (rc != SQLITE_OK) throw rm_error{RM_IO_ERROR};
  rm_notice(
      "%s: another program had switched it to a rollback journal; it was put back into "
      "write-ahead-log mode",
      path.c_str());
}

// Whether the index beside the file's name is in use by any process: it is
// then another file's, one renamed or removed while it was open (the file
// itself is open nowhere), and what lies beside the name is that file's.
bool index_in_use(const rm_file_handles &h) {
  for (const rm_file_handles *o : registry)
    if (o != &h && o->name == h.name) return true;  // open here: its descriptor must stay
  unique_fd fd(open(rm_index_name(h.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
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
  if (index_in_use(h))
    return false;  // by another file of this name: the open fails (RM_FILE_IN_USE)
  uint8_t header[RM_SQLITE_HEADER_BYTES];
  if (!rm_read_sqlite_header(h.lock_fd, header) || !rm_record_file_header(header)) return false;
  const bool writable = rm_folder_writable(h.path);
  const int mode = rm_header_mode(header);
  if (mode == 1) {
    if (writable && access(h.path.c_str(), W_OK) == 0) {
      put_back_into_wal_mode(h.path);
      return false;
    }
    if (readonly && rm_size_of(rm_journal_name(h.path)) <= 0) return true;
    rm_note_detail(
        "%s is in rollback-journal mode (another program switched it), which this record manager "
        "does not write in; open it once as a user who may write the file and its folder, and it "
        "is put back into write-ahead-log mode",
        h.path.c_str());
    throw rm_error{RM_ACCESS_DENIED};
  }
  if (mode != 2) return false;
  if (rm_size_of(rm_journal_name(h.path)) > 0) {
    if (!writable) return true;
    if (!rm_set_aside(h.path, RM_JOURNAL_SUFFIX,
                      "a rollback journal lay beside it, though it keeps a write-ahead log: it "
                      "was no journal of its own"))
      throw rm_error{rm_os_status(errno)};
  }
  if (rm_size_of(rm_log_name(h.path)) <= RM_LOG_HEADER_BYTES || rm_judge_log(h.path) == LOG_BELONGS)
    return false;
  static const char why[] =
      "the log beside it was not written against this state of the file (an older copy put "
      "back over it, say), so it was not applied";
  if (!writable) {
    rm_notice("%s: %s; the file is read as it stands", h.path.c_str(), why);
    return true;
  }
  if (!rm_set_aside(h.path, RM_LOG_SUFFIX, why)) throw rm_error{rm_os_status(errno)};
  if (unlink(rm_index_name(h.path).c_str()) != 0 && errno != ENOENT)
    throw rm_error{rm_os_status(errno)};
  return false;
}

// Whether another process is in a commit to the log of `h`'s index: it holds
// the index's write lock (a writer stopped with SIGSTOP between writing its
// frames and the index holds it as long as it is stopped).
bool others_commit_under_way(const rm_file_handles &h) {
  return held_by_another(h.log.shm_fd, RM_INDEX_WRITE_LOCK_BYTE);
}

// Whether the log at the file's name holds what the index that another
// process uses (h's, just claimed) says: not when the log was removed or
// replaced under that process. Frames past the index are a commit under way
// when another process holds the write lock.
bool others_log_matches(const rm_file_handles &h) {
  uint8_t header[RM_SQLITE_HEADER_BYTES];
  if (!rm_read_sqlite_header(h.lock_fd, header) || rm_header_mode(header) != 2) return true;
  const uint32_t page_size = (static_cast<uint32_t>(header[16]) << 8 | header[17]) == 1
                                 ? 65536
                                 : static_cast<uint32_t>(header[16]) << 8 | header[17];
  unique_fd wal(open(rm_log_name(h.path).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (wal.fd < 0) return false;
  return rm_log_matches_index(wal.fd, h.log.shm_fd, page_size, false) ||
         (others_commit_under_way(h) &&
          rm_log_matches_index(wal.fd, h.log.shm_fd, page_size, false, true));
}

}  // namespace

// The handles of the file at `info`, registered, with its advisory lock:
// those of another connection of this process, or new ones. Null when the
// name was given to another file meanwhile. Throws RM_FILE_IN_USE when the lock cannot be
// had within VRM_BUSY_TIMEOUT_MS (the file is open exclusively, or wanted so
// while open, or being replaced), or another process has the file open
// without its log and index at their names after RM_OPENING_WAIT_MS. A process that gets the file
// to itself first sets right what lies beside it (settle_companions), holding the lock exclusively
// meanwhile; `*as_it_stands` is then set when the file is to be read without what lies beside it. A
// process that finds the file open in others must find their index at its name (rm_open_index): one
// that is half opened claims it within moments.
rm_file_handles *rm_take_handles(const std::string &name, const std::string &path,
                                 const std::string &key, const struct stat &info, bool readonly,
                                 bool exclusive, bool *as_it_stands) {
  *as_it_stands = false;
  if (rm_file_handles *h = registered(info.st_dev, info.st_ino)) {
    // Handles the parent left to a child stay only for a copy of a connection
    // in a write transaction; under another name, SQLite would give the file
    // a second log.
    if (h->exclusive || exclusive || h->pid != getpid() || h->name != key)
      throw rm_error{RM_FILE_IN_USE};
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
  if (!rm_within(VRM_BUSY_TIMEOUT_MS, [&] {
        alone = flock(fd.fd, LOCK_EX | LOCK_NB) == 0;
        return alone || flock(fd.fd, wanted | LOCK_NB) == 0;
      }))
    throw rm_error{RM_FILE_IN_USE};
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
    if (!exclusive && flock(h->lock_fd, LOCK_SH | LOCK_NB) != 0) throw rm_error{RM_FILE_IN_USE};
  }
  if (!claim(h->lock_fd, claim_hash(key.data(), key.size()))) throw rm_error{RM_FILE_IN_USE};
  registry.reserve(registry.size() + 1);
  // An index left beside the name is claimed before SQLite reads it; one
  // that SQLite makes, once it is made (see map_wal_index).
  if (!*as_it_stands) {
    const bool others_have_it = !alone && rm_folder_writable(path);
    bool own = true;
    bool in_commit = false;  // at the last look, another process was in a commit
    const bool found = rm_within(RM_OPENING_WAIT_MS, [&] {
      own = rm_open_index(*h, others_have_it);
      if (!own || !others_have_it) return true;
      if (h->log.shm_fd >= 0 && others_log_matches(*h)) return true;
      in_commit = h->log.shm_fd >= 0 && others_commit_under_way(*h);
      if (h->log.shm_fd >= 0) close(h->log.shm_fd);  // no connection here uses it yet
      h->log.shm_fd = -1;
      return false;
    });
    if (!own) throw rm_error{RM_FILE_IN_USE};
    if (!found && in_commit) {
      rm_note_detail(
          "another process is in the middle of a commit to %s (stopped with kill -STOP, say), and "
          "its log does not yet match its index; open the file again once that process goes on",
          path.c_str());
      throw rm_error{RM_FILE_IN_USE};
    }
    if (!found) {
      rm_note_detail(
          "the log or the log index of %s was removed or replaced while another process had the "
          "file open; that process writes no more to it; open the file again once it has ended",
          path.c_str());
      throw rm_error{RM_FILE_IN_USE};
    }
    if (others_have_it && rm_size_of(rm_journal_name(path)) > 0) {
      rm_note_detail(
          "a rollback journal lies beside %s, which keeps a write-ahead log and is open in another "
          "process; it is no journal of its own, and is set aside at the next open once that "
          "process has ended",
          path.c_str());
      throw rm_error{RM_FILE_IN_USE};
    }
  }
  registry.push_back(h.get());
  return h.release();
}

void rm_drop_inherited_descriptors() {
  // SQLite's own descriptors of the files (the file, its log and index) stay
  // open in the child, which never uses them: they are pointed at /dev/null,
  // so that the child does not hold the files open (a replace looks for any
  // process that does) and SQLite's close of its copies closes what is there.
  // Only calls a signal handler may make: this runs as fork returns.
  struct rlimit limit {};
  const int most = getrlimit(RLIMIT_NOFILE, &limit) == 0
                       ? static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536))
                       : 1024;
  int null_fd = -1;
  for (int fd = 0; fd < most; ++fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) continue;
    bool ours = false;
    for (const rm_file_handles *h : registry) {
      ours = ours || (info.st_dev == h->device && info.st_ino == h->inode);
      for (const char *suffix : RM_COMPANIONS) {
        char name[4096];
        const size_t n = h->path.size(), m = std::strlen(suffix);
        if (n + m + 1 > sizeof name) continue;
        std::memcpy(name, h->path.data(), n);
        std::memcpy(name + n, suffix, m + 1);
        struct stat companion {};
        ours = ours || (stat(name, &companion) == 0 && companion.st_dev == info.st_dev &&
                        companion.st_ino == info.st_ino);
      }
    }
    if (!ours) continue;
    if (null_fd < 0) null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd >= 0) dup2(null_fd, fd);
  }
  for (rm_file_handles *h : registry) {
    close(h->lock_fd);
    h->lock_fd = -1;
    for (int *fd : {&h->log.shm_fd, &h->log.wal_fd, &h->write_fd, &h->log.watch_fd}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    for (int &fd : h->spare_fds) close(fd), fd = -1;
  }
  if (null_fd >= 0) close(null_fd);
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
