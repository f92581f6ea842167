// The option scanner: takes an argument vector apart into single-letter
// options, one per call. '-' and '/' introduce options, several letters may
// share one introducer, and a letter followed by ':' in the option list takes
// an argument (the rest of the element, or the next element). A blank ends an
// element; "--" and a lone "-" are left as the first operand. The messages go
// to standard output. Single-threaded: one scanner per program.
#pragma once

// Index of the element being scanned; after the scan, the first operand.
extern int opt_index;
// The argument of the option just returned, pointing into the vector; null
// after every other call.
extern char *opt_arg;

// The option letter as an unsigned byte (0 to 255), or -1 when no option is
// left. A letter not in the list is reported ("PROG: illegal option -- x")
// and returned as itself; a missing argument is reported ("PROG: option
// requires an argument -- f") and answered with ':', which no option letter
// can be. A call with another vector starts
// a new scan.
int scan_option(int argc, char *const *argv, const char *options);
