/*
 * Turns terminal bytes into PC key events. pc_kbd_read takes keys from the script if one is set;
 * otherwise it puts the terminal in raw mode, gathers bytes until pc_kbd_decode recognises a key,
 * and puts back what that key did not use. Once the input has ended, input_ended makes later reads
 * return Enter without touching the terminal.
 */
#include "platform/keyboard.h"

#include <cstring>

#include "platform/terminal.h"

namespace {

constexpr pc_key ENTER{13, 28};
constexpr int SCRIPT_KEYS = 64;
constexpr int ESCAPE_WAIT_MS = 30;  // the rest of an escape sequence arrives at once

bool scripted = false;
pc_key script[SCRIPT_KEYS];
int script_next = 0, script_count = 0;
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

// No entry is the beginning of another, so the order of the table does not affect which one
// matches.
const sequence sequences[] = {
    {"[A", 72},   {"[B", 80},   {"[C", 77},   {"[D", 75},   {"[H", 71},    {"[F", 79},
    {"OA", 72},   {"OB", 80},   {"OC", 77},   {"OD", 75},   {"OH", 71},    {"OF", 79},
    {"[1~", 71},  {"[7~", 71},  {"[4~", 79},  {"[8~", 79},  {"[5~", 73},   {"[6~", 81},
    {"[2~", 82},  {"[3~", 83},  {"OP", 59},   {"OQ", 60},   {"OR", 61},    {"OS", 62},
    {"[11~", 59}, {"[12~", 60}, {"[13~", 61}, {"[14~", 62}, {"[15~", 63},  {"[17~", 64},
    {"[18~", 65}, {"[19~", 66}, {"[20~", 67}, {"[21~", 68}, {"[23~", 133}, {"[24~", 134},
    {"[[A", 59},  {"[[B", 60},  {"[[C", 61},  {"[[D", 62},  {"[[E", 63}};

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
    bool prefix = false;  // the bytes so far begin a longer sequence
    for (const sequence &s : sequences) {
      const int n = static_cast<int>(std::strlen(s.text));
      // The length test comes first so that memcmp never looks past the bytes received.
      if (length - 1 >= n && std::memcmp(in + 1, s.text, static_cast<size_t>(n)) == 0) {
        *key = {0, s.scan};
        return n + 1;
      }
      if (length - 1 < n && std::memcmp(in + 1, s.text, static_cast<size_t>(length - 1)) == 0)
        prefix = true;
    }
    // ESC [ 1 could still become Home or F1, so more bytes are asked for. ESC x begins nothing in
    // the table: it gives Escape with one byte used, and x is left as the next key.
    if (prefix && !complete) return 0;
    *key = {27, 1};
    return 1;
  }
  // Enter, Backspace and Tab are tested before the control letters because their codes also lie in
  // 1 to 26; code 13 would otherwise come out with the scan code of M, 50.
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
    if (script_next == script_count) return ENTER;
    return script[script_next++];
  }
  // A failed term_begin_raw is not remembered, unlike ended input, so the next read tries the
  // terminal again.
  if (input_ended || term_begin_raw() < 0) return ENTER;
  // Only the bytes of one key are taken; any others are put back.
  uint8_t bytes[8];
  int length = 0;
  const int first = term_read_byte(-1);
  if (first < 0) {
    input_ended = true;
    // This early return must leave raw mode too, as the normal path does.
    term_end_raw();
    return ENTER;
  }
  bytes[length++] = static_cast<uint8_t>(first);
  pc_key key{};
  int used = 0;
  // A byte other than ESC decodes on the first pass, so the short wait applies only after ESC. The
  // longest known sequence is five bytes with its ESC, well within the buffer.
  while ((used = pc_kbd_decode(bytes, length, false, &key)) == 0 &&
         length < static_cast<int>(sizeof bytes)) {
    const int next = term_read_byte(ESCAPE_WAIT_MS);
    if (next < 0) break;
    bytes[length++] = static_cast<uint8_t>(next);
  }
  // The wait ran out in mid-sequence. With complete set, the decoder must settle on a key, so at
  // least one byte is used.
  if (used == 0) used = pc_kbd_decode(bytes, length, true, &key);
  // Unused bytes go to the front of the typed-ahead input, which keeps the typing order.
  term_unread(bytes + used, length - used);
  term_end_raw();
  return key;
}

bool pc_kbd_peek() {
  if (scripted) return script_next < script_count;
  if (input_ended) return false;
  return term_input_waiting() != 0;
}

void pc_kbd_script(const std::vector<pc_key> &keys) {
  scripted = true;
  script_next = 0;
  script_count = 0;
  for (const pc_key &key : keys)
    if (script_count < SCRIPT_KEYS) script[script_count++] = key;
}

void pc_kbd_unscript() {
  // input_ended is left alone, so a terminal that had ended before the script still reads as
  // Enter.
  scripted = false;
  script_next = script_count = 0;
}
