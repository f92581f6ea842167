// The report: the lines that name accounts on standard output, in the form
// its reader gets, and their checked writing. Any program that writes a
// report in vtrel's form uses this module, and gets the same safety.
//
// Lines. Every line starts with three columns: the user id left-aligned in
// 30 columns (an id longer than 30 bytes cut to 30), two blanks, the class
// in 16 (cut to 16), two blanks, and the balance as a signed decimal number.
// A list line ends there; a change line adds " -> " and the new balance; a
// note line adds two blanks and a note ("not changed: ..."). Ids and classes
// are the host's users' own bytes, so they are shown in one of two forms:
// - REPORT_AS_STORED, for a file or a pipe: each control byte (below 20h, and
//   7Fh) as '?', every other byte as stored, so that a kept report holds
//   what the account file holds (code page 437 text);
// - REPORT_FOR_TERMINAL, for a terminal: each byte as the code page 437
//   character it holds, in the locale's charset (platform/charset.h), and
//   every control character (C0, DEL, and any character the charset cannot
//   show, the C1 bytes of an 8-bit charset among them) as '?', so that no id
//   can send the terminal a command; columns are padded by the columns the
//   characters take on the terminal (two for the wide ones of a charset such
//   as EUC-JP), and a field is cut where its next character would pass its
//   column's end, so that the columns line up in every locale.
//
// Writing. Lines go to standard output through its stream. A line is whole
// on standard output once report_flush has returned after it; an account
// must not change before the lines that name it are. When standard output
// is a pipe whose reader has gone (EPIPE), the report is gone: later lines
// are dropped, and the caller goes on (a reader such as `head` may stop
// early). Any other failure (a full disk, an I/O error, a closed standard
// output) ends the program through fatal_error, with the message
//   Can't write the report to "NAME": CAUSE. CONSEQUENCE
// (NAME the file standard output is, converted from the locale's charset
// to the screen's and cut to its last 40 characters, or "standard output";
// CAUSE the system's words; CONSEQUENCE what report_begin was given), and exit code 90.
// Nothing here allocates. Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

enum report_form { REPORT_AS_STORED, REPORT_FOR_TERMINAL };

// Room for any report line, with its line end and a terminating zero.
constexpr size_t REPORT_LINE_BYTES = 512;
// The columns of the id and of the class, and the blanks after each.
constexpr size_t REPORT_ID_COLUMNS = 30, REPORT_CLASS_COLUMNS = 16, REPORT_GAP = 2;
constexpr size_t REPORT_COLUMNS =
    REPORT_ID_COLUMNS + REPORT_GAP + REPORT_CLASS_COLUMNS + REPORT_GAP;

// Makes standard output's stream wait while its file takes no more (EAGAIN:
// another program left the terminal's file, which the two share,
// non-blocking, and the link is busy), instead of dropping what it had: a
// stream of the same buffering whose writes go out whole or fail with their
// cause. Call before anything is written on standard output; allocates.
void report_wait_for_output();

// The form for standard output: for a terminal when it is one, or when the
// environment variable VANTREL_REPORT is "terminal"; as stored otherwise.
report_form report_form_for_output();

// The account a line names: its stored id and class (not terminated) and
// their lengths.
struct report_account {
  const char *id;
  size_t id_length;
  const char *cls;
  size_t class_length;
};

// The start that every line of the account has in `form`: its id and class
// columns, each with the two blanks after it (REPORT_COLUMNS characters),
// into out (room for REPORT_LINE_BYTES bytes), not terminated; returns the
// number of bytes.
size_t report_columns(char *out, report_form form, const report_account &a);

// Each writes one whole line, with its line end, into line (REPORT_LINE_BYTES
// bytes), terminated, and returns its length.
size_t report_list_line(char *line, report_form form, const report_account &a, int32_t balance);
size_t report_change_line(char *line, report_form form, const report_account &a, int32_t before,
                          int32_t after);
size_t report_note_line(char *line, report_form form, const report_account &a, int32_t balance,
                        const char *note);

// Starts the report: `consequence` is the last sentence of the fatal report
// should a write fail (what the failure leaves changed; kept, not copied).
// What the program wrote on standard output before (a summary line) must
// have been written: its failure is the report's. REQUIRES: nothing has run
// since that was flushed, so that errno still holds the cause of a failure.
void report_begin(const char *consequence);
// Writes text (whole lines) after the lines before; nothing once the report
// is gone. May return before the text is out.
void report_write(const char *text, size_t length);
// Every line written so far is out on standard output (or the report is
// gone) when this returns.
void report_flush();
// Whether standard output's reader has gone.
bool report_gone();
// Every line written so far is on the disk when this returns, where standard
// output is a regular file (synced; a failure ends the program as a failed
// write does); elsewhere, as report_flush.
void report_sync();
