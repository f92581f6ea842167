// rmutil's command line: the usage, the commands by name, and the end of
// every run (output that failed, memory that ran out).
#include "tools/rmutil.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "recman/status.h"
#include "tools/progress.h"
#include "tools/rmutil_shared.h"
#include "version.h"

namespace {

const char USAGE[] =
    "usage: rmutil create FILE --record-length N [--variable] [--page-size N]\n"
    "                     --key KEYDEF [--key KEYDEF]... [--replace]\n"
    "       rmutil stat FILE\n"
    "       rmutil load FILE SEQFILE|- [--replace [--allow-empty]]\n"
    "       rmutil save FILE SEQFILE|- [--key N] [--salvage [--layout OTHER]]\n"
    "       rmutil check FILE\n"
    "       rmutil --help | -h | --version\n"
    "KEYDEF is POSITION:LENGTH[:TYPE][:FLAG]..., TYPE string (default), zstring,\n"
    "integer or unsigned, FLAG dup, mod, nocase, desc or seg (the next --key is a\n"
    "further segment of this key). rmutil stat prints the create line of a file.\n"
    "load --replace restores FILE from a saved copy: FILE is built anew beside\n"
    "itself, in its own layout, and put in place only when every record loaded\n"
    "and the check passed; else FILE stays as it was.\n"
    "Exit status: 0 done and the file sound, 1 the file has problems (check found\n"
    "some, save --salvage lost or left out anything), 2 a usage error or a failure.\n";

struct command {
  const char *name;
  int (*run)(int argc, char **argv);
};

const command COMMANDS[] = {
    {"create", rmutil_create}, {"stat", rmutil_stat},   {"load", rmutil_load},
    {"save", rmutil_save},     {"check", rmutil_check},
};

int run_command(int argc, char **argv) {
  if (argc < 2) return rmutil_usage_error("no command given");
  const std::string name = argv[1];
  for (const command &c : COMMANDS)
    if (name == c.name) return c.run(argc, argv);
  if (name == "--help" || name == "-h") {
    rmutil_print("%s", USAGE);
    return RMUTIL_DONE;
  }
  if (name == "--version") {
    rmutil_print("rmutil (Vantrel) %s\n", VANTREL_VERSION);
    return RMUTIL_DONE;
  }
  return rmutil_usage_error("unknown command: " + name);
}

}  // namespace

int rmutil_main(int argc, char **argv) {
  int status;
  try {
    status = run_command(argc, argv);
  } catch (const std::bad_alloc &) {
    // Memory ran out in rmutil's own code (a request that runs out answers 88
    // itself): the same report. On the way here the destructors aborted a
    // load's transaction and removed a save's temporary file.
    try {
      progress_end();
    } catch (const std::bad_alloc &) {
    }
    status = rmutil_failed(argc > 2 ? argv[2] : "rmutil", argc > 1 ? argv[1] : "start",
                           RM_OUT_OF_MEMORY);
  }
  return rmutil_finish(status);
}
