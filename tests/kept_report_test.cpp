// Reports read back: every line that app/report.h writes reads back with its
// kind, balances and columns, in both forms and in UTF-8 and C; damaged
// lines are named with their reason; the summary, a partial last line and CR
// LF line ends.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/kept_report.h"
#include "app/report.h"
#include "platform/charset.h"

namespace {

// Reports are built as text in memory, by the report writers in the parameterised tests and mostly
// by hand in the others, then passed to kept_report_read and checked against what went in. The
// reader gives back offsets into that text, so a test keeps the text unchanged for as long as it
// looks at the lines. The accounts feed both the writers and the expected columns, which ties the
// reader to the writers' own layout. The hand-made cases then vary one line or one opening at a
// time, to pin down what counts as damage and what makes a report a list.
struct account {
  std::string id, cls;
  // The view points into this account's strings and carries their sizes, so it is valid only while
  // the account lives and its strings stay unchanged.
  report_account view() const { return {id.data(), id.size(), cls.data(), cls.size()}; }
};

// Ids and classes as hostile as stored ones get: longer than their columns,
// control bytes, code page 437 letters and line glyphs, a byte that is CSI
// to an 8-bit terminal, the words of a note, blanks at the ends.
const std::vector<account> ACCOUNTS = {
    {"alice", "USER"},
    {"Carmen de la Vega Hernandez-Santos", "PREMIUM"},
    {"\x90ric", "SYSOP"},
    {"M\x84rta", "user"},
    {"mallory\x9b" "2J", "US\x1b" "ER"},
    {"box\xc4\xb3\x01", "\xc9\xcd\xbb"},
    {"x  not changed: its rewrite f", "GUEST"},
    {" blank ", ""},
    {"-> 5", "1 -> 2"},
    {std::string(30, '\xdb'), std::string(23, '\xb0')},
};

// The expected text comes from report_columns itself, so a change of column widths needs no edit
// here. It returns a length, which bounds the string taken from the buffer.
std::string columns_of(const account &a, report_form form) {
  char out[REPORT_LINE_BYTES];
  return std::string(out, report_columns(out, form, a.view()));
}

class RoundTrip : public testing::TestWithParam<const char *> {
 protected:
  // The charset is chosen before the body runs, because the bodies both write lines and work out
  // expected text under it.
  void SetUp() override { charset_use_locale(GetParam()); }
  void TearDown() override { charset_use_locale(""); }
};

TEST_P(RoundTrip, EveryLineReportWritesReadsBack) {
  for (report_form form : {REPORT_AS_STORED, REPORT_FOR_TERMINAL}) {
    std::string text = "Action=ADD, Amount=5, Class=NOT SYSOP, \n";
    char line[REPORT_LINE_BYTES];
    // The lowest int32_t value, spelled as a subtraction because 2147483648 is no int literal.
    int32_t balance = -2147483647 - 1;
    for (const account &a : ACCOUNTS) {
      // No line feed is added here, so the line must bring its own; the hand-made cases below add
      // theirs.
      text.append(line, report_change_line(line, form, a.view(), balance, balance + 5));
      text.append(line, report_note_line(line, form, a.view(), balance,
                                         "not changed: its rewrite failed"));
      // Ten accounts take the balance from -2147483648 to 2147483642, which still fits. An
      // eleventh step would overflow, so a longer ACCOUNTS needs a smaller step here and in the
      // checking loop.
      balance += 429496729;
    }
    kept_report report;
    kept_report_read(text.data(), text.size(), &report);
    const std::string what = std::string(GetParam()) + (form == REPORT_AS_STORED ? " stored" : " terminal");
    // The message is evaluated only when the assertion fails, and then damaged has a first element
    // to read.
    ASSERT_TRUE(report.damaged.empty()) << what << ": line " << report.damaged[0].number << ", "
                                        << report.damaged[0].reason;
    EXPECT_TRUE(report.has_summary) << what;
    EXPECT_FALSE(report.list) << what;
    EXPECT_FALSE(report.partial_last) << what;
    // This has to stop the test on failure, since the loop below indexes two lines for each
    // account.
    ASSERT_EQ(report.lines.size(), 2 * ACCOUNTS.size()) << what;
    // The checking loop must walk the same balances as the writing loop, so it starts again from
    // the same value.
    balance = -2147483647 - 1;
    for (size_t i = 0; i < ACCOUNTS.size(); ++i) {
      const kept_line &change = report.lines[2 * i], &note = report.lines[2 * i + 1];
      const std::string expected = columns_of(ACCOUNTS[i], form);
      EXPECT_EQ(change.number, 2 + 2 * i) << what;
      EXPECT_EQ(change.kind, KEPT_CHANGE) << what << " " << i;
      EXPECT_EQ(change.before, balance) << what << " " << i;
      EXPECT_EQ(change.after, balance + 5) << what << " " << i;
      EXPECT_EQ(text.substr(change.columns_at, change.columns_length), expected) << what << " " << i;
      EXPECT_EQ(note.kind, KEPT_NOTE) << what << " " << i;
      EXPECT_EQ(note.before, balance) << what << " " << i;
      EXPECT_EQ(text.substr(note.columns_at, note.columns_length), expected) << what << " " << i;
      balance += 429496729;
    }
  }
}

TEST_P(RoundTrip, FieldsAreTheColumnsWithoutTheirPadding) {
  char line[REPORT_LINE_BYTES];
  // The account is picked by position, so reordering ACCOUNTS changes what this test expects.
  const account a = ACCOUNTS[2];  // "\x90ric", SYSOP
  const std::string text(line, report_list_line(line, REPORT_FOR_TERMINAL, a.view(), 7));
  kept_report report;
  kept_report_read(text.data(), text.size(), &report);
  ASSERT_EQ(report.lines.size(), 1u);
  size_t at, length;
  kept_field(report.lines[0], text.data(), 0, &at, &length);
  char glyph[CHARSET_GLYPH_BYTES];
  const int n = charset_glyph(0x90, glyph);
  // Where charset_glyph yields no bytes for 90h, a question mark is expected in its place, so the
  // id reads "?ric"; otherwise the glyph's bytes precede "ric".
  EXPECT_EQ(text.substr(at, length), (n ? std::string(glyph, n) : "?") + "ric");
  kept_field(report.lines[0], text.data(), 1, &at, &length);
  EXPECT_EQ(text.substr(at, length), "SYSOP");
}

// Each TEST_P above runs once under each of the two names.
INSTANTIATE_TEST_SUITE_P(Locales, RoundTrip, testing::Values("C.UTF-8", "C"));

// Gives the padded columns alone, so that a case can append any tail it likes. Lengths come from
// strlen, so an id or class with a zero byte would be cut there.
std::string columns(const char *id, const char *cls) {
  char out[REPORT_LINE_BYTES];
  const report_account a{id, std::strlen(id), cls, std::strlen(cls)};
  return std::string(out, report_columns(out, REPORT_AS_STORED, a));
}

TEST(KeptReport, DamagedLinesAreNamedWithTheirReason) {
  const std::string good = columns("alice", "USER") + "5 -> 6";
  struct {
    std::string line;
    const char *reason;  // the start of the reason, or null: the line reads
  } cases[] = {
      {good, nullptr},
      {"", "it is empty"},
      {good.substr(0, 20), "it is shorter than the id and class columns"},
      {"alice                           USER              ", "after the id and class columns"},
      {std::string(49, 'x') + " 5", "its id and class columns are not where"},
      {columns("alice", "USER").substr(1) + "5 -> 6", "its id and class columns are not where"},
      {"al\tice" + good.substr(5), "it holds a tab"},
      {good + "\r7", "it holds a carriage return before its end"},
      {"al\x1bice" + good.substr(5), "it holds a control character"},
      {good + "\r\r", nullptr},  // CR CR LF: a report that went through DOS twice
      {"\xEF\xBB\xBF" + good, "after the id and class columns"},  // a mark is the first line's only
      {columns("alice", "USER") + "5 -> ", "after the id and class columns"},
      {columns("alice", "USER") + "5 ->  6", "after the id and class columns"},
      {columns("alice", "USER") + "5 -> 6 ", "after the id and class columns"},
      {columns("alice", "USER") + "+5 -> 6", "after the id and class columns"},
      {columns("alice", "USER") + " 5 -> 6", "after the id and class columns"},
      {columns("alice", "USER") + "05 -> 6", "after the id and class columns"},
      {columns("alice", "USER") + "5 -> -0", "after the id and class columns"},
      {columns("alice", "USER") + "0 -> -10", nullptr},
      {columns("alice", "USER") + "5  not changed: ", "after the id and class columns"},
      {columns("alice", "USER") + "5 not changed: x", "after the id and class columns"},
      {columns("alice", "USER") + "-2147483648 -> 2147483647", nullptr},
      {columns("alice", "USER") + "2147483648 -> 0", "it holds a balance beyond"},
      {columns("alice", "USER") + "0 -> -2147483649", "it holds a balance beyond"},
      {columns("alice", "USER") + "5 -> 99999999999999999999999", "it holds a balance beyond"},
      {columns("alice", "USER") + "5  not changed: stored record is longer than 338 bytes", nullptr},
      {"Action=ADD, Amount=1, ", "it is the summary line of another run"},
      {"List, ", "it is the summary line of another run"},
      {columns("alice", "USER") + "5", "it is a list line, in the report of a change run"},
  };
  for (const auto &c : cases) {
    const std::string text = "Action=ADD, Amount=1, \n" + good + "\n" + c.line + "\n";
    kept_report report;
    kept_report_read(text.data(), text.size(), &report);
    // A null reason means the case line must read, giving two lines together with the good one
    // before it.
    if (!c.reason) {
      EXPECT_TRUE(report.damaged.empty()) << c.line;
      EXPECT_EQ(report.lines.size(), 2u) << c.line;
      continue;
    }
    ASSERT_EQ(report.damaged.size(), 1u) << c.line;
    EXPECT_EQ(report.damaged[0].number, 3u) << c.line;
    // With a start position of 0, rfind can match only at the beginning, so this tests that the
    // reason starts with the expected words; anything else yields npos.
    EXPECT_EQ(std::string(report.damaged[0].reason).rfind(c.reason, 0), 0u)
        << c.line << ": " << report.damaged[0].reason;
    // The good line must survive: damage on one line does not cost its neighbour.
    EXPECT_EQ(report.lines.size(), 1u) << c.line;
  }
}

TEST(KeptReport, TheSummaryOrTheFirstLineSaysWhatTheReportIs) {
  const std::string list = columns("alice", "USER") + "5\n";
  const std::string change = columns("alice", "USER") + "5 -> 6\n";
  // The summary's word wins over the lines: "List, " before a change line gives a list with one
  // damaged line and none read. Without a summary the first line decides, so a change line
  // followed by a list line is a change report whose second line is damaged. Only a separate item
  // spelled "List" counts, not "NOT LIST", "LIST" or a List inside the report name of an undo.
  struct {
    std::string text;
    bool summary, is_list;
    size_t lines, damaged;
  } cases[] = {
      {"List, \n" + list + list, true, true, 2, 0},
      {"Action=SET, Amount=0, Class=TRIAL, List, \n" + list, true, true, 1, 0},
      {"Class=NOT LIST, \n" + change, true, false, 1, 0},
      {"Class=A, LIST, \n" + change, true, false, 1, 0},
      {"Action=UNDO, Report=a, List, b, \n" + change, true, false, 1, 0},
      {"List, \n" + change, true, true, 0, 1},
      {list + list, false, true, 2, 0},
      {change + list, false, false, 1, 1},
      {"Class=\x1b[2J, \n" + change, true, false, 1, 0},
      {"Action=ADD, Amount=1,\n" + change, true, false, 1, 0},
      {"Action=ADD, Amount=1\n" + change, false, false, 1, 1},
      {"", false, false, 0, 0},
      // A UTF-8 byte order mark, as an editor saves a report, before either.
      {"\xEF\xBB\xBF" "Action=ADD, Amount=1, \n" + change, true, false, 1, 0},
      {"\xEF\xBB\xBF" + change + change, false, false, 2, 0},
  };
  for (const auto &c : cases) {
    kept_report report;
    kept_report_read(c.text.data(), c.text.size(), &report);
    EXPECT_EQ(report.has_summary, c.summary) << c.text;
    EXPECT_EQ(report.list, c.is_list) << c.text;
    EXPECT_EQ(report.lines.size(), c.lines) << c.text;
    EXPECT_EQ(report.damaged.size(), c.damaged) << c.text;
  }
}

TEST(KeptReport, ALastLineWithoutItsEndIsNoLineAndCrLfOrCrCrLfEndsALine) {
  const std::string change = columns("alice", "USER") + "5 -> 6";
  // Three pieces: a summary ended by CR LF, a change line ended by CR CR LF, and the start of
  // another change line with no line feed. The last piece sets partial_last and is counted neither
  // in whole_lines, which stays 2, nor among the damaged.
  const std::string text =
      "Action=ADD, Amount=1, \r\n" + change + "\r\r\n" + change.substr(0, 54);
  kept_report report;
  kept_report_read(text.data(), text.size(), &report);
  EXPECT_TRUE(report.damaged.empty());
  EXPECT_TRUE(report.has_summary);
  EXPECT_TRUE(report.partial_last);
  EXPECT_EQ(report.whole_lines, 2u);
  ASSERT_EQ(report.lines.size(), 1u);
  // The balance must come out as 6 although two carriage returns stand between it and the line
  // feed.
  EXPECT_EQ(report.lines[0].after, 6);
}

}  // namespace
