// Date and time parsing and day numbers on random input.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fatal/datetime.h"

// Feeds the whole input as text to both parsers and formats whatever they return, then reads its
// first two bytes as a signed day number and again as a packed date.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const uint16_t date = parse_date(text.c_str());
  const uint16_t time = parse_time(text.c_str());
  date_text(date);
  date_stamp(date);
  time_text(time);
  listing_stamp(date, time);
  if (size >= 2) {
    int16_t days = 0;
    std::memcpy(&days, data, 2);
    const uint16_t packed = days_to_date(days);
    // Negative day numbers are converted too, but only the others must survive the round trip.
    if (days >= 0 && date_to_days(packed) != days) std::abort();
    uint16_t any = 0;
    std::memcpy(&any, data, 2);
    date_to_days(any);
    date_stamp(any);
  }
  return 0;
}
