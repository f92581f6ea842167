// The account pass: walks every account of bbsusr.dat in key 0 order once,
// and lists it or applies the action to the balance of each selected account,
// one report line per account on standard output, each flushed before the
// account is rewritten. Fatal conditions end the program through fatal_error.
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

constexpr const char *ACCOUNT_FILE_NAME = "bbsusr.dat";

void run_account_pass(const run_settings &settings);
