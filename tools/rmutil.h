// rmutil: the record manager's maintenance program. Creates record files,
// shows their layout, loads and saves records in the sequential format,
// checks a file, and saves what can still be read of a damaged one. It
// speaks to the record manager through the same interrupt 7Bh requests as
// the utility; only the salvage reads below them (rm_salvage_file).
#pragma once

// Runs one rmutil command line (argv[0] is the program's name) and returns
// its exit status: 0 done and the file sound, 1 the file has problems (check
// found some, save --salvage left records out), 2 a usage error or a failure.
// --help and -h print the usage to standard output, --version the version;
// a usage error is one line on standard error and "Try 'rmutil --help'.". A
// failure is one line naming the file, the operation, the status, the cause
// in the system's words and the next step (tools/rmutil_shared.h). A write
// to standard output or standard error that fails is a failure. Memory that
// runs out anywhere is a failure reported as status 88, never an abort nor,
// for check, a problem of the file. Load takes input only with its end
// mark, and nothing of it on a read error; load --replace restores a file
// from a saved copy through rm_build_file, in the file's own layout, and a
// file that another process has open is refused at once (85); save replaces a regular file (a
// link's) beside it, removing its temporary file on a failure or a signal
// that ends the process, and writes anything else in place
// (docs/record-files.md). Load, save and check show a progress meter on a
// terminal (tools/progress.h).
// REQUIRES: the record manager is installed.
int rmutil_main(int argc, char **argv);
