// The utility's command line: argument vectors against run_settings and the
// exact summary line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "platform/charset.h"

namespace {

struct parsed {
  run_settings settings;
  std::string summary;
};

// Puts a program name in front and passes a count that leaves out the closing null pointer. The
// pointers in argv lead into args, so args must not change once they are taken. The stream may
// hold text back until fclose, so the summary is copied only after it.
parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vtrel");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char buffer[512] = {};
  std::FILE *out = fmemopen(buffer, sizeof buffer, "w");
  parsed p;
  read_command_line(static_cast<int>(args.size()), argv.data(), &p.settings, out);
  std::fclose(out);
  p.summary = buffer;
  return p;
}

TEST(CommandLine, ArgumentsIntoSettings) {
  struct {
    std::vector<std::string> args;
    char action;
    int32_t amount;
    const char *filter;
    bool exclude, list;
    const char *summary;
  } cases[] = {
      {{"list"}, 0, 0, "", false, true, "List, \n"},
      {{"LISTS"}, 0, 0, "LISTS", false, false, "Class=LISTS, \n"},
      {{"+"}, '+', 0, "", false, false, "Action=ADD, Amount=0, \n"},
      {{"--5"}, '-', -5, "", false, false, "Action=SUBTRACT, Amount=-5, \n"},
      {{"+12abc"}, '+', 12, "", false, false, "Action=ADD, Amount=12, \n"},
      {{"= 7"}, '=', 7, "", false, false, "Action=SET, Amount=7, \n"},
      {{"+2147483647"}, '+', 2147483647, "", false, false, "Action=ADD, Amount=2147483647, \n"},
      {{"=-2147483648"}, '=', INT32_MIN, "", false, false, "Action=SET, Amount=-2147483648, \n"},
      {{"--2147483648"},
       '-',
       INT32_MIN,
       "",
       false,
       false,
       "Action=SUBTRACT, Amount=-2147483648, \n"},
      {{"!"}, 0, 0, "", true, false, "Class=NOT , \n"},
      {{""}, 0, 0, "", false, false, "Class=, \n"},
      {{"+100", "!sysop"},
       '+',
       100,
       "SYSOP",
       true,
       false,
       "Action=ADD, Amount=100, Class=NOT SYSOP, \n"},
      {{"!a", "b"}, 0, 0, "B", true, false, "Class=NOT A, Class=NOT B, \n"},
      {{"-1", "=2", "List"},
       '=',
       2,
       "",
       false,
       true,
       "Action=SUBTRACT, Amount=1, Action=SET, Amount=2, List, \n"},
      {{"!List"}, 0, 0, "LIST", true, false, "Class=NOT LIST, \n"},
      {{"abcdefghijklmno"}, 0, 0, "ABCDEFGHIJKLMNO", false, false, "Class=ABCDEFGHIJKLMNO, \n"},
  };
  for (const auto &c : cases) {
    const parsed p = parse(c.args);
    const std::string what = c.args[0];
    EXPECT_EQ(p.settings.action, c.action) << what;
    EXPECT_EQ(p.settings.amount, c.amount) << what;
    EXPECT_STREQ(p.settings.class_filter, c.filter) << what;
    EXPECT_EQ(p.settings.exclude_class, c.exclude) << what;
    EXPECT_EQ(p.settings.list_only, c.list) << what;
    EXPECT_EQ(p.summary, c.summary) << what;
  }
}

std::vector<char *> pointers(std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  return argv;
}

TEST(CommandLine, OverlongClassesAreFoundBeforeAnything) {
  std::vector<std::string> args = {
      "vtrel", "+1", "LIST", "-abcdefghijklmnopqrstuvwxyz", "!abcdefghijklmno", "abcdefghijklmnop"};
  std::vector<char *> argv = pointers(args);
  EXPECT_EQ(overlong_class(5, argv.data()), nullptr);  // actions never count, 15 fits
  EXPECT_EQ(overlong_class(6, argv.data()), argv[5]);
}

// Amounts at both ends of the signed 32-bit range fit; one beyond either
// end, however many digits it has, is found before anything is read.
TEST(CommandLine, AmountsBeyondTheRangeAreFound) {
  for (const char *fits : {"+2147483647", "=-2147483648", "--2147483648", "-2147483647", "+",
                           "+00000000000000000000012", "+12abc", "LIST"}) {
    std::vector<std::string> args = {"vtrel", fits};
    EXPECT_EQ(out_of_range_amount(2, pointers(args).data()), nullptr) << fits;
  }
  for (const char *beyond : {"+2147483648", "=-2147483649", "-2147483648", "+99999999999",
                             "=4294967296", "+123456789012345678901234567890"}) {
    std::vector<std::string> args = {"vtrel", "+1", beyond, "LIST"};
    std::vector<char *> argv = pointers(args);
    EXPECT_EQ(out_of_range_amount(4, argv.data()), argv[2]) << beyond;
  }
}

// A class typed in the locale's charset is the code page 437 class that a
// list shows: what the filter holds and what the limit counts. Text that is
// not the charset's, or has a character code page 437 lacks, is its bytes.
// (8-bit charsets need a locale built for them: charset_e2e.sh.)
class ClassCharset : public ::testing::Test {
 protected:
  void TearDown() override { charset_use_locale(""); }
};

TEST_F(ClassCharset, ClassesInTheLocalesCharset) {
  struct {
    const char *locale, *arg, *filter, *summary;
  } cases[] = {
      {"C.UTF-8", "\xc3\x89lite", "\x90LITE", "Class=\xc3\x89LITE, \n"},
      {"C.UTF-8", "!m\xc3\xa4rta", "M\x84RTA", "Class=NOT M\xc3\xa4RTA, \n"},
      {"C.UTF-8", "\x90lite", "\x90LITE", "Class=\x90LITE, \n"},              // not UTF-8: bytes
      {"C.UTF-8", "\xe2\x82\xac", "\xe2\x82\xac", "Class=\xe2\x82\xac, \n"},  // no 437 form
      {"C", "\xc3\x89lite", "\xc3\x89LITE", "Class=\xc3\x89LITE, \n"},
  };
  for (const auto &c : cases) {
    charset_use_locale(c.locale);
    const parsed p = parse({c.arg});
    EXPECT_STREQ(p.settings.class_filter, c.filter) << c.locale << " " << c.arg;
    EXPECT_EQ(p.summary, c.summary) << c.locale << " " << c.arg;
  }
}

TEST_F(ClassCharset, TheLimitCountsCharacters) {
  charset_use_locale("C.UTF-8");
  std::string fifteen, sixteen;
  for (int i = 0; i < 15; ++i) fifteen += "\xc3\x89";  // 15 letters, 30 bytes
  sixteen = fifteen + "E";
  std::vector<std::string> args = {"vtrel", "+1", fifteen, "!" + fifteen, sixteen};
  std::vector<char *> argv = pointers(args);
  EXPECT_EQ(overlong_class(4, argv.data()), nullptr);
  EXPECT_EQ(overlong_class(5, argv.data()), argv[4]);
  // Bytes that are no UTF-8 text count one each.
  std::vector<std::string> bytes = {"vtrel", std::string(15, '\x90'), std::string(16, '\x90')};
  argv = pointers(bytes);
  EXPECT_EQ(overlong_class(2, argv.data()), nullptr);
  EXPECT_EQ(overlong_class(3, argv.data()), argv[2]);
}

}  // namespace
