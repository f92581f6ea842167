// A private copy of a record file, for the salvage and for a look at a file
// that the record manager refuses: made without writing the file, and read
// as one image with its log taken in.
//
// The file and its log are copied into a new folder of the temporary folder
// (TMPDIR, else /tmp) while a read transaction on the file holds both still,
// when the record manager opens the file, so that no checkpoint or restart of
// the log comes between the two copies; a file that it refuses (damaged) is
// copied as it lies. They are copied page by page: a page that the disk
// cannot give is zeros in the copy and is told by its number and cause.
//
// The log is taken in by this code, not by SQLite, so that a file whose
// header or schema is damaged gets it too: every frame whose salts are the
// log's and whose running checksum holds, up to the last commit among them,
// as SQLite's own recovery of a log reads it. The copy is then mapped and its
// name removed: from then on nothing of it is left behind, whatever ends the
// process.
//
// The page size is the header's when the pages agree with it, else the
// log's, else the one the pages show (rm_probe_page_size).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "recman/page_scan.h"

// Pages of the file that could not be read: first to last, and the cause.
struct rm_unreadable_pages {
  uint32_t first, last;
  int error;
};

class rm_private_copy {
 public:
  rm_private_copy() = default;
  ~rm_private_copy();
  rm_private_copy(const rm_private_copy &) = delete;
  rm_private_copy &operator=(const rm_private_copy &) = delete;

  // Makes the copy of the file `name`. Throws rm_error: the status of a file
  // that cannot be read (RM_FILE_NOT_FOUND, RM_ACCESS_DENIED, RM_FILE_IN_USE,
  // RM_OUT_OF_MEMORY, RM_IO_ERROR; RM_NOT_A_RECORD_FILE for what is no file,
  // or holds no page of a database), or of a failure in the temporary folder
  // (RM_DISK_FULL, RM_ACCESS_DENIED, RM_IO_ERROR; `temporary_failed` is then
  // set). rm_last_os_error() gives the cause.
  void make(const char *name);

  rm_page_image image;  // the file, its log taken in
  bool opened = false;  // the record manager opened the file (its checks passed)
  std::vector<rm_unreadable_pages> unreadable;
  int64_t log_unread_from = -1;  // the byte of the log from which it could not be read
  int log_error = 0;
  uint32_t log_frames = 0;  // the frames of the log taken in
  // How the page size was found: "" from the header, else in words.
  std::string page_size_found;
  std::string temporary_folder;  // where the copy is made
  bool temporary_failed = false;

 private:
  std::string folder_, path_;
  const uint8_t *map_ = nullptr;
  size_t map_size_ = 0;
  uint32_t log_page_size_ = 0;
  void copy_file(const char *name);
  void take_log_in();
  void open_copy();
  [[noreturn]] void temporary_failure(int error);
  void remove_files();
};
