// rmutil's command line: the usage, the commands by name, the conventions
// every command shares (--help, --, unknown options), and the end of every
// run (output that failed, memory that ran out).
#include "tools/rmutil.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "recman/status.h"
#include "tools/progress.h"
#include "tools/rmutil_shared.h"
#include "version.h"

namespace {

// A command: its name, its usage lines, its operands (file names) and its
// options, the words of those that take a value, and its run.
struct command {
  const char *name;
  const char *usage;
  size_t operands;
  std::vector<const char *> flags;
  std::vector<const char *> valued;
  int (*run)(int argc, char **argv);
};

const command COMMANDS[] = {
    {"create",
     "usage: rmutil create FILE --record-length N [--variable] [--page-size N]\n"
     "                     --key KEYDEF [--key KEYDEF]... [--replace]\n"
     "Creates an empty record file. KEYDEF is POSITION:LENGTH[:TYPE][:FLAG]..., TYPE\n"
     "string (default), zstring, integer or unsigned, FLAG dup, mod, nocase, desc or\n"
     "seg (the next --key is a further segment of this key). --replace replaces a\n"
     "file that exists.\n",
     1,
     {"--variable", "--replace"},
     {"--record-length", "--page-size", "--key"},
     rmutil_create},
    {"stat",
     "usage: rmutil stat FILE\n"
     "Shows the layout and counts of a record file, and the create line of its layout.\n",
     1,
     {},
     {},
     rmutil_stat},
    {"load",
     "usage: rmutil load FILE SEQFILE|- [--replace [--allow-empty]]\n"
     "Inserts every record of the sequential file (- for standard input) into FILE,\n"
     "all of them or none. --replace restores FILE from a saved copy: FILE is built\n"
     "anew beside itself, in its own layout, and put in place only when every record\n"
     "loaded and the check passed; else FILE stays as it was. A copy of no record\n"
     "empties FILE only with --allow-empty.\n",
     2,
     {"--replace", "--allow-empty"},
     {},
     rmutil_load},
    {"save",
     "usage: rmutil save FILE SEQFILE|- [--key N] [--salvage [--layout OTHER]]\n"
     "Writes every record of FILE in the sequential format to SEQFILE (- for standard\n"
     "output), in the order of key N or else in position order. --salvage saves every\n"
     "record of a damaged file that can still be read, and names every loss; --layout\n"
     "takes the layout of OTHER, a file of the same layout, where FILE's is lost.\n",
     2,
     {"--salvage"},
     {"--key", "--layout"},
     rmutil_save},
    {"check",
     "usage: rmutil check FILE\n"
     "Checks a record file: its pages, every record against its keys and the counts.\n",
     1,
     {},
     {},
     rmutil_check},
};

const char USAGE[] =
    "usage: rmutil create FILE --record-length N [--variable] [--page-size N]\n"
    "                     --key KEYDEF [--key KEYDEF]... [--replace]\n"
    "       rmutil stat FILE\n"
    "       rmutil load FILE SEQFILE|- [--replace [--allow-empty]]\n"
    "       rmutil save FILE SEQFILE|- [--key N] [--salvage [--layout OTHER]]\n"
    "       rmutil check FILE\n"
    "       rmutil COMMAND --help\n"
    "       rmutil --help | -h | --version\n"
    "KEYDEF is POSITION:LENGTH[:TYPE][:FLAG]..., TYPE string (default), zstring,\n"
    "integer or unsigned, FLAG dup, mod, nocase, desc or seg (the next --key is a\n"
    "further segment of this key). rmutil stat prints the create line of a file.\n"
    "load --replace restores FILE from a saved copy: FILE is built anew beside\n"
    "itself, in its own layout, and put in place only when every record loaded\n"
    "and the check passed; else FILE stays as it was.\n"
    "A FILE or SEQFILE whose name begins with - comes after --, which ends the\n"
    "options: rmutil stat -- -old.dat\n"
    "Exit status: 0 done and the file sound, 1 the file has problems (check found\n"
    "some, save --salvage lost or left out anything), 2 a usage error or a failure.\n";

bool is(const char *arg, const char *word) {
  return std::strcmp(arg, word) == 0;
}

bool listed(const std::vector<const char *> &words, const char *arg) {
  for (const char *w : words)
    if (is(arg, w)) return true;
  return false;
}

// Whether the option named by arg up to `end` is one of the command's.
bool listed_prefix(const command &c, const char *arg, const char *end) {
  const std::string name(arg, end);
  return listed(c.flags, name.c_str()) || listed(c.valued, name.c_str());
}

// The command's arguments put in the order it reads them: its operands
// first, then its options with their values. Options may stand anywhere
// before "--", a value after its option or joined to it by '='
// (--key=1:30); after it every argument is an operand, and one that begins
// with '-' (but "-" itself, standard input or output) is named through "./"
// so that no command takes it for an option. Returns the exit status of
// --help, or -1 to go on; an unknown option is a usage error.
int order_arguments(const command &c, int argc, char **argv, std::vector<std::string> *out) {
  std::vector<std::string> operands, options;
  bool ended = false;
  for (int i = 2; i < argc; ++i) {
    const char *arg = argv[i];
    if (ended || arg[0] != '-' || is(arg, "-")) {
      operands.push_back(ended && arg[0] == '-' && !is(arg, "-") ? std::string("./") + arg : arg);
    } else if (is(arg, "--")) {
      ended = true;
    } else if (is(arg, "--help") || is(arg, "-h")) {
      rmutil_print("%s", c.usage);
      return RMUTIL_DONE;
    } else if (listed(c.flags, arg)) {
      options.push_back(arg);
    } else if (listed(c.valued, arg)) {
      options.push_back(arg);
      if (i + 1 < argc) options.push_back(argv[++i]);
    } else if (const char *equals = std::strchr(arg, '=');
               equals && arg[1] == '-' && listed_prefix(c, arg, equals)) {
      // --record-length=338, as GNU programs take it, is --record-length 338.
      const std::string name(arg, equals);
      if (!listed(c.valued, name.c_str()))
        return rmutil_usage_error(std::string(c.name) + ": " + name + " takes no value");
      options.push_back(name);
      options.push_back(equals + 1);
    } else {
      struct stat info {};
      const bool a_file = stat(arg, &info) == 0;
      const std::string shown = rmutil_message_name(arg);
      return rmutil_usage_error(std::string(c.name) + ": unknown option " + shown +
                                (a_file ? std::string(" (a file whose name begins with - comes "
                                                      "after --: rmutil ") +
                                              c.name + " -- " + rmutil_shell_word(arg) + ")"
                                        : std::string()));
    }
  }
  out->assign(operands.begin(), operands.end());
  out->insert(out->end(), options.begin(), options.end());
  return -1;
}

int run_command(int argc, char **argv) {
  // "rmutil -- COMMAND ..." is "rmutil COMMAND ...".
  if (argc >= 2 && is(argv[1], "--")) {
    argv[1] = argv[0];
    --argc, ++argv;
  }
  if (argc < 2) return rmutil_usage_error("no command given");
  const char *name = argv[1];
  for (const command &c : COMMANDS) {
    if (!is(name, c.name)) continue;
    std::vector<std::string> args;
    if (const int status = order_arguments(c, argc, argv, &args); status >= 0) return status;
    std::vector<char *> ordered = {argv[0], argv[1]};
    for (std::string &a : args) ordered.push_back(a.data());
    ordered.push_back(nullptr);
    return c.run(static_cast<int>(ordered.size() - 1), ordered.data());
  }
  if (is(name, "--help") || is(name, "-h")) {
    rmutil_print("%s", USAGE);
    return RMUTIL_DONE;
  }
  if (is(name, "--version")) {
    rmutil_print("rmutil (Vantrel) %s\n", VANTREL_VERSION);
    return RMUTIL_DONE;
  }
  if (name[0] == '-')
    return rmutil_usage_error(std::string("unknown option ") + rmutil_message_name(name));
  return rmutil_usage_error(std::string("unknown command: ") + rmutil_message_name(name));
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
