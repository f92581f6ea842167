// The utility's entry: the command line, the usage text and the run summary.
//
// Arguments, left to right: LIST (any case) lists only; +n, -n, =n add,
// subtract or set n (decimal, wrapping modulo 2^32, no digits: 0); anything
// else names a class, with a leading '!' for every other class. The summary
// on standard output has one piece per argument and ends with a newline.
//
// A class argument longer than 15 characters (bytes, as the filter holds
// them) is refused before anything else with the screen message 'Class
// "<its first 40 characters, "..." after them when there are more>" is too
// long: at most 15 characters.', written at the cursor and broken between
// words where a word would pass the screen's last column, never inside one.
// The argument's characters are read in the locale's charset and shown as
// the code page 437 characters they are; one that code page 437 lacks, and
// any control, is shown as '?'.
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
void print_usage();

// The first class argument longer than CLASS_FILTER_LIMIT characters (after
// its '!'), or null when every class argument fits.
const char *overlong_class(int argc, char **argv);

// Reads the arguments (argv[0] skipped) into settings and writes the run
// summary line to out. REQUIRES: overlong_class(argc, argv) is null.
void read_command_line(int argc, char **argv, run_settings *settings, std::FILE *out);

// The whole program after the record manager is loaded; returns the exit
// status: 1 after the usage text or a refused class argument, 0 after a
// completed pass (fatal conditions end the program with 90 on their own).
// An argument --help or -h shows the usage text (1), --version prints
// "vtrel (Vantrel) VERSION" (0, or 1 with a message on standard error when
// it cannot be written); neither opens the file, and neither is then an
// action. A list opens the file read-only, so that it works on a file the
// operator may only read; a change opens it for writing as ever. Writes to a
// closed pipe do not end the program (SIGPIPE is ignored).
int vtrel_main(int argc, char **argv);
