/*
 * Keeps the command-line arguments and turns them, with the VANTREL_RUNS setting, into the
 * declaration of a run to the record manager. The declaration also gives the place and size of the
 * credits field inside an account. Arguments must be remembered before a run is declared, or its
 * record has none.
 */
#include "app/run_record.h"

#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "account/account.h"
#include "app/account_file.h"
#include "recman/recman.h"

namespace {

std::vector<std::string> arguments;

// The number of runs to keep, from VANTREL_RUNS; false when it is not one.
bool runs_kept(int *keep) {
  const char *text = std::getenv("VANTREL_RUNS");
  *keep = RM_DEFAULT_RUNS_KEPT;
  if (!text || !*text) return true;
  int n = 0;
  // At most four digits pass, so n stays within 9999 and cannot overflow: "1001" fails only at the
  // limit below, "00010" already here.
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9' || p - text >= 4) return false;
    n = n * 10 + (*p - '0');
  }
  if (n > RM_MAX_RUNS_KEPT) return false;
  *keep = n;
  return true;
}

}  // namespace

void run_record_remember(int argc, char **argv) {
  // With argc 0 the range is empty.
  arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool run_record_setting(std::string *problem) {
  int keep = 0;
  if (runs_kept(&keep)) return true;
  *problem = "VANTREL_RUNS must be a number of runs to keep, 0 to 1000";
  return false;
}

bool run_record_declare(const char *program, int64_t undoes, std::string *problem) {
  rm_run_declaration run;
  if (!run_record_setting(problem)) return false;
  runs_kept(&run.keep);
  run.program = program;
  run.arguments = arguments;
  run.undoes = undoes;
  run.field_offset = offsetof(user_account, credits);
  run.field_length = sizeof(user_account{}.credits);
  rm_declare_run(ACCOUNT_FILE_NAME, run);
  return true;
}
