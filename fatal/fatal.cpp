#include "fatal/fatal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal/datetime.h"
#include "fatal/panel.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "screen/screen.h"

int16_t fatal_depth = 0;
std::jmp_buf fatal_resume;
bool fatal_resume_armed = false;
uint16_t fatal_resume_column = 0, fatal_resume_row = 0;

namespace {

// The host message-file module's position text; no message file is ever
// selected here, so it stays empty.
char message_position[64] = "";

// The log's lines are built here, in code page 437 as the screen shows them,
// and written in the locale's charset, so that a report needs no free memory.
char log_line[1024];
char log_text[CHARSET_GLYPH_BYTES * sizeof log_line];

enum log_outcome { LOG_WRITTEN, LOG_NOT_OPENED, LOG_NOT_WRITTEN, LOG_LINK_REFUSED };
int log_error = 0;  // the cause of LOG_NOT_WRITTEN

// Appends `length` bytes of log_line to CATASTRO.TXT, creating it. A
// symbolic link at the name that belongs neither to this user nor to the
// folder's owner is not followed (platform/files.h).
log_outcome append_to_log(size_t length) {
  const int fd =
      file_open_fixed_name(FATAL_LOG_NAME, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return errno == EPERM ? LOG_LINK_REFUSED : LOG_NOT_OPENED;
  length = charset_from_cp437(log_line, length, log_text, sizeof log_text);
  const char *p = log_text;
  log_error = 0;
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log_error = n < 0 ? errno : ENOSPC;
      break;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && log_error == 0 && errno != EINTR) log_error = errno;
  return log_error ? LOG_NOT_WRITTEN : LOG_WRITTEN;
}

// The screen's word on a log line that did not reach the file.
void note_log(log_outcome outcome, const char *not_opened) {
  if (outcome == LOG_NOT_OPENED || outcome == LOG_LINK_REFUSED) scr_printf("%s\n", not_opened);
  if (outcome == LOG_LINK_REFUSED)
    scr_printf("(CATASTRO.TXT: another user's symbolic link, not followed)\n");
  if (outcome == LOG_NOT_WRITTEN)
    scr_printf("(Can't write CATASTRO.TXT: %s)\n", std::strerror(log_error));
}

}  // namespace

const char *fatal_context() {
  return "";
}
const char *msg_position() {
  return message_position;
}

void fatal_enter() {
  set_cursor_shape(1);
  ++fatal_depth;
  if (fatal_depth <= 1) return;
  scr_set_window(nullptr, 12, 10, 70, 14, 0);
  scr_gotoxy(fatal_resume_column, fatal_resume_row);
  scr_set_attr(0x4E);
  scr_printf("\n         \x10\x10\x10 YOU SHOULD REBOOT YOUR COMPUTER \x11\x11\x11\n");
  scr_track_cursor(1);
  scr_gotoxy(0, 23);
  std::exit(FATAL_REENTRY_EXIT_CODE);
}

void fatal_vreport(int blink, const char *format, va_list args) {
  // Report lines already written go out before the panel covers the screen.
  std::fflush(stdout);
  panel_show(blink);
  scr_printf("%s %s\n", date_stamp(today_date()), time_text(now_time()));
  va_list screen_args;
  va_copy(screen_args, args);
  scr_vprintf(format, screen_args);
  va_end(screen_args);
  scr_printf("\n");

  // The file gets the text the screen got: the same format and words, read
  // by the screen printer's rules.
  int stamp = std::snprintf(log_line, sizeof log_line, "%s %s ", date_stamp(today_date()),
                            time_text(now_time()));
  if (stamp < 0) stamp = 0;
  const size_t room = sizeof log_line - static_cast<size_t>(stamp) - 1;
  va_list file_args;
  va_copy(file_args, args);
  size_t length = scr_vformat(log_line + stamp, room + 1, format, file_args);
  va_end(file_args);
  if (length > room) length = room;
  length += static_cast<size_t>(stamp);
  log_line[length++] = '\n';
  note_log(append_to_log(length), "(Can't open CATASTRO.TXT)");
  if (fatal_depth != 1) return;

  const char *context = fatal_context();
  const char *position = msg_position();
  const bool has_context = context[0] != 0 || position[0] != 0;
  if (has_context) scr_printf("%s,%s\a\n", context, position);
  int line =
      has_context ? std::snprintf(log_line, sizeof log_line, "%s,%s\n", context, position) : 0;
  if (line < 0) line = 0;
  if (static_cast<size_t>(line) >= sizeof log_line) line = sizeof log_line - 1;
  note_log(append_to_log(static_cast<size_t>(line)), "(Can't re-open CATASTRO.TXT)");
}

void fatal_report(int blink, const char *format, ...) {
  va_list args;
  va_start(args, format);
  fatal_vreport(blink, format, args);
  va_end(args);
}

void fatal_exit() {
  if (fatal_resume_armed) return;
  scr_printf("\n\nUnexpected exit, no recovery method supplied...\n");
  scr_gotoxy(0, 23);
  std::exit(FATAL_EXIT_CODE);
}

void fatal_error(const char *format, ...) {
  fatal_enter();
  va_list args;
  va_start(args, format);
  fatal_vreport(1, format, args);
  va_end(args);
  set_cursor_shape(1);
  fatal_exit();
  fatal_resume_column = scr_wherex();
  fatal_resume_row = scr_wherey();
  std::longjmp(fatal_resume, 70);
}
