#include "recman/status.h"

#include "recman/recman.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

namespace {

thread_local int last_os_error = 0;
thread_local char last_detail[512] = "";

// The one table from an operating system cause to the status that names it.
// Every error number not listed is an input/output error (2).
struct os_cause {
  int error;
  int16_t status;
};
constexpr os_cause OS_CAUSES[] = {
    {ENOENT, RM_FILE_NOT_FOUND},      // no such file, or a folder of the path missing
    {ENOTDIR, RM_FILE_NOT_FOUND},     // a part of the path is not a folder
    {ENAMETOOLONG, RM_INVALID_NAME},  // the name or the path is too long
    {ELOOP, RM_INVALID_NAME},         // too many symbolic links
    {EACCES, RM_ACCESS_DENIED},       // no permission
    {EPERM, RM_ACCESS_DENIED},        // not allowed
    {EROFS, RM_ACCESS_DENIED},        // a read-only file system
    {ENOSPC, RM_DISK_FULL},           // no room on the device
    {EDQUOT, RM_DISK_FULL},           // the user's quota is used up
    {EFBIG, RM_DISK_FULL},            // the file may grow no more (a file size limit)
    {EBUSY, RM_FILE_IN_USE},          // busy
    {ETXTBSY, RM_FILE_IN_USE},        // busy
    {EWOULDBLOCK, RM_FILE_IN_USE},    // locked by another process
    {ENOMEM, RM_OUT_OF_MEMORY},       // no memory or address space
};

}  // namespace

int16_t rm_os_status(int error) {
  rm_note_os_error(error);
  for (const os_cause &c : OS_CAUSES)
    if (c.error == error) return c.status;
  return RM_IO_ERROR;
}

const char *rm_last_detail() {
  return last_detail;
}

void rm_note_detail(const char *format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(last_detail, sizeof last_detail, format, args);
  va_end(args);
}

namespace {

void notice_on_standard_error(const char *line) {
  std::fprintf(stderr, "record manager: %s\n", line);
}

void (*notice_handler)(const char *) = notice_on_standard_error;

}  // namespace

void rm_set_notice_handler(void (*handler)(const char *line)) {
  notice_handler = handler ? handler : notice_on_standard_error;
}

void rm_notice(const char *format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  notice_handler(line);
}

void rm_reset_cause() {
  last_os_error = 0;
  last_detail[0] = 0;
}

int rm_last_os_error() {
  return last_os_error;
}

void rm_note_os_error(int error) {
  last_os_error = error;
}

const char *rm_status_text(int status) {
  switch (status) {
    case RM_OK:
      return "success";
    case RM_INVALID_OPERATION:
      return "invalid operation";
    case RM_IO_ERROR:
      return "I/O error";
    case RM_NOT_OPEN:
      return "file not open";
    case RM_KEY_NOT_FOUND:
      return "key value not found";
    case RM_DUPLICATE_KEY:
      return "duplicate key value";
    case RM_INVALID_KEY_NUMBER:
      return "invalid key number";
    case RM_DIFFERENT_KEY_NUMBER:
      return "different key number";
    case RM_INVALID_POSITIONING:
      return "no current record";
    case RM_END_OF_FILE:
      return "end of file";
    case RM_KEY_NOT_MODIFIABLE:
      return "key not modifiable";
    case RM_INVALID_NAME:
      return "invalid file name";
    case RM_FILE_NOT_FOUND:
      return "file not found";
    case RM_DISK_FULL:
      return "disk full";
    case RM_INACTIVE:
      return "record manager inactive";
    case RM_BUFFER_TOO_SHORT:
      return "data buffer too short";
    case RM_BAD_PAGE_SIZE:
      return "invalid page size";
    case RM_CANNOT_CREATE:
      return "cannot create file";
    case RM_BAD_KEY_COUNT:
      return "invalid number of keys";
    case RM_BAD_KEY_POSITION:
      return "key segment beyond the record";
    case RM_BAD_RECORD_LENGTH:
      return "invalid record length";
    case RM_BAD_KEY_LENGTH:
      return "invalid key length";
    case RM_NOT_A_RECORD_FILE:
      return "not a record manager file";
    case RM_TRANSACTION_ERROR:
      return "no transaction active";
    case RM_TRANSACTION_ACTIVE:
      return "transaction already active";
    case RM_NO_RECORD_AT_POSITION:
      return "no record at that position";
    case RM_INCONSISTENT_KEY_FLAGS:
      return "inconsistent key flags";
    case RM_ACCESS_DENIED:
      return "access denied";
    case RM_UNSUPPORTED_TYPE:
      return "unsupported key type";
    case RM_FILE_EXISTS:
      return "file already exists";
    case RM_CONFLICT:
      return "record changed by another user";
    case RM_FILE_IN_USE:
      return "file in use";
    case RM_OUT_OF_MEMORY:
      return "out of memory";
    default:
      return "unknown status";
  }
}
