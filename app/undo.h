// vtrel-undo: puts back the accounts that a run of vtrel (or of vtrel-undo)
// changed, to their balances before the run, and writes a report of its own
// in vtrel's form, so that an undo can be undone too. Its forms:
//   --last     the newest run of vtrel that is not undone (app/undo_runs.h)
//   --run ID   the run numbered ID, an undo among them (app/undo_runs.h)
//   --list     the runs that bbsusr.dat keeps, newest first (app/undo_runs.h)
//   REPORT     the run whose report was kept in the file REPORT
//              (app/undo_report.h)
// The runs come from the record that bbsusr.dat keeps of them
// (app/run_record.h); every undo is a run of its own, and keeps its record.
//
// Exit status: 0 every account the run changed is undone (or there was
// nothing to undo, or the runs were listed), 1 some were left alone (each
// named on standard error), 2 a usage error, a report it cannot read or of
// another file, no such run, no account file here, a setting that is no
// number of runs, a temporary folder that failed, or a message that could not
// be written to standard error; a fatal report (a report that cannot be
// written, a failed request) ends the program with 90, as in vtrel. Writes
// to a closed pipe do not end the program (SIGPIPE is ignored).
#pragma once

int undo_main(int argc, char **argv);
