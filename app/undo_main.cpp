// vtrel-undo: puts back the accounts that a report of vtrel names as
// changed. Loads the record manager, as vtrel does, then runs the undo.
#include "app/report.h"
#include "app/undo.h"
#include "recman/recman.h"

int main(int argc, char **argv) {
  report_wait_for_output();
  rm_install();
  return undo_main(argc, argv);
}
