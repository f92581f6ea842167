// Date and time stamps: today's date and the current time in the 16-bit DOS
// packed forms, the short texts that reports print, parsing back, and day
// numbers.
//
// Packed date: bits 15-9 year - 1980, bits 8-5 month, bits 4-0 day. Packed
// time: bits 15-11 hour, 10-5 minute, 4-0 seconds / 2. Each text routine owns
// one static buffer, overwritten by its next call (listing_stamp also
// overwrites time_text's). The clock is read on every call. Single-threaded,
// not re-entrant.
#pragma once

#include <cstdint>

constexpr uint16_t DATE_INVALID = 0xFFFF;  // parse_date / parse_time: not a date or time

// Today's date, packed. A clock before 1980 gives 1980 and one after 2107 gives
// 2107 (the packed range), with the clock's month and day.
uint16_t today_date();
// 0 = Sunday .. 6 = Saturday.
int16_t today_weekday();
uint16_t now_time();

// "07/04/96"; the empty text for 0.
const char *date_text(uint16_t date);
// "14:05:06"; seconds are always even.
const char *time_text(uint16_t time);
// "04-JUL-96"; month 0 prints "000" and 13 to 15 "XXX".
const char *date_stamp(uint16_t date);
// "Jul  4 14:05" for a date in the current year, "Jul  4  1995" otherwise.
const char *listing_stamp(uint16_t date, uint16_t time);

// Month before day, as scanf's %d reads them: "12/25" (this year), "1/1/79"
// (2079), "1/1/80" (1980). No field is range-tested. DATE_INVALID when fewer
// than two numbers are found.
uint16_t parse_date(const char *text);
// "13:05" or "13:05:07"; DATE_INVALID when fewer than two numbers are found.
uint16_t parse_time(const char *text);

// Days since 1 January 1980 (day 0). A month field of 0 counts as January and
// 13 to 15 as December.
int16_t date_to_days(uint16_t date);
// The packed date of a day number; a negative day number gives 0 (no date).
uint16_t days_to_date(int16_t days);
