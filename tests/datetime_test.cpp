// Date and time stamps, parsing and day numbers.
#include "fatal/datetime.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace {

// The year counts from 1980 above four bits of month and five of day. 4 July 1996 is 16 * 512 + 7
// * 32 + 4 = 8420.
constexpr uint16_t date(int year, int month, int day) {
  return static_cast<uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
// Seconds are halved to fit five bits, so an odd second is lost: 7 is stored as 3 and reads back
// as 6.
constexpr uint16_t time_of(int hour, int minute, int second) {
  return static_cast<uint16_t>((hour << 11) | (minute << 5) | (second >> 1));
}

class DateTime : public ::testing::Test {
 protected:
  // The clock stands still on weekday 4. The listing stamps and the date without a year depend on
  // its year, 1996.
  void SetUp() override { pc_clock_fix({1996, 7, 4, 4, 14, 5, 7, 42}); }
  void TearDown() override { pc_clock_unfix(); }
};

TEST_F(DateTime, ClockReadsPackedValues) {
  EXPECT_EQ(today_date(), date(1996, 7, 4));
  EXPECT_EQ(today_weekday(), 4);
  EXPECT_EQ(now_time(), time_of(14, 5, 7));
  EXPECT_STREQ(time_text(now_time()), "14:05:06");
}

// Seven bits of year reach from 1980 to 1980 + 127 = 2107. Only the year is held at the edge;
// month and day stay as they are.
TEST_F(DateTime, ClockOutsideThePackedRangeIsHeldAtItsEdges) {
  pc_clock_fix({1975, 3, 9, 0, 0, 0, 0, 0});
  EXPECT_EQ(today_date(), date(1980, 3, 9));
  pc_clock_fix({2150, 3, 9, 0, 0, 0, 0, 0});
  EXPECT_EQ(today_date(), date(2107, 3, 9));
}

TEST_F(DateTime, Texts) {
  EXPECT_STREQ(date_text(0), "");
  EXPECT_STREQ(date_text(date(1996, 7, 4)), "07/04/96");
  EXPECT_STREQ(date_text(date(2000, 1, 2)), "01/02/00");
  EXPECT_STREQ(date_stamp(date(1996, 7, 4)), "04-JUL-96");
  EXPECT_STREQ(date_stamp(date(2000, 12, 31)), "31-DEC-00");
  EXPECT_STREQ(date_stamp(date(1996, 0, 5)), "05-000-96");
  EXPECT_STREQ(date_stamp(date(1996, 14, 5)), "05-XXX-96");
  EXPECT_STREQ(time_text(time_of(23, 59, 59)), "23:59:58");
}

// A date in the clock's year is shown with its time, one in another year with the year. December
// 1996 lies ahead of the clock and still gets the time.
TEST_F(DateTime, ListingStamp) {
  EXPECT_STREQ(listing_stamp(date(1996, 7, 4), time_of(14, 5, 0)), "Jul  4 14:05");
  EXPECT_STREQ(listing_stamp(date(1995, 7, 4), time_of(14, 5, 0)), "Jul  4  1995");
  EXPECT_STREQ(listing_stamp(date(1996, 12, 25), time_of(9, 0, 0)), "Dec 25 09:00");
  EXPECT_STREQ(listing_stamp(date(1996, 13, 1), time_of(9, 0, 0)), "Xxx  1 09:00");
}

TEST_F(DateTime, ParseDate) {
  // Two-digit years below 80 fall in the next century: 79 is 2079 and 80 is 1980. Neither the
  // length of the month nor the month itself is checked, so 2/30 and month 13 are packed as
  // written.
  struct {
    const char *text;
    uint16_t packed;
  } cases[] = {
      {"12/25", date(1996, 12, 25)},
      {"1/1/79", date(2079, 1, 1)},
      {"1/1/80", date(1980, 1, 1)},
      {" 7/4/96 and more", date(1996, 7, 4)},
      {"2/30/99", date(1999, 2, 30)},
      {"13/1/96", static_cast<uint16_t>(date(1996, 0, 1) + (13 << 5))},
      {"1996", DATE_INVALID},
      {"", DATE_INVALID},
      {"x/1/2", DATE_INVALID},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_date(c.text), c.packed) << c.text;
}

TEST_F(DateTime, ParseTime) {
  EXPECT_EQ(parse_time("13:05"), time_of(13, 5, 0));
  EXPECT_EQ(parse_time("13:05:07") & 0x1F, 3);
  EXPECT_EQ(parse_time("13:05:07"), time_of(13, 5, 6));
  EXPECT_EQ(parse_time("13"), DATE_INVALID);
  EXPECT_EQ(parse_time("noon"), DATE_INVALID);
}

// Day 0 is 1 January 1980, and that leap year puts 1 January 1981 at 366. The largest 16-bit
// count, 32767, falls on 17 September 2069.
TEST_F(DateTime, DayNumbersBothWays) {
  struct {
    uint16_t packed;
    int16_t days;
  } cases[] = {
      {date(1980, 1, 1), 0},      {date(1980, 2, 29), 59},    {date(1980, 3, 1), 60},
      {date(1981, 1, 1), 366},    {date(2000, 1, 1), 7305},   {date(1984, 12, 31), 1826},
      {date(2069, 9, 17), 32767}, {date(1999, 12, 31), 7304},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(date_to_days(c.packed), c.days) << date_text(c.packed);
    EXPECT_EQ(days_to_date(c.days), c.packed) << c.days;
  }
  EXPECT_EQ(days_to_date(-1), 0);
  // The counter is an int because the last step, 32689 + 97, no longer fits in 16 bits.
  for (int n = 0; n <= 32767; n += 97)
    EXPECT_EQ(date_to_days(days_to_date(static_cast<int16_t>(n))), n);
}

}  // namespace
