/*
 * Calls rm_install first, then makes rmutil_main's result the process exit status.
 */
#include "recman/recman.h"
#include "tools/rmutil.h"

int main(int argc, char **argv) {
  rm_install();
  return rmutil_main(argc, argv);
}
