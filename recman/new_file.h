// A new record file built beside the file it is to become and installed in
// its place: Create, and the build of a whole file by a caller (rm_build_file
// in recman.h). Inside the record manager only.
//
// The steps, each of which may fail and then leaves everything as it was:
//  1. begin: the target's name is checked (the rules of Create); a file that
//     is there is locked exclusively (RM_FILE_IN_USE when any process has it open), and
//     what its log holds is taken into it, so that it is whole if the new
//     file never takes its place; the new file is made beside it, under a
//     short name of its own (".rm-new-PID-N", by file_replacement in
//     platform/files.h), as an empty record file.
//  2. the caller fills the new file through ordinary requests, if it will.
//  3. finish: the new file must be closed by then; what its log holds is
//     taken in, it is checked (rmutil check's checks) and synced, gets the old
//     file's owner and permissions, its folder is synced, the old file's
//     companions go, and it is renamed over the target; the folder is synced
//     again, so that the rename is on the disk too.
// A failure removes the new file and everything SQLite made beside it, and so
// does a signal that ends the process (from just before the new file is made
// until it is renamed or removed; kill -9 or a crash leaves it); the old
// file stays locked until finish or abort, and is then as it was.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/files.h"
#include "recman/layout.h"

class rm_new_file {
 public:
  rm_new_file() = default;
  rm_new_file(const rm_new_file &) = delete;
  rm_new_file &operator=(const rm_new_file &) = delete;
  ~rm_new_file();  // aborts an unfinished build

  // Step 1 for the file `given` (a plain name; through a symbolic link, the
  // file it names). With refuse_existing, an existing file answers RM_FILE_EXISTS.
  // Throws rm_error.
  void begin(const char *given, const rm_layout &layout, bool refuse_existing);
  // The name the new file is built under, for the requests that fill it.
  const std::string &name() const { return replacement_.name(); }
  // Step 3. Throws rm_error; the build is then aborted. A failed sync of the
  // folder after the rename is reported too (RM_IO_ERROR), the new file standing in
  // its place.
  void finish();
  // Removes the new file and all beside it, and lets go of the old one.
  void abort();

 private:
  std::string target_;
  // The new file, opened before anything was written to it; written beside
  // the target and renamed into place as every replaced file is.
  file_replacement replacement_;
  int old_fd_ = -1;  // the old file, locked exclusively
  bool exists_ = false;
  struct stat old_ {};  // the old file, for its owner and permissions
};
