// A private copy of a record file, for the salvage and for a look at a file
// that the record manager refuses: made without writing the file, and read
// as one file with its log taken in.
//
// The file and its log are copied into a new folder of the temporary folder
// (TMPDIR, else /tmp) while a read transaction on the file holds both still,
// so that no checkpoint or restart of the log comes between the two copies.
// They are copied page by page: a page that the disk cannot give is zeros in
// the copy and is told by its number and cause. SQLite then takes the log
// into the copy with a checkpoint and turns the copy into a file without a
// log, which is opened for reading and mapped, and its name removed: from
// then on nothing of it is left behind, whatever ends the process.
//
// A file that open refuses for a damaged value that no record needs (the
// page size, a key's count of distinct values) is copied without the read
// transaction (no process can open it to write), and the copy's value is
// replaced with a neutral one after it is told; the layout itself (record
// length, keys, segments) must be whole.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "recman/layout.h"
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

  // Makes the copy of the record file `name`. Throws rm_error: the status of
  // a file that cannot be opened (RM_FILE_NOT_FOUND, RM_ACCESS_DENIED, RM_FILE_IN_USE,
  // RM_OUT_OF_MEMORY, RM_IO_ERROR; RM_NOT_A_RECORD_FILE when it is no record file or its layout is
  // damaged), or of a failure in the temporary folder (RM_DISK_FULL, RM_ACCESS_DENIED, RM_IO_ERROR;
  // `temporary_failed` is then set). rm_last_os_error() gives the cause.
  void make(const char *name);

  sqlite3 *db = nullptr;  // the copy, for reading
  rm_page_image image;    // its bytes
  rm_layout layout;
  int64_t records = -1;                     // the count of records the file holds, -1 when damaged
  std::vector<int64_t> distinct;            // per key: its stored count of distinct values, or -1
  std::vector<std::string> damaged_values;  // what was read past, in words
  bool page_size_damaged = false;
  std::vector<rm_unreadable_pages> unreadable;
  int64_t log_unread_from = -1;  // the byte of the log from which it could not be read
  int log_error = 0;
  std::string temporary_folder;  // where the copy is made
  bool temporary_failed = false;

 private:
  std::string folder_, path_;
  const uint8_t *map_ = nullptr;
  size_t map_size_ = 0;
  void copy_file(const char *name);
  void take_log_in();
  void read_layout(sqlite3 *w);
  bool read_past_damaged_values(sqlite3 *w);
  bool neutralise_damaged_values(sqlite3 *w);
  void open_copy();
  [[noreturn]] void temporary_failure(int error);
  void remove_files();
};
