#include "app/undo.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/account_file.h"
#include "app/kept_report.h"
#include "app/report.h"
#include "datafile/datafile.h"
#include "platform/charset.h"
#include "version.h"

namespace {

constexpr int UNDONE = 0, SOME_LEFT_ALONE = 1, FAILED = 2;
constexpr size_t DAMAGED_SHOWN = 10;  // damaged lines named one by one

const char USAGE[] =
    "usage: vtrel-undo REPORT\n"
    "       vtrel-undo --help | -h | --version\n"
    "Puts every account that the report of a vtrel run (or of vtrel-undo) names\n"
    "as changed back to its balance before the change. Run it in the host's\n"
    "directory, beside bbsusr.dat. Its own report goes to standard output in\n"
    "vtrel's form, so that an undo can be undone too:\n"
    "  vtrel-undo night.txt > undo.txt\n"
    "Exit status: 0 every account undone, 1 some left alone (each named on\n"
    "standard error), 2 a usage error or a report it cannot read, 90 a fatal\n"
    "report, as in vtrel.\n";

// --- messages on standard error -------------------------------------------------

bool message_failed = false;  // a message could not be written (a closed pipe aside)
bool messages_gone = false;   // standard error's reader has gone

__attribute__((format(printf, 1, 2))) void say(const char *format, ...) {
  if (messages_gone) return;
  va_list args;
  va_start(args, format);
  errno = 0;
  const int n = std::vfprintf(stderr, format, args);
  va_end(args);
  if (n >= 0 && !std::ferror(stderr)) return;
  if (errno == EPIPE)
    messages_gone = true;
  else
    message_failed = true;
  std::clearerr(stderr);
}

// Text for a message or a report line, at most room - 1 bytes, terminated:
// `text` in the locale's charset, or in code page 437 when `cp437` is set,
// with every character that could command a terminal as '?'.
void shown(const char *text, size_t length, bool cp437, char *out, size_t room) {
  const bool one_byte = charset_locale_kind() == CHARSET_8BIT;
  size_t at = 0;
  for (size_t i = 0; i < length && at + CHARSET_GLYPH_BYTES < room; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || (!cp437 && one_byte && c >= 0x80 && c <= 0x9F)) {
      out[at++] = '?';
    } else if (cp437 && c >= 0x80) {
      const int n = charset_glyph(c, out + at);
      if (n == 0) out[at] = '?';
      at += n == 0 ? 1 : static_cast<size_t>(n);
    } else {
      out[at++] = static_cast<char>(c);
    }
  }
  out[at] = 0;
}

std::string shown_name(const char *name) {
  std::string out(std::strlen(name) * CHARSET_GLYPH_BYTES + CHARSET_GLYPH_BYTES + 1, '\0');
  shown(name, std::strlen(name), false, out.data(), out.size());
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string report_name;  // the report's name as messages show it

const char *plural(size_t n, const char *one, const char *more) {
  return n == 1 ? one : more;
}

// --- the report -----------------------------------------------------------------

const char *open_next_step(int error) {
  switch (error) {
    case ENOENT:
      return "; give the file that vtrel's report went to (vtrel +100 sysop > REPORT)";
    case EACCES:
      return "; check the permissions of the report and of its folder";
    default:
      return "";
  }
}

// The report's bytes into *text; false after saying why there are none.
bool read_report(const char *path, std::string *text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    say("vtrel-undo: %s: cannot open the report: %s%s\n", report_name.c_str(), std::strerror(error),
        open_next_step(error));
    return false;
  }
  struct stat report, output;
  bool read_all = fstat(fd, &report) == 0;
  if (read_all && (S_ISDIR(report.st_mode) || S_ISCHR(report.st_mode) || S_ISBLK(report.st_mode))) {
    say("vtrel-undo: %s: a %s, not a report; give the file that vtrel's report went to\n",
        report_name.c_str(), S_ISDIR(report.st_mode) ? "folder" : "device");
    ::close(fd);
    return false;
  }
  if (read_all && fstat(STDOUT_FILENO, &output) == 0 && S_ISREG(output.st_mode) &&
      output.st_dev == report.st_dev && output.st_ino == report.st_ino) {
    say("vtrel-undo: %s: standard output is the report itself; write the undo's report to "
        "another file (vtrel-undo REPORT > undo.txt)%s\n",
        report_name.c_str(),
        report.st_size == 0 ? ". The shell's > emptied the report before vtrel-undo started: "
                              "undo a copy of it, if one is kept, or set the run's accounts "
                              "right by hand"
                            : "");
    ::close(fd);
    return false;
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int error = errno;
      say("vtrel-undo: %s: cannot read the report: %s\n", report_name.c_str(),
          std::strerror(error));
      read_all = false;
      break;
    }
  }
  ::close(fd);
  return read_all;
}

const char *locale_name() {
  for (const char *variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char *value = std::getenv(variable);
    if (value && value[0]) return value;
  }
  return "C";
}

int refuse_damaged(const kept_report &report) {
  size_t named = 0;
  for (const kept_damage &d : report.damaged) {
    if (named++ == DAMAGED_SHOWN) break;
    say("vtrel-undo: %s, line %u: not as vtrel writes it: %s\n", report_name.c_str(), d.number,
        d.reason);
  }
  if (report.damaged.size() > DAMAGED_SHOWN)
    say("vtrel-undo: %s: and %zu more %s not as vtrel writes them\n", report_name.c_str(),
        report.damaged.size() - DAMAGED_SHOWN,
        plural(report.damaged.size() - DAMAGED_SHOWN, "line", "lines"));
  say("vtrel-undo: %s: nothing was undone, since a line that is not as vtrel wrote it could "
      "undo the wrong account. Put each line back as vtrel wrote it, or delete it (its account "
      "is then left as it is), and run vtrel-undo again.\n",
      report_name.c_str());
  if (report.short_damage)
    say("vtrel-undo: a line shorter than the columns is often the end of the line before it, "
        "wrapped by a mail program or an editor: join the two.\n");
  if (report.foreign_damage)
    say("vtrel-undo: a report written for a terminal is read in the locale's character set "
        "(now %s): run vtrel-undo in the locale the report was written in.\n",
        locale_name());
  return FAILED;
}

// --- matching the report's lines to the accounts --------------------------------

// What the walk found for one change line: of the last account whose
// columns read as the line's, what deciding needs.
struct line_match {
  uint32_t accounts = 0;   // accounts whose columns read as the line's
  uint32_t last_seen = 0;  // the walk's count at the last of them
  uint32_t twin = 0;       // another line that names the same account, by its number
  int32_t position = 0;
  int32_t balance = 0;
  bool cut = false, short_record = false;
};

enum verdict : uint8_t { PUT_BACK, ALREADY, LEFT_ALONE };

struct undo_state {
  const char *text = nullptr;
  std::vector<const kept_line *> changes;  // the change lines, in the report's order
  std::vector<line_match> matches;         // by change line
  std::vector<verdict> verdicts;           // by change line
  std::unordered_map<std::string_view, uint32_t> first_with_columns;
  std::vector<uint32_t> next_with_columns;  // by change line: the next with its columns, or none
  size_t put_back = 0, already = 0, left_alone = 0;
};
constexpr uint32_t NONE = UINT32_MAX;

std::string_view columns_of(const undo_state &s, const kept_line &line) {
  return std::string_view(s.text + line.columns_at, line.columns_length);
}

void index_changes(undo_state *s, const kept_report &report) {
  for (const kept_line &line : report.lines)
    if (line.kind == KEPT_CHANGE) s->changes.push_back(&line);
  s->matches.resize(s->changes.size());
  s->verdicts.assign(s->changes.size(), LEFT_ALONE);
  s->next_with_columns.assign(s->changes.size(), NONE);
  s->first_with_columns.reserve(s->changes.size());
  for (uint32_t i = static_cast<uint32_t>(s->changes.size()); i-- > 0;) {
    auto [at, fresh] = s->first_with_columns.try_emplace(columns_of(*s, *s->changes[i]), i);
    if (!fresh) {
      s->next_with_columns[i] = at->second;
      at->second = i;
    }
  }
}

// The account's columns in both forms, the second empty when they are the same.
struct account_columns {
  char stored[REPORT_LINE_BYTES], terminal[REPORT_LINE_BYTES];
  std::string_view as_stored, for_terminal;
  explicit account_columns(const user_account &a) {
    const report_account view = account_report_view(a);
    as_stored = {stored, report_columns(stored, REPORT_AS_STORED, view)};
    for_terminal = {terminal, report_columns(terminal, REPORT_FOR_TERMINAL, view)};
    if (for_terminal == as_stored) for_terminal = {};
  }
  bool read_as(std::string_view columns) const {
    return columns == as_stored || (!for_terminal.empty() && columns == for_terminal);
  }
};

void note_account(undo_state *s, std::string_view columns, const account_visit &v, uint32_t count) {
  if (columns.empty()) return;
  const auto found = s->first_with_columns.find(columns);
  if (found == s->first_with_columns.end()) return;
  for (uint32_t i = found->second; i != NONE; i = s->next_with_columns[i]) {
    line_match &m = s->matches[i];
    if (m.last_seen == count) continue;
    m.last_seen = count;
    ++m.accounts;
    m.position = v.position;
    m.balance = account_credits(v.account);
    m.cut = v.cut;
    m.short_record = v.short_record;
  }
}

// Walks every account of the current file, as vtrel does.
void match_accounts(undo_state *s) {
  account_visit v;
  uint32_t count = 0;
  if (!account_walk_first(&v)) return;
  do {
    ++count;
    const account_columns columns(v.account);
    note_account(s, columns.as_stored, v, count);
    note_account(s, columns.for_terminal, v, count);
  } while (account_walk_next(&v));
}

// Two lines that name one account: both are left alone.
void find_twins(undo_state *s) {
  std::unordered_map<int32_t, uint32_t> line_of_position;
  for (uint32_t i = 0; i < s->changes.size(); ++i) {
    line_match &m = s->matches[i];
    if (m.accounts != 1) continue;
    const auto [at, fresh] = line_of_position.try_emplace(m.position, i);
    if (fresh) continue;
    m.twin = s->changes[at->second]->number;
    if (s->matches[at->second].twin == 0) s->matches[at->second].twin = s->changes[i]->number;
  }
}

// Names the account of a line left alone, and why.
__attribute__((format(printf, 3, 4))) void say_left_alone(undo_state *s, const kept_line &line,
                                                          const char *why, ...) {
  ++s->left_alone;
  char id[REPORT_LINE_BYTES], cls[REPORT_LINE_BYTES], reason[REPORT_LINE_BYTES];
  size_t at, length;
  kept_field(line, s->text, 0, &at, &length);
  shown(s->text + at, length, !line.for_terminal, id, sizeof id);
  kept_field(line, s->text, 1, &at, &length);
  shown(s->text + at, length, !line.for_terminal, cls, sizeof cls);
  va_list args;
  va_start(args, why);
  std::vsnprintf(reason, sizeof reason, why, args);
  va_end(args);
  say("vtrel-undo: %s, line %u: account \"%s\", class \"%s\": left alone: %s\n",
      report_name.c_str(), line.number, id, cls, reason);
}

const char *const LONGER = "its stored record is longer than 338 bytes, which is never rewritten";
const char *const SHORTER = "its stored record is shorter than 338 bytes, which is never rewritten";

// What to do with each change line, from what the walk found; the accounts
// left alone are named.
void decide(undo_state *s) {
  bool any_found = false;
  for (const line_match &m : s->matches) any_found = any_found || m.accounts > 0;
  if (!any_found) {
    s->left_alone = s->changes.size();
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder)) std::strcpy(folder, ".");
    say("vtrel-undo: %s: none of the %zu %s it names as changed is in bbsusr.dat here (%s): is it "
        "the report of another account file? Run vtrel-undo in the folder of the file the run "
        "changed.\n",
        report_name.c_str(), s->changes.size(), plural(s->changes.size(), "account", "accounts"),
        folder);
    return;
  }
  for (uint32_t i = 0; i < s->changes.size(); ++i) {
    const kept_line &line = *s->changes[i];
    const line_match &m = s->matches[i];
    const int32_t balance = m.balance;
    verdict &v = s->verdicts[i];
    v = LEFT_ALONE;
    if (m.accounts == 0)
      say_left_alone(s, line,
                     "no account of bbsusr.dat has this id and class (deleted, renamed "
                     "or given another class since the run)");
    else if (m.accounts > 1)
      say_left_alone(s, line,
                     "%u accounts of bbsusr.dat read as this line (ids that begin alike beyond "
                     "the 30 columns a line shows, or control characters shown as ?), and "
                     "vtrel-undo does not guess which",
                     m.accounts);
    else if (m.twin)
      say_left_alone(s, line, "line %u names the same account", m.twin);
    else if (m.cut || m.short_record)
      say_left_alone(s, line, "%s", m.cut ? LONGER : SHORTER);
    else if (balance == line.before)
      v = ALREADY;
    else if (balance == line.after)
      v = PUT_BACK;
    else
      say_left_alone(s, line,
                     "its balance is %ld, neither %ld (before the run) nor %ld (after it): it "
                     "changed since",
                     static_cast<long>(balance), static_cast<long>(line.before),
                     static_cast<long>(line.after));
    if (v == ALREADY) ++s->already;
  }
}

// Puts back each account so decided, read and checked again first: another
// program may have changed it meanwhile.
void put_back(undo_state *s, report_form form) {
  for (uint32_t i = 0; i < s->changes.size(); ++i) {
    if (s->verdicts[i] != PUT_BACK) continue;
    const kept_line &line = *s->changes[i];
    account_visit v;
    if (!account_read_at(s->matches[i].position, &v)) {
      say_left_alone(s, line, "it was deleted while vtrel-undo ran");
      continue;
    }
    const std::string_view columns = columns_of(*s, line);
    const int32_t balance = account_credits(v.account);
    if (!account_columns(v.account).read_as(columns))
      say_left_alone(s, line, "its id or class changed while vtrel-undo ran");
    else if (v.cut || v.short_record)
      say_left_alone(s, line, "%s", v.cut ? LONGER : SHORTER);
    else if (balance == line.before)
      ++s->already;
    else if (balance != line.after)
      say_left_alone(s, line, "its balance changed to %ld while vtrel-undo ran",
                     static_cast<long>(balance));
    else {
      account_rewrite(&v, line.before, form);
      ++s->put_back;
    }
  }
}

// --- the run ----------------------------------------------------------------------

// The undo's summary line, the first of its report, and the report begun.
void begin_report(const char *consequence) {
  std::printf("Action=UNDO, Report=%s, \n", report_name.c_str());
  std::fflush(stdout);
  report_begin(consequence);
}

bool account_file_here() {
  struct stat st;
  if (stat(ACCOUNT_FILE_NAME, &st) == 0 || errno != ENOENT) return true;
  char folder[PATH_MAX];
  if (!getcwd(folder, sizeof folder)) std::strcpy(folder, ".");
  say("vtrel-undo: %s: no such file in this folder (%s); run vtrel-undo in the host's "
      "directory, where the report's run was made; nothing was undone\n",
      ACCOUNT_FILE_NAME, folder);
  return false;
}

int undo(const char *path) {
  std::string text;
  if (!read_report(path, &text)) return FAILED;
  kept_report report;
  kept_report_read(text.data(), text.size(), &report);
  if (!report.damaged.empty()) return refuse_damaged(report);
  if (report.whole_lines == 0) {
    say("vtrel-undo: %s: not one whole line: no report of vtrel, or the report of a run that "
        "stopped before its summary line, which changed nothing; nothing to undo\n",
        report_name.c_str());
    return FAILED;
  }
  if (report.partial_last)
    say("vtrel-undo: %s, line %u: not whole (the run stopped while writing it), so its account "
        "was not changed: nothing to undo there\n",
        report_name.c_str(), report.whole_lines + 1);
  undo_state s;
  s.text = text.data();
  index_changes(&s, report);
  if (report.list || s.changes.empty()) {
    begin_report("No account was changed.");
    report_flush();
    say(report.list ? "vtrel-undo: %s: the report of a list (vtrel LIST), which changes nothing: "
                      "nothing to undo\n"
                    : "vtrel-undo: %s: the run changed no account: nothing to undo\n",
        report_name.c_str());
    return message_failed ? FAILED : UNDONE;
  }
  if (!account_file_here()) return FAILED;
  begin_report("No account after its last whole line was changed.");
  const report_form form = report_form_for_output();
  datafile *file = df_open(ACCOUNT_FILE_NAME, USER_ACCOUNT_LENGTH);
  df_select(file);
  match_accounts(&s);
  find_twins(&s);
  decide(&s);
  // Every account left alone is named before anything changes, or nothing does.
  if (message_failed) return FAILED;
  put_back(&s, form);
  report_flush();
  df_close(file);
  say("vtrel-undo: %s: %zu %s put back to %s balance before the run, %zu already there, %zu "
      "left alone\n",
      report_name.c_str(), s.put_back, plural(s.put_back, "account", "accounts"),
      plural(s.put_back, "its", "their"), s.already, s.left_alone);
  if (s.left_alone > 0)
    say("vtrel-undo: the accounts left alone are named above: look at each (vtrel LIST shows "
        "it) and set it right where it must be\n");
  if (message_failed) return FAILED;
  return s.left_alone > 0 ? SOME_LEFT_ALONE : UNDONE;
}

int usage_error(const std::string &problem) {
  say("vtrel-undo: %s\nTry 'vtrel-undo --help'.\n", problem.c_str());
  return FAILED;
}

// Text on standard output that must be written: help and version.
int print(const char *text) {
  errno = 0;
  if (std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0) return UNDONE;
  say("vtrel-undo: standard output: write failed: %s\n", std::strerror(errno ? errno : EIO));
  return FAILED;
}

bool is(const char *arg, const char *option) {
  return std::strcmp(arg, option) == 0;
}

int run(int argc, char **argv) {
  std::vector<const char *> reports;
  bool options = true, help = false, version = false;
  std::string unknown;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (options && is(arg, "--")) {
      options = false;
    } else if (options && (is(arg, "--help") || is(arg, "-h"))) {
      help = true;
    } else if (options && is(arg, "--version")) {
      version = true;
    } else if (options && is(arg, "-")) {
      if (unknown.empty()) unknown = "give the report's file name: standard input is not read";
    } else if (options && arg[0] == '-') {
      if (unknown.empty()) unknown = "unknown option: " + shown_name(arg);
    } else {
      reports.push_back(arg);
    }
  }
  if (help) return print(USAGE);
  if (version) return print("vtrel-undo (Vantrel) " VANTREL_VERSION "\n");
  if (!unknown.empty()) return usage_error(unknown);
  if (reports.empty()) return usage_error("no report named");
  if (reports.size() > 1)
    return usage_error("one report at a time (" + shown_name(reports[1]) + " is a second one)");
  report_name = shown_name(reports[0]);
  return undo(reports[0]);
}

}  // namespace

int undo_main(int argc, char **argv) {
  // A report piped into a reader that stops early (`| head`) must not end
  // the undo halfway: writes to a closed pipe fail quietly instead.
  signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc &) {
    // Only reading the report and matching it allocate, before anything
    // changes.
    say("vtrel-undo: %s: not enough memory to read the report and match it; free memory and "
        "run again; nothing was undone\n",
        report_name.empty() ? "the report" : report_name.c_str());
    return FAILED;
  }
}
