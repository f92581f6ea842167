/*
 * Converts between the clock's separate fields, packed 16-bit stamps, report texts and day
 * numbers. Small helpers take a packed date apart, and pack_date joins the fields for today_date
 * and days_to_date, while the two parsers add up their fields themselves. The routines that need
 * the current year, listing_stamp and parse_date, get it through today_date. Between calls only
 * the static text buffers persist.
 */
#include "fatal/datetime.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"

namespace {

// The month field has four bits, so sixteen entries cover every value and the index needs no range
// test.
const char *const month_abbrev[16] = {"000", "JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL",
                                      "AUG", "SEP", "OCT", "NOV", "DEC", "XXX", "XXX", "XXX"};
const int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

int year_of(uint16_t date) {
  return 1980 + (date >> 9);
}
int month_of(uint16_t date) {
  return (date >> 5) & 0x0F;
}
int day_of(uint16_t date) {
  return date & 0x1F;
}
bool leap(int years_since_1980) {
  return years_since_1980 % 4 == 0;
}

// The fields are added, not masked, so a day above 31 would carry into the month. 4 July 1996
// gives 224 + 4 + 8192 = 8420.
uint16_t pack_date(int year, int month, int day) {
  return static_cast<uint16_t>((month << 5) + day + ((year - 1980) << 9));
}

// Days before month m (1-12) of a year, leap day included from March on.
int days_before(int m, bool leap_year) {
  return days_before_month[m - 1] + (m > 2 && leap_year ? 1 : 0);
}

}  // namespace

uint16_t today_date() {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, weekday = 0;
  pc_get_date(&year, &month, &day, &weekday);
  // Year - 1980 must fit the seven bits above the month, 0 to 127.
  if (year < 1980) year = 1980;
  if (year > 2107) year = 2107;
  return pack_date(year, month, day);
}

int16_t today_weekday() {
  uint16_t year = 0;
  uint8_t month = 0, day = 0, weekday = 0;
  pc_get_date(&year, &month, &day, &weekday);
  return weekday;
}

uint16_t now_time() {
  uint8_t hour = 0, minute = 0, second = 0, hundredths = 0;
  pc_get_time(&hour, &minute, &second, &hundredths);
  // Halving lets the seconds fit five bits: 14:05:07 packs as 28672 + 160 + 3 and prints back as
  // 14:05:06.
  return static_cast<uint16_t>((hour << 11) + (minute << 5) + (second >> 1));
}

const char *date_text(uint16_t date) {
  static char text[16];
  if (date == 0) {
    text[0] = 0;
    return text;
  }
  std::snprintf(text, sizeof text, "%02d/%02d/%02d", month_of(date), day_of(date),
                year_of(date) % 100);
  return text;
}

const char *time_text(uint16_t time) {
  static char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", time >> 11, (time >> 5) & 0x3F,
                2 * (time & 0x1F));
  return text;
}

const char *date_stamp(uint16_t date) {
  static char text[16];
  std::snprintf(text, sizeof text, "%02d-%s-%02d", day_of(date), month_abbrev[month_of(date)],
                year_of(date) % 100);
  return text;
}

const char *listing_stamp(uint16_t date, uint16_t time) {
  static char text[24];
  // The first letter stays a capital and the next two are lowered; the digits of "000" fail the
  // letter test and stay.
  std::strcpy(text, month_abbrev[month_of(date)]);
  for (int i = 1; i < 3; ++i)
    if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
  std::snprintf(text + 3, sizeof text - 3, " %2d %-5.5s", day_of(date), time_text(time));
  // Offset 7 is where the time begins, after the month, a space, the two-column day and a space,
  // so the year replaces the time.
  if (year_of(today_date()) != year_of(date))
    std::snprintf(text + 7, sizeof text - 7, " %d", year_of(date));
  return text;
}

uint16_t parse_date(const char *text) {
  int month = 0, day = 0, year = 0;
  if (std::sscanf(text, "%d/%d/%d", &month, &day, &year) < 3) {
    year = year_of(today_date()) % 100;
    if (std::sscanf(text, "%d/%d", &month, &day) != 2) return DATE_INVALID;
  }
  // Two-digit years turn at 80: 79 becomes 2079 and 80 becomes 1980. The year taken from the clock
  // passes through here too.
  const int full_year = year < 80 ? 2000 + year : 1900 + year;
  return static_cast<uint16_t>(static_cast<unsigned>(month) * 32u + static_cast<unsigned>(day) +
                               static_cast<unsigned>(full_year - 1980) * 512u);
}

uint16_t parse_time(const char *text) {
  int hour = 0, minute = 0, second = 0;
  if (std::sscanf(text, "%d:%d:%d", &hour, &minute, &second) < 3) {
    second = 0;
    if (std::sscanf(text, "%d:%d", &hour, &minute) != 2) return DATE_INVALID;
  }
  return static_cast<uint16_t>(static_cast<unsigned>(hour) * 2048u +
                               static_cast<unsigned>(minute) * 32u +
                               static_cast<unsigned>(second >> 1));
}

int16_t date_to_days(uint16_t date) {
  const int y = date >> 9;
  int m = month_of(date);
  if (m < 1) m = 1;
  if (m > 12) m = 12;
  // (y + 3) / 4 counts the leap days of earlier years, 1980 being a leap year itself. 1 March
  // 1981: 365 + 1 + 59 + 1 - 1 = 425.
  const int days = y * 365 + (y + 3) / 4 + days_before(m, leap(y)) + day_of(date) - 1;
  return static_cast<int16_t>(days);
}

uint16_t days_to_date(int16_t days) {
  if (days < 0) return 0;
  int year = 1980, before = 0, length = 366;
  // Whole years are passed over until the day falls inside one. Day 425 passes the 366 days of
  // 1980 and leaves r = 59 in 1981, which is 1 March.
  while (before + length <= days) {
    before += length;
    ++year;
    length = leap(year - 1980) ? 366 : 365;
  }
  const bool leap_year = leap(year - 1980);
  const int r = days - before;
  // December is preset because the table has no thirteenth entry to compare with.
  int month = 12;
  for (int m = 1; m <= 11; ++m) {
    if (r < days_before(m + 1, leap_year)) {
      month = m;
      break;
    }
  }
  return pack_date(year, month, r - days_before(month, leap_year) + 1);
}
