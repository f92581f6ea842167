// Files written beside their target and renamed into place, and the folder
// sync that puts a rename on the disk: the one home of this mechanism for
// every module that replaces a file (INI saves, rmutil save, Create).
//
// A replacement, step by step; each step that fails leaves the target as it
// was, and the new file is removed when the record ends without an install:
//  1. make: a new file is made in the target's folder under a short name of
//     its own, "." PREFIX "-" PID "-" N, opened with O_EXCL, so that no other
//     file is ever taken for it and the name fits whatever the length of the
//     target's. Optionally a signal that would end the process removes it.
//  2. the caller writes it: through stream(), or through fd() or name().
//  3. keep_owner_and_mode, where an old file is replaced: its owner, group
//     and permission bits go over to the new file as far as this process may.
//  4. finish_writing: the stream is flushed, checked and closed, and the file
//     synced; sync_folder, where the caller wants the new file's name on the
//     disk before the rename too.
//  5. rename_into_place: renamed over the target, then the folder is synced
//     so that the rename is on the disk when this returns.
// install() is steps 4 and 5 at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <initializer_list>
#include <string>

// The folder that holds `path`: "." for a plain name, "/" for a name in the
// root, else everything before the last slash.
std::string file_folder_of(const std::string &path);
// Syncs the folder that holds `path`. False, with errno, when it fails.
bool file_sync_folder(const std::string &path);
// The same where a failure can no longer be acted on (the rename is done by
// then, and nothing could undo it): it is not reported.
void file_sync_folder_of(const std::string &path);

// Opens a file that a program opens by a fixed name in the current folder
// (CATASTRO.TXT), with open(2)'s `flags` and `mode`. A symbolic link at the
// name is followed only when it belongs to the running user or to the
// folder's owner, as the kernel's protected_symlinks rule has it in sticky
// folders; any other link is refused (-1, errno EPERM): in a folder that
// another user may write, that user's link could send the write anywhere
// (/etc/shadow, for a run as root). The link and the file it names are looked
// at again once the file is open, so that a link put in its place meanwhile
// is refused too. Returns the descriptor, or -1 with errno.
int file_open_fixed_name(const char *name, int flags, mode_t mode);

// What the file system's attributes keep anyone, root too, from changing in
// the file or folder `path` (lsattr shows them, chattr sets them):
// "immutable" or "append-only"; null for neither, or when they cannot be read.
const char *file_attributes_fixed(const std::string &path);
// The same for `path` or, failing that, the folder that holds it, with the
// one it found in `which` (the path, or its folder).
const char *file_attributes_fixed_here(const std::string &path, std::string *which);

// How many names one file_removal_on_signal may hold: a file and three
// companions.
constexpr size_t FILE_REMOVAL_NAMES = 4;

// New files that must not outlive a signal that ends the process: while a
// record is armed, each signal that would end the process by default (Ctrl-C,
// a hangup, kill, a pipe closed, ...) removes the named files first and then
// ends the process as it would have. A signal the process ignores or handles
// itself is left as it is; a kill that cannot be caught (kill -9) or a crash
// leaves the files. One record at a time may be armed in a process; the
// handlers are put back as they were when it is disarmed or ends.
class file_removal_on_signal {
 public:
  file_removal_on_signal() = default;
  file_removal_on_signal(const file_removal_on_signal &) = delete;
  file_removal_on_signal &operator=(const file_removal_on_signal &) = delete;
  ~file_removal_on_signal();
  // Arms for `path` and for `path` + each suffix; false (and nothing armed)
  // when a name is too long to be made or there are too many.
  bool arm(const std::string &path, std::initializer_list<const char *> suffixes = {});
  void disarm();

 private:
  bool armed_ = false;
};

// Options of file_replacement::make.
constexpr unsigned FILE_READ_WRITE = 1;        // opened for reading too (else write only)
constexpr unsigned FILE_REMOVE_ON_SIGNAL = 2;  // see file_replacement::make

// Invariants:
//  1. name() is empty, or names the new file: made by this record, neither
//     renamed nor removed.
//  2. fd() is open from make until the stream is closed by finish_writing,
//     or the file is renamed or removed; a stream, once taken, owns it.
//  3. While a record with FILE_REMOVE_ON_SIGNAL has a name, its removal_ is
//     armed with that name; it is disarmed once the name goes.
class file_replacement {
 public:
  file_replacement() = default;
  file_replacement(const file_replacement &) = delete;
  file_replacement &operator=(const file_replacement &) = delete;
  ~file_replacement();  // removes a new file not installed; errno is kept

  // Step 1 for `target` (the file to be replaced, links already followed):
  // the new file, created with `mode` (the umask applies). With
  // FILE_REMOVE_ON_SIGNAL, from just before its creation until it is renamed
  // or removed, each signal that would end the process by default (Ctrl-C, a
  // hangup, kill, a pipe closed, ...) removes the file first and then ends the
  // process as it would have; a kill that cannot be caught (kill -9) or a crash
  // leaves it. One replacement at a time may ask for that. `companions`: the
  // suffixes of files that the caller's writing makes beside the new file
  // (a database's log and journal, say), which the signal removes with it.
  // False, with errno, when no new file could be made (20 names taken, or
  // another failure).
  bool make(const std::string &target, const char *prefix, mode_t mode, unsigned options = 0,
            std::initializer_list<const char *> companions = {});

  const std::string &name() const { return name_; }
  int fd() const { return fd_; }
  // The new file as a stdio stream ("wb" and the like), owned by this record
  // from now on; null, with errno, when it cannot be made.
  std::FILE *stream(const char *mode);

  // Step 3: `old`'s owner and group where this process may give them (root),
  // else its group where it may, else the file stays this process's; then
  // its permission bits, the set-id bits only with the owner kept. False,
  // with errno, for a failure other than a refused change of owner.
  bool keep_owner_and_mode(const struct stat &old);

  // Step 4. False, with errno of the first failure.
  bool finish_writing();
  // The folder synced, so that the new file's name is on the disk before the
  // rename. False, with errno.
  bool sync_folder() { return file_sync_folder(name_); }
  // Step 5. False, with errno, when the rename failed (the new file is still
  // there, and removed with the record). After the rename a failed folder
  // sync is kept in folder_sync_error (0 when synced).
  bool rename_into_place();
  int folder_sync_error() const { return folder_sync_error_; }

  // Steps 4 and 5.
  bool install() { return finish_writing() && rename_into_place(); }
  // Removes the new file now (and closes it); nothing made is no failure.
  void remove();

 private:
  std::string target_, name_;
  int fd_ = -1;
  std::FILE *stream_ = nullptr;
  bool on_signal_ = false;
  file_removal_on_signal removal_;
  int folder_sync_error_ = 0;
  void close_file();
};
