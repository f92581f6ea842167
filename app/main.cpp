// vtrel: the system operator's credit utility. Loads the record manager, as
// an operator does before running the utility, then runs the utility.
#include "app/command_line.h"
#include "app/report.h"
#include "app/run_record.h"
#include "recman/recman.h"

int main(int argc, char **argv) {
  report_wait_for_output();
  rm_install();
  run_record_remember(argc, argv);
  return vtrel_main(argc, argv);
}
