// vtrel-undo: puts back the accounts that a report of vtrel names as
// changed. Loads the record manager, as vtrel does, then runs the undo.
#include "app/undo.h"
#include "recman/recman.h"

int main(int argc, char **argv) {
  rm_install();
  return undo_main(argc, argv);
}
