// Status codes of the record manager and their meanings.
#pragma once

#include <cstdint>

enum rm_status : int16_t {
  RM_OK = 0,
  RM_INVALID_OPERATION = 1,
  RM_IO_ERROR = 2,
  RM_NOT_OPEN = 3,
  RM_KEY_NOT_FOUND = 4,
  RM_DUPLICATE_KEY = 5,
  RM_INVALID_KEY_NUMBER = 6,
  RM_DIFFERENT_KEY_NUMBER = 7,
  RM_INVALID_POSITIONING = 8,
  RM_END_OF_FILE = 9,
  RM_KEY_NOT_MODIFIABLE = 10,
  RM_INVALID_NAME = 11,  // a name the system cannot take: too long, a loop of links
  RM_FILE_NOT_FOUND = 12,
  RM_DISK_FULL = 18,
  RM_INACTIVE = 20,
  RM_BUFFER_TOO_SHORT = 22,
  RM_BAD_PAGE_SIZE = 24,
  RM_CANNOT_CREATE = 25,
  RM_BAD_KEY_COUNT = 26,
  RM_BAD_KEY_POSITION = 27,
  RM_BAD_RECORD_LENGTH = 28,
  RM_BAD_KEY_LENGTH = 29,
  RM_NOT_A_RECORD_FILE = 30,
  RM_TRANSACTION_ERROR = 36,
  RM_TRANSACTION_ACTIVE = 37,
  RM_NO_RECORD_AT_POSITION = 43,
  RM_INCONSISTENT_KEY_FLAGS = 45,
  RM_ACCESS_DENIED = 46,
  RM_UNSUPPORTED_TYPE = 49,
  RM_FILE_EXISTS = 59,
  RM_CONFLICT = 80,
  RM_FILE_IN_USE = 85,
  RM_OUT_OF_MEMORY = 88,  // the record manager could not get the memory a request needs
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
// causes (docs/record-files.md lists it): no such file or folder 12; a name
// too long or a loop of symbolic links 11; access refused, a read-only file
// system 46; no room (a full disk, a quota, a file size limit) 18; a file
// busy or locked 85; no memory 88; anything else, an input/output error among
// them, 2. Records the error as the cause of the request under way.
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

// Inside the record manager: tells the operator of something the record
// manager did on its own (a stale log set aside), through the handler that
// rm_set_notice_handler (recman.h) installs. One line, no line end.
void rm_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
