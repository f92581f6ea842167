#include "app/command_line.h"

#include <cstring>

#include "app/account_pass.h"
#include "screen/screen.h"

namespace {

const char *const USAGE_LINES[] = {
    "",
    "Usage:  VTREL {+|-|=}### [!]CLASS LIST",
    "",
    "  +###    add ### credits",
    "  -###    subtract ### credits",
    "  =###    set credits to ### amount",
    "  CLASS   only process users in this class",
    "  !CLASS  only process users not in this class",
    "  LIST    only create report of users, class, credits",
    "          do not process any credit changes",
    "",
    "To save LIST output use:  VTREL LIST > filename.ext",
    "",
    "Run it in the host's directory, where bbsusr.dat lies; changes are written at once.",
};

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_folded(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if (upper(*a) != upper(*b)) return false;
  return *a == *b;
}

bool is_action(const char *arg) {
  return arg[0] == '-' || arg[0] == '+' || arg[0] == '=';
}

// The standard decimal-to-long rule without a range test: the value wraps
// modulo 2^32.
int32_t decimal_value(const char *text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text)
    value = value * 10u + static_cast<uint32_t>(*text - '0');
  return static_cast<int32_t>(negative ? 0u - value : value);
}

const char *class_of(const char *arg) {
  return arg[0] == '!' ? arg + 1 : arg;
}

}  // namespace

void print_usage() {
  scr_printf("%s %s\n", "Vantrel", "1.20");
  for (const char *line : USAGE_LINES) std::printf("%s\n", line);
}

const char *overlong_class(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (equals_folded(arg, "LIST") || is_action(arg)) continue;
    if (std::strlen(class_of(arg)) > CLASS_FILTER_LIMIT) return arg;
  }
  return nullptr;
}

void read_command_line(int argc, char **argv, run_settings *s, std::FILE *out) {
  *s = run_settings{};
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (equals_folded(arg, "LIST")) {
      s->list_only = true;
      std::fputs("List, ", out);
    } else if (is_action(arg)) {
      s->action = arg[0];
      s->amount = decimal_value(arg + 1);
      std::fputs("Action=", out);
      std::fputs(s->action == '-' ? "SUBTRACT, " : s->action == '+' ? "ADD, " : "SET, ", out);
      std::fprintf(out, "Amount=%ld, ", static_cast<long>(s->amount));
    } else {
      if (arg[0] == '!') s->exclude_class = true;
      const char *name = class_of(arg);
      size_t i2 = 0;
      for (; name[i2] && i2 < CLASS_FILTER_LIMIT; ++i2) s->class_filter[i2] = upper(name[i2]);
      s->class_filter[i2] = 0;
      std::fprintf(out, "Class=%s%s, ", s->exclude_class ? "NOT " : "", s->class_filter);
    }
  }
  std::fputs("\n", out);
}

int vtrel_main(int argc, char **argv) {
  if (argc <= 1) {
    print_usage();
    return 1;
  }
  if (const char *arg = overlong_class(argc, argv)) {
    scr_printf("Class \"%.40s\" is too long: at most %d characters.\n", arg, CLASS_FILTER_LIMIT);
    return 1;
  }
  run_settings settings;
  read_command_line(argc, argv, &settings, stdout);
  std::fflush(stdout);
  run_account_pass(settings);
  return 0;
}
