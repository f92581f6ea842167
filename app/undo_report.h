// vtrel-undo REPORT: undoes the run whose report (of vtrel, or of vtrel-undo)
// was kept in the file REPORT.
//
// The report is read as it goes, a line at a time (app/kept_report.h), its
// change lines kept in a temporary database (in TMPDIR), so that memory
// stays the same whatever its size; one with a damaged line is refused
// before the account file is opened. Then every account of bbsusr.dat in the
// current folder is walked in key 0 order, as vtrel walks them
// (app/account_file.h), and each change line is matched to the accounts
// whose id and class columns read the same, as stored or in the terminal's
// form of the locale.
//
// When the file keeps the report's run in its run record (the run's summary
// is the report's first line, and the accounts hold its changes with the
// balances the lines show), the run is undone from that record, exactly as
// vtrel-undo --run does (app/undo_runs.h), whatever the report lost or holds
// in excess after a power loss. Otherwise the report alone says what to do:
// a line is never guessed at. One that matches no account, or more than one
// (ids that begin alike beyond the 30 columns a line shows, control
// characters shown as '?'), is left alone, and so are two lines that name
// one account. The balance of the account matched tells the rest: at the
// line's new balance it is put back to the old one, unless the run record
// shows that another change set that balance; at the old one it counts as
// undone already (a change that never committed, a rewrite that failed, an
// undo run before); at any other it changed since, and is left alone. The
// report is refused as another file's (a copy of this folder) when the run
// record covers the time the report was written and holds none of its
// changes. Every account left alone is named on standard error before
// anything changes; then each account to put back is read again, checked
// again, and rewritten, its change line out first, as vtrel rewrites it. Run
// again after a stop, it puts back what is left.
#pragma once

#include <string>

// Undoes the report at `path`, named `name` in messages. Returns the exit
// status (app/undo.h).
int undo_report(const char *path, const std::string &name);
