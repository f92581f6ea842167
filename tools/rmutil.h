// rmutil: the record manager's maintenance program. Creates record files,
// shows their layout, loads and saves records in the sequential format, and
// checks a file. It speaks to the record manager through the same interrupt
// 7Bh requests as the utility.
#pragma once

// Runs one rmutil command line (argv[0] is the program's name) and returns
// its exit status: 0 success, 1 usage error in a command's arguments or no
// command, 2 failure or an unknown command (check: 1 for problems found).
// --help and -h print the usage to standard output, --version the version,
// both with 0; every usage error prints it to standard error. Memory that
// runs out anywhere is a failure (2) reported as status 88, never an abort
// nor, for check, a problem of the file. Load takes input only with its end
// mark, and nothing of it on a read error; save replaces a regular file (a
// link's) beside it and writes anything else in place (docs/record-files.md).
// Load and save show a progress meter on a terminal (tools/progress.h).
// REQUIRES: the record manager is installed.
int rmutil_main(int argc, char **argv);
