/*
 * Supplies the date and time from one reader, read_clock, and makes waits that also bring the
 * terminal up to date. A fixed moment replaces the system clock for both getters, and each getter
 * takes a reading of its own. The delay hook is separate: fixing the clock does not shorten a
 * wait.
 */
#include "platform/clock.h"

#include <time.h>

#include <ctime>
#include <thread>

#include "platform/terminal.h"

namespace {

bool fixed = false;
pc_moment fixed_moment{};
pc_delay_hook_fn delay_hook = nullptr;

// The time zone is read once at start, while memory can still be had, so that
// a report made with no free memory still shows local time.
const bool zone_read = (tzset(), true);

pc_moment read_clock() {
  if (fixed) return fixed_moment;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  pc_moment m{};
  // localtime_r counts years from 1900 and months from 0, so 96 and 0 become 1996 and 1.
  m.year = static_cast<uint16_t>(local.tm_year + 1900);
  m.month = static_cast<uint8_t>(local.tm_mon + 1);
  m.day = static_cast<uint8_t>(local.tm_mday);
  m.weekday = static_cast<uint8_t>(local.tm_wday);
  m.hour = static_cast<uint8_t>(local.tm_hour);
  m.minute = static_cast<uint8_t>(local.tm_min);
  // tm_sec may be 60 in a leap second; it is held at 59 to stay a normal clock time.
  m.second = static_cast<uint8_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
  // Ten million nanoseconds make one hundredth: 987654321 gives 98.
  m.hundredths = static_cast<uint8_t>(now.tv_nsec / 10000000);
  return m;
}

}  // namespace

void pc_get_date(uint16_t *year, uint8_t *month, uint8_t *day, uint8_t *weekday) {
  const pc_moment m = read_clock();
  *year = m.year;
  *month = m.month;
  *day = m.day;
  *weekday = m.weekday;
}

void pc_get_time(uint8_t *hour, uint8_t *minute, uint8_t *second, uint8_t *hundredths) {
  const pc_moment m = read_clock();
  *hour = m.hour;
  *minute = m.minute;
  *second = m.second;
  *hundredths = m.hundredths;
}

void pc_delay_ms(unsigned ms) {
  term_refresh();
  if (delay_hook) {
    delay_hook(ms);
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void pc_clock_fix(const pc_moment &moment) {
  fixed = true;
  fixed_moment = moment;
}

void pc_clock_unfix() {
  fixed = false;
}

void pc_set_delay_hook(pc_delay_hook_fn hook) {
  delay_hook = hook;
}
