// vtrel-undo: puts every account that a report of vtrel (or of vtrel-undo)
// names as changed back to the balance the report shows before the change,
// and writes a report of its own in the same form, so that an undo can be
// undone too.
//
// The whole report is read first (app/kept_report.h); one with a damaged
// line is refused before the account file is opened. Then every account of
// bbsusr.dat in the current folder is walked in key 0 order, as vtrel walks
// them (app/account_file.h), and each change line is matched to the accounts
// whose id and class columns read the same, as stored or in the terminal's
// form of the locale. A line is never guessed at: one that matches no
// account, or more than one (ids that begin alike beyond the 30 columns a
// line shows, control characters shown as '?'), is left alone, and so are
// two lines that name one account. The balance of the account matched
// tells the rest: at the line's new balance it is put back to the old one;
// at the old one it counts as undone already (a change that never
// committed, a rewrite that failed, an undo run before); at any other it
// changed since, and is left alone. Every account left alone is named on
// standard error before anything changes; then each account to put back is
// read again, checked again, and rewritten, its change line out first, as
// vtrel rewrites it. Run again after a stop, it puts back what is left.
//
// Exit status: 0 every account the report changed is undone (or there was
// nothing to undo), 1 some were left alone, 2 a usage error, a report it
// cannot read, no account file here, or a message that could not be written
// to standard error; a fatal report (a report that cannot be written, a
// failed request) ends the program with 90, as in vtrel. Writes to a closed
// pipe do not end the program (SIGPIPE is ignored).
#pragma once

int undo_main(int argc, char **argv);
