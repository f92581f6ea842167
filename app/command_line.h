// The utility's entry: the command line, the usage text and the run summary.
//
// Arguments, left to right: LIST (any case) lists only; +n, -n, =n add,
// subtract or set n (decimal, no digits: 0); anything else names a class,
// with a leading '!' for every other class. The summary on standard output
// has one piece per argument and ends with a newline.
//
// A class is read in the locale's charset, as a list shows classes on a
// terminal: when every character of it has a code page 437 form (the charset
// the account file holds), that form is what the filter holds and compares,
// so that "Élite" typed on a UTF-8 or a Latin-1 terminal selects the class
// stored as 90h "lite"; otherwise its bytes are taken as they are (so that
// $'\x90lite' selects it too). The summary names the class as typed, its
// ASCII letters in capitals (never a byte of a character of several bytes
// that reads as one, in a charset such as GB18030 or Big5).
//
// Refused before anything else, each with a screen message written at the
// cursor and broken between words where a word would pass the screen's last
// column, never inside one, and exit status 1:
// - an amount beyond the signed 32-bit range (a balance's): 'Amount "ARG" is
//   out of range: from -2147483648 to 2147483647.', then the
//   usage text, so that a digit typed too many is no wrapped, other change
//   of every account;
// - a class of more than 15 characters (as above: code page 437 characters,
//   or bytes): 'Class "ARG" is too long: at most 15 characters.'.
// ARG is the argument's first 40 characters, "..." after them when there are
// more, read in the locale's charset and shown as the code page 437
// characters they are; one that code page 437 lacks, and any control, is
// shown as '?'.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int CLASS_FILTER_LIMIT = 15;  // characters a class argument may have

struct run_settings {
  char action = 0;                                 // '+', '-', '=' or none (0)
  int32_t amount = 0;                              // operand of the action
  char class_filter[CLASS_FILTER_LIMIT + 1] = {};  // upper-cased; empty: every account
  bool exclude_class = false;                      // select the accounts of other classes
  bool list_only = false;                          // report only, change nothing
};

// The usage text: its first line on the screen, the rest on standard output.
// False, with a message on standard error, when standard output failed.
bool print_usage();

// The first class argument longer than CLASS_FILTER_LIMIT characters (after
// its '!'), or null when every class argument fits.
const char *overlong_class(int argc, char **argv);
// The first action argument whose amount lies beyond the signed 32-bit
// range, or null when every amount fits.
const char *out_of_range_amount(int argc, char **argv);

// Reads the arguments (argv[0] skipped) into settings and writes the run
// summary line to out. REQUIRES: overlong_class(argc, argv) and
// out_of_range_amount(argc, argv) are null.
void read_command_line(int argc, char **argv, run_settings *settings, std::FILE *out);

// The whole program after the record manager is loaded; returns the exit
// status: 1 after the usage text for no argument or a refused argument, 0
// after a completed pass (fatal conditions end the program with 90 on their
// own). An argument --help or -h shows the usage text, --version prints
// "vtrel (Vantrel) VERSION": 0, or 1 with a message on standard error when
// standard output cannot take it; neither opens the file, and neither is
// then an action. A list opens the file read-only, so that it works on a file the
// operator may only read; a change opens it for writing as ever. Writes to a
// closed pipe do not end the program (SIGPIPE is ignored).
int vtrel_main(int argc, char **argv);
