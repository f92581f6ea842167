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

// The standard decimal-to-long rule: white space skipped, one optional
// sign, the digits up to the first other character (none: 0). False when the
// value lies beyond the signed 32-bit range; the digits are read no further
// than that, so no number of them can overflow.
bool decimal_value(const char *text, int32_t *out) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  const int64_t limit = negative ? -int64_t{INT32_MIN} : INT32_MAX;
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > limit) return false;
  }
  *out = static_cast<int32_t>(negative ? -value : value);
  return true;
}

const char *class_of(const char *arg) {
  return arg[0] == '!' ? arg + 1 : arg;
}

// The class a name stands for, as the account file holds classes: its
// characters read in the locale's charset, each as its code page 437 byte,
// when every one of them has one; otherwise the name's bytes as they are
// (typed as $'\x90lite', say). Into out (room bytes, terminated, cut to fit);
// returns the number of characters the class has.
size_t class_in_cp437(const char *name, char *out, size_t room) {
  const size_t length = std::strlen(name);
  size_t read = 0, characters = 0;
  for (uint8_t c = 0; read < length; ++characters) {
    const int n = charset_read_glyph(name + read, length - read, &c);
    if (n <= 0) break;
    if (characters + 1 < room) out[characters] = static_cast<char>(c);
    read += static_cast<size_t>(n);
  }
  if (read < length) {  // not all of it is code page 437 text: its bytes
    characters = length;
    for (size_t i = 0; i + 1 < room && i < length; ++i) out[i] = name[i];
  }
  out[characters < room ? characters : room - 1] = 0;
  return characters;
}

// Writes a class name as typed, in the locale's charset, with its ASCII
// letters in capitals, as the filter holds them. In a charset of several
// bytes per character (GB18030, Big5, EUC) a byte of 80h or more begins a
// character, and the byte after it belongs to that character even when it
// reads as a letter ("\x81a" is one Chinese character, "\x81A" another);
// GB18030's four-byte characters have a digit second.
void put_class_name(const char *name, std::FILE *out) {
  const bool multibyte = charset_locale_kind() == CHARSET_MULTIBYTE;
  for (const char *c = name; *c; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if (!multibyte || b < 0x80) {
      std::fputc(upper(*c), out);
      continue;
    }
    std::fputc(*c, out);  // the character's first byte; then the rest as they are
    if (!c[1]) break;
    std::fputc(*++c, out);
    if (*c >= '0' && *c <= '9')
      for (int i = 0; i < 2 && c[1]; ++i) std::fputc(*++c, out);
  }
}

constexpr int SCREEN_COLUMNS = 80;
constexpr size_t SHOWN_ARGUMENT = 40;  // characters of a refused argument shown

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

// The refusal of an argument on the screen: `before`, the argument's first
// 40 characters (and "..." when there are more), `after`. The screen shows
// code page 437: the argument's characters, typed in the locale's charset,
// are shown as the code page 437 characters they are, and any that code page
// 437 lacks, or a control, as '?'.
void refuse_argument(const char *before, const char *arg, const char *after) {
  char message[SHOWN_ARGUMENT + 160];
  size_t at = 0;
  auto add = [&](const char *text) {
    const size_t n = std::strlen(text);
    std::memcpy(message + at, text, n);
    at += n;
  };
  add(before);
  const size_t length = std::strlen(arg);
  size_t read = 0;
  for (size_t shown = 0; read < length && shown < SHOWN_ARGUMENT; ++shown) {
    uint8_t c = '?';
    const int n = charset_read_glyph(arg + read, length - read, &c);
    read += n > 0 ? static_cast<size_t>(n) : 1;
    message[at++] = static_cast<char>(n > 0 ? c : '?');
  }
  if (read < length) add("...");
  add(after);
  message[at] = 0;
  print_wrapped(message);
}

void refuse_class(const char *arg) {
  static_assert(CLASS_FILTER_LIMIT == 15, "the message names the limit");
  refuse_argument("Class \"", arg, "\" is too long: at most 15 characters.\n");
}

void refuse_amount(const char *arg) {
  refuse_argument("Amount \"", arg, "\" is out of range: from -2147483648 to 2147483647.\n");
}

}  // namespace

bool print_usage() {
  scr_printf("%s %s\n", "Vantrel", VANTREL_VERSION);
  errno = 0;
  bool written = true;
  for (const char *line : USAGE_LINES) written = std::printf("%s\n", line) > 0 && written;
  if (std::fflush(stdout) == 0 && written && !std::ferror(stdout)) return true;
  std::fprintf(stderr, "vtrel: standard output: write failed: %s\n",
               std::strerror(errno ? errno : EIO));
  return false;
}

const char *overlong_class(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (equals_folded(arg, "LIST") || is_action(arg)) continue;
    char cls[CLASS_FILTER_LIMIT + 1];
    if (class_in_cp437(class_of(arg), cls, sizeof cls) > CLASS_FILTER_LIMIT) return arg;
  }
  return nullptr;
}

const char *out_of_range_amount(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    int32_t amount;
    if (!equals_folded(arg, "LIST") && is_action(arg) && !decimal_value(arg + 1, &amount))
      return arg;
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
      decimal_value(arg + 1, &s->amount);
      std::fputs("Action=", out);
      std::fputs(s->action == '-' ? "SUBTRACT, " : s->action == '+' ? "ADD, " : "SET, ", out);
      std::fprintf(out, "Amount=%ld, ", static_cast<long>(s->amount));
    } else {
      if (arg[0] == '!') s->exclude_class = true;
      const char *name = class_of(arg);
      class_in_cp437(name, s->class_filter, sizeof s->class_filter);
      for (char &c : s->class_filter) c = upper(c);
      // The summary names the class as it was typed, in the locale's charset.
      std::fprintf(out, "Class=%s", s->exclude_class ? "NOT " : "");
      put_class_name(name, out);
      std::fputs(", ", out);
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
  if (argc <= 1) {
    print_usage();
    return 1;
  }
  // Asked for, the usage text is a success, if it could be written.
  if (asks_for(argc, argv, {"--help", "-h"})) return print_usage() ? 0 : 1;
  if (asks_for(argc, argv, {"--version"})) {
    // A version that could not be written is no success.
    errno = 0;
    if (std::printf("vtrel (Vantrel) %s\n", VANTREL_VERSION) > 0 && std::fflush(stdout) == 0)
      return 0;
    std::fprintf(stderr, "vtrel: standard output: write failed: %s\n",
                 std::strerror(errno ? errno : EIO));
    return 1;
  }
  // An amount is a signed 32-bit number: one beyond that (a digit too many)
  // is refused rather than wrapped into another, huge change of every account.
  if (const char *arg = out_of_range_amount(argc, argv)) {
    refuse_amount(arg);
    print_usage();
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
