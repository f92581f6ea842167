#include "tools/progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <vector>

#include "recman/client.h"

namespace {

using meter_clock = std::chrono::steady_clock;

constexpr double SHOW_AFTER_SECONDS = 1.0;
constexpr double REDRAW_SECONDS = 0.2;
constexpr uint16_t OP_STAT = 15;
constexpr size_t STAT_RECORDS_OFFSET = 6;

enum meter_state { METER_IDLE, METER_RUNNING, METER_OFF };

// The work under way. A work starts at its first record and ends at
// progress_end; `total` is 0 until the meter first draws, and stays 0 when
// the size of the work cannot be known.
meter_state state = METER_IDLE;
meter_clock::time_point started;
double last_drawn = -1;    // seconds since the start at the last drawing; -1: never
uint64_t records = 0;      // records done
size_t shown_columns = 0;  // width of the line on the terminal, 0: none shown
bool total_known = false;  // total has been asked for
uint64_t total = 0;        // the work's size: input bytes (load) or records (save)

// Whether a meter may show on standard error at all.
bool terminal_usable() {
  if (!isatty(STDERR_FILENO)) return false;
  const pid_t foreground = tcgetpgrp(STDERR_FILENO);
  return foreground == -1 || foreground == getpgrp();
}

size_t terminal_columns() {
  winsize size{};
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col;
  return 80;
}

bool write_failed = false;  // a drawing did not reach standard error

// Writes all of text to standard error; on a failure the meter stops.
void put(const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      state = METER_OFF;
      shown_columns = 0;
      write_failed = true;
      return;
    }
    at += static_cast<size_t>(n);
  }
}

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string duration(double seconds) {
  const uint64_t s = static_cast<uint64_t>(std::ceil(seconds < 1 ? 1 : seconds));
  char text[48];
  if (s < 60)
    std::snprintf(text, sizeof text, "%llu s", static_cast<unsigned long long>(s));
  else if (s < 3600)
    std::snprintf(text, sizeof text, "%llu min %02llu s", static_cast<unsigned long long>(s / 60),
                  static_cast<unsigned long long>(s % 60));
  else
    std::snprintf(text, sizeof text, "%llu h %02llu min", static_cast<unsigned long long>(s / 3600),
                  static_cast<unsigned long long>(s / 60 % 60));
  return text;
}

// Sets the count of records done (`done`, or one more when negative);
// returns the seconds since the work's start when the line is due to be
// drawn, or a negative number when it is not.
double record_done(std::FILE *records_to, int64_t done = -1) {
  if (state == METER_OFF) return -1;
  if (state == METER_IDLE) {
    const bool usable = terminal_usable() && !(records_to && isatty(fileno(records_to)));
    state = usable ? METER_RUNNING : METER_OFF;
    started = meter_clock::now();
    last_drawn = -1;
    records = 0;
    total_known = false;
    total = 0;
    if (!usable) return -1;
  }
  records = done < 0 ? records + 1 : static_cast<uint64_t>(done);
  const double seconds = std::chrono::duration<double>(meter_clock::now() - started).count();
  if (seconds < SHOW_AFTER_SECONDS) return -1;
  if (last_drawn >= 0 && seconds - last_drawn < REDRAW_SECONDS) return -1;
  last_drawn = seconds;
  return seconds;
}

// Draws a line over the one shown before, cut to the terminal's width.
void draw_text(std::string line) {
  const size_t room = terminal_columns() - 1;
  if (line.size() > room) line.resize(room);
  std::string frame(1, '\r');
  frame += line;
  if (shown_columns > line.size()) {
    const size_t extra = shown_columns - line.size();
    frame.append(extra, ' ').append(extra, '\b');
  }
  shown_columns = line.size();
  put(frame);
}

// Draws the meter's line for `done` units of the work's total.
void draw(const char *verb, double seconds, uint64_t done) {
  const double fraction = total && done <= total ? static_cast<double>(done) / total : 0;
  draw_text(progress_text(verb, records, seconds, fraction));
}

}  // namespace

std::string progress_text(const char *verb, uint64_t done, double seconds, double fraction) {
  const uint64_t rate = seconds > 0 ? static_cast<uint64_t>(done / seconds) : 0;
  std::string text = std::string("rmutil ") + verb + ": " + grouped(done) + " records, " +
                     grouped(rate) + " records/s";
  if (fraction > 0 && fraction <= 1)
    text += ", about " + duration(seconds * (1 - fraction) / fraction) + " left";
  return text;
}

void progress_loaded(std::FILE *in, uint64_t offset) {
  const double seconds = record_done(nullptr);
  if (seconds < 0) return;
  if (!total_known) {
    total_known = true;
    struct stat about {};
    if (in && fstat(fileno(in), &about) == 0 && S_ISREG(about.st_mode) && about.st_size > 0)
      total = static_cast<uint64_t>(about.st_size);
  }
  draw("load", seconds, offset);
}

void progress_saved(std::FILE *out, uint8_t *position_block) {
  const double seconds = record_done(out);
  if (seconds < 0) return;
  if (!total_known) {
    total_known = true;
    std::vector<uint8_t> reply(65535);
    uint16_t length = static_cast<uint16_t>(reply.size());
    char key[256] = {};
    if (rm_call(OP_STAT, position_block, reply.data(), &length, key, 0) == 0 &&
        length >= STAT_RECORDS_OFFSET + 4) {
      const uint8_t *p = reply.data() + STAT_RECORDS_OFFSET;
      total = p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint64_t>(p[3]) << 24;
    }
  }
  draw("save", seconds, records);
}

void progress_checked(uint64_t done, uint64_t total_records) {
  const double seconds = record_done(nullptr, static_cast<int64_t>(done));
  if (seconds < 0) return;
  if (done == 0) return draw_text("rmutil check: the database's pages");
  total = total_records;
  draw("check", seconds, done);
}

void progress_salvaged(std::FILE *out, uint64_t done, uint64_t total_records) {
  const double seconds = record_done(out, static_cast<int64_t>(done));
  if (seconds < 0) return;
  total = total_records;
  draw("save", seconds, done);
}

bool progress_failed() {
  const bool failed = write_failed;
  write_failed = false;
  return failed;
}

void progress_end() {
  if (shown_columns > 0) {
    std::string blank(shown_columns + 2, ' ');
    blank.front() = blank.back() = '\r';
    put(blank);
  }
  shown_columns = 0;
  state = METER_IDLE;
}
