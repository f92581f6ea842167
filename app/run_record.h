// The run record of the utility's programs: every run of vtrel that may
// change accounts, and every run of vtrel-undo, declares itself to the
// record manager (recman/recman.h, rm_declare_run), which keeps, inside
// bbsusr.dat itself, a row for the run and, in each account it changed, the
// balance before and after (docs/record-files.md, "The run record"). Each
// change commits together with its record, so after a kill or a power loss
// the record holds exactly the changes that the file holds; a run that
// changes no account keeps nothing.
//
// The setting: the environment variable VANTREL_RUNS, the number of runs
// that the file keeps (this one among them), from 0 to 1000; unset or empty,
// 10. With 0 the run keeps no record (the runs kept before stay, and stay
// undoable). Anything else is refused before the file is opened.
#pragma once

#include <cstdint>
#include <string>

// The programs' arguments, for the record (argv[0] is not kept).
void run_record_remember(int argc, char **argv);

// Whether the setting is a number of runs; when not, *problem says what is
// wrong with it (no full stop).
bool run_record_setting(std::string *problem);

// Declares the run of `program` with the arguments remembered, undoing the
// run `undoes` (0 for none). False for a setting that is not a number of
// runs: *problem then says what is wrong with it (no full stop).
bool run_record_declare(const char *program, int64_t undoes, std::string *problem);
