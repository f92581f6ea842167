/*
 * Messages end in log_vprintf, which opens the log on demand, writes a time stamp and the text,
 * and flushes. Opening and closing write their banners through that same function, with banner
 * raised around the call to leave out the third blank. The labelled reports pass through rpt_emit,
 * which prints to standard error first and then logs the text without its label. log_stream tells
 * whether a log is open, and open_failed makes one failed open final for the run.
 */
#include "support/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

char log_name[LOG_NAME_BYTES] = "";

namespace {

std::FILE *log_stream = nullptr;
bool banner = false;
bool open_failed = false;
const char *const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

int log_open() {
  // Writing the banner below leads back into this function through log_vprintf. The stream is
  // already set by then, so the nested call returns here and the recursion ends.
  if (log_stream) return 1;
  if (log_name[0] == 0 || open_failed) return 0;
  log_stream = std::fopen(log_name, "a");
  if (!log_stream) {
    std::perror(log_name);
    open_failed = true;
    return 0;
  }
  banner = true;
  log_printf("*** Opened log file -- %s. ***\n", log_name);
  banner = false;
  return 1;
}

void log_close() {
  if (!log_stream) return;
  banner = true;
  log_printf("*** Closed log file -- %s. ***\n", log_name);
  banner = false;
  std::fclose(log_stream);
  log_stream = nullptr;
}

int log_vprintf(const char *format, va_list args) {
  if (!log_open()) return 0;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  std::fprintf(log_stream, "%02u-%s-%02u %02u:%02u:%02u  ", static_cast<unsigned>(t.tm_mday),
               month_names[t.tm_mon], static_cast<unsigned>(t.tm_year),
               static_cast<unsigned>(t.tm_hour), static_cast<unsigned>(t.tm_min),
               static_cast<unsigned>(t.tm_sec));
  if (!banner) std::fputc(' ', log_stream);
  const int written = std::vfprintf(log_stream, format, args);
  std::fflush(log_stream);
  return written;
}

int log_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int written = log_vprintf(format, args);
  va_end(args);
  return written;
}

int rpt_emit(const char *label, const char *format, va_list args) {
  va_list copy;
  // A va_list is used up once vfprintf has read it, so standard error gets the copy and the log
  // still starts at the first argument.
  va_copy(copy, args);
  std::fprintf(stderr, "%s: ", label);
  std::vfprintf(stderr, format, copy);
  va_end(copy);
  return log_vprintf(format, args);
}

#define REPORT(name, label)                            \
  int name(const char *format, ...) {                  \
    va_list args;                                      \
    va_start(args, format);                            \
    const int written = rpt_emit(label, format, args); \
    va_end(args);                                      \
    return written;                                    \
  }

REPORT(rpt_warning, "WARNING")
REPORT(rpt_error, "ERROR")
REPORT(rpt_internal, "INTERNAL ERROR")

void rpt_fatal(const char *format, ...) {
  va_list args;
  va_start(args, format);
  rpt_emit("ERROR", format, args);
  va_end(args);
  std::exit(1);
}

void rpt_no_memory(const char *what) {
  rpt_fatal("Out of memory for %s\n", what);
}
