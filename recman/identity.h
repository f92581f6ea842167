// The identity of a record file in this process: which file a name gives
// (its device and inode, its name with symbolic links resolved), which log and
// index belong to it, and the descriptors that carry the process's lock on
// it (rm_file_handles, one set per file, shared by its connections).
//
// SQLite keeps a file's log and index beside the name it was opened by, and
// knows them only by that name. So every process that has a file open claims
// the name on the file and the index for the file (locks on bytes far past
// any data), and an open that finds another name's claim on the file, or
// another file's on the index, fails: one file is never opened by two names,
// nor an index used by two files. What lies beside the file is settled by the
// process that has it to itself before SQLite reads any of it (companions.h,
// log_identity.h). Used inside the record manager only.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "recman/companions.h"

// The first page of the -shm index, which holds the WAL-index header: what
// this process maps of it.
constexpr size_t RM_WAL_INDEX_MAP = 4096;

// A write-ahead log of this size or less holds no frame: its header at most.
constexpr off_t RM_LOG_HEADER_BYTES = 32;

// The descriptors this process holds on a record file besides SQLite's own:
// the one that carries the file's advisory lock, and those of its log and its
// -shm index with the index's first page mapped. Every connection to the file
// shares them, and they are closed only with the last one, after SQLite's:
// closing any descriptor of a file drops every POSIX lock the process holds
// on it, SQLite's included.
struct rm_file_handles {
  pid_t pid = 0;     // the process that made them
  std::string path;  // the file's name, symbolic links resolved, as SQLite names it
  std::string name;  // which log and index that name gives: see rm_name_key
  dev_t device = 0;
  ino_t inode = 0;
  int lock_fd = -1;
  int write_fd = -1;       // the file opened for writing, for writers: the checkpoint guard's
  bool exclusive = false;  // the advisory lock is exclusive
  rm_log_hold log;         // the log and index this process writes through
  std::atomic<int> log_state{
      LOG_INTACT};             // rm_log_state: whether they are still the ones at the names
  std::vector<int> spare_fds;  // descriptors of the file that cannot be closed before it
  int users = 0;

  rm_file_handles() = default;
  rm_file_handles(const rm_file_handles &) = delete;
  rm_file_handles &operator=(const rm_file_handles &) = delete;
  ~rm_file_handles();
};

// Waits up to `wait_ms`, in short steps, until `attempt` succeeds; false when
// it never does.
template <typename F>
bool rm_within(int wait_ms, F attempt) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (!attempt()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The handles of the file at `info` (the file `name` gave, `path` its name
// resolved, `key` its rm_name_key), registered, with its advisory lock: those
// of another connection of this process, or new ones. Null when the name was
// given to another file meanwhile. Throws RM_FILE_IN_USE when the lock cannot
// be had within VRM_BUSY_TIMEOUT_MS (the file is open exclusively, or wanted
// so while open, or being replaced), or another process has the file open
// without its log and index at their names after a moment. A process that
// gets the file to itself first sets right what lies beside it, holding the
// lock exclusively meanwhile; `*as_it_stands` is then set when the file is to
// be read without what lies beside it (a folder this process cannot write).
rm_file_handles *rm_take_handles(const std::string &name, const std::string &path,
                                 const std::string &key, const struct stat &info, bool readonly,
                                 bool exclusive, bool *as_it_stands);
// Lets go of one user's hold on the handles; the last closes them.
void rm_release_handles(rm_file_handles *h);

// Opens the index of the file of `h` and claims it for the file. False, and
// no descriptor, when the index is another file's. With `others_have_it`
// (another process has the file open), the index is taken only when that
// process claimed it for the file: true without a descriptor otherwise.
bool rm_open_index(rm_file_handles &h, bool others_have_it);

// Whether another process has the file of `h` open by its name (holds the
// name's claim).
bool rm_name_claimed_elsewhere(const rm_file_handles &h);

// Which log and index the resolved name `path` gives: its folder's device and
// inode, and its last part. Empty when the folder cannot be looked at.
std::string rm_name_key(const std::string &path);

// The name with every symbolic link resolved; empty, with errno, when it
// cannot be.
std::string rm_resolved_path(const char *name);

// Whether the folder of `name` can be written (a log and index made there).
bool rm_folder_writable(const std::string &name);
// The size of the file at `name`, or -1 when there is none to be looked at.
off_t rm_size_of(const std::string &name);

// Whether this process has the file (device, inode) open.
bool rm_open_here(dev_t device, ino_t inode);

// Closes `fd`, a descriptor of a file, unless this process has that file
// open: closing it would then drop the locks SQLite holds on it, and it is
// kept until the file's last connection closes.
void rm_keep_or_close(int fd);

// In a child made by fork, at once: closes its copies of the descriptors that
// carry the files' locks and claims, so that a child that never makes a
// request keeps no file open after its parent closed it. Async-signal-safe.
void rm_drop_inherited_descriptors();
