// The support library's log file and labelled reports.
//
// A report prints "LABEL: message" on standard error and writes the message,
// without the label, as a time-stamped line into the log file named by
// log_name (nothing when it is empty). The log opens on the first write, with
// an "Opened" banner, and appends; a failed open is reported once (in the
// form of perror) and not tried again in the run. Callers end their formats
// with "\n". Single-threaded, not re-entrant.
#pragma once

#include <cstdarg>

constexpr int LOG_NAME_BYTES = 80;
extern char log_name[LOG_NAME_BYTES];  // path of the log; the application fills it

// 1 if the log is open after the call, 0 if there is none.
int log_open();
// Writes the "Closed" banner and closes the log; the next write reopens it.
void log_close();
// "DD-Mon-YY HH:MM:SS   message" (two blanks for the module's own banners,
// the year as years since 1900); returns the characters of the message part,
// or 0 when there is no log.
int log_vprintf(const char *format, va_list args);
int log_printf(const char *format, ...);

int rpt_emit(const char *label, const char *format, va_list args);
int rpt_warning(const char *format, ...);   // "WARNING"
int rpt_error(const char *format, ...);     // "ERROR"
int rpt_internal(const char *format, ...);  // "INTERNAL ERROR"
// "ERROR", then the program exits with status 1.
[[noreturn]] void rpt_fatal(const char *format, ...);
// rpt_fatal with "Out of memory for %s\n".
[[noreturn]] void rpt_no_memory(const char *what);
