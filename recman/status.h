// The record manager's statuses and the causes behind them: the one table of
// statuses (RM_STATUSES), the table from an operating system error to the
// status that names it (rm_os_status), and the cause and the words that a
// request leaves for its caller (rm_last_os_error, rm_last_detail), with the
// record manager's notices to the operator.
#pragma once

#include <cstdint>
#include <string>

// The one table of statuses: each status's number, its name in the code and
// its words (rm_status_text). The enum below, rm_status_text and the list in
// docs/record-files.md ("Statuses", checked against this table by a test)
// all come from it; a status is always written by its name.
//   RM_INVALID_NAME: a name the system cannot take (too long, a loop of links).
//   RM_OUT_OF_MEMORY: the record manager could not get the memory a request needs.
#define RM_STATUSES(X)                                          \
  X(0, RM_OK, "success")                                        \
  X(1, RM_INVALID_OPERATION, "invalid operation")               \
  X(2, RM_IO_ERROR, "I/O error")                                \
  X(3, RM_NOT_OPEN, "file not open")                            \
  X(4, RM_KEY_NOT_FOUND, "key value not found")                 \
  X(5, RM_DUPLICATE_KEY, "duplicate key value")                 \
  X(6, RM_INVALID_KEY_NUMBER, "invalid key number")             \
  X(7, RM_DIFFERENT_KEY_NUMBER, "different key number")         \
  X(8, RM_INVALID_POSITIONING, "no current record")             \
  X(9, RM_END_OF_FILE, "end of file")                           \
  X(10, RM_KEY_NOT_MODIFIABLE, "key not modifiable")            \
  X(11, RM_INVALID_NAME, "invalid file name")                   \
  X(12, RM_FILE_NOT_FOUND, "file not found")                    \
  X(18, RM_DISK_FULL, "disk full")                              \
  X(20, RM_INACTIVE, "record manager inactive")                 \
  X(22, RM_BUFFER_TOO_SHORT, "data buffer too short")           \
  X(24, RM_BAD_PAGE_SIZE, "invalid page size")                  \
  X(25, RM_CANNOT_CREATE, "cannot create file")                 \
  X(26, RM_BAD_KEY_COUNT, "invalid number of keys")             \
  X(27, RM_BAD_KEY_POSITION, "key segment beyond the record")   \
  X(28, RM_BAD_RECORD_LENGTH, "invalid record length")          \
  X(29, RM_BAD_KEY_LENGTH, "invalid key length")                \
  X(30, RM_NOT_A_RECORD_FILE, "not a record manager file")      \
  X(36, RM_TRANSACTION_ERROR, "no transaction active")          \
  X(37, RM_TRANSACTION_ACTIVE, "transaction already active")    \
  X(43, RM_NO_RECORD_AT_POSITION, "no record at that position") \
  X(45, RM_INCONSISTENT_KEY_FLAGS, "inconsistent key flags")    \
  X(46, RM_ACCESS_DENIED, "access denied")                      \
  X(49, RM_UNSUPPORTED_TYPE, "unsupported key type")            \
  X(59, RM_FILE_EXISTS, "file already exists")                  \
  X(80, RM_CONFLICT, "record changed by another user")          \
  X(85, RM_FILE_IN_USE, "file in use")                          \
  X(88, RM_OUT_OF_MEMORY, "out of memory")

enum rm_status : int16_t {
#define RM_STATUS_ENUM(code, name, text) name = code,
  RM_STATUSES(RM_STATUS_ENUM)
#undef RM_STATUS_ENUM
};

// The table as data, in the order of the list: for messages and for the test
// that holds the documentation to it.
struct rm_status_entry {
  int16_t code;
  const char *name;
  const char *text;
};
inline constexpr rm_status_entry RM_STATUS_TABLE[] = {
#define RM_STATUS_ENTRY(code, name, text) {code, #name, text},
    RM_STATUSES(RM_STATUS_ENTRY)
#undef RM_STATUS_ENTRY
};

// A short description of a status, for messages ("duplicate key value").
const char *rm_status_text(int status);

// The operating system's error number (an errno value: ENOSPC, EACCES, EIO...)
// behind the last request this thread made, or 0 when its status had no such
// cause (a duplicate key, damage in a record, success). Every request sets
// it, so a caller reads it right after the request whose failure it reports.
int rm_last_os_error();

// Inside the record manager: records the cause of the request under way.
void rm_note_os_error(int error);

// The status that names an operating system error, from the one table of
// causes (docs/record-files.md lists it): no such file or folder RM_FILE_NOT_FOUND;
// a name too long or a loop of symbolic links RM_INVALID_NAME; access
// refused, a read-only file system RM_ACCESS_DENIED; no room (a full disk, a
// quota, a file size limit) RM_DISK_FULL; a file busy or locked
// RM_FILE_IN_USE; no memory RM_OUT_OF_MEMORY; anything else, an input/output
// error among them, RM_IO_ERROR. Records the error as the cause of the request under way.
int16_t rm_os_status(int error);

// What the record manager found behind the last request's status, in words,
// when it has more to say than the status (which file of the record file's
// set, what is there, what to do next); empty otherwise. Set by the requests
// that refuse a file for what lies at its companions' names and the like,
// reset by every request, valid until the next request of this thread.
const char *rm_last_detail();

// Inside the record manager: the detail of the request under way (printf
// format; allocates nothing), and the start of a request, which clears the
// cause and the detail of the one before.
void rm_note_detail(const char *format, ...) __attribute__((format(printf, 1, 2)));
void rm_reset_cause();
// The detail for a file or folder that the file system's attributes keep as
// it is (`fixed`: "immutable" or "append-only", platform/files.h).
void rm_note_attributes(const std::string &path, const char *fixed, bool folder);

// Inside the record manager: tells the operator of something the record
// manager did on its own (a stale log set aside), through the handler that
// rm_set_notice_handler (recman.h) installs. One line, no line end.
void rm_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
