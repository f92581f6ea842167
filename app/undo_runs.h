// vtrel-undo's forms that work from the run record inside bbsusr.dat
// (app/run_record.h): --list, --last and --run ID, and the undo of a kept run
// that a report turns out to be of (app/undo_report.h).
//
// An undo of a run walks every account of bbsusr.dat in key 0 order, as vtrel
// walks them (app/account_file.h), and decides each account that holds a
// change of the run: when the change stands (nothing changed the account
// since but changes undone again), it is to be put back; at the balance
// before the change it counts as there already; otherwise it changed since
// and is left alone, named on standard error. Every account left alone is
// named before anything changes; then each account to put back is read again
// and decided again, and put back, its change line out first, as vtrel
// rewrites an account. The record manager itself refuses to put back a
// change that does not stand (recman/runs.h), so nothing changed since is
// ever put back. The undo is a run of its own, with its own record: it can
// be undone in turn. What the undo remembers between its two parts is kept
// in a scratch database (app/undo_scratch.h): memory stays the same whatever
// the number of accounts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recman/recman.h"

int undo_list();
int undo_last();
int undo_run(int64_t id);

// The first line of the run's report, as vtrel or vtrel-undo wrote it,
// without its last blank (a copy from a terminal may have lost it).
std::string run_summary(const rm_run_info &run);
// The run's command as typed, for messages: "vtrel =0 trial".
std::string run_command(const rm_run_info &run);

// When a run began, as a list shows it: "2027-01-03 09:38", local time.
std::string run_time(int64_t seconds);

class scratch;

// Undoes `run`, kept in the open current file; its messages name WHERE. With
// `report`, the scratch database of the report that the run is of
// (app/undo_report.h): its lines name the accounts, and those it names that
// hold no change of the run are decided too. Returns the exit status, and
// closes the file. REQUIRES: the current file is bbsusr.dat, open for
// writing, and the undo's report begun (begin_undo_report).
int undo_kept_run(const rm_run_info &run, const std::string &where, scratch *report = nullptr);
// Names an account of a report's line left alone (`columns` its id and class
// columns as the line holds them).
void say_line_left_alone(const std::string &where, std::string_view columns, bool terminal,
                         const char *why);
