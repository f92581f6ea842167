/*
 * Writes a new file beside its target and renames it over the target, so that a reader sees either
 * the old contents or the complete new ones. The calls run in order from making the file to
 * renaming it, and the name held by the record decides whether its end still has a file to unlink.
 * Removal on a signal works through file-level storage, as a handler gets nothing but the signal's
 * number. The remaining functions open a fixed name without following a stranger's symbolic link
 * and read the attributes that block a change.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Numbers the new files of this process; threads may make them at once.
std::atomic<unsigned> made_count{0};

// The files that a signal ending the process removes first, for the one
// armed file_removal_on_signal.
const int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
                              SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
// Fixed arrays, so that the handler neither allocates nor touches a std::string that the
// interrupted code may be changing.
char removal_paths[FILE_REMOVAL_NAMES][PATH_MAX];
volatile sig_atomic_t removal_count = 0;  // how many of removal_paths are armed
struct sigaction handlers_before[std::size(ENDING_SIGNALS)] = {};

void remove_and_end(int sig) {
  for (sig_atomic_t i = 0; i < removal_count; ++i) unlink(removal_paths[i]);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered, by default, once the handler returns
}

}  // namespace

std::string file_folder_of(const std::string &path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool file_sync_folder(const std::string &path) {
  const int fd = open(file_folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const int synced = fsync(fd);
  const int error = errno;
  close(fd);
  errno = error;
  return synced == 0;
}

void file_sync_folder_of(const std::string &path) {
  const int error = errno;
  file_sync_folder(path);
  errno = error;
}

file_removal_on_signal::~file_removal_on_signal() {
  disarm();
}

bool file_removal_on_signal::arm(const std::string &path,
                                 std::initializer_list<const char *> suffixes) {
  disarm();
  if (suffixes.size() + 1 > FILE_REMOVAL_NAMES) return false;
  size_t count = 0;
  const auto add = [&count](const std::string &name) {
    // The terminating zero needs a place too, so the longest name taken is PATH_MAX - 1 bytes.
    if (name.size() >= PATH_MAX) return false;
    std::memcpy(removal_paths[count++], name.c_str(), name.size() + 1);
    return true;
  };
  if (!add(path)) return false;
  for (const char *suffix : suffixes)
    if (!add(path + suffix)) return false;
  for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
    struct sigaction mine {};
    mine.sa_handler = remove_and_end;
    sigemptyset(&mine.sa_mask);
    sigaction(ENDING_SIGNALS[i], nullptr, &handlers_before[i]);
    // A signal the process ignores stays ignored, one it handles stays handled.
    if (handlers_before[i].sa_handler == SIG_DFL) sigaction(ENDING_SIGNALS[i], &mine, nullptr);
  }
  armed_ = true;
  // The count is set last: a signal that arrives earlier finds 0 and unlinks nothing, instead of
  // reading a half-copied name.
  removal_count = static_cast<sig_atomic_t>(count);
  return true;
}

void file_removal_on_signal::disarm() {
  removal_count = 0;
  if (!armed_) return;
  for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
    if (handlers_before[i].sa_handler == SIG_DFL)
      sigaction(ENDING_SIGNALS[i], &handlers_before[i], nullptr);
  armed_ = false;
}

file_replacement::~file_replacement() {
  const int error = errno;
  remove();
  errno = error;
}

bool file_replacement::make(const std::string &target, const char *prefix, mode_t mode,
                            unsigned options, std::initializer_list<const char *> companions) {
  remove();
  target_ = target;
  on_signal_ = options & FILE_REMOVE_ON_SIGNAL;
  const std::string folder = file_folder_of(target);
  const int access = options & FILE_READ_WRITE ? O_RDWR : O_WRONLY;
  for (int attempt = 0; attempt < 20; ++attempt) {
    // For target "/etc/a.ini", prefix "ini", process 812 and count 0 this gives "/etc/.ini-812-0".
    // A taken name (EEXIST) leads to another round with the next number; any other error ends the
    // loop.
    std::string candidate = folder + "/." + prefix + "-" + std::to_string(getpid()) + "-" +
                            std::to_string(made_count++);
    // Armed before the open, so that there is no moment at which the file exists and a signal
    // would leave it behind.
    if (on_signal_ && !removal_.arm(candidate, companions)) {
      errno = ENAMETOOLONG;  // a name no signal could remove: none is made
      return false;
    }
    fd_ = open(candidate.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      name_ = std::move(candidate);
      return true;
    }
    removal_.disarm();  // not ours: never removed
    if (errno != EEXIST) return false;
  }
  return false;
}

std::FILE *file_replacement::stream(const char *mode) {
  if (!stream_) stream_ = fdopen(fd_, mode);
  return stream_;
}

bool file_replacement::keep_owner_and_mode(const struct stat &old) {
  bool owner = fchown(fd_, old.st_uid, old.st_gid) == 0;
  // An owner of -1 leaves the owner alone and changes the group only. EPERM here is accepted, and
  // the file then keeps the group it was made with.
  if (!owner && fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM)
    return false;
  // Comes after fchown, which may clear the set-id bits. If the owner could not be given, 04755
  // becomes 0755, so the program never runs set-id as a different user.
  return fchmod(fd_, old.st_mode & (owner ? 07777 : 0777)) == 0;
}

bool file_replacement::finish_writing() {
  if (stream_) {
    // fflush hands the stdio buffer to the kernel and must precede fsync, which can only put on
    // the disk what the kernel already has.
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    int error = ok ? 0 : errno ? errno : EIO;
    if (ok && fsync(fd_) != 0) ok = false, error = errno;
    // fclose runs even after a failure, since it also releases the descriptor; its own error
    // counts only if nothing failed before.
    if (std::fclose(stream_) != 0 && ok) ok = false, error = errno;
    stream_ = nullptr;
    fd_ = -1;
    errno = error;
    return ok;
  }
  return fsync(fd_) == 0;
}

bool file_replacement::rename_into_place() {
  if (rename(name_.c_str(), target_.c_str()) != 0) return false;
  // With the name cleared, remove() has nothing left to unlink.
  name_.clear();
  removal_.disarm();
  close_file();
  folder_sync_error_ = file_sync_folder(target_) ? 0 : errno;
  return true;
}

void file_replacement::remove() {
  close_file();
  if (name_.empty()) return;
  // Unlinked before disarming, so that a signal in between still finds the name armed.
  unlink(name_.c_str());
  name_.clear();
  removal_.disarm();
}

void file_replacement::close_file() {
  // fclose closes the descriptor beneath the stream as well; a second close could hit a descriptor
  // that another thread has just been given.
  if (stream_)
    std::fclose(stream_);
  else if (fd_ >= 0)
    close(fd_);
  stream_ = nullptr;
  fd_ = -1;
}

namespace {

// Whether the link at `name` (lstat's `link`) is one this process may follow:
// the running user's, or the owner's of the folder it lies in.
bool link_may_be_followed(const char *name, const struct stat &link) {
  if (link.st_uid == geteuid()) return true;
  struct stat folder {};
  return stat(file_folder_of(name).c_str(), &folder) == 0 && link.st_uid == folder.st_uid;
}

}  // namespace

int file_open_fixed_name(const char *name, int flags, mode_t mode) {
  // With O_NOFOLLOW a link as the last part of the name fails with ELOOP. Too many links earlier
  // in the path give the same error, hence the S_ISLNK test below.
  const int fd = ::open(name, flags | O_NOFOLLOW, mode);
  if (fd >= 0 || errno != ELOOP) return fd;
  struct stat link {};
  if (lstat(name, &link) != 0) return -1;
  if (!S_ISLNK(link.st_mode) || !link_may_be_followed(name, link)) {
    errno = EPERM;
    return -1;
  }
  const int followed = ::open(name, flags, mode);
  if (followed < 0) return -1;
  // The same link still there, and still naming the file that was opened.
  struct stat again {
  }, target{}, opened{};
  if (lstat(name, &again) != 0 || again.st_dev != link.st_dev || again.st_ino != link.st_ino ||
      again.st_uid != link.st_uid || stat(name, &target) != 0 || fstat(followed, &opened) != 0 ||
      target.st_dev != opened.st_dev || target.st_ino != opened.st_ino) {
    ::close(followed);
    errno = EPERM;
    return -1;
  }
  return followed;
}

const char *file_attributes_fixed(const std::string &path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return nullptr;
  int flags = 0;
  const bool read = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  ::close(fd);
  if (!read) return nullptr;
  if (flags & FS_IMMUTABLE_FL) return "immutable";
  if (flags & FS_APPEND_FL) return "append-only";
  return nullptr;
}

const char *file_attributes_fixed_here(const std::string &path, std::string *which) {
  // A path that does not exist yields null, and its folder is then asked.
  for (const std::string &p : {path, file_folder_of(path)})
    if (const char *fixed = file_attributes_fixed(p)) {
      *which = p;
      return fixed;
    }
  return nullptr;
}
