// The support library: log and reports, INI files, lists, option scanner,
// PATH search. Files live in a scratch folder; stderr and stdout are
// captured where the texts matter.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <vector>

#include "fuzz/ini_round_trip.h"
#include "platform/files.h"
#include "support/alloc.h"
#include "support/ini.h"
#include "support/list.h"
#include "support/log.h"
#include "support/options.h"
#include "support/path.h"
#include "test_helpers.h"

namespace {

// Checks the support library by its results: parsed models, saved bytes, captured stderr or stdout
// texts, and exit statuses. The INI, log and file-replacement tests share this fixture, which
// gives each test a scratch folder as current directory, freshly initialised INI slots and no log
// name, and afterwards closes the handles and the log and switches forced allocation failures off.
// Tests name their files relative to that folder. Steps that end the process, give up root rights,
// lower limits or mount a disk run inside EXPECT_EXIT, so they happen in a child. The list and
// option tests further down use no fixture.
class Support : public InFreshFolder {
 protected:
  Support() : InFreshFolder("support_") {}
  void SetUp() override {
    InFreshFolder::SetUp();
    ini_init();
    // An empty log name means no log is kept; ReportsWithoutALog depends on this start, and a name
    // set by an earlier test would otherwise live on in the global.
    log_name[0] = 0;
  }
  void TearDown() override {
    // Closing a free slot just returns 0, and with flag 0 it prints nothing, so the loop can run
    // over every slot without knowing which ones the test used.
    for (int h = 0; h < INI_MAX_FILES; ++h) ini_close(h, 0);
    log_close();
    // -1 switches forced allocation failures off. It is repeated here because a test stopped by a
    // failed ASSERT may not have reached its own reset.
    sup_fail_after(-1);
    InFreshFolder::TearDown();
  }
  // Binary mode keeps carriage returns, Ctrl-Z and byte-order marks exactly as given. An existing
  // file is emptied first, and the temporary stream is closed at the end of the statement, so the
  // text is on disk when the call returns.
  static void write(const std::string &name, const std::string &text) {
    std::ofstream(name, std::ios::binary) << text;
  }
};

// Holds the awkward forms on purpose: a key before any section, both comment signs, blanks around
// names and values, a remark without '=', and a section name that occurs twice.
const char EXAMPLE[] =
    "; defaults\n"
    "Owner = nobody\n"
    "[Paths]\n"
    "Data = C:\\BBS\\DATA   \n"
    "# old setting\n"
    "  log file=  ACCESS.LOG\n"
    "[ Colours ]\n"
    "Text = 'white' ; bright\n"
    "just a remark\n"
    "[Paths]\n"
    "Data = D:\\OTHER\n";

// Every section and key of a handle, as "[name]key=value;" text.
std::string model(int h) {
  std::string out;
  // Repeated sections and keys appear as often as they are stored, in list order. Nothing is
  // escaped, so a value holding ';' looks like a separator, as "'white' ; bright" does in the
  // first test.
  for (ini_section *s = ini_files[h].sections; s; s = s->next) {
    out.append("[").append(s->name).append("]");
    for (ini_key *k = s->keys; k; k = k->next)
      out.append(k->name).append("=").append(k->value).append(";");
  }
  return out;
}

// ---------------------------------------------------------------------------
// INI files: opening and parsing.
// ---------------------------------------------------------------------------

TEST_F(Support, ExampleParsesIntoThreeSections) {
  write("bbs.ini", EXAMPLE);
  int h = -1;
  ASSERT_EQ(ini_open("bbs.ini", &h, 0), 1);
  // "Owner" is missing because no section was open yet. Blanks before a value and around a key
  // name go, while blanks after a value and inside the brackets stay. A ';' after a value does not
  // start a comment, and the second [Paths] is kept apart from the first.
  EXPECT_EQ(model(h),
            "[Paths]Data=C:\\BBS\\DATA   ;log file=ACCESS.LOG;[ Colours ]Text='white' ; bright;"
            "[Paths]Data=D:\\OTHER;");
  // The lookup ignores case and returns the first of the two [Paths] sections, which is the head
  // of the list.
  EXPECT_EQ(ini_find_section(h, "paths", 0), ini_files[h].sections);
  int again = -1;
  ASSERT_EQ(ini_open("bbs.ini", &again, 0), 1);  // the same file: the same handle, not read again
  EXPECT_EQ(again, h);
  write("BBS.INI", "[Other]\n");
  ASSERT_EQ(ini_open("BBS.INI", &again, 0), 1);  // another file on this platform
  EXPECT_NE(again, h);
  EXPECT_EQ(model(again), "[Other]");
}

TEST_F(Support, LongLinesAndOddLines) {
  // A line holds at most 511 characters. The value line has 2 + 597 = 599 characters, so it is
  // read as 511 and then 88.
  write("odd.ini", "[S]\n" + std::string(511, 'a') + "=x\n" +
                       "=empty name\n"
                       "k=" +
                       std::string(597, 'v') + "\n[broken\nafter=1\nlast=no newline");
  int h = -1;
  ASSERT_EQ(ini_open("odd.ini", &h, 0), 1);
  ini_section *s = ini_files[h].sections;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->next, nullptr);  // the broken header is skipped
  // The 511 a's fill a line; "=x" is a line of its own.
  ini_key *k = s->keys;
  ASSERT_NE(k, nullptr);
  // The name is empty because the a's before "=x" were taken as a line without '=' and dropped.
  EXPECT_STREQ(k->name, "");
  EXPECT_STREQ(k->value, "x");
  k = k->next;
  EXPECT_STREQ(k->name, "");
  EXPECT_STREQ(k->value, "empty name");
  k = k->next;
  EXPECT_EQ(std::strlen(k->value), 509u);  // 511 characters of the line: "k=" and 509 v's
  // The 88 v's left of that line make a line without '=', ignored; the
  // broken header is skipped and the keys after it stay in [S].
  k = k->next;
  // The key "after" follows the long value directly, which shows that neither the 88 left-over
  // characters nor "[broken" added an entry.
  EXPECT_STREQ(k->name, "after");
  k = k->next;
  EXPECT_STREQ(k->name, "last");
  EXPECT_STREQ(k->value, "no newline");
  EXPECT_EQ(k->next, nullptr);
}

TEST_F(Support, FilesEditedElsewhere) {
  // With "k=" in front this makes 2 + 509 = 511 characters, exactly one full line.
  const std::string v509(509, 'v');
  // Each case pairs the bytes of a file with the model expected from them. Where a stray mark
  // spoils the "[S]" line, it is no header any more, so "k=v" comes before any section and is
  // dropped; hence the empty model.
  struct {
    std::string text;
    std::string model;
  } cases[] = {
      {"\xEF\xBB\xBF[Access]\nLevel=10\n", "[Access]Level=10;"},  // a byte-order mark is skipped
      {"\xEF\xBB[S]\nk=v\n", ""},                                 // half a mark is text
      {"\xEF\xBB\xBF\xEF\xBB\xBF[S]\nk=v\n", ""},                 // so is a second one
      {"\xEF\xBB\xBF", ""},
      {"[A]\rk=v\rj=w", "[A]k=v;j=w;"},  // lone carriage returns end lines
      {"[A]\r\nk=v\r\r\nj=w\n\r", "[A]k=v;j=w;"},
      {"[A]\nk=v\x1arest\n", "[A]k=v;"},
      {"[A]\nk=" + v509 + "\nj=1\n", "[A]k=" + v509 + ";j=1;"},  // 511 characters: one line
      {"[A]\nk=" + v509 + "=w\n", "[A]k=" + v509 + ";=w;"},      // the 512th starts the next
  };
  for (const auto &c : cases) {
    write("e.ini", c.text);
    int h = -1;
    ASSERT_EQ(ini_open("e.ini", &h, 0), 1);
    // This goes through the whole list, so a line end counted twice or text read beyond Ctrl-Z
    // would show up as a missing or an extra entry.
    EXPECT_EQ(model(h), c.model) << c.text;
    // Saved and opened again, it is the same model.
    const std::string before = ini_model_text(h);
    ASSERT_EQ(ini_save(h, 0), 1);
    // The handle must be closed before the file is opened again. An open file is handed back
    // without being read, so the comparison below would test the model against itself.
    ini_close(h, 0);
    ASSERT_EQ(ini_open("e.ini", &h, 0), 1);
    EXPECT_EQ(ini_model_text(h), before) << c.text;
    // Every case uses the name e.ini, so a handle left open would give the next case this model
    // instead of its own file.
    ini_close(h, 0);
  }
  // Line numbers count every line end once, and a line of more than 511
  // characters as two.
  write("n.ini",
        "[A]\r[B\r\n\r[C\n" + std::string(511, 'x') + "\n[D\n" + std::string(600, 'x') + "\n[E\n");
  int h = -1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(ini_open("n.ini", &h, INI_REPORT_ERRORS), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: n.ini: Missing ']' on line 2\nERROR: n.ini: Missing ']' on line 4\n"
            "ERROR: n.ini: Missing ']' on line 6\nERROR: n.ini: Missing ']' on line 9\n");
}

TEST_F(Support, MissingAndReadOnlyFiles) {
  int h = -1;
  // Without INI_CREATE a missing file is a plain failure, and no report is asked for.
  EXPECT_EQ(ini_open("none.ini", &h, 0), 0);
  ASSERT_EQ(ini_open("none.ini", &h, INI_CREATE), 1);
  // When the search finds nothing, the slot keeps the name as it was given, and this is where the
  // save below writes.
  EXPECT_STREQ(ini_files[h].path, "none.ini");
  EXPECT_EQ(ini_files[h].sections, nullptr);
  ASSERT_EQ(ini_save(h, 0), 1);
  // A model without sections is saved as an empty file, not refused.
  EXPECT_EQ(read_file("none.ini"), "");
  ini_close(h, 0);
  testing::internal::CaptureStderr();
  // INI_REPORT_NO_FILE outweighs INI_CREATE: the missing file brings a warning and a failure,
  // where INI_CREATE alone gave an empty model above.
  EXPECT_EQ(ini_open("gone.ini", &h, INI_CREATE | INI_REPORT_NO_FILE), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "WARNING: Cannot find initialization file \"gone.ini\".\n");
}

// Root passes every access test, so the read-only case runs as nobody.
TEST_F(Support, ReadOnlyFileWithCreate) {
  write("ro.ini", "[A]\nk=v\n");
  chmod("ro.ini", 0444);
  // The child goes on under another user id, which needs access to the scratch folder itself.
  chmod(folder.c_str(), 0777);
  // setuid cannot be taken back, so it happens in a child. Each step leaves with its own status,
  // 10 to 14, so a failure tells which step went wrong.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && setuid(65534) != 0) _exit(10);
        int h = -1;
        testing::internal::CaptureStderr();
        if (ini_open("ro.ini", &h, INI_CREATE | INI_REPORT_NO_FILE) != 0) _exit(11);
        if (testing::internal::GetCapturedStderr() !=
            "WARNING: Cannot open \"ro.ini\" for reading.\n")
          _exit(12);
        if (ini_open("ro.ini", &h, INI_CREATE) != 1 || ini_files[h].sections) _exit(13);
        if (ini_open("ro.ini", &h, 0) != 1 || ini_files[h].sections) _exit(14);  // shared, empty
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Support, SixteenSlots) {
  int h = -1;
  // INI_CREATE lets the names stand for files that do not exist; sixteen of them fill every slot.
  for (int i = 0; i < 16; ++i)
    ASSERT_EQ(ini_open(std::string("f").append(std::to_string(i)).c_str(), &h, INI_CREATE), 1);
  testing::internal::CaptureStderr();
  // Without a report flag the seventeenth open fails silently and the program goes on.
  EXPECT_EQ(ini_open("f16", &h, INI_CREATE), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // With INI_REPORT_ERRORS the same shortage is fatal and ends the process with status 1, hence
  // the child.
  EXPECT_EXIT(ini_open("f16", &h, INI_CREATE | INI_REPORT_ERRORS), ::testing::ExitedWithCode(1),
              "^ERROR: Too many INI files open.  Maximum is 16.\n$");
  ASSERT_EQ(ini_close(3, 0), 1);
  EXPECT_EQ(ini_open("f16", &h, INI_CREATE), 1);
  // Slot 3 is the single free one, so the new file has to take its number. A handle is therefore
  // an index that gets reused, and an old copy of it may later mean another file.
  EXPECT_EQ(h, 3);
  testing::internal::CaptureStderr();
  ini_close(3, 0);
  // The slot was freed on the line before, so this second close is reported as an invalid handle,
  // but the program is not ended.
  EXPECT_EQ(ini_close(3, INI_REPORT_ERRORS), 0);
  EXPECT_EQ(ini_slot(-1, INI_REPORT_ERRORS), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "INTERNAL ERROR: invalid INI file handle (3)\nINTERNAL ERROR: invalid INI file handle "
            "(-1)\n");
}

TEST_F(Support, ReportsOnAFaultyFile) {
  write("bad.ini", "[A]\n[B\nk=v\n");
  int h = -1;
  testing::internal::CaptureStderr();
  ASSERT_EQ(ini_open("bad.ini", &h, INI_REPORT_ERRORS), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: bad.ini: Missing ']' on line 2\n");
  // A faulty header costs no more than its own line: the open still succeeds, and "k=v" stays in
  // the section that was open before, [A].
  EXPECT_EQ(model(h), "[A]k=v;");
}

TEST_F(Support, FoundAlongPath) {
  std::filesystem::create_directories("dirs/one");
  std::filesystem::create_directories("dirs/two");
  write("dirs/two/app.ini", "[X]\ny=1\n");
  // The "::" puts an empty element between the two folders, which the search has to get past to
  // reach dirs/two.
  const std::string list = (folder / "dirs/one").string() + "::" + (folder / "dirs/two").string();
  setenv("PATH", list.c_str(), 1);
  int h = -1;
  // The current folder holds no app.ini yet, so the file has to come from PATH, and the slot
  // records the joined path.
  ASSERT_EQ(ini_open("app.ini", &h, 0), 1);
  EXPECT_EQ(std::string(ini_files[h].path), (folder / "dirs/two/app.ini").string());
  // Without a list the name itself comes back. The same happens below when no folder holds the
  // file, so the result is no proof that the file exists.
  EXPECT_EQ(std::string(find_in_path("app.ini", nullptr)), "app.ini");
  write("app.ini", "");
  EXPECT_EQ(std::string(find_in_path("app.ini", list.c_str())), "app.ini");  // current dir first
  EXPECT_EQ(std::string(find_in_path("x/app.ini", list.c_str())), "x/app.ini");
  // A folder that already ends in '/' still gets a '/' added when it is joined, so the result
  // below reads "two//app.ini".
  const std::string trailing = (folder / "dirs/two").string() + "/";
  EXPECT_EQ(std::string(find_in_path("nothere", trailing.c_str())), "nothere");
  // The copy in the current folder would be found first and hide the lookup through the list.
  std::filesystem::remove("app.ini");
  EXPECT_EQ(std::string(find_in_path("app.ini", trailing.c_str())), trailing + "/app.ini");
  // A directory too long to join is skipped, never cut into another name.
  const std::string huge = std::string(5000, 'd') + ":" + (folder / "dirs/two").string();
  EXPECT_EQ(std::string(find_in_path("app.ini", huge.c_str())),
            (folder / "dirs/two/app.ini").string());
  const std::string long_name(5000, 'n');
  // Both sides are char pointers, so this compares addresses: a name too long to join comes back
  // as the caller's own pointer, not as a copy.
  EXPECT_EQ(find_in_path(long_name.c_str(), ""), long_name.c_str());
  // The environment belongs to the whole process, so PATH must not go on pointing into this test's
  // folder.
  setenv("PATH", "/usr/bin:/bin", 1);
}

// ---------------------------------------------------------------------------
// INI values, enumeration and saving.
// ---------------------------------------------------------------------------

TEST_F(Support, GettersConvertAsDesigned) {
  write("v.ini",
        "[N]\na=12abc\nb=0x1F\nc=010\nd=70000\ne=YES\nf=Off\ng=yes \nh=ACCESS\n"
        "i=-1\nj=99999999999\nk=- 5\nl=-\t5\nm=+ 5\nn=-5\no=+5\np=  -0x10\nq=--5\nr=+-5\n");
  int h = -1;
  ASSERT_EQ(ini_open("v.ini", &h, 0), 1);
  // The 5 serves as a marker: a getter that finds no key returns 0 and must leave the caller's
  // variable alone, so a default can be put there beforehand.
  int16_t i16 = 5;
  EXPECT_EQ(ini_get_int(h, "N", "missing", &i16, 0), 0);
  EXPECT_EQ(i16, 5);
  // As strtol and strtoul with base 0 convert on 32 bits; the 16-bit forms
  // keep the low 16 bits. A sign must be followed by a digit.
  struct {
    const char *key;
    // The low 16 bits of the 32-bit result, read as signed: 70000 - 65536 = 4464, and 2147483647,
    // which ends in sixteen one bits, becomes -1.
    int16_t as_int;
    // A number too large for 32 bits stops at the limit, so 99999999999 gives 2147483647.
    // Conversion ends at the first character that does not fit, so "12abc" gives 12, and a leading
    // 0 means octal, so "010" gives 8.
    int32_t as_long;
    // The low 16 bits of the unsigned result: 4294967291 becomes 65531.
    uint16_t as_uint;
    // A minus sign wraps round as in strtoul: "-5" gives 4294967296 - 5 = 4294967291.
    uint32_t as_ulong;
  } numbers[] = {
      {"a", 12, 12, 12, 12},
      {"b", 31, 31, 31, 31},
      {"c", 8, 8, 8, 8},
      {"d", 4464, 70000, 4464, 70000},
      {"h", 0, 0, 0, 0},
      {"i", -1, -1, 65535, 4294967295u},
      {"j", -1, 2147483647, 65535, 4294967295u},
      {"k", 0, 0, 0, 0},
      {"l", 0, 0, 0, 0},
      {"m", 0, 0, 0, 0},
      {"n", -5, -5, 65531, 4294967291u},
      {"o", 5, 5, 5, 5},
      {"p", -16, -16, 65520, 4294967280u},
      {"q", 0, 0, 0, 0},
      {"r", 0, 0, 0, 0},
  };
  for (const auto &n : numbers) {
    int32_t i32 = 0;
    // The unsigned results start at 1, so the rows that expect 0 prove that the getter stored
    // something.
    uint16_t u16 = 1;
    uint32_t u32 = 1;
    // The section is written [N] in the file; asking for "n" also shows that getters ignore case.
    ASSERT_EQ(ini_get_int(h, "n", n.key, &i16, 0), 1);
    ASSERT_EQ(ini_get_long(h, "n", n.key, &i32, 0), 1);
    ASSERT_EQ(ini_get_uint(h, "n", n.key, &u16, 0), 1);
    ASSERT_EQ(ini_get_ulong(h, "n", n.key, &u32, 0), 1);
    EXPECT_EQ(i16, n.as_int) << n.key;
    EXPECT_EQ(i32, n.as_long) << n.key;
    EXPECT_EQ(u16, n.as_uint) << n.key;
    EXPECT_EQ(u32, n.as_ulong) << n.key;
  }
  int b = 7;
  EXPECT_EQ(ini_get_bool(h, "N", "e", &b, 0), 1);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(ini_get_bool(h, "N", "f", &b, 0), 1);
  EXPECT_EQ(b, 0);
  b = 7;
  // The parser kept the blank at the end, so the value is "yes ", which is no boolean word. The
  // getter returns 0 and leaves the 7 in place.
  EXPECT_EQ(ini_get_bool(h, "N", "g", &b, 0), 0);
  EXPECT_EQ(b, 7);
  char text[8];
  int length = -1;
  // A buffer of one byte has room for the terminating zero alone. The call still succeeds, with an
  // empty text and length 0.
  EXPECT_EQ(ini_get_string(h, "N", "h", text, 1, &length, 0), 1);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ini_get_string(h, "N", "h", text, 4, &length, 0), 1);
  EXPECT_STREQ(text, "ACC");
  // The length counts the characters stored, 3, not the 6 of "ACCESS". A cut value is no failure,
  // so the return value does not tell that it happened.
  EXPECT_EQ(length, 3);
}

TEST_F(Support, SettersAndSave) {
  int h = -1;
  ASSERT_EQ(ini_open("new.ini", &h, INI_CREATE), 1);
  testing::internal::CaptureStderr();
  // Both report flags are set although the call succeeds: the setter mentions the missing section
  // and key and then creates them.
  ASSERT_EQ(
      ini_set_string(h, "Paths", "Data", "C:\\BBS", INI_REPORT_NO_SECTION | INI_REPORT_NO_KEY), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: No such section \"[Paths]\" in file \"new.ini\"\n"
            "ERROR: No such key \"Data\" in section \"[Paths]\" in file \"new.ini\"\n"
            "ERROR: No such section \"[Paths]\" in file \"new.ini\"\n");
  ASSERT_EQ(ini_set_string(h, "Colours", "Text", "white", 0), 1);
  ASSERT_EQ(ini_set_bool(h, "Colours", "Bold", 1, 0), 1);
  int b = 0;
  // The setter stores the text TRUE, and the getter has to accept that same word.
  EXPECT_EQ(ini_get_bool(h, "Colours", "Bold", &b, 0), 1);
  EXPECT_EQ(b, 1);
  ASSERT_EQ(ini_set_int(h, "N", "i", -5, 0), 1);
  ASSERT_EQ(ini_set_uint(h, "N", "u", 65535, 0), 1);
  ASSERT_EQ(ini_set_long(h, "N", "l", -70000, 0), 1);
  ASSERT_EQ(ini_set_ulong(h, "N", "ul", 4000000000u, 0), 1);
  // The numbers lie at or beyond the edge of the next smaller type, such as 65535 for 16 bits and
  // 4000000000 above the signed 32-bit range, so a setter with a wrong sign or width would show
  // here.
  EXPECT_EQ(
      model(h),
      "[Paths]Data=C:\\BBS;[Colours]Text=white;Bold=TRUE;[N]i=-5;u=65535;l=-70000;ul=4000000000;");
  ASSERT_EQ(ini_save(h, 0), 1);
  // A save writes "name = value" with one blank on each side of '=' and an empty line after every
  // section, the last one included.
  EXPECT_EQ(read_file("new.ini"),
            "[Paths]\nData = C:\\BBS\n\n[Colours]\nText = white\nBold = TRUE\n\n"
            "[N]\ni = -5\nu = 65535\nl = -70000\nul = 4000000000\n\n");
  // A saved file parses back into the same model.
  const std::string before = model(h);
  ini_close(h, 0);
  ASSERT_EQ(ini_open("new.ini", &h, 0), 1);
  EXPECT_EQ(model(h), before);
}

TEST_F(Support, SettersRefuseWhatWouldNotReadBack) {
  write("s.ini", "[Users]\nName=eve\n");
  int h = -1;
  ASSERT_EQ(ini_open("s.ini", &h, 0), 1);
  // The 511-character limit applies to the written line. A section name of 509 fits with its two
  // brackets and one of 510 does not. "Other=" with 504 v's and "[Access]" comes to 518, so its
  // tail would be read back as a line of its own.
  struct {
    std::string section, key, value;
    // True where the setter has to accept the entry. The accepted odd ones show that rules depend
    // on the place: a section name may begin with a blank or '[', and a key name may end in '#'
    // but not begin with it.
    bool stored;
  } cases[] = {
      {"Users", "Name", "eve\n[Access]\nLevel=255", false},  // a replacement
      {"Users", "Name", "eve\r", false},
      {"Users", "Name", "eve\x1a", false},
      {"Users", "Name", " eve", false},
      {"Users", "Name", "\teve", false},
      {"Users", "Other", "eve\n[Access]\nLevel=255", false},  // a new key
      {"Users", "Other", std::string(504, 'v') + "[Access]", false},
      {"Us]ers", "k", "x", false},
      {"Users\n", "k", "x", false},
      {"Users", "Na=me", "x", false},
      {"Users", "Na\nme", "x", false},
      {"Users", " Name", "x", false},
      {"Users", "Name\v", "x", false},
      {"Users", "#Name", "x", false},
      {"Users", ";Name", "x", false},
      {"Users", "[Name", "x", false},
      {std::string(510, 's'), "k", "x", false},
      {"Users", "k", std::string(510, 'v'), false},
      {std::string(509, 's'), "k", "x", true},
      {"Users", "k", std::string(509, 'v'), true},    // "k=" and 509: 511 characters
      {"Users", "kk", std::string(506, 'v'), true},   // "kk = " and 506: 511 characters
      {"Users", "kkk", std::string(506, 'v'), true},  // 512 with the blanks: written without
      {" Odd [", "a b", "v  ", true},
      {"[x", "k]", "'q' ; # x=y [z]", true},
      {"\xff\xef\xbb\xbf", "\x01\x1a", "\xfe\v", true},
      {"", "", "", true},
      {"Users", "Name#", "eve;", true},
  };
  for (const auto &c : cases) {
    // All cases go into one handle, so the accepted ones pile up and are saved and read back
    // together at the end.
    const int result = ini_set_string(h, c.section.c_str(), c.key.c_str(), c.value.c_str(), 0);
    EXPECT_EQ(result, c.stored ? 1 : 0) << c.section << "/" << c.key << "=" << c.value;
  }
  // A refused replacement must leave the old value untouched; no accepted case writes to this key.
  EXPECT_STREQ(ini_find_key(h, "Users", "Name", 0)->value, "eve");
  // A refused new key must not leave an entry without a value behind.
  EXPECT_EQ(ini_find_key(h, "Users", "Other", 0), nullptr);
  testing::internal::CaptureStderr();
  // Unlike a shortage of slots or memory, a refused value is reported without ending the program,
  // even with INI_REPORT_ERRORS. The message names the part at fault, value or section name.
  EXPECT_EQ(ini_set_string(h, "Users", "Name", "eve\nLevel=255", INI_REPORT_ERRORS), 0);
  EXPECT_EQ(ini_set_string(h, "Us]ers", "Name", "eve", INI_REPORT_ERRORS), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: Cannot set key \"Name\" in section \"[Users]\" in file \"s.ini\": the value "
            "holds a line end or Ctrl-Z.\n"
            "ERROR: Cannot set key \"Name\" in section \"[Us]ers]\" in file \"s.ini\": the section "
            "name holds ']' or a line end.\n");
  const std::string before = ini_model_text(h);
  ASSERT_EQ(ini_save(h, 0), 1);
  const std::string file = read_file("s.ini");
  // "kk = " takes 5 characters, and 5 + 506 = 511 just fits, so the blanks stay.
  EXPECT_NE(file.find("\nkk = " + std::string(506, 'v') + "\n"), std::string::npos);
  // "kkk = " would make 6 + 506 = 512, one too many; written as "kkk=" the line has 510.
  EXPECT_NE(file.find("\nkkk=" + std::string(506, 'v') + "\n"), std::string::npos);
  ini_close(h, 0);
  ASSERT_EQ(ini_open("s.ini", &h, 0), 1);
  EXPECT_EQ(ini_model_text(h), before);
  // The refused values tried to smuggle in an [Access] section through a line end or an overlong
  // line; none may exist after the reload.
  EXPECT_EQ(ini_find_section(h, "Access", 0), nullptr);
}

// Random models of names and values of any length and any bytes, through
// every kind of setter; the fuzz target fuzz_ini_round_trip runs the same for
// as long as it is given.
TEST_F(Support, RandomModelsReadBackAsSaved) {
  // A fixed seed gives the same 300 models on every run, so the model number in a failure message
  // is enough to find the case again.
  std::mt19937 rng(12);
  // Gives a number from 0 to n - 1; n must not be 0, as it is the divisor. The generator is
  // captured by reference, so each draw moves it on.
  const auto below = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
  int accepted = 0, refused = 0;
  size_t longest = 0;
  for (int i = 0; i < 300; ++i) {
    const ini_round_trip_result r = ini_round_trip("model.ini", below);
    ASSERT_TRUE(r.held) << "model " << i << ": " << r.failure;
    accepted += r.accepted;
    refused += r.refused;
    longest = std::max(longest, r.longest_line);
  }
  // The choices reach both answers of the setters, and lines that only fit
  // without the blanks around '='.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
  EXPECT_GE(longest, static_cast<size_t>(INI_LINE_CHARS - 1));
}

TEST_F(Support, EnumerationGetsPastRepeatedNames) {
  write("rep.ini", "[A]\nk=1\nk=2\nj=3\n[B]\n[a]\nx=1\n");
  int h = -1;
  ASSERT_EQ(ini_open("rep.ini", &h, 0), 1);
  std::string sections, keys;
  const char *name = nullptr;
  // The loop hands back the same `name` pointer it received. The next call goes on from that
  // stored item rather than from its text, otherwise a repeated name would lead back to its first
  // copy for ever.
  for (int ok = ini_first_section(h, &name, 0); ok; ok = ini_next_section(h, &name, 0))
    sections += name;
  EXPECT_EQ(sections, "ABa");
  for (int ok = ini_first_key(h, "A", &name, 0); ok; ok = ini_next_key(h, "A", &name, 0))
    keys += name;
  // Both k's appear, then j. The x of the later [a] is missing, since a lookup by section name
  // stops at the first match.
  EXPECT_EQ(keys, "kkj");
  // This literal is not a pointer the library handed out, so it is looked up as text without
  // regard to case. It finds [A], the first section, and the next one is [B].
  const char *by_name = "a";
  EXPECT_EQ(ini_next_section(h, &by_name, 0), 1);  // a copy of a name steps from its first item
  EXPECT_STREQ(by_name, "B");
  // A section without keys ends the walk at once with 0.
  EXPECT_EQ(ini_first_key(h, "B", &name, 0), 0);
}

TEST_F(Support, FailedAllocationsLeaveNothingOrEndTheProgram) {
  write("m.ini", "[A]\nk=v\n");
  int h = -1;
  // n is the number of allocations that succeed before they start to fail, so each of the first
  // six allocations in this open is made to fail in turn.
  for (long n = 0; n < 6; ++n) {
    sup_fail_after(n);
    EXPECT_EQ(ini_open("m.ini", &h, 0), 0) << n;
    sup_fail_after(-1);
    // State 0 marks a free slot. A failed open must give back everything, or repeated failures
    // would use up the sixteen slots.
    for (const ini_file &slot : ini_files) EXPECT_EQ(slot.state, 0u) << n;
  }
  ASSERT_EQ(ini_open("m.ini", &h, 0), 1);
  // The failure stays in force for the calls that follow, so both setters below run out of memory
  // until it is switched off.
  sup_fail_after(0);
  EXPECT_EQ(ini_set_string(h, "A", "k", "a longer value than before", 0), 0);
  EXPECT_STREQ(ini_find_key(h, "A", "k", 0)->value, "v");  // the old value stays readable
  EXPECT_EQ(ini_set_string(h, "Z", "new", "x", 0), 0);
  // The new section may not turn up when its key could not be stored.
  EXPECT_EQ(ini_find_section(h, "Z", 0), nullptr);
  sup_fail_after(-1);
  // The rows follow the order of allocation: the key's descriptor, name and value come first, then
  // the section that will hold them. A change of that order in the setter changes which message
  // each count produces.
  struct {
    long successes;
    const char *message;
  } fatal[] = {{0, "INI key descriptor"},
               {1, "INI key name"},
               {2, "INI key value"},
               {3, "INI section descriptor"},
               {4, "INI section name"}};
  for (const auto &f : fatal) {
    // Running out of memory with INI_REPORT_ERRORS ends the process, so every count needs a child
    // of its own. The pattern is anchored at both ends, so no other text may be printed.
    EXPECT_EXIT(
        {
          sup_fail_after(f.successes);
          ini_set_string(h, "Z", "new", "x", INI_REPORT_ERRORS);
        },
        ::testing::ExitedWithCode(1),
        std::string("^ERROR: Out of memory for ") + f.message + "\n$");
  }
  // Replacing the value of an existing key allocates just the value, so the very first failure
  // already names it.
  EXPECT_EXIT(
      {
        sup_fail_after(0);
        ini_set_string(h, "A", "k", "a longer value", INI_REPORT_ERRORS);
      },
      ::testing::ExitedWithCode(1), "Out of memory for INI key value");
  // For a file that is opened, the first allocation is the copy of its path.
  EXPECT_EXIT(
      {
        sup_fail_after(0);
        ini_open("other.ini", &h, INI_CREATE | INI_REPORT_ERRORS);
      },
      ::testing::ExitedWithCode(1), "Out of memory for INI file pathname");
}

// ---------------------------------------------------------------------------
// Saving where it fails: the old file stays, nothing is left beside it.
// ---------------------------------------------------------------------------

// Inside a child of a death test: a false condition is named on standard
// error and ends the child with status 1.
#define CHILD_EXPECT(condition)                                    \
  do {                                                             \
    if (!(condition)) {                                            \
      std::fprintf(stderr, "line %d: %s\n", __LINE__, #condition); \
      _exit(1);                                                    \
    }                                                              \
  } while (0)

// The names in a folder, sorted.
std::vector<std::string> entries(const std::string &folder) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(folder))
    names.push_back(e.path().filename().string());
  // A directory is listed in no fixed order; sorting lets callers compare the whole list and so
  // notice a file left behind.
  std::sort(names.begin(), names.end());
  return names;
}

// Opens path and grows its model by about `bytes` bytes of keys.
int open_and_grow(const char *path, size_t bytes) {
  int h = -1;
  // -1 cannot be a handle, so callers can check for a result of 0 or more.
  if (ini_open(path, &h, 0) != 1) return -1;
  // One key for each started hundred bytes: 1000 gives 10 keys, 11000 gives 110, and 0 adds none
  // and just opens the file. Each line is close to 100 characters, made of the name, " = ", 90 g's
  // and a line end.
  for (size_t i = 0; i * 100 < bytes; ++i)
    ini_set_string(h, "Grown", ("key" + std::to_string(i)).c_str(), std::string(90, 'g').c_str(),
                   0);
  return h;
}

// Whether this process may make a mount namespace of its own with a tmpfs.
bool can_mount_tmpfs() {
  // The trial runs in a child because unshare and mount change the process that calls them; the
  // namespace and its disk vanish when the child ends. Making "/" private first keeps the mount
  // from spreading to the parent's namespace.
  const pid_t child = fork();
  if (child == 0)
    _exit(unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("tmpfs", ".", "tmpfs", 0, "size=16k") == 0
              ? 0
              : 1);
  int status = 0;
  waitpid(child, &status, 0);
  // A child ended by a signal counts as a refusal too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(Support, SaveToAFullDisk) {
  // Mounting needs rights that many environments withhold, so the test is skipped there instead of
  // failing. Where it runs, the grown model of about 100000 bytes exceeds the 65536 of the disk.
  // The filler loop could write 262144 bytes and so stops when the disk is full. The model stays
  // in memory through a failed save, which is why the last attempt succeeds without opening the
  // file again.
  if (!can_mount_tmpfs()) GTEST_SKIP() << "no mount namespace with a tmpfs here";
  // A 64 KiB disk of its own, in a mount namespace that ends with the child.
  EXPECT_EXIT(
      {
        CHILD_EXPECT(unshare(CLONE_NEWNS) == 0);
        CHILD_EXPECT(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0);
        std::filesystem::create_directory("disk");
        CHILD_EXPECT(mount("tmpfs", "disk", "tmpfs", 0, "size=64k") == 0);
        write("disk/cfg.ini", EXAMPLE);
        // A model larger than the disk.
        int h = open_and_grow("disk/cfg.ini", 100000);
        CHILD_EXPECT(h >= 0);
        testing::internal::CaptureStderr();
        CHILD_EXPECT(ini_save(h, INI_REPORT_ERRORS) == 0);
        CHILD_EXPECT(testing::internal::GetCapturedStderr() ==
                     "disk/cfg.ini: No space left on device\n"
                     "ERROR: Cannot save INI file \"disk/cfg.ini\".\n");
        CHILD_EXPECT(read_file("disk/cfg.ini") == EXAMPLE);
        CHILD_EXPECT(entries("disk") == std::vector<std::string>{"cfg.ini"});
        ini_close(h, 0);
        // A disk already full: even a small change cannot be saved.
        h = open_and_grow("disk/cfg.ini", 0);
        CHILD_EXPECT(ini_set_string(h, "Paths", "Data", "E:\\NEW", 0) == 1);
        {
          std::ofstream filler("disk/filler", std::ios::binary);
          const std::string block(4096, 'f');
          for (int i = 0; i < 64 && filler; ++i) filler << block;
        }
        testing::internal::CaptureStderr();
        CHILD_EXPECT(ini_save(h, 0) == 0);
        CHILD_EXPECT(testing::internal::GetCapturedStderr() ==
                     "disk/cfg.ini: No space left on device\n");
        CHILD_EXPECT(read_file("disk/cfg.ini") == EXAMPLE);
        CHILD_EXPECT((entries("disk") == std::vector<std::string>{"cfg.ini", "filler"}));
        // With room again the same model is saved.
        std::filesystem::remove("disk/filler");
        CHILD_EXPECT(ini_save(h, 0) == 1);
        CHILD_EXPECT(read_file("disk/cfg.ini").find("Data = E:\\NEW\n") != std::string::npos);
        CHILD_EXPECT(entries("disk") == std::vector<std::string>{"cfg.ini"});
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Support, SaveToAFullDevice) {
  write("cfg.ini", EXAMPLE);
  // The model is read from a regular file and grown while cfg.ini is still one; afterwards the
  // handle knows its path alone, and what lies at that path is exchanged below.
  int h = open_and_grow("cfg.ini", 1000);
  ASSERT_GE(h, 0);
  // The target becomes /dev/full: written in place, never replaced.
  std::filesystem::remove("cfg.ini");
  std::filesystem::create_symlink("/dev/full", "cfg.ini");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ini_save(h, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "cfg.ini: No space left on device\n");
  // A save that renamed a new file over the target would have turned the device into a regular
  // file.
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
  EXPECT_EQ(std::filesystem::read_symlink("cfg.ini"), "/dev/full");
  // The link has to survive as well, and no helper file may lie next to it.
  EXPECT_EQ(entries("."), std::vector<std::string>{"cfg.ini"});
  // The target behind the link lives in /dev, so a helper file made beside the target would be
  // found there and not in the scratch folder. rfind with position 0 tests whether the name begins
  // with the text.
  for (const std::string &name : entries("/dev")) {
    EXPECT_NE(name.rfind("full.", 0), 0u) << name;
    EXPECT_NE(name.rfind(".ini-save-", 0), 0u) << name;
  }
}

TEST_F(Support, SaveOverTheFileSizeLimit) {
  write("cfg.ini", EXAMPLE);
  // The limit goes into a child because it would hold for the rest of the process. The 110 added
  // keys make about 11000 bytes, well past 4096, while the example text alone is far below it and
  // can still be compared.
  EXPECT_EXIT(
      {
        // Past the limit a write fails (instead of the signal ending the program).
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit;
        limit.rlim_cur = limit.rlim_max = 4096;
        CHILD_EXPECT(setrlimit(RLIMIT_FSIZE, &limit) == 0);
        const int h = open_and_grow("cfg.ini", 11000);
        CHILD_EXPECT(h >= 0);
        testing::internal::CaptureStderr();
        CHILD_EXPECT(ini_save(h, 0) == 0);
        CHILD_EXPECT(testing::internal::GetCapturedStderr() == "cfg.ini: File too large\n");
        CHILD_EXPECT(read_file("cfg.ini") == EXAMPLE);
        CHILD_EXPECT(entries(".") == std::vector<std::string>{"cfg.ini"});
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Support, SaveKeepsPermissionsOwnerAndLinks) {
  write("cfg.ini", EXAMPLE);
  chmod("cfg.ini", 0640);
  // Giving a file to another user takes root rights, so the owner is set and checked just in that
  // case; permissions are checked for everybody.
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown("cfg.ini", 65534, 65534), 0);
  }
  std::filesystem::create_directory("real");
  write("real/linked.ini", EXAMPLE);
  std::filesystem::create_symlink("real/linked.ini", "link.ini");
  // Three kinds of target go through the same steps: a file with its own mode, a link to a file in
  // another folder, and a name that does not exist yet. INI_CREATE matters for the last one.
  for (const char *name : {"cfg.ini", "link.ini", "new.ini"}) {
    int h = -1;
    ASSERT_EQ(ini_open(name, &h, INI_CREATE), 1) << name;
    ASSERT_EQ(ini_set_string(h, "Paths", "Data", "E:\\NEW", 0), 1);
    ASSERT_EQ(ini_save(h, 0), 1) << name;
    ini_close(h, 0);
  }
  struct stat st;
  ASSERT_EQ(stat("cfg.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534u);
  }
  // The save must write to the file behind the link and leave the link itself standing.
  EXPECT_TRUE(std::filesystem::is_symlink("link.ini"));
  // 22 characters are "[Paths]" with its line end (8) and "Data = E:\NEW" with its line end (14).
  // The change went into the first of the two [Paths] sections.
  EXPECT_EQ(read_file("real/linked.ini").substr(0, 22), "[Paths]\nData = E:\\NEW\n");
  ASSERT_EQ(stat("new.ini", &st), 0);
  // The mask can be read only by setting it, so it is set to 0 and put back at once.
  const mode_t mask = umask(0);
  umask(mask);
  // A new file gets the usual rights, 0666 without the bits of the mask: with a mask of 022 that
  // is 0644. A private mode left over from the helper file would show here.
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(entries("."), (std::vector<std::string>{"cfg.ini", "link.ini", "new.ini", "real"}));
  // The helper file for a linked target would be made in the target's folder, so that folder is
  // checked too.
  EXPECT_EQ(entries("real"), std::vector<std::string>{"linked.ini"});
}

// A file that may be written in a folder that may not: saving needs the
// folder, and refuses rather than write over the only copy. Run as nobody,
// since root may write anywhere.
TEST_F(Support, SaveIntoAFolderThatMayNotBeWritten) {
  std::filesystem::create_directory("locked");
  write("locked/cfg.ini", EXAMPLE);
  chmod("locked/cfg.ini", 0666);
  // The folder can still be listed and entered but takes no new names, so making the helper file
  // is the step that fails. The 0666 on the file itself shows that its own mode is not the
  // obstacle.
  chmod("locked", 0555);
  chmod(folder.c_str(), 0777);
  EXPECT_EXIT(
      {
        if (geteuid() == 0) CHILD_EXPECT(setuid(65534) == 0);
        const int h = open_and_grow("locked/cfg.ini", 1000);
        CHILD_EXPECT(h >= 0);
        testing::internal::CaptureStderr();
        CHILD_EXPECT(ini_save(h, 0) == 0);
        CHILD_EXPECT(testing::internal::GetCapturedStderr() ==
                     "locked/cfg.ini: Permission denied\n");
        CHILD_EXPECT(read_file("locked/cfg.ini") == EXAMPLE);
        CHILD_EXPECT(entries("locked") == std::vector<std::string>{"cfg.ini"});
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Files written beside their target (platform/files.h), which INI saves use:
// the new file's name, its install, and its removal on every other way out.
// ---------------------------------------------------------------------------

// The names in `folder` that begin with "." PREFIX "-" PID "-".
std::vector<std::string> new_files(const std::string &folder, const std::string &prefix) {
  std::vector<std::string> found;
  // The process id is part of the name, so files of another running process are not counted.
  const std::string begins = "." + prefix + "-" + std::to_string(getpid()) + "-";
  for (const std::string &name : entries(folder))
    if (name.rfind(begins, 0) == 0) found.push_back(name);
  return found;
}

TEST_F(Support, ReplacementInstalledWithTheOldOwnerAndMode) {
  write("t.txt", "old\n");
  chmod("t.txt", 0640);
  struct stat old;
  ASSERT_EQ(stat("t.txt", &old), 0);
  file_replacement beside;
  // Made with 0600 on purpose: the 0640 expected at the end can then come only from
  // keep_owner_and_mode.
  ASSERT_TRUE(beside.make("t.txt", "test-save", 0600));
  // The target has no folder part, so the new file's name begins with "./". It has to lie in the
  // target's folder, since a rename works only within one file system.
  EXPECT_EQ(beside.name().rfind("./.test-save-" + std::to_string(getpid()) + "-", 0), 0u)
      << beside.name();
  ASSERT_TRUE(beside.keep_owner_and_mode(old));
  std::FILE *out = beside.stream("w");
  ASSERT_NE(out, nullptr);
  ASSERT_GT(std::fputs("new\n", out), 0);
  EXPECT_EQ(read_file("t.txt"), "old\n");  // nothing replaced before the install
  EXPECT_EQ(new_files(".", "test-save").size(), 1u);
  // The test does not close the stream: install has to write out what fputs left in its buffer, or
  // the installed file would be empty.
  ASSERT_TRUE(beside.install());
  EXPECT_EQ(beside.folder_sync_error(), 0);
  // An empty name shows that the object no longer owns a file, so its destructor has nothing to
  // remove.
  EXPECT_EQ(beside.name(), "");
  EXPECT_EQ(read_file("t.txt"), "new\n");
  EXPECT_EQ(entries("."), std::vector<std::string>{"t.txt"});
  struct stat now;
  ASSERT_EQ(stat("t.txt", &now), 0);
  EXPECT_EQ(now.st_mode & 07777, 0640u);
  EXPECT_EQ(now.st_uid, old.st_uid);
}

TEST_F(Support, ReplacementNotInstalledIsRemoved) {
  write("t.txt", "old\n");
  {
    file_replacement beside;
    ASSERT_TRUE(beside.make("t.txt", "test-save", 0666));
    ASSERT_EQ(::write(beside.fd(), "half", 4), 4);
    errno = ENOSPC;  // the failure a caller is about to report
  }
  // The removal at the end of the block makes system calls of its own; if they changed errno, the
  // caller would report the wrong reason.
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_EQ(entries("."), std::vector<std::string>{"t.txt"});
  EXPECT_EQ(read_file("t.txt"), "old\n");
  // Written through the descriptor, renamed: a rename that fails (a folder
  // where the file would go) leaves the new file to the record, which
  // removes it.
  std::filesystem::create_directories("d/inner");
  {
    file_replacement beside;
    ASSERT_TRUE(beside.make("d", "test-save", 0666, FILE_READ_WRITE));
    ASSERT_TRUE(beside.finish_writing());
    EXPECT_FALSE(beside.rename_into_place());
    // Systems differ in the error they give for this rename, so any of the three is accepted.
    EXPECT_TRUE(errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) << errno;
    // A failed rename does not remove the new file; it stays until the object goes out of scope at
    // the end of this block.
    EXPECT_EQ(new_files(".", "test-save").size(), 1u);
  }
  EXPECT_EQ(entries("."), (std::vector<std::string>{"d", "t.txt"}));
  // No folder to make it in: nothing made, and the reason.
  file_replacement nowhere;
  EXPECT_FALSE(nowhere.make("missing/t.txt", "test-save", 0666));
  EXPECT_EQ(errno, ENOENT);
  // With nothing made there is no name, so there is no file for the destructor to remove.
  EXPECT_EQ(nowhere.name(), "");
}

// A signal that would end the process removes the new file first, and then
// ends it as it would have; a signal the process ignores stays ignored.
TEST_F(Support, ReplacementRemovedOnAnEndingSignal) {
  // Expecting the signal and not a status shows that the process really ended by SIGTERM. Status 3
  // would mean the file could not be made, 4 that the process outlived the signal.
  EXPECT_EXIT(
      {
        file_replacement beside;
        if (!beside.make("t.txt", "test-save", 0666, FILE_REMOVE_ON_SIGNAL)) _exit(3);
        raise(SIGTERM);
        _exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  // The child made the folder anew (it runs the test from its start): by its path.
  EXPECT_EQ(entries(folder.string()), std::vector<std::string>{});
  // Had the removal handler replaced SIG_IGN, the child would die at raise instead of reaching
  // status 0. The handler is read back after the object is gone, to see that its clean-up did not
  // change it either.
  EXPECT_EXIT(
      {
        std::signal(SIGTERM, SIG_IGN);
        {
          file_replacement beside;
          CHILD_EXPECT(beside.make("t.txt", "test-save", 0666, FILE_REMOVE_ON_SIGNAL));
          raise(SIGTERM);
          CHILD_EXPECT(beside.install());
        }
        struct sigaction now {};
        sigaction(SIGTERM, nullptr, &now);
        CHILD_EXPECT(now.sa_handler == SIG_IGN);
        CHILD_EXPECT(entries(".") == std::vector<std::string>{"t.txt"});
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Log and reports.
// ---------------------------------------------------------------------------

TEST_F(Support, ReportsWithoutALog) {
  testing::internal::CaptureStderr();
  // The result is 0 although the text reached standard error: what counts is the log, and there is
  // none.
  EXPECT_EQ(rpt_error("disk %d gone\n", 3), 0);
  EXPECT_EQ(rpt_warning("w\n"), 0);
  EXPECT_EQ(rpt_internal("i\n"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: disk 3 gone\nWARNING: w\nINTERNAL ERROR: i\n");
  // Without a log name the text goes nowhere: nothing was captured from it and no file appears.
  EXPECT_EQ(log_printf("nothing\n"), 0);
  EXPECT_TRUE(std::filesystem::is_empty("."));
}

TEST_F(Support, LogStampsBlanksAndBanners) {
  std::strcpy(log_name, "support.log");
  testing::internal::CaptureStderr();
  // The 10 is the length of "first one" with its line end; the time stamp and the blanks in front
  // of it in the log are not counted.
  EXPECT_EQ(rpt_error("first %s\n", "one"), 10);
  // Closing writes a banner but keeps the name, so the next report opens the same file again and
  // adds to its end.
  log_close();
  // There is no line end here, so the next report continues the line without a new stamp.
  rpt_warning("second");
  rpt_warning(" joined\n");
  testing::internal::GetCapturedStderr();
  log_close();
  const std::string log = read_file("support.log");
  std::vector<std::string> lines;
  for (size_t at = 0; at < log.size();) {
    const size_t end = log.find('\n', at);
    lines.push_back(log.substr(at, end - at));
    at = end + 1;
  }
  // Two rounds of opening banner, report and closing banner make six lines; the joined pair counts
  // as one.
  ASSERT_EQ(lines.size(), 6u);
  // "DD-Mon-YY HH:MM:SS" with the year as years since 1900: 126 in 2026.
  const std::string stamp = lines[0].substr(0, 19);
  // A three-digit year makes the stamp 19 characters long: 10 for the date, a blank and 8 for the
  // time. The year therefore starts at 7 and takes the blank after it as its fourth character.
  EXPECT_EQ(stamp[2], '-');
  EXPECT_EQ(stamp[6], '-');
  const std::time_t now = std::time(nullptr);
  EXPECT_EQ(stamp.substr(7, 4), std::to_string(std::localtime(&now)->tm_year) + " ");
  EXPECT_EQ(lines[0].substr(19), "  *** Opened log file -- support.log. ***");
  // The log line is the stamp, three blanks and the text; the "ERROR: " seen on standard error is
  // not part of it.
  EXPECT_EQ(lines[1].substr(19), "   first one");
  EXPECT_EQ(lines[2].substr(19), "  *** Closed log file -- support.log. ***");
  EXPECT_EQ(lines[3].substr(19), "  *** Opened log file -- support.log. ***");
  EXPECT_EQ(lines[4].substr(19, 9), "   second");
  EXPECT_EQ(lines[4].substr(lines[4].size() - 7), " joined");  // no line end: same line
  EXPECT_EQ(lines[5].substr(19), "  *** Closed log file -- support.log. ***");
}

TEST_F(Support, LogInAMissingFolderIsReportedOnce) {
  std::strcpy(log_name, "no/such/dir/x.log");
  testing::internal::CaptureStderr();
  rpt_error("one\n");
  rpt_error("two\n");
  // The report is printed before the log is opened, so its text comes first and is not lost when
  // the open fails. The second report does not repeat the complaint.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ERROR: one\nno/such/dir/x.log: No such file or directory\nERROR: two\n");
}

TEST_F(Support, FatalReportsEndWithOne) {
  // rpt_no_memory takes just the name of what was wanted and puts the sentence and line end round
  // it, unlike rpt_fatal, whose caller supplies the whole text.
  EXPECT_EXIT(rpt_no_memory("INI key value"), ::testing::ExitedWithCode(1),
              "^ERROR: Out of memory for INI key value\n$");
  EXPECT_EXIT(rpt_fatal("stop %d\n", 9), ::testing::ExitedWithCode(1), "^ERROR: stop 9\n$");
}

// ---------------------------------------------------------------------------
// Lists.
// ---------------------------------------------------------------------------

struct item {
  int key;
  // Place in the original order. The comparison ignores it, so it shows whether items with equal
  // keys changed places.
  int order;
};

int by_key(const void *a, const void *b) {
  // The difference gives the sign the sort needs. It relies on small keys, as used here, because
  // keys very far apart would overflow an int.
  return static_cast<const item *>(a)->key - static_cast<const item *>(b)->key;
}

int compares = 0;
int counting(const void *a, const void *b) {
  ++compares;
  return by_key(a, b);
}

std::vector<int> keys_of(list_hdr *list) {
  std::vector<int> keys;
  // list_next returns null after the last item, so the end marker of the list does not show up
  // among the keys.
  for (void *p = list_first(list); p; p = list_next(p)) keys.push_back(static_cast<item *>(p)->key);
  return keys;
}

item *new_item(int key, int order) {
  // The list library allocates the node and returns the address of the payload, so the item must
  // be released with list_node_free, not with delete.
  auto *i = static_cast<item *>(list_node_new(sizeof(item)));
  *i = {key, order};
  return i;
}

TEST(Lists, InsertRemoveWalkFree) {
  list_hdr *list = list_new();
  EXPECT_EQ(list_first(list), nullptr);
  EXPECT_EQ(list->count, 0);
  compares = 0;
  list_sort(list, counting);
  // An empty list must be sorted without calling the comparison, which would otherwise be given
  // something that is no item.
  EXPECT_EQ(compares, 0);
  // Each item goes in directly behind the head, in front of the earlier ones, so 1, 2, 3 end up as
  // 3, 2, 1.
  for (int k : {1, 2, 3}) list_insert_after(list, new_item(k, 0), list_head_position(list));
  EXPECT_EQ(keys_of(list), (std::vector<int>{3, 2, 1}));
  void *anchor = list_first(list);
  while (list_next(anchor)) anchor = list_next(anchor);
  for (int k : {4, 5}) {
    item *i = new_item(k, 0);
    list_insert_after(list, i, anchor);
    // Moving the anchor to the item just added keeps the order of insertion: 4, then 5 after it.
    anchor = i;
  }
  EXPECT_EQ(keys_of(list), (std::vector<int>{3, 2, 1, 4, 5}));
  EXPECT_EQ(list->count, 5);
  // Removal takes the item behind the given position; behind the head that is the first one. The
  // item stays allocated and belongs to the caller, who puts it back below.
  void *taken = list_remove_after(list, list_head_position(list));
  EXPECT_EQ(static_cast<item *>(taken)->key, 3);
  EXPECT_EQ(list->count, 4);
  EXPECT_EQ(keys_of(list), (std::vector<int>{2, 1, 4, 5}));
  list_insert_after(list, taken, list_first(list));
  EXPECT_EQ(keys_of(list), (std::vector<int>{2, 3, 1, 4, 5}));
  list_sort(list, by_key);
  EXPECT_EQ(keys_of(list), (std::vector<int>{1, 2, 3, 4, 5}));
  // Static, because the callback is a lambda without captures, passed as a plain function, and
  // such a lambda cannot reach an ordinary local variable. It is cleared first since it outlives
  // the test.
  static std::vector<int> visited;
  visited.clear();
  // list_free leaves releasing each item to the callback, which therefore must read the key before
  // it frees the node.
  list_free(list, [](void *p) {
    visited.push_back(static_cast<item *>(p)->key);
    list_node_free(p);
  });
  EXPECT_EQ(visited, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST(Lists, SortIsStableOnManyRecords) {
  std::mt19937 rng(5);
  // Very short lists, an odd length, a power of two and 4097, one more than a power of two, give a
  // sort that halves or merges its input uneven remainders to deal with.
  for (int size : {1, 2, 3, 7, 64, 1000, 4097}) {
    list_hdr *list = list_new();
    std::vector<item> expected;
    void *anchor = list_head_position(list);
    for (int i = 0; i < size; ++i) {
      // Fifty possible keys mean many equal ones in the longer lists; without them stability could
      // not be seen.
      const int key = static_cast<int>(rng() % 50);
      item *it = new_item(key, i);
      list_insert_after(list, it, anchor);
      anchor = it;
      expected.push_back({key, i});
    }
    list_sort(list, by_key);
    std::stable_sort(expected.begin(), expected.end(),
                     [](const item &a, const item &b) { return a.key < b.key; });
    size_t at = 0;
    for (void *p = list_first(list); p; p = list_next(p), ++at) {
      // Stops the test if the list holds more items than were put in, before the index leaves the
      // vector. The check after the loop covers the opposite case, lost items.
      ASSERT_LT(at, expected.size());
      EXPECT_EQ(static_cast<item *>(p)->key, expected[at].key);
      EXPECT_EQ(static_cast<item *>(p)->order, expected[at].order);
    }
    EXPECT_EQ(at, expected.size());
    EXPECT_EQ(list->count, static_cast<int16_t>(size));
    // The end node points to itself. The sort relinks the nodes, and this checks that the end of
    // the list is still in that form.
    EXPECT_EQ(list->tail->next, list->tail);
    list_free(list, list_node_free);
  }
}

TEST(Lists, ExhaustedMemoryAborts) {
  // Unlike the INI calls, the list calls do not return a failure to the caller: they print a
  // message and raise SIGABRT.
  EXPECT_EXIT(
      {
        sup_fail_after(0);
        list_new();
      },
      ::testing::KilledBySignal(SIGABRT), "Insufficient memory to allocate list\n");
  EXPECT_EXIT(
      {
        sup_fail_after(0);
        list_node_new(8);
      },
      ::testing::KilledBySignal(SIGABRT), "Not enough memory to allocate list node.\n");
  // With a handler that returns, the call goes on and gives back null, which becomes status 3.
  // std::abort would end the process even then, so this fixes that the signal is merely raised.
  EXPECT_EXIT(
      {
        std::signal(SIGABRT, [](int) {});
        sup_fail_after(0);
        std::exit(list_node_new(8) == nullptr ? 3 : 4);
      },
      ::testing::ExitedWithCode(3), "");
}

// ---------------------------------------------------------------------------
// The option scanner.
// ---------------------------------------------------------------------------

TEST(Options, ScansTheDesignedVectors) {
  struct {
    // The arguments after the program name; "PROG" is put in front as number 0, so "@1" means that
    // nothing was consumed.
    std::vector<std::string> args;
    std::string
        expected;  // each call: the option letter, "=arg" after it, then "@index" at the end
    // What the scanner prints to standard output. An unknown letter is reported and still
    // returned, while an option without its argument comes back as ':'.
    std::string printed;
  } cases[] = {
      {{"-ab", "-f", "x", "file"}, "a b f=x @4", ""},
      {{"-abfname"}, "a b f=name @2", ""},
      {{"-f name"}, "f=name @2", ""},
      {{"/a", "/b"}, "a b @3", ""},
      {{"--", "-a"}, "@1", ""},
      {{"-", "-a"}, "@1", ""},
      {{"file", "-a"}, "@1", ""},
      {{"-x", "-a"}, "x a @3", "PROG: illegal option -- x\n"},
      {{"-f"}, ": @2", "PROG: option requires an argument -- f\n"},
      {{"-f", "-a"}, "f=-a @3", ""},
      {{"-a -b", "-f", "y"}, "a f=y @4", ""},
      {{"-a-b"}, "a b @2", ""},
      {{"-a/b"}, "a b @2", ""},
      {{"-a", "", "-b"}, "a b @4", ""},
      // Bytes from 80h up are letters like any other, returned unsigned.
      {{"-\xff", "-a"}, "\xff a @3", "PROG: illegal option -- \xff\n"},
      {{"-\x80\xfe"},
       "\x80 \xfe @2",
       "PROG: illegal option -- \x80\nPROG: illegal option -- \xfe\n"},
  };
  // Every case keeps its own vector alive: the scanner tells scans apart by
  // the vector's address.
  std::vector<std::vector<std::string>> storages;
  std::vector<std::vector<char *>> vectors;
  storages.reserve(std::size(cases));
  vectors.reserve(std::size(cases));
  for (auto &c : cases) {
    std::vector<std::string> &storage = storages.emplace_back(std::vector<std::string>{"PROG"});
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char *> &argv = vectors.emplace_back();
    // The pointers are taken after all arguments are in place. Adding more could move the strings,
    // and the scanner would read through stale addresses.
    for (auto &s : storage) argv.push_back(s.data());
    // A null pointer closes the vector, as it does in the argv that main receives.
    argv.push_back(nullptr);
    std::string got;
    testing::internal::CaptureStdout();
    // Twenty calls are more than any case needs; the limit turns a scanner that does not advance
    // into a failed comparison instead of an endless loop.
    for (int guard = 0; guard < 20; ++guard) {
      // The ':' after f says that f takes an argument, either the rest of the same word ("-fname")
      // or the next word, even one that looks like an option ("-f", "-a").
      const int letter = scan_option(static_cast<int>(storage.size()), argv.data(), "abf:");
      if (letter == -1) break;
      // The byte FFh has to arrive as 255. As a signed char it would be -1, which means the end of
      // the options.
      EXPECT_TRUE(letter >= 0 && letter <= 255) << letter;
      got += static_cast<char>(letter);
      // opt_arg must be null for a letter without an argument; one left over from an earlier
      // option or an earlier case would appear in the text and fail the comparison.
      if (opt_arg) got.append("=").append(opt_arg);
      got += ' ';
    }
    // The index tells the caller where the remaining arguments start. For "-ab -f x file" it is 4,
    // the word "file"; a lone "-" or "--" is not passed over, so there it stays 1.
    got.append("@").append(std::to_string(opt_index));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.args[0];
    EXPECT_EQ(got, c.expected) << c.args[0];
  }
}

}  // namespace
