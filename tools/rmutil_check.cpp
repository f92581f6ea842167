// rmutil check: verifies a record file and names every problem it finds.
#include <cstdio>
#include <string>
#include <vector>

#include "recman/recman.h"
#include "recman/status.h"
#include "tools/progress.h"
#include "tools/rmutil_shared.h"

int rmutil_check(int argc, char **argv) {
  if (argc != 3) return rmutil_usage_error("check takes one file");
  const char *file = argv[2];
  std::vector<std::string> problems;
  int status = rm_check_file(file, &problems, progress_checked);
  rmutil_keep_cause(status);
  progress_end();
  // A file that open refuses for damage that no record needs: that damage
  // is the problem, and the salvage reads past it.
  rm_damaged_layout damaged;
  if (status == RM_NOT_A_RECORD_FILE && rm_read_damaged_layout(file, &damaged) == 0) {
    for (const std::string &d : damaged.damage)
      problems.push_back(d + ", and the record manager refuses to open the file for it");
    status = 0;
  }
  if (status) return rmutil_failed(file, status == RM_OUT_OF_MEMORY ? "check" : "open", status);
  if (problems.empty()) {
    rmutil_print("ok\n");
    return RMUTIL_DONE;
  }
  for (const std::string &p : problems)
    rmutil_print("%s: %s\n", rmutil_message_name(file).c_str(), p.c_str());
  std::fprintf(stderr, "rmutil: %s: the file has problems; %s\n", rmutil_message_name(file).c_str(),
               rmutil_salvage_hint(file).c_str());
  return RMUTIL_PROBLEMS;
}
