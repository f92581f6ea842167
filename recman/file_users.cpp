#include "recman/file_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "recman/companions.h"

namespace {

// SQLite's lock bytes of a database file (its pending, reserved and shared
// bytes, 0x40000000 on) and of a log index (the eight lock bytes from 120 and
// the one a connection holds while it is connected, 128).
constexpr off_t DATABASE_LOCKS = 0x40000000, DATABASE_LOCK_BYTES = 512;
constexpr off_t INDEX_LOCKS = 120, INDEX_LOCK_BYTES = 9;
// The record manager's claims lie far past any data (identity.h).
constexpr off_t CLAIMS = off_t{1} << 40;

std::string line_of(const std::string &path, const char *field) {
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (!f) return {};
  char line[512];
  std::string found;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) {
      found = line + n;
      break;
    }
  std::fclose(f);
  while (!found.empty() && (found.back() == '\n' || found.front() == '\t' || found.front() == ' '))
    found.pop_back(), found.erase(0, found.front() == '\t' || found.front() == ' ' ? 1 : 0);
  return found;
}

std::string command_of(const std::string &pid) {
  std::string name;
  if (std::FILE *comm = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, comm)) name = line;
    std::fclose(comm);
  }
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Whether the process, whose files cannot be looked into, could open the file
// and must therefore count as unseen: its owner, or a user that its permission
// bits admit. Kernel threads open no file. Root's processes are judged by
// their locks alone: every user but root is blind to them, so counting them
// would refuse every replace that is not made as root, while an SQLite
// connection of root's shows by its lock on the log index all the same.
bool could_open(const std::string &pid, const struct stat &file) {
  const std::string status = "/proc/" + pid + "/status";
  if (line_of(status, "PPid:") == "2" || line_of(status, "Kthread:") == "1" || pid == "2")
    return false;
  unsigned real = 0, effective = 0;
  if (std::sscanf(line_of(status, "Uid:").c_str(), "%u %u", &real, &effective) != 2) return true;
  if (effective == 0) return file.st_uid == 0;
  if (effective == file.st_uid) return true;
  if (file.st_mode & S_IROTH) return true;
  if (!(file.st_mode & S_IRGRP)) return false;
  unsigned gid = 0;
  if (std::sscanf(line_of(status, "Gid:").c_str(), "%*u %u", &gid) == 1 && gid == file.st_gid)
    return true;
  const std::string groups = line_of(status, "Groups:");
  const std::string wanted = std::to_string(file.st_gid);
  size_t at = 0;
  while (at < groups.size()) {
    const size_t end = groups.find(' ', at);
    if (groups.substr(at, end - at) == wanted) return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// A lock that another process holds on bytes [start, start + length) of
// the file: the holder's pid (-1 for a lock of no process, an open file
// description's), or 0 for none.
pid_t lock_holder(int fd, off_t start, off_t length) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = start;
  probe.l_len = length;
  if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK) return 0;
  return probe.l_pid > 0 ? probe.l_pid : -1;
}

}  // namespace

std::string rm_file_users::words() const {
  std::string out;
  for (const std::string &p : processes) out += (out.empty() ? "" : ", ") + p;
  if (!out.empty()) out += processes.size() == 1 ? " has it open" : " have it open";
  if (unseen) {
    if (!out.empty()) out += "; and ";
    out += std::to_string(unseen) + (unseen == 1 ? " process" : " processes") +
           " of other users that could open it cannot be looked into by this user (only root "
           "sees every process's open files), so whether " +
           (unseen == 1 ? "it has" : "they have") + " it open cannot be told";
  }
  return out;
}

rm_file_users rm_find_file_users(const std::string &path) {
  rm_file_users users;
  std::set<std::pair<dev_t, ino_t>> files;
  struct stat file {};
  const bool exists = stat(path.c_str(), &file) == 0;
  if (exists) files.insert({file.st_dev, file.st_ino});
  for (const char *suffix : RM_COMPANIONS) {
    struct stat c {};
    if (stat((path + suffix).c_str(), &c) == 0 && S_ISREG(c.st_mode))
      files.insert({c.st_dev, c.st_ino});
  }
  std::set<pid_t> named;
  const pid_t self = getpid();
  if (DIR *proc = opendir("/proc")) {
    while (const dirent *e = readdir(proc)) {
      const std::string pid = e->d_name;
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
          std::stol(pid) == self)
        continue;
      const std::string fds = "/proc/" + pid + "/fd";
      DIR *d = opendir(fds.c_str());
      if (!d) {
        // Gone meanwhile, or another user's that could not open the file: no
        // user of it. Any other failure leaves a process not looked into.
        const int error = errno;
        if (error != ENOENT && error != ESRCH &&
            (error != EACCES || !exists || could_open(pid, file)))
          ++users.unseen;
        continue;
      }
      bool has = false;
      while (const dirent *fd = readdir(d)) {
        struct stat open_file {};
        if (fd->d_name[0] != '.' && stat((fds + "/" + fd->d_name).c_str(), &open_file) == 0 &&
            files.count({open_file.st_dev, open_file.st_ino})) {
          has = true;
          break;
        }
      }
      closedir(d);
      if (!has) continue;
      const std::string name = command_of(pid);
      users.processes.push_back("process " + pid + (name.empty() ? "" : " (" + name + ")"));
      named.insert(static_cast<pid_t>(std::stol(pid)));
    }
    closedir(proc);
  }
  // The locks: they show a user that /proc does not (another user's).
  const auto locked = [&](const std::string &name,
                          std::initializer_list<std::pair<off_t, off_t>> ranges) {
    const int fd = open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    const int rd = fd >= 0 ? fd : open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (rd < 0) return;
    for (const auto &[start, length] : ranges) {
      const pid_t holder = lock_holder(rd, start, length);
      if (!holder || (holder > 0 && named.count(holder))) continue;
      if (holder > 0) {
        const std::string pid = std::to_string(holder);
        const std::string command = command_of(pid);
        users.processes.push_back("process " + pid + (command.empty() ? "" : " (" + command + ")"));
        named.insert(holder);
      } else if (users.processes.empty() && !users.unseen) {
        users.processes.push_back("a process of another user");
      }
      break;
    }
    close(rd);  // this process holds no lock on it
  };
  if (exists) locked(path, {{DATABASE_LOCKS, DATABASE_LOCK_BYTES}, {CLAIMS, 0}});
  locked(rm_index_name(path), {{INDEX_LOCKS, INDEX_LOCK_BYTES}});
  return users;
}
