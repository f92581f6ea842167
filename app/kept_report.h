// A report that vtrel or vtrel-undo wrote (app/report.h), read back from the
// bytes of the file it was kept in: its run summary, and each line's kind,
// id and class columns and balances. Every line is checked against the forms
// that report.h writes; a line that is in none of them is damaged, with the
// reason.
//
// A report holds one run: an optional summary line first (pieces "List, ",
// "Action=...", "Class=...", each ending in ", ", the last blank perhaps lost
// in a copy from a terminal), then its lines:
//   list line    COLUMNS BALANCE
//   change line  COLUMNS OLD -> NEW
//   note line    COLUMNS BALANCE  not changed: TEXT
// COLUMNS is the id in 30 columns, two blanks, the class in 16 and two
// blanks: 50 bytes as stored, or 50 characters of the locale's charset
// (platform/charset.h) in the terminal's form. A list holds list lines only
// (its summary has "List, "); a change run change and note lines only. Lines
// may end in CR LF, or CR CR LF (a report that went through DOS twice), and
// the first may begin with a UTF-8 byte order mark (an editor's). A last line
// without its line end is no line of the report: the run stopped while
// writing it, and vtrel changes an account only after its whole line is out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum kept_kind : uint8_t { KEPT_LIST, KEPT_CHANGE, KEPT_NOTE };

struct kept_line {
  uint32_t number = 0;        // its line number in the report, from 1
  kept_kind kind = KEPT_LIST;
  bool for_terminal = false;  // its columns are in the terminal's form, some characters of several bytes
  size_t columns_at = 0;      // where its id and class columns (with their blanks) start in the text
  size_t columns_length = 0;  // and their number of bytes
  int32_t before = 0;         // change: the balance before; list, note: the balance
  int32_t after = 0;          // change: the balance after; list, note: the balance
};

struct kept_damage {
  uint32_t number;     // the damaged line's number
  const char *reason;  // why it is in no form of the report, in words
};

struct kept_report {
  uint32_t whole_lines = 0;      // lines with their line end
  bool has_summary = false;      // line 1 is a run summary
  std::string summary;           // and its text
  bool kind_known = false;       // a summary or a report line said whether it is a list
  bool list = false;             // the report of a list
  bool partial_last = false;     // a line without its line end follows the whole lines
  bool foreign_damage = false;   // a damaged line holds bytes above 7Fh (another charset?)
  bool short_damage = false;     // a damaged line is shorter than the columns (wrapped?)
  std::vector<kept_line> lines;  // the report lines, in the report's order
  std::vector<kept_damage> damaged;
};

// Reads the report held in text (length bytes) into *report. Lines point
// into text by offset. May throw std::bad_alloc.
void kept_report_read(const char *text, size_t length, kept_report *report);

// The same a line at a time, for a report read as it goes: takes the next
// whole line, `length` bytes of `text` without its line feed, which starts
// at offset `at` of the report; a report line goes to report->lines, a
// damaged one to report->damaged, where the caller may take them away.
// Starts from kept_report{}; partial_last is the caller's to set.
void kept_report_take(kept_report *report, const char *text, size_t length, size_t at);

// What makes the whole report unreadable as one of vtrel's, from its first
// bytes (a UTF-16 file), or null.
const char *kept_report_encoding(const char *text, size_t length);

// The bytes of one of a line's two columns (0: the id, 1: the class) in
// text, without the blanks that pad it: into *at and *length.
void kept_field(const kept_line &line, const char *text, int field, size_t *at, size_t *length);
