// The processes that have a record file or one of its companions open,
// whatever program they run: what a replace of the file (Create over it, a
// restore) must find none of, since each would go on writing to the old
// file, unlinked, and its writes would be lost.
//
// Two looks, each of which sees what the other may not:
//  - every process's open files in /proc (PID/fd), by device and inode, so
//    that a name given through another link or a hard link is the same file;
//  - the locks on the file and on its log index (-shm), by any process: an
//    SQLite connection in write-ahead-log mode holds a read lock on the
//    index from its first read until it closes, and the record manager's
//    processes hold their claims on the file (identity.h).
// A process whose open files this user may not look into (another user's,
// or all of them under hidepid) and that could open the file (the file's
// owner, or a user its permission bits admit) is counted as unseen: the
// caller must not take its silence for an answer. Root's processes, which
// every other user is blind to, are judged by their locks alone (unless the
// file is root's).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct rm_file_users {
  std::vector<std::string> processes;  // "process PID (COMMAND)", or "a process" for a lock
  size_t unseen = 0;                   // processes that could not be looked into
  bool none() const { return processes.empty() && unseen == 0; }
  // The processes and the unseen ones in words, for a message.
  std::string words() const;
};

// The users of the record file at `path` (a name with its links resolved)
// other than this process.
rm_file_users rm_find_file_users(const std::string &path);
