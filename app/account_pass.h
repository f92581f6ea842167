// The account pass: walks every account of bbsusr.dat in key 0 order once,
// and lists it or applies the action to the balance of each selected account,
// one report line per account on standard output, each flushed before the
// account is rewritten. Fatal conditions end the program through fatal_error;
// when the rewrite of an account whose change line is out fails, a line of
// its own follows at exit: the account's columns as they stay, and "  not
// changed: its rewrite failed".
//
// Report lines are written through app/report.h: ids and classes as stored
// (control bytes as '?') to a file or a pipe, as the characters they hold
// in the locale's charset (every control as '?') on a terminal. The stored
// record itself is never changed but for its balance.
//
// Standard output may go away while the pass runs (a report piped into
// `head`, which exits early): the pass runs to its end all the same, every
// selected account changed exactly once; only the report lines are lost.
// Any other failure to write the report (a full disk, an I/O error) stops
// the pass before the account whose line it is changes, with a fatal report
// that names the cause: no account changes without its whole line out first.
//
// An account whose stored record is longer than 338 bytes reaches the pass
// cut; it is listed as usual, but never rewritten: in change mode it gets the
// line "<id>  <class>  <balance>  not changed: stored record is longer than
// 338 bytes" and the pass goes on. A record shorter than 338 bytes (possible
// in a file of variable-length records) is listed with the fields it lacks
// empty, and is not rewritten either ("... is shorter than 338 bytes"), since
// a rewrite would lengthen it.
#pragma once

#include "app/command_line.h"

void run_account_pass(const run_settings &settings);
