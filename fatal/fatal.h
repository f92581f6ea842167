// The fatal error handler: the one way the utility ends on a condition it
// cannot continue from.
//
// A report shows a date and time stamp and the message in the alarm panel,
// appends the stamped message as one line to CATASTRO.TXT in the current
// directory (the screen's code page 437 text in the locale's charset, as the
// operator reads it), and ends the program with exit code 90 after "Unexpected exit, no
// recovery method supplied...". A report that starts while another is under
// way ends at once with "YOU SHOULD REBOOT YOUR COMPUTER" and exit code 80.
// A log line that does not reach the file is named in the panel: "(Can't
// open CATASTRO.TXT)" when the file cannot be opened, "(Can't write
// CATASTRO.TXT: CAUSE)" when its write or close fails (a full disk); the
// report goes on as ever. Before exiting, the screen's last state has reached the terminal and the
// terminal is left usable (normal colours, visible cursor, cursor at column 0
// of row 23). A report needs no free memory: its screen drawing, its terminal
// output and its log line use fixed buffers. Single-threaded; the entry count
// is the only guard.
#pragma once

#include <csetjmp>
#include <cstdarg>
#include <cstdint>

constexpr int FATAL_EXIT_CODE = 90;
constexpr int FATAL_REENTRY_EXIT_CODE = 80;
constexpr const char *FATAL_LOG_NAME = "CATASTRO.TXT";

// Entries into the handler since the start; never lowered.
extern int16_t fatal_depth;
// A recovery point of the kind setjmp saves. Armed once fatal_resume_armed is
// set; this program never arms it. When armed, fatal_error resumes there with
// 70 and out_of_memory with 49 instead of exiting.
extern std::jmp_buf fatal_resume;
extern bool fatal_resume_armed;
// The cursor column and row recorded just before resuming.
extern uint16_t fatal_resume_column, fatal_resume_row;

// Shows and logs the message, then exits with 90. The format may use only what
// scr_printf understands (%d %u %x %X %c %s, the flags - and 0, a width and a
// precision), since it goes to the screen and to the file alike: both read the
// format and its words by the screen printer's rules (integers as their low
// 16 bits), so the log line holds exactly the text the screen shows.
[[noreturn]] void fatal_error(const char *format, ...);

// First step of every report: normal cursor, count the entry, and the re-entry
// stop (exit code 80) when another report is under way.
void fatal_enter();
// The screen report in the panel (blink: whether the outer frame blinks) and
// the CATASTRO.TXT entry, as described above.
void fatal_report(int blink, const char *format, ...);
void fatal_vreport(int blink, const char *format, va_list args);
// Last step: ends the program with 90 unless fatal_resume is armed, in which
// case it returns.
void fatal_exit();

// Context texts of the report's second line; both always empty in this
// program, never null.
const char *fatal_context();
const char *msg_position();
