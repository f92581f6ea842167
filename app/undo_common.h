// What the forms of vtrel-undo (app/undo.h) share: the exit statuses,
// messages on standard error, ids, classes and names shown so that no byte
// can command the terminal, and the start of the undo's own report.
// Single-threaded.
#pragma once

#include <cstddef>
#include <string>

constexpr int UNDONE = 0, SOME_LEFT_ALONE = 1, FAILED = 2;

// Writes a message on standard error. A message that cannot be written (a
// closed pipe aside) sets message_failed; once standard error's reader has
// gone, messages are dropped.
__attribute__((format(printf, 1, 2))) void say(const char *format, ...);
extern bool message_failed;

// Text for a message or a report line, at most room - 1 bytes, terminated:
// `text` in the locale's charset, or in code page 437 when `cp437` is set,
// with every character that could command a terminal as '?'.
void shown(const char *text, size_t length, bool cp437, char *out, size_t room);
// A name or an argument as typed (in the locale's charset), shown so.
std::string shown_name(const char *name, size_t length);
std::string shown_name(const char *name);

const char *plural(size_t n, const char *one, const char *more);

// Names an account left alone, and why: "vtrel-undo: WHERE: account "ID",
// class "CLASS": left alone: WHY", the id and class stored bytes (code page
// 437) or, with `!cp437`, text in the locale's charset.
void say_left_alone(const std::string &where, const char *id, size_t id_length, const char *cls,
                    size_t class_length, bool cp437, const char *why);

// Whether bbsusr.dat is in the current folder; when it is not, says so.
bool account_file_here();

// The undo's summary line ("Action=UNDO, PIECE, "), the first of its report,
// and the report begun; `consequence` as for report_begin (app/report.h).
void begin_undo_report(const std::string &piece, const char *consequence);

// The end of an undo that put accounts back: its report synced, what it left
// alone noted with its run, the current file (bbsusr.dat) closed, and the
// count said; returns the exit status.
int finish_undo(const std::string &where, size_t put_back, size_t already, size_t left_alone);
