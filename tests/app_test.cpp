// The utility's command line: argument vectors against run_settings and the
// exact summary line.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/command_line.h"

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
  // A later argument replaces the setting of an earlier one, but the summary names them all: "-1",
  // "=2", "List" ends with '=' and 2. The first character is the action and not part of the
  // number, so "-1" gives 1 and "--5" gives -5. 4294967295 wraps to -1 in 32 bits.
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
      {{"+4294967295"}, '+', -1, "", false, false, "Action=ADD, Amount=-1, \n"},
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

TEST(CommandLine, OverlongClassesAreFoundBeforeAnything) {
  // With a count of 5 the scan ends at the class of 15 letters, whose leading '!' is not counted.
  // With 6 it also reaches the class of 16 letters and returns that very pointer. The action is
  // longer than both and is still passed over.
  std::vector<std::string> args = {
      "vtrel", "+1", "LIST", "-abcdefghijklmnopqrstuvwxyz", "!abcdefghijklmno", "abcdefghijklmnop"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  EXPECT_EQ(overlong_class(5, argv.data()), nullptr);  // actions never count, 15 fits
  EXPECT_EQ(overlong_class(6, argv.data()), argv[5]);
}

}  // namespace
