// Reports read back (app/kept_report.h) from random bytes, in UTF-8 and in
// C: every line found lies within the text, has its columns and fields
// within its line, and a change line as stored reads back as the balances
// it holds.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/kept_report.h"
#include "app/report.h"
#include "platform/charset.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  charset_use_locale(data[0] & 1 ? "C.UTF-8" : "C");
  const char *text = reinterpret_cast<const char *>(data + 1);
  const size_t length = size - 1;
  kept_report report;
  kept_report_read(text, length, &report);
  require(report.lines.size() + report.damaged.size() + report.has_summary <= report.whole_lines);
  uint32_t last = 0;
  for (const kept_line &line : report.lines) {
    require(line.number > last && line.number <= report.whole_lines);
    last = line.number;
    require(line.columns_length >= REPORT_COLUMNS);
    require(line.columns_at + line.columns_length < length);
    const char *end = static_cast<const char *>(
        std::memchr(text + line.columns_at, '\n', length - line.columns_at));
    require(end && static_cast<size_t>(end - text) > line.columns_at + line.columns_length);
    for (int field = 0; field < 2; ++field) {
      size_t at, n;
      kept_field(line, text, field, &at, &n);
      require(at >= line.columns_at && at + n <= line.columns_at + line.columns_length);
    }
    if (line.kind == KEPT_CHANGE) {
      char tail[64];
      const int n = std::snprintf(tail, sizeof tail, "%ld -> %ld", static_cast<long>(line.before),
                                  static_cast<long>(line.after));
      const char *tail_at = text + line.columns_at + line.columns_length;
      size_t tail_length = static_cast<size_t>(end - tail_at);
      // Every carriage return before the line feed belongs to the line end.
      while (tail_length > 0 && tail_at[tail_length - 1] == '\r') --tail_length;
      require(tail_length == static_cast<size_t>(n) && std::memcmp(tail, tail_at, tail_length) == 0);
    }
  }
  for (const kept_damage &d : report.damaged) require(d.number >= 1 && d.number <= report.whole_lines);
  return 0;
}
