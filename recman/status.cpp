#include "recman/status.h"

namespace {
thread_local int last_os_error = 0;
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
