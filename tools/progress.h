// The progress meter of rmutil's load, save and check: one line on standard
// error with the records done, the rate and an estimate of the time left,
// rewritten in place and cleared when the work ends.
//
// The meter shows only when standard error is a terminal, the process is in
// that terminal's foreground, and the work has lasted a second; it is redrawn
// at most five times a second. It writes no escape sequences, only text,
// blanks, backspaces and carriage returns, so it works on any terminal, and it
// cuts its line to the terminal's width so that the line never wraps. A save
// whose records go to a terminal shows no meter (it would land among them).
//
// The hooks are one call per record done (or, for a check, now and then
// while SQLite checks the pages) and one call when the work ends, done or
// failed; the first call of a work starts its clock. One meter at a time;
// single-threaded.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// A record of a load is done: `in` is the sequential file being read and
// `offset` the bytes taken from it so far. The size of a regular input file
// gives the estimate of the time left; a pipe gives none.
void progress_loaded(std::FILE *in, uint64_t offset);

// A record of a save is done: `out` is where the records go and
// `position_block` the record file's, whose record count the meter asks of
// the record manager once, when it first shows.
void progress_saved(std::FILE *out, uint8_t *position_block);

// `done` records of `total` (0: not known) of a check are done; `done` 0
// while SQLite checks the database's pages, before the first record.
void progress_checked(uint64_t done, uint64_t total);

// `done` records of `total` (0: not known) of a salvage are done; `out` is
// where the records go.
void progress_salvaged(std::FILE *out, uint64_t done, uint64_t total);

// Whether a drawing of the meter failed to reach standard error since the
// last call.
bool progress_failed();

// The work has ended: clears the meter's line if one is shown (the cursor then
// stands at its start) and readies the meter for the next work. Call it
// before any message about the work, and on every way out.
void progress_end();

// The meter's text: "rmutil <verb>: <records> records, <rate> records/s",
// then ", about <time> left" when `fraction` (the share done, 0 to 1) is
// known (above 0). Numbers have thousands separators.
std::string progress_text(const char *verb, uint64_t records, double seconds, double fraction);
