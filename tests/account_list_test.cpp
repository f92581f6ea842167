// Lists of accounts as operators write them: the lines read and refused, the
// characters stored, and an account written back as a line.
#include "tools/account_list.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/charset.h"

namespace {

// A literal's bytes, zero bytes in it included.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

class AccountList : public ::testing::Test {
 protected:
  void SetUp() override { charset_use_locale("C.UTF-8"); }
  void TearDown() override { charset_use_locale(""); }
};

TEST_F(AccountList, LinesAreReadInTheLocalesCharsetIntoCodePage437) {
  account_list list;
  account_list_read(
      "# user id\tclass\tbalance\n"
      "Sysop\tSYSOP\t1000000\r\n"
      "\n"
      "   \n"
      "M\xc3\xa4rta\t\xc3\x89lite\t -40 \n"
      "Carmen de la Vega Hernandez-Santos\t\t+2147483647\n"
      "Gus\tTRIAL\t-2147483648",  // the last line without its line end
      &list);
  ASSERT_TRUE(list.faults.empty()) << list.faults[0].why;
  ASSERT_EQ(list.accounts.size(), 4u);
  EXPECT_EQ(list.accounts[0].line, 2u);
  EXPECT_EQ(list.accounts[0].balance, 1000000);
  EXPECT_EQ(list.accounts[1].line, 5u);
  EXPECT_EQ(list.accounts[1].id, "M\x84rta");
  EXPECT_EQ(list.accounts[1].cls, "\x90lite");
  EXPECT_EQ(list.accounts[1].balance, -40);
  EXPECT_EQ(list.accounts[2].id, "Carmen de la Vega Hernandez-Santos");
  EXPECT_EQ(list.accounts[2].cls, "");
  EXPECT_EQ(list.accounts[2].balance, INT32_MAX);
  EXPECT_EQ(list.accounts[3].balance, INT32_MIN);
}

TEST_F(AccountList, EveryBadLineIsNamedWithWhy) {
  const std::string long_id(256, 'x'), long_class(16, 'C');
  struct {
    std::string line;
    const char *why;  // a part of the reason
  } cases[] = {
      {"bob user 5", "1 field, where a line has three"},
      {"bob user 5", "tabs do"},
      {"bob\tuser", "2 fields"},
      {"bob\tuser\t5\t", "4 fields"},
      {"\tuser\t5", "the user id is empty"},
      {long_id + "\tuser\t5", "256 characters, and at most 255"},
      {"bob\t" + long_class + "\t5", "the class has 16 characters"},
      {"bob\tuser\t", "the balance is empty"},
      {"bob\tuser\t12a", "\"12a\" is not a whole number"},
      {"bob\tuser\t-", "not a whole number"},
      {"bob\tuser\t2147483648", "beyond the signed 32-bit range"},
      {"bob\tuser\t-2147483649", "beyond the signed 32-bit range"},
      {"bob\tuser\t99999999999999999999999", "beyond the signed 32-bit range"},
      {"euro\xe2\x82\xac\tuser\t5", "U+20AC"},
      {"bob\tus\x1b[2Jer\t5", "a control character (1Bh)"},
      {"b\xc2\x9b"
       "2Job\tuser\t5",
       "the control character U+009B"},
      {"\x90lite\tuser\t5", "no UTF-8 text"},
      {"soft\xc2\xad\tuser\t5", "the character U+00AD, which"},
      // What a message quotes of a balance can neither steer the terminal
      // nor flood it.
      {"bob\tuser\t5\x1b]0;x\x07", "the balance \"5?]0;x?\" is not"},
      {"bob\tuser\t" + std::string(100000, '7') + "x",
       "the balance \"777777777777777777777777...\""},
      // Line ends of CR alone: the whole list is one line.
      {"bob\tuser\t5\rann\tuser\t6\r", "a carriage return (0Dh) inside the line"},
  };
  for (const auto &c : cases) {
    account_list list;
    account_list_read("ok\tuser\t1\n" + c.line + "\n", &list);
    ASSERT_EQ(list.faults.size(), 1u) << c.line;
    EXPECT_EQ(list.faults[0].line, 2u) << c.line;
    EXPECT_NE(list.faults[0].why.find(c.why), std::string::npos)
        << c.line << ": " << list.faults[0].why;
    EXPECT_EQ(list.accounts.size(), 1u) << c.line;
  }
}

// Key 0 tells ids apart by their first 30 bytes, the letters a to z in
// either case: two such lines would not both load.
TEST_F(AccountList, IdsThatKeyZeroTakesForOneAreRefused) {
  const std::string thirty(30, 'a');
  account_list list;
  account_list_read("bob\tuser\t1\nBOB\tuser\t2\n" + thirty + "1\tx\t1\n" + thirty +
                        "2\tx\t1\n\xc3\xa4\tx\t1\n\xc3\x84\tx\t1\n",
                    &list);
  ASSERT_EQ(list.faults.size(), 2u);
  EXPECT_EQ(list.faults[0].line, 2u);
  EXPECT_NE(list.faults[0].why.find("that of line 1"), std::string::npos);
  EXPECT_EQ(list.faults[1].line, 4u);
  EXPECT_NE(list.faults[1].why.find("that of line 3"), std::string::npos);
  EXPECT_EQ(list.accounts.size(), 4u);  // 84h and 8Eh are two ids: no letters a to z
}

// A byte order mark is no part of the first id: skipped in UTF-8, named in
// another locale (where its bytes read as three letters), and a list in
// UTF-16 is named once, not line by line.
TEST_F(AccountList, AByteOrderMarkIsNoPartOfTheFirstId) {
  account_list list;
  account_list_read("\xEF\xBB\xBFSysop\tSYSOP\t1\n", &list);
  ASSERT_TRUE(list.faults.empty()) << list.faults[0].why;
  ASSERT_EQ(list.accounts.size(), 1u);
  EXPECT_EQ(list.accounts[0].id, "Sysop");

  charset_use_locale("C");  // the same in Latin-1 (accounts_e2e.sh)
  account_list_read("\xEF\xBB\xBFSysop\tSYSOP\t1\n", &list);
  ASSERT_EQ(list.faults.size(), 1u);
  EXPECT_TRUE(list.accounts.empty());
  EXPECT_NE(list.faults[0].why.find("UTF-8's byte order mark"), std::string::npos)
      << list.faults[0].why;
  charset_use_locale("C.UTF-8");
  const std::string utf16 = bytes(
      "\xFF\xFES\0\t\0A\0\t\0"
      "1\0\n\0T\0\t\0A\0\t\0"
      "2\0\n\0");
  account_list_read(utf16, &list);
  ASSERT_EQ(list.faults.size(), 1u);
  EXPECT_EQ(list.faults[0].line, 1u);
  EXPECT_NE(list.faults[0].why.find("iconv -f UTF-16 -t UTF-8"), std::string::npos)
      << list.faults[0].why;
}

// A file of another kind is named once, as what it is, not line by line.
TEST_F(AccountList, AFileOfAnotherKindIsNamedOnce) {
  struct {
    std::string text;
    uint32_t line;
    const char *why;
  } cases[] = {
      {bytes("SQLite format 3\0\x10\0\r\n\tx"), 1, "a record file"},
      {bytes("ok\tA\t1\n338,bob\0\0\0\r\n"), 2, "a zero byte"},
      {bytes("S\0\t\0A\0\t\0"
             "1\0\n\0"),
       1, "iconv -f UTF-16"},
  };
  for (const auto &c : cases) {
    account_list list;
    account_list_read(c.text, &list);
    ASSERT_EQ(list.faults.size(), 1u) << c.why;
    EXPECT_EQ(list.faults[0].line, c.line) << c.why;
    EXPECT_NE(list.faults[0].why.find(c.why), std::string::npos) << list.faults[0].why;
    EXPECT_TRUE(list.accounts.empty());
  }
}

TEST_F(AccountList, TheCLocaleTakesAsciiAlone) {
  charset_use_locale("C");
  account_list list;
  account_list_read("M\xc3\xa4rta\tuser\t1\n", &list);
  ASSERT_EQ(list.faults.size(), 1u);
  EXPECT_NE(list.faults[0].why.find("LC_ALL=C.UTF-8"), std::string::npos) << list.faults[0].why;
}

// A record made of a line, written back as a line, is that line; bytes that
// a list cannot show are refused, never written.
TEST_F(AccountList, AnAccountIsWrittenBackAsItsLine) {
  account_list list;
  account_list_read("M\xc3\xa4rta\t\xc3\x89lite\t-40\n", &list);
  ASSERT_EQ(list.accounts.size(), 1u);
  const user_account record = account_list_record(list.accounts[0]);
  EXPECT_EQ(account_credits(record), -40);
  for (uint8_t b : record.host) EXPECT_EQ(b, 0);
  std::string line, why;
  ASSERT_TRUE(account_list_line(record, &line, &why)) << why;
  EXPECT_EQ(line, "M\xc3\xa4rta\t\xc3\x89lite\t-40\n");

  // An id that begins with # would come back as a comment: left out.
  user_account hashed = record;
  hashed.user_id[0] = '#';
  EXPECT_FALSE(account_list_line(hashed, &line, &why));
  EXPECT_NE(why.find("begins with #"), std::string::npos) << why;

  user_account odd = record;
  odd.user_id[1] = '\t';
  EXPECT_FALSE(account_list_line(odd, &line, &why));
  EXPECT_NE(why.find("09h, a control"), std::string::npos) << why;
  charset_use_locale("C");
  EXPECT_FALSE(account_list_line(record, &line, &why));
  EXPECT_NE(why.find("84h, whose character the locale's character set lacks"), std::string::npos)
      << why;
}

}  // namespace
