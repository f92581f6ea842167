// rmutil: the record manager's maintenance program. Creates record files,
// shows their layout, loads and saves records in the sequential format, and
// checks a file. It speaks to the record manager through the same interrupt
// 7Bh requests as the utility.
#pragma once

// Runs one rmutil command line (argv[0] is the program's name) and returns
// its exit status: 0 success, 1 usage error in a command's arguments or no
// command, 2 failure or an unknown command (check: 1 for problems found).
// --help and -h print the usage to standard output, --version the version,
// both with 0; every usage error prints it to standard error. Load and save
// show a progress meter on a terminal (tools/progress.h).
// REQUIRES: the record manager is installed.
int rmutil_main(int argc, char **argv);
