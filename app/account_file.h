// The host's account file as the utility's programs walk and rewrite it:
// every account of bbsusr.dat in key 0 order, and the rewrite of one
// account's balance with its change line out first. vtrel's pass and
// vtrel-undo both use it, so both make the same record manager requests and
// give the same safety.
//
// Walk: Get First on key 0 (key only), then for each account Get Position and
// Get Direct into the caller's buffer, then Get Next on key 0; a rewrite made
// between two steps leaves the walk where it was. A stored record longer than
// 338 bytes arrives cut (`cut`); one shorter than 338 bytes arrives with the
// fields it lacks empty (`short_record`). Neither may be rewritten: a rewrite
// would cut or lengthen it.
//
// Rewrite: the change line "ID  CLASS  OLD -> NEW" is written and flushed
// through app/report.h before the update, so that a report holds every change
// made even when the program is killed, and a report that cannot be written
// stops the program before the account changes. When the update ends the
// program (a fatal report), the report gets, at exit, the line of the account
// as it stays and "  not changed: its rewrite failed".
//
// Every failure of a request ends the program through the data file layer
// (datafile/datafile.h). Single-threaded.
#pragma once

#include <cstdint>

#include "account/account.h"
#include "app/report.h"

constexpr const char *ACCOUNT_FILE_NAME = "bbsusr.dat";

// One account as the walk read it.
struct account_visit {
  user_account account;
  int32_t position = 0;       // the record's position in the file
  bool cut = false;           // stored longer than 338 bytes, read cut
  bool short_record = false;  // stored shorter than 338 bytes
};

// The account's id and class, for report lines.
report_account account_report_view(const user_account &a);

// Reads the first account of the walk of the current file into *v; false
// when the file holds none.
bool account_walk_first(account_visit *v);
// Steps on to the next account, into *v; false after the last one.
bool account_walk_next(account_visit *v);
// Reads the account at `position` into *v; false when no record is there
// (status 43) any more.
bool account_read_at(int32_t position, account_visit *v);

// Rewrites v->account, the account read last, with the balance `after`, its
// change line in `form` out first (see above). REQUIRES: neither cut nor
// short_record.
void account_rewrite(account_visit *v, int32_t after, report_form form);
