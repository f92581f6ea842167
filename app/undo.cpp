/*
 * Reads the undo program's command line and hands over to one of four actions: list the runs, undo
 * the newest, undo one by number, or undo from a kept report. The whole line is collected first
 * and judged afterwards, so the order of options does not matter between different forms. The
 * entry point stores the arguments before anything runs, since an undo is recorded as a run too,
 * and turns two kinds of exception into a message and a failure status.
 */
#include "app/undo.h"

#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "app/run_record.h"
#include "app/undo_common.h"
#include "app/undo_report.h"
#include "app/undo_runs.h"
#include "app/undo_scratch.h"
#include "version.h"

namespace {

const char USAGE[] =
    "usage: vtrel-undo --last | --run ID | --list\n"
    "       vtrel-undo REPORT\n"
    "       vtrel-undo --help | -h | --version\n"
    "Puts back the accounts that a run of vtrel (or of vtrel-undo) changed, to\n"
    "their balances before the run. Run it in the host's directory, beside\n"
    "bbsusr.dat, which keeps a record of its last runs:\n"
    "  vtrel-undo --list       the runs kept, newest first\n"
    "  vtrel-undo --last       undo the newest run of vtrel not undone yet\n"
    "  vtrel-undo --run 12     undo run 12 (an undo too: that puts its run back)\n"
    "  vtrel-undo night.txt    undo the run whose report went to night.txt\n"
    "Its own report goes to standard output in vtrel's form:\n"
    "  vtrel-undo --last > undo.txt\n"
    "Exit status: 0 every account undone, 1 some left alone (each named on\n"
    "standard error), 2 a usage error, a report it cannot read, or no such run,\n"
    "90 a fatal report, as in vtrel.\n";

int usage_error(const std::string &problem) {
  say("vtrel-undo: %s\nTry 'vtrel-undo --help'.\n", problem.c_str());
  return FAILED;
}

// Text on standard output that must be written: help and version.
int print(const char *text) {
  // Cleared so that a failure that sets no cause is reported as EIO, not with a stale error from
  // an earlier call.
  errno = 0;
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return UNDONE;
  say("vtrel-undo: standard output: write failed: %s\n", std::strerror(errno ? errno : EIO));
  return FAILED;
}

bool is(const char *arg, const char *option) {
  return std::strcmp(arg, option) == 0;
}

// A run's number: 1 and up, in decimal.
bool run_number(const char *text, int64_t *id) {
  int64_t v = 0;
  if (!*text) return false;
  for (const char *p = text; *p; ++p) {
    // The bound is tested before the multiplication, so v never overflows: the largest v let
    // through, 922337203685477579, gives at most 9223372036854775799 with its last digit. Signs
    // and blanks are refused, leading zeros are not: "012" is run 12. An empty text and zero are
    // no run.
    if (*p < '0' || *p > '9' || v > (INT64_MAX - 9) / 10) return false;
    v = v * 10 + (*p - '0');
  }
  *id = v;
  return v > 0;
}

int run(int argc, char **argv) {
  std::vector<const char *> reports;
  bool options = true, help = false, version = false, last = false, list = false;
  const char *run_id = nullptr;
  std::string unknown;
  // Only the first problem is kept, and parsing goes on after it, so a later --help or --version
  // still gets its answer.
  auto problem = [&unknown](const std::string &p) {
    if (unknown.empty()) unknown = p;
  };
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // After "--" every argument is a report's name, even one that begins with a dash.
    if (options && is(arg, "--")) {
      options = false;
    } else if (options && (is(arg, "--help") || is(arg, "-h"))) {
      help = true;
    } else if (options && is(arg, "--version")) {
      version = true;
    } else if (options && is(arg, "--last")) {
      last = true;
    } else if (options && is(arg, "--list")) {
      list = true;
    } else if (options && is(arg, "--run")) {
      if (i + 1 == argc)
        problem("--run needs the number of a run (vtrel-undo --list shows them)");
      else
        run_id = argv[++i];
    } else if (options && std::strncmp(arg, "--run=", 6) == 0) {
      run_id = arg + 6;
    } else if (options && is(arg, "-")) {
      // Must be tested before the general dash case below, which would call it an unknown option.
      problem("give the report's file name: standard input is not read");
    } else if (options && arg[0] == '-') {
      problem("unknown option: " + shown_name(arg));
    } else {
      reports.push_back(arg);
    }
  }
  if (help) return print(USAGE);
  if (version) return print("vtrel-undo (Vantrel) " VANTREL_VERSION "\n");
  if (!unknown.empty()) return usage_error(unknown);
  // Counts the forms asked for, not the arguments: "--last night.txt" makes 2 and is refused,
  // while two reports make 1 and are caught by the size test below.
  const int forms = (last ? 1 : 0) + (list ? 1 : 0) + (run_id ? 1 : 0) + (reports.empty() ? 0 : 1);
  if (forms == 0) return usage_error("no report and no run named (--last undoes the newest run)");
  if (forms > 1 || reports.size() > 1)
    return usage_error(reports.size() > 1
                           ? "one report at a time (" + shown_name(reports[1]) + " is a second one)"
                           : "one of --last, --run ID, --list and REPORT at a time");
  int64_t id = 0;
  if (run_id && !run_number(run_id, &id))
    return usage_error("--run " + shown_name(run_id) +
                       ": not the number of a run (vtrel-undo --list shows them)");
  // Listing comes before the check of VANTREL_RUNS, so the kept runs can be shown even when that
  // setting is wrong.
  if (list) return undo_list();
  std::string setting;
  // Checked here, before any undo starts, so that a wrong setting stops the program while "nothing
  // was undone" is still true.
  if (!run_record_setting(&setting)) {
    say("vtrel-undo: %s; nothing was undone\n", setting.c_str());
    return FAILED;
  }
  if (last) return undo_last();
  if (run_id) return undo_run(id);
  return undo_report(reports[0], shown_name(reports[0]));
}

}  // namespace

int undo_main(int argc, char **argv) {
  // A report piped into a reader that stops early (`| head`) must not end
  // the undo halfway: writes to a closed pipe fail quietly instead.
  signal(SIGPIPE, SIG_IGN);
  run_record_remember(argc, argv);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    // Only reading the report and matching it allocate, before anything
    // changes.
    say("vtrel-undo: not enough memory to read the report or the run record and match them; "
        "free memory and run again; nothing was undone\n");
    return FAILED;
  } catch (const scratch_failed &e) {
    say("vtrel-undo: %s\n", scratch_failure_words(e).c_str());
    return FAILED;
  }
}
