#include "recman/status.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "recman/recman.h"

namespace {

thread_local int last_os_error = 0;
thread_local char last_detail[512] = "";

// The one table from an operating system cause to the status that names it.
// Every error number not listed is an input/output error (RM_IO_ERROR).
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
  for (const rm_status_entry &e : RM_STATUS_TABLE)
    if (e.code == status) return e.text;
  return "unknown status";
}

void rm_note_attributes(const std::string &path, const char *fixed, bool folder) {
  rm_note_detail(
      "%s%s is %s (lsattr shows it): nothing may change %s, whatever the permissions; as root, "
      "chattr -%c %s, if it is to change",
      folder ? "the folder " : "", path.c_str(), fixed, folder ? "the files in it" : "it",
      fixed[0] == 'i' ? 'i' : 'a', path.c_str());
}
