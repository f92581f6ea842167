#include "app/command_line.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "app/account_pass.h"
#include "datafile/datafile.h"
#include "platform/charset.h"
#include "screen/screen.h"
#include "version.h"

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
    "Run it in the host's directory, beside bbsusr.dat; changes are written at once.",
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

constexpr int SCREEN_COLUMNS = 80;
constexpr size_t SHOWN_CLASS = 40;  // characters of a refused class argument shown

// Writes text on the screen at the cursor in one piece, a line break put
// before each word that would run past the screen's last column. REQUIRES:
// text fits `out` with a break before each of its words.
void print_wrapped(const char *text) {
  char out[2 * SCREEN_COLUMNS + 80];
  size_t at = 0;
  size_t column = scr_wherex();
  while (*text && at + 2 < sizeof out) {
    size_t length = 0;
    while (text[length] && text[length] != ' ' && text[length] != '\n') ++length;
    if (length == 0) {
      out[at++] = *text;
      column = *text++ == '\n' ? 0 : (column + 1) % SCREEN_COLUMNS;
      continue;
    }
    if (column > 0 && column + length > SCREEN_COLUMNS) {
      out[at++] = '\n';
      column = 0;
    }
    for (size_t i = 0; i < length && at + 1 < sizeof out; ++i) out[at++] = text[i];
    column = (column + length) % SCREEN_COLUMNS;  // a line filled to its end wraps by itself
    text += length;
  }
  out[at] = 0;
  scr_printf("%s", out);
}

// The refusal of a class argument longer than CLASS_FILTER_LIMIT characters,
// its first 40 characters shown (and "..." when there are more). The screen
// shows code page 437: the argument's characters, typed in the locale's
// charset, are shown as the code page 437 characters they are, and any that
// code page 437 lacks, or a control, as '?'.
void refuse_class(const char *arg) {
  char message[SHOWN_CLASS + 80];
  size_t at = 0;
  auto add = [&](const char *text, size_t n) {
    std::memcpy(message + at, text, n);
    at += n;
  };
  add("Class \"", 7);
  const size_t length = std::strlen(arg);
  size_t read = 0;
  for (size_t shown = 0; read < length && shown < SHOWN_CLASS; ++shown) {
    uint8_t c = '?';
    const int n = charset_read_glyph(arg + read, length - read, &c);
    read += n > 0 ? static_cast<size_t>(n) : 1;
    message[at++] = static_cast<char>(n > 0 ? c : '?');
  }
  if (read < length) add("...", 3);
  static const char tail[] = "\" is too long: at most 15 characters.\n";
  static_assert(CLASS_FILTER_LIMIT == 15, "the message names the limit");
  add(tail, sizeof tail);
  print_wrapped(message);
}

}  // namespace

void print_usage() {
  scr_printf("%s %s\n", "Vantrel", VANTREL_VERSION);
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

bool asks_for(int argc, char **argv, std::initializer_list<const char *> options) {
  for (int i = 1; i < argc; ++i)
    for (const char *option : options)
      if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

int vtrel_main(int argc, char **argv) {
  // A report piped into a reader that stops early (`| head`) must not end the
  // pass halfway: writes to a closed pipe fail quietly instead of killing it.
  signal(SIGPIPE, SIG_IGN);
  if (argc <= 1 || asks_for(argc, argv, {"--help", "-h"})) {
    print_usage();
    return 1;
  }
  if (asks_for(argc, argv, {"--version"})) {
    // A version that could not be written is no success.
    errno = 0;
    if (std::printf("vtrel (Vantrel) %s\n", VANTREL_VERSION) > 0 && std::fflush(stdout) == 0)
      return 0;
    std::fprintf(stderr, "vtrel: standard output: write failed: %s\n",
                 std::strerror(errno ? errno : EIO));
    return 1;
  }
  if (const char *arg = overlong_class(argc, argv)) {
    refuse_class(arg);
    return 1;
  }
  run_settings settings;
  read_command_line(argc, argv, &settings, stdout);
  std::fflush(stdout);
  // A list only reads: it works on a file the operator may only read.
  if (settings.list_only) df_set_open_mode(DF_OPEN_READ_ONLY);
  run_account_pass(settings);
  return 0;
}
