#include "platform/files.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace {

// Numbers the new files of this process; threads may make them at once.
std::atomic<unsigned> made_count{0};

// The new file that a signal ending the process removes first, for the
// replacement that asked for it (FILE_REMOVE_ON_SIGNAL).
const int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,   SIGPIPE, SIGALRM,
                              SIGUSR1, SIGUSR2, SIGXCPU, SIGVTALRM, SIGPROF};
char removal_path[PATH_MAX];
volatile sig_atomic_t removal_armed = 0;
bool handlers_set = false;
struct sigaction handlers_before[std::size(ENDING_SIGNALS)] = {};

void remove_and_end(int sig) {
  if (removal_armed) unlink(removal_path);
  signal(sig, SIG_DFL);
  raise(sig);  // delivered, by default, once the handler returns
}

// The file `path` is about to be made: a signal from now on removes it.
void arm_removal(const std::string &path) {
  removal_armed = 0;
  if (path.size() >= sizeof removal_path) return;  // cannot be made: no name that long
  std::memcpy(removal_path, path.c_str(), path.size() + 1);
  if (!handlers_set) {
    for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      struct sigaction mine {};
      mine.sa_handler = remove_and_end;
      sigemptyset(&mine.sa_mask);
      sigaction(ENDING_SIGNALS[i], nullptr, &handlers_before[i]);
      // A signal the process ignores stays ignored, one it handles stays handled.
      if (handlers_before[i].sa_handler == SIG_DFL) sigaction(ENDING_SIGNALS[i], &mine, nullptr);
    }
    handlers_set = true;
  }
  removal_armed = 1;
}

void restore_handlers() {
  removal_armed = 0;
  if (!handlers_set) return;
  for (size_t i = 0; i < std::size(ENDING_SIGNALS); ++i)
    if (handlers_before[i].sa_handler == SIG_DFL)
      sigaction(ENDING_SIGNALS[i], &handlers_before[i], nullptr);
  handlers_set = false;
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

file_replacement::~file_replacement() {
  const int error = errno;
  remove();
  if (on_signal_) restore_handlers();
  errno = error;
}

bool file_replacement::make(const std::string &target, const char *prefix, mode_t mode,
                            unsigned options) {
  remove();
  target_ = target;
  on_signal_ = options & FILE_REMOVE_ON_SIGNAL;
  const std::string folder = file_folder_of(target);
  const int access = options & FILE_READ_WRITE ? O_RDWR : O_WRONLY;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::string candidate = folder + "/." + prefix + "-" + std::to_string(getpid()) + "-" +
                            std::to_string(made_count++);
    if (on_signal_) arm_removal(candidate);
    fd_ = open(candidate.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0) {
      name_ = std::move(candidate);
      return true;
    }
    removal_armed = 0;  // not ours: never removed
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
  if (!owner && fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM)
    return false;
  return fchmod(fd_, old.st_mode & (owner ? 07777 : 0777)) == 0;
}

bool file_replacement::finish_writing() {
  if (stream_) {
    bool ok = std::fflush(stream_) == 0 && !std::ferror(stream_);
    int error = ok ? 0 : errno ? errno : EIO;
    if (ok && fsync(fd_) != 0) ok = false, error = errno;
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
  name_.clear();
  removal_armed = 0;
  close_file();
  folder_sync_error_ = file_sync_folder(target_) ? 0 : errno;
  return true;
}

void file_replacement::remove() {
  close_file();
  if (name_.empty()) return;
  unlink(name_.c_str());
  name_.clear();
  removal_armed = 0;
}

void file_replacement::close_file() {
  if (stream_) std::fclose(stream_);
  else if (fd_ >= 0) close(fd_);
  stream_ = nullptr;
  fd_ = -1;
}
