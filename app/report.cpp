#include "app/report.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fatal/fatal.h"
#include "platform/charset.h"

namespace {

constexpr size_t SHOWN_NAME = 40;  // characters of standard output's name in the message

const char *consequence = "";
bool gone = false;

// Appends a stored field in `form`, cut to `width` bytes and to what fits in
// `width` columns, padded to `width` columns.
char *put_field(char *out, report_form form, const char *field, size_t length, size_t width) {
  if (length > width) length = width;
  size_t columns = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(field[i]);
    const bool control = c < 0x20 || c == 0x7F;
    char glyph[CHARSET_GLYPH_BYTES] = {control ? '?' : static_cast<char>(c)};
    int bytes = 1, wide = 1;
    if (!control && form == REPORT_FOR_TERMINAL) {
      bytes = charset_glyph(c, glyph);
      wide = charset_glyph_width(c);
      if (bytes == 0) {  // not in the charset, or a control there
        glyph[0] = '?';
        bytes = wide = 1;
      }
    }
    // A wide character that would pass the column's end is left out, with
    // the rest of the field.
    if (columns + static_cast<size_t>(wide) > width) break;
    std::memcpy(out, glyph, static_cast<size_t>(bytes));
    out += bytes;
    columns += static_cast<size_t>(wide);
  }
  for (; columns < width; ++columns) *out++ = ' ';
  return out;
}

// The two columns and their blanks; returns their end.
char *put_id_and_class(char *line, report_form form, const report_account &a) {
  char *out = put_field(line, form, a.id, a.id_length, REPORT_ID_COLUMNS);
  out = put_field(out, form, "", 0, REPORT_GAP);
  out = put_field(out, form, a.cls, a.class_length, REPORT_CLASS_COLUMNS);
  return put_field(out, form, "", 0, REPORT_GAP);
}

// The three columns; returns their end. Room is left for any tail.
char *put_columns(char *line, report_form form, const report_account &a, int32_t balance) {
  char *out = put_id_and_class(line, form, a);
  const int n = std::snprintf(out, 16, "%ld", static_cast<long>(balance));
  return out + (n > 0 ? n : 0);
}

// The room after `out` in a line that starts at `line`.
size_t room_after(const char *line, const char *out) {
  return REPORT_LINE_BYTES - static_cast<size_t>(out - line);
}

// The length of a line whose tail of n bytes (as snprintf said) starts at out.
size_t line_length(const char *line, const char *out, int n) {
  const size_t length = static_cast<size_t>(out - line) + static_cast<size_t>(n > 0 ? n : 0);
  return length < REPORT_LINE_BYTES ? length : REPORT_LINE_BYTES - 1;
}

// Standard output's name for the screen: the file it is, in code page 437
// (a name of the operator's system, in the locale's charset), or "standard
// output" for a pipe or anything without a name; long names keep their end.
const char *output_name() {
  static char path[PATH_MAX], name[PATH_MAX];
  const ssize_t n = readlink("/proc/self/fd/1", path, sizeof path);
  if (n <= 0 || n == sizeof path || path[0] != '/') return "standard output";
  const size_t length = charset_to_cp437(path, static_cast<size_t>(n), name, sizeof name);
  if (length <= SHOWN_NAME) return name;
  char *start = name + length - (SHOWN_NAME - 3);
  std::memcpy(start - 3, "...", 3);
  return start - 3;
}

// After a failed write with the cause `error`.
void failed(int error) {
  if (error == EPIPE) {
    gone = true;
    std::clearerr(stdout);
    return;
  }
  fatal_error("Can't write the report to \"%s\": %s. %s", output_name(),
              std::strerror(error ? error : EIO), consequence);
}

// Writes all of data on standard output's file, waiting while it takes no
// more; -1 (errno telling why) on any other failure. The stream's write
// function: the C library drops what a write did not take on EAGAIN.
ssize_t write_patiently(void *, const char *data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{STDOUT_FILENO, POLLOUT, 0};
      if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n == 0) errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void report_wait_for_output() {
  std::fflush(stdout);
  cookie_io_functions_t functions{};
  functions.write = write_patiently;
  FILE *out = fopencookie(nullptr, "w", functions);
  if (!out) return;  // the stream the C library gave stays
  setvbuf(out, nullptr, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, BUFSIZ);
  stdout = out;
}

report_form report_form_for_output() {
  const char *choice = std::getenv("VANTREL_REPORT");
  if (choice && std::strcmp(choice, "terminal") == 0) return REPORT_FOR_TERMINAL;
  return isatty(STDOUT_FILENO) ? REPORT_FOR_TERMINAL : REPORT_AS_STORED;
}

size_t report_columns(char *out, report_form form, const report_account &a) {
  return static_cast<size_t>(put_id_and_class(out, form, a) - out);
}

size_t report_list_line(char *line, report_form form, const report_account &a, int32_t balance) {
  char *out = put_columns(line, form, a, balance);
  return line_length(line, out, std::snprintf(out, room_after(line, out), "\n"));
}

size_t report_change_line(char *line, report_form form, const report_account &a, int32_t before,
                          int32_t after) {
  char *out = put_columns(line, form, a, before);
  const int n = std::snprintf(out, room_after(line, out), " -> %ld\n", static_cast<long>(after));
  return line_length(line, out, n);
}

size_t report_note_line(char *line, report_form form, const report_account &a, int32_t balance,
                        const char *note) {
  char *out = put_columns(line, form, a, balance);
  return line_length(line, out, std::snprintf(out, room_after(line, out), "  %s\n", note));
}

void report_begin(const char *text) {
  // A failed write of what came before left its cause in errno and its mark
  // on the stream.
  const int error = errno;
  consequence = text;
  gone = false;
  if (std::ferror(stdout)) failed(error);
  report_flush();
}

void report_write(const char *text, size_t length) {
  if (gone) return;
  errno = 0;
  if (std::fwrite(text, 1, length, stdout) != length || std::ferror(stdout)) failed(errno);
}

void report_flush() {
  if (gone) return;
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) failed(errno);
}

bool report_gone() {
  return gone;
}

void report_sync() {
  report_flush();
  struct stat output {};
  if (gone || fstat(STDOUT_FILENO, &output) != 0 || !S_ISREG(output.st_mode)) return;
  if (fsync(STDOUT_FILENO) != 0) failed(errno);
}
