// Clock and wait services: the local date and time (MS-DOS functions 2Ah and
// 2Ch) and a millisecond wait.
//
// Tests can fix the clock to a chosen moment, and can replace the wait's sleep
// with a hook that sees each step (the terminal is refreshed before each wait,
// so an animation shows step by step). The local time zone is read when the
// program starts, so reading the clock needs no memory. Single-threaded.
#pragma once

#include <cstdint>

struct pc_moment {
  uint16_t year;    // full year, e.g. 1996
  uint8_t month;    // 1-12
  uint8_t day;      // 1-31
  uint8_t weekday;  // 0 = Sunday .. 6 = Saturday
  uint8_t hour, minute, second, hundredths;
};

// Function 2Ah: today's date and the day of the week, local time.
void pc_get_date(uint16_t *year, uint8_t *month, uint8_t *day, uint8_t *weekday);
// Function 2Ch: the current time, local time.
void pc_get_time(uint8_t *hour, uint8_t *minute, uint8_t *second, uint8_t *hundredths);

// Waits ms milliseconds (a real sleep unless a hook is set).
void pc_delay_ms(unsigned ms);

// Test seams.
void pc_clock_fix(const pc_moment &moment);  // every read gives this moment
void pc_clock_unfix();
using pc_delay_hook_fn = void (*)(unsigned ms);
void pc_set_delay_hook(pc_delay_hook_fn hook);  // null restores real sleeps
