#include "platform/keyboard.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "platform/terminal.h"

namespace {

constexpr pc_key ENTER{13, 28};

bool scripted = false;
std::deque<pc_key> script;
std::deque<pc_key> decoded;  // keys decoded from the terminal, not yet taken
bool input_ended = false;

// US-layout scan codes of the printable ASCII characters 20h to 7Eh.
const uint8_t ascii_scan[95] = {
    57, 2,  40, 4,  5,  6,  8,  40, 10, 11, 9,  13, 51, 12, 52, 53,  // space to /
    11, 2,  3,  4,  5,  6,  7,  8,  9,  10, 39, 39, 51, 13, 52, 53,  // 0 to ?
    3,  30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24,  // @ to O
    25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 26, 43, 27, 7,  12,  // P to _
    41, 30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50, 49, 24,  // ` to o
    25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44, 26, 43, 27, 41};     // p to ~

// Scan codes of the letters a to z, for control letters.
const uint8_t letter_scan[26] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                 49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};

struct sequence {
  const char *text;  // the bytes after ESC
  uint8_t scan;
};

const sequence sequences[] = {
    {"[A", 72},   {"[B", 80},   {"[C", 77},   {"[D", 75},   {"[H", 71},    {"[F", 79},
    {"OA", 72},   {"OB", 80},   {"OC", 77},   {"OD", 75},   {"OH", 71},    {"OF", 79},
    {"[1~", 71},  {"[7~", 71},  {"[4~", 79},  {"[8~", 79},  {"[5~", 73},   {"[6~", 81},
    {"[2~", 82},  {"[3~", 83},  {"OP", 59},   {"OQ", 60},   {"OR", 61},    {"OS", 62},
    {"[11~", 59}, {"[12~", 60}, {"[13~", 61}, {"[14~", 62}, {"[15~", 63},  {"[17~", 64},
    {"[18~", 65}, {"[19~", 66}, {"[20~", 67}, {"[21~", 68}, {"[23~", 133}, {"[24~", 134},
    {"[[A", 59},  {"[[B", 60},  {"[[C", 61},  {"[[D", 62},  {"[[E", 63}};

// Reads what the terminal has into `decoded`; waits up to timeout_ms for the
// first byte (-1: without limit). Returns false when input has ended.
bool fill(int fd, int timeout_ms) {
  uint8_t buffer[64];
  int length = 0;
  pollfd p{fd, POLLIN, 0};
  int wait = timeout_ms;
  while (length < static_cast<int>(sizeof buffer)) {
    const int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::read(fd, buffer + length, sizeof buffer - static_cast<size_t>(length));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      input_ended = true;
      break;
    }
    length += static_cast<int>(n);
    wait = 30;  // the rest of an escape sequence arrives at once
  }
  int at = 0;
  while (at < length) {
    pc_key key{};
    int used = pc_kbd_decode(buffer + at, length - at, true, &key);
    if (used <= 0) used = 1;
    decoded.push_back(key);
    at += used;
  }
  return !input_ended || !decoded.empty();
}

}  // namespace

int pc_kbd_decode(const uint8_t *in, int length, bool complete, pc_key *key) {
  if (length <= 0) return 0;
  const uint8_t c = in[0];
  if (c == 0x1B) {
    if (length == 1) {
      if (!complete) return 0;
      *key = {27, 1};
      return 1;
    }
    for (const sequence &s : sequences) {
      const int n = static_cast<int>(std::strlen(s.text));
      if (length - 1 >= n && std::memcmp(in + 1, s.text, static_cast<size_t>(n)) == 0) {
        *key = {0, s.scan};
        return n + 1;
      }
    }
    *key = {27, 1};
    return 1;
  }
  if (c == '\r' || c == '\n')
    *key = ENTER;
  else if (c == 0x7F || c == 0x08)
    *key = {8, 14};
  else if (c == '\t')
    *key = {9, 15};
  else if (c >= 1 && c <= 26)
    *key = {c, letter_scan[c - 1]};
  else if (c >= 0x20 && c <= 0x7E)
    *key = {c, ascii_scan[c - 0x20]};
  else
    *key = {c, 0};
  return 1;
}

pc_key pc_kbd_read() {
  if (scripted) {
    if (script.empty()) return ENTER;
    const pc_key key = script.front();
    script.pop_front();
    return key;
  }
  if (decoded.empty()) {
    const int fd = input_ended ? -1 : term_begin_raw();
    if (fd < 0 || !fill(fd, -1) || decoded.empty()) {
      term_end_raw();
      return ENTER;
    }
    term_end_raw();
  }
  const pc_key key = decoded.front();
  decoded.pop_front();
  return key;
}

bool pc_kbd_peek() {
  if (scripted) return !script.empty();
  if (!decoded.empty()) return true;
  if (input_ended) return false;
  const int fd = term_begin_raw();
  if (fd < 0) return false;
  fill(fd, 0);
  term_end_raw();
  return !decoded.empty();
}

void pc_kbd_script(const std::vector<pc_key> &keys) {
  scripted = true;
  script.assign(keys.begin(), keys.end());
}

void pc_kbd_unscript() {
  scripted = false;
  script.clear();
}
