#include "tools/rmutil_shared.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "recman/client.h"
#include "recman/status.h"
#include "tools/progress.h"

namespace {

// The last failure of the record manager and its cause, for the report.
int kept_status = 0, kept_cause = 0;

// The first failed write to standard output: its errno, 0 for none.
int output_error = 0;

// What to do after a failure with a status, "%s" standing for the file's name
// as a shell word; null when there is nothing to say.
const char *next_step_format(int status, int cause) {
  switch (status) {
    case RM_IO_ERROR:
      return cause ? "the disk may be failing: look at the system log (dmesg), then run rmutil "
                     "check %s"
                   : "run rmutil check %s";
    case RM_DISK_FULL:
      return "free space and run again";
    case RM_ACCESS_DENIED:
      return cause == EROFS ? "the file system is mounted read-only"
                            : "check the permissions of %s and of its folder";
    case RM_FILE_EXISTS:
      return "add --replace to replace it";
    case RM_FILE_IN_USE:
      return "wait for the program that has it open to end (fuser -v %s shows it), then run again";
    case RM_CONFLICT:
      return "run again";
    case RM_OUT_OF_MEMORY:
      return "free memory, or raise this process's memory limit, and run again";
    default:
      return nullptr;
  }
}

const char *system_next_step_format(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return "free space and run again";
    case EACCES:
    case EPERM:
      return "check the permissions of %s and of its folder";
    case EROFS:
      return "the file system is mounted read-only";
    case EIO:
      return "the disk may be failing: look at the system log (dmesg)";
    default:
      return nullptr;
  }
}

std::string fill(const char *format, const std::string &file) {
  if (!format) return {};
  std::string out = format;
  const size_t at = out.find("%s");
  if (at != std::string::npos) out.replace(at, 2, rmutil_shell_word(file));
  return out;
}

// Writes "; NEXT STEP" to standard error, if there is one.
void put_next_step(const char *format, const char *file) {
  if (!format) return;
  if (std::strstr(format, "%s"))
    std::fprintf(stderr, "; %s", fill(format, file).c_str());
  else
    std::fprintf(stderr, "; %s", format);
}

}  // namespace

int rmutil_usage_error(const std::string &problem) {
  std::fprintf(stderr, "rmutil: %s\nTry 'rmutil --help'.\n", problem.c_str());
  return RMUTIL_FAILED;
}

int16_t rmutil_call(uint16_t operation, uint8_t *position_block, void *data, uint16_t *length,
                    void *key, int16_t key_number) {
  const int16_t status = rm_call(operation, position_block, data, length, key, key_number);
  if (status) rmutil_keep_cause(status);
  return status;
}

void rmutil_keep_cause(int status) {
  kept_status = status;
  kept_cause = rm_last_os_error();
}

static int cause_of(int status) {
  return status == kept_status ? kept_cause : 0;
}

std::string rmutil_status_words(int status) {
  std::string words = "status " + std::to_string(status) + " (" + rm_status_text(status) + ")";
  if (const int cause = cause_of(status)) words += std::string(": ") + std::strerror(cause);
  return words;
}

std::string rmutil_next_step(int status, const std::string &file) {
  return fill(next_step_format(status, cause_of(status)), file);
}

namespace {

bool has_control(const char *text) {
  for (; *text; ++text)
    if (static_cast<unsigned char>(*text) < 0x20 || *text == 0x7F) return true;
  return false;
}

// "rmutil: NAME: " on standard error, NAME as rmutil_message_name gives it,
// without allocating (a report of exhausted memory comes through here).
void put_prefix(const char *file) {
  if (!has_control(file)) {
    std::fprintf(stderr, "rmutil: %s: ", file);
    return;
  }
  std::fputs("rmutil: $'", stderr);
  for (const char *c = file; *c; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if (*c == '\'' || *c == '\\')
      std::fprintf(stderr, "\\%c", *c);
    else if (*c == '\n')
      std::fputs("\\n", stderr);
    else if (*c == '\t')
      std::fputs("\\t", stderr);
    else if (b < 0x20 || b == 0x7F)
      std::fprintf(stderr, "\\x%02x", b);
    else
      std::fputc(*c, stderr);
  }
  std::fputs("': ", stderr);
}

}  // namespace

std::string rmutil_message_name(const std::string &name) {
  return has_control(name.c_str()) ? rmutil_shell_word(name) : name;
}

int rmutil_failed(const char *file, const char *operation, int status, const char *outcome) {
  progress_end();
  put_prefix(file);
  if (status == RMUTIL_NAME_TOO_LONG) {
    std::fprintf(stderr, "%s failed: %s (%zu bytes; a record file's name has at most %zu)",
                 operation, std::strerror(ENAMETOOLONG), std::strlen(file), RMUTIL_MAX_NAME);
    if (outcome) std::fprintf(stderr, "; %s", outcome);
    std::fputs("; run rmutil in the file's folder, and name the file from there\n", stderr);
    return RMUTIL_FAILED;
  }
  const int cause = cause_of(status);
  std::fprintf(stderr, "%s failed: status %d (%s)", operation, status, rm_status_text(status));
  if (cause) std::fprintf(stderr, ": %s", std::strerror(cause));
  // What the record manager found, in its words, on the same line: a
  // failure is one line.
  if (*rm_last_detail()) std::fprintf(stderr, "; %s", rm_last_detail());
  if (outcome) std::fprintf(stderr, "; %s", outcome);
  // An I/O error that the record manager explains (something not a file at a
  // companion's name, a log removed or written over) is no failing disk, and
  // a check would meet the same: the explanation gives the next step.
  const bool explained =
      *rm_last_detail() && ((status == RM_IO_ERROR && cause != EIO) || status == RM_ACCESS_DENIED ||
                            status == RM_FILE_IN_USE || status == RM_CANNOT_CREATE);
  if (!explained) put_next_step(next_step_format(status, cause), file);
  std::fputc('\n', stderr);
  return RMUTIL_FAILED;
}

int rmutil_system_failed(const char *file, const char *what, int error, const char *outcome) {
  progress_end();
  put_prefix(file);
  std::fprintf(stderr, "%s failed: %s", what, std::strerror(error));
  if (outcome) std::fprintf(stderr, "; %s", outcome);
  // A file or folder that chattr made immutable or append-only: no
  // permission changes that.
  std::string which;
  const char *fixed =
      error == EPERM || error == EACCES ? file_attributes_fixed_here(file, &which) : nullptr;
  if (fixed)
    std::fprintf(stderr, "; %s%s is %s (lsattr shows it): as root, chattr -%c it first",
                 which == file ? "" : "the folder ", rmutil_shell_word(which).c_str(), fixed,
                 fixed[0] == 'i' ? 'i' : 'a');
  else
    put_next_step(system_next_step_format(error), file);
  std::fputc('\n', stderr);
  return RMUTIL_FAILED;
}

std::string rmutil_system_next_step(int error) {
  return system_next_step_format(error) ? system_next_step_format(error) : "";
}

void rmutil_print(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(stdout, format, args);
  va_end(args);
  if ((written < 0 || std::ferror(stdout)) && !output_error) output_error = errno ? errno : EIO;
}

void rmutil_note_output_failed(int error) {
  if (!output_error) output_error = error ? error : EIO;
}

int rmutil_finish(int status) {
  progress_end();
  errno = 0;
  if ((std::fflush(stdout) != 0 || std::ferror(stdout)) && !output_error)
    output_error = errno ? errno : EIO;
  if (output_error) {
    // A command that failed has said so; a write that failed besides is no news.
    if (status != RMUTIL_FAILED)
      std::fprintf(stderr, "rmutil: standard output: write failed: %s\n",
                   std::strerror(output_error));
    status = RMUTIL_FAILED;
  }
  if (std::fflush(stderr) != 0 || std::ferror(stderr) || progress_failed()) status = RMUTIL_FAILED;
  // The next command of this process (a test's) starts afresh.
  output_error = 0;
  kept_status = kept_cause = 0;
  std::clearerr(stdout);
  std::clearerr(stderr);
  return status;
}

std::string rmutil_salvage_hint(const std::string &file) {
  return "rmutil save " + rmutil_shell_word(file) +
         " SEQFILE --salvage saves every record that can still be read";
}

std::string rmutil_shell_word(const std::string &text) {
  bool plain = !text.empty(), control = false;
  for (const char c : text) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("._/+-=:,@%", c));
    control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
  }
  if (plain) return text;
  if (!control) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
  }
  // A control byte (a line end, an escape) would break the line or act on
  // the terminal: $'...' names it by its escape, and keeps the word on one line.
  std::string out = "$'";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      static const char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[b >> 4];
      out += digits[b & 15];
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool rmutil_parse_number(const char *text, long low, long high, long *out) {
  if (!text || !*text) return false;
  char *end = nullptr;
  errno = 0;
  const long n = std::strtol(text, &end, 10);
  if (*end || errno || n < low || n > high) return false;
  *out = n;
  return true;
}

uint16_t rmutil_get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t rmutil_get32(const uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void rmutil_put16(uint8_t *p, long v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

int rmutil_file::open(const char *file, int16_t mode) {
  name = file;
  std::string key = name;
  if (key.size() > RMUTIL_MAX_NAME) return RMUTIL_NAME_TOO_LONG;
  const int16_t status = rmutil_call(RM_OP_OPEN, block, nullptr, nullptr, key.data(), mode);
  is_open = status == RM_OK;
  return status;
}

rmutil_file::~rmutil_file() {
  if (is_open) rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
}

int rmutil_transaction::begin() {
  const int status = rmutil_call(RM_OP_BEGIN, nullptr, nullptr, nullptr, nullptr, 0);
  active = status == RM_OK;
  return status;
}

int rmutil_transaction::end() {
  active = false;
  return rmutil_call(RM_OP_END, nullptr, nullptr, nullptr, nullptr, 0);
}

void rmutil_transaction::abort() {
  if (active) rm_call(RM_OP_ABORT, nullptr, nullptr, nullptr, nullptr, 0);
  active = false;
}

rmutil_transaction::~rmutil_transaction() {
  abort();
}
