#include "app/kept_report.h"

#include <cstring>
#include <string_view>

#include "app/report.h"
#include "platform/charset.h"

namespace {

// Why a line is damaged, in the order a reading gets to each: of two
// readings of a line, the one that got further names the fault.
enum stage { TOO_SHORT, COLUMNS, TAIL, RANGE, READ };

const char *const STAGE_REASONS[] = {
    "it is shorter than the id and class columns (a line wrapped, cut or edited)",
    "its id and class columns are not where vtrel puts them (a line wrapped or edited)",
    ("after the id and class columns it holds neither a balance, \"OLD -> NEW\" nor a note "
     "\"not changed: ...\""),
    "it holds a balance beyond the signed 32-bit range",
};
constexpr const char *EMPTY = "it is empty, and vtrel writes no empty line";
constexpr const char *TAB = "it holds a tab, which vtrel never writes (an editor put it there?)";
constexpr const char *RETURN =
    "it holds a carriage return before its end (line ends changed by a program?), which vtrel "
    "never writes";
constexpr const char *CONTROL = "it holds a control character, which vtrel never writes";
constexpr const char *SECOND_SUMMARY =
    "it is the summary line of another run: the report holds more than one run";
constexpr const char *LIST_IN_CHANGE = "it is a list line, in the report of a change run";
constexpr const char *CHANGE_IN_LIST = "it is a change or note line, in the report of a list";

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// A run summary: vtrel's pieces, or vtrel-undo's, each ending in ", ". A
// copy from a terminal has lost the last blank.
bool is_summary(std::string_view line) {
  return (starts_with(line, "List, ") || starts_with(line, "Action=") ||
          starts_with(line, "Class=")) &&
         (ends_with(line, ", ") || ends_with(line, ","));
}

// A list's summary has the piece "List, ". A class piece never holds it (the
// class is in capitals), nor does an action's; vtrel-undo's names a file.
bool summary_is_list(std::string_view line) {
  if (starts_with(line, "Action=UNDO, ")) return false;
  for (size_t at = line.find("List, "); at != std::string_view::npos;
       at = line.find("List, ", at + 1))
    if (at == 0 || line.substr(at - 2, 2) == ", ") return true;
  return false;
}

// A balance as vtrel writes it (%ld of a 32-bit number: no leading zero, no
// "-0") at the start of text; its bytes, or 0. Sets *too_big for digits
// beyond the range.
size_t read_balance(std::string_view text, int32_t *value, bool *too_big) {
  size_t at = text.substr(0, 1) == "-" ? 1 : 0;
  const bool negative = at == 1;
  int64_t v = 0;
  const size_t digits = at;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
    v = v * 10 + (text[at] - '0');
    if (v > 2147483648LL) {
      *too_big = true;
      return 0;
    }
  }
  if (at == digits) return 0;
  if (text[digits] == '0' && (at > digits + 1 || negative)) return 0;
  if (negative) v = -v;
  if (v > 2147483647LL) {
    *too_big = true;
    return 0;
  }
  *value = static_cast<int32_t>(v);
  return at;
}

// What follows the columns: the kind of line and its balances.
stage read_tail(std::string_view tail, kept_line *line) {
  bool too_big = false;
  size_t n = read_balance(tail, &line->before, &too_big);
  if (n == 0) return too_big ? RANGE : TAIL;
  line->after = line->before;
  tail.remove_prefix(n);
  if (tail.empty()) {
    line->kind = KEPT_LIST;
    return READ;
  }
  if (starts_with(tail, " -> ")) {
    tail.remove_prefix(4);
    n = read_balance(tail, &line->after, &too_big);
    if (n == 0) return too_big ? RANGE : TAIL;
    line->kind = KEPT_CHANGE;
    return n == tail.size() ? READ : TAIL;
  }
  if (starts_with(tail, "  not changed: ") && tail.size() > 15) {
    line->kind = KEPT_NOTE;
    return READ;
  }
  return TAIL;
}

// The offsets of the characters of the columns at the start of text, the one
// after them last: one byte a character as stored, the locale's characters
// in the terminal's form. False when text holds fewer.
bool column_offsets(std::string_view text, bool for_terminal, size_t *offsets) {
  size_t at = 0;
  for (size_t column = 0; column < REPORT_COLUMNS; ++column) {
    offsets[column] = at;
    if (at >= text.size()) return false;
    uint8_t c;
    const int n = for_terminal ? charset_read_glyph(text.data() + at, text.size() - at, &c) : 1;
    if (n == 0) return false;
    at += static_cast<size_t>(n);
  }
  offsets[REPORT_COLUMNS] = at;
  return true;
}

// One reading of a report line, as stored or in the terminal's form.
stage read_line(std::string_view text, bool for_terminal, kept_line *line) {
  size_t offsets[REPORT_COLUMNS + 1];
  if (!column_offsets(text, for_terminal, offsets)) return TOO_SHORT;
  for (size_t blank : {REPORT_ID_COLUMNS, REPORT_ID_COLUMNS + 1, REPORT_COLUMNS - 2,
                       REPORT_COLUMNS - 1})
    if (text[offsets[blank]] != ' ' || offsets[blank + 1] != offsets[blank] + 1) return COLUMNS;
  line->for_terminal = for_terminal;
  line->columns_length = offsets[REPORT_COLUMNS];
  return read_tail(text.substr(offsets[REPORT_COLUMNS]), line);
}

// The reason for the first control character of text, or null.
const char *control_reason(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return c == '\t' ? TAB : c == '\r' ? RETURN : CONTROL;
  return nullptr;
}

bool holds_high_bytes(std::string_view text) {
  for (const char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  return false;
}

// Reads one whole line (without its line end) numbered `number`, starting at
// `at` in the report's text.
void read_one(kept_report *report, std::string_view text, uint32_t number, size_t at) {
  auto damage = [&](const char *reason) {
    report->damaged.push_back({number, reason});
    if (holds_high_bytes(text)) report->foreign_damage = true;
  };
  if (text.empty()) return damage(EMPTY);
  // A summary names the class as typed, control characters and all.
  if (number == 1 && is_summary(text)) {
    report->has_summary = true;
    report->kind_known = true;
    report->list = summary_is_list(text);
    report->summary.assign(text);
    return;
  }
  if (const char *reason = control_reason(text)) return damage(reason);
  kept_line line;
  line.number = number;
  line.columns_at = at;
  stage got = read_line(text, false, &line);
  if (got != READ && holds_high_bytes(text)) {
    kept_line other = line;
    const stage as_terminal = read_line(text, true, &other);
    if (as_terminal >= got) {
      got = as_terminal;
      line = other;
    }
  }
  if (got == TOO_SHORT) report->short_damage = true;
  if (got != READ) return damage(is_summary(text) ? SECOND_SUMMARY : STAGE_REASONS[got]);
  // Without a summary, the first line read says what the report is.
  if (!report->kind_known) report->list = line.kind == KEPT_LIST;
  report->kind_known = true;
  if (report->list != (line.kind == KEPT_LIST))
    return damage(report->list ? CHANGE_IN_LIST : LIST_IN_CHANGE);
  report->lines.push_back(line);
}

}  // namespace

void kept_report_take(kept_report *report, const char *text, size_t length, size_t at) {
  const uint32_t number = ++report->whole_lines;
  // A line end of CR LF is a report that went through DOS; CR CR LF, one that
  // went through it twice. A byte order mark before the first line is an
  // editor's, saving the report as UTF-8.
  while (length > 0 && text[length - 1] == '\r') --length;
  if (number == 1 && length >= 3 && std::memcmp(text, "\xEF\xBB\xBF", 3) == 0) {
    text += 3;
    length -= 3;
    at += 3;
  }
  read_one(report, std::string_view(text, length), number, at);
}

void kept_report_read(const char *text, size_t length, kept_report *report) {
  *report = kept_report{};
  size_t at = 0;
  while (at < length) {
    const void *found = std::memchr(text + at, '\n', length - at);
    if (!found) {
      report->partial_last = true;
      break;
    }
    const size_t end = static_cast<size_t>(static_cast<const char *>(found) - text);
    kept_report_take(report, text + at, end - at, at);
    at = end + 1;
  }
}

const char *kept_report_encoding(const char *text, size_t length) {
  const auto starts = [&](const char *mark) { return length >= 2 && std::memcmp(text, mark, 2) == 0; };
  if (starts("\xFF\xFE") || starts("\xFE\xFF"))
    return "it is in UTF-16 (it begins with a UTF-16 byte order mark): save it as UTF-8, or as "
           "vtrel wrote it";
  return nullptr;
}

void kept_field(const kept_line &line, const char *text, int field, size_t *at, size_t *length) {
  size_t offsets[REPORT_COLUMNS + 1];
  column_offsets(std::string_view(text + line.columns_at, line.columns_length), line.for_terminal,
                 offsets);
  const size_t first = field == 0 ? 0 : REPORT_ID_COLUMNS + REPORT_GAP;
  size_t last = first + (field == 0 ? REPORT_ID_COLUMNS : REPORT_CLASS_COLUMNS);
  while (last > first && text[line.columns_at + offsets[last - 1]] == ' ') --last;
  *at = line.columns_at + offsets[first];
  *length = offsets[last] - offsets[first];
}
