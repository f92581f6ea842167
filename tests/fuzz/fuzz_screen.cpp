// scr_printf and the character writer on random formats, arguments and byte
// streams, in random windows, with escape interpretation on and off: nothing
// may be written outside the screen memory or the target buffer.
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/terminal.h"
#include "platform/video.h"
#include "screen/screen_internal.h"

namespace {

constexpr size_t GUARD = 512;
uint8_t guarded[GUARD + PC_SCREEN_BYTES + GUARD];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  term_set_mode(TERM_OFF);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 10) return 0;
  scr_state = scr_state_t{};
  pc_video_reset(data[0] & 1 ? 7 : 3);
  std::memset(guarded, 0xAA, sizeof guarded);
  uint8_t *target = (data[0] & 2) ? guarded + GUARD : nullptr;
  const int left = data[1] % 80, right = left + data[2] % (80 - left);
  const int top = data[3] % 25, bottom = top + data[4] % (25 - top);
  scr_set_window(target, left, top, right, bottom, data[5] & 1);
  scr_set_escapes(data[5] & 2);
  scr_set_bell(data[5] >> 6);    // short bells only: the tone loop is the divisor long
  scr_gotoxy(data[6], data[7]);  // anywhere, inside the screen or not
  std::string text(reinterpret_cast<const char *>(data + 10), size - 10);
  // A directive takes at most one argument: keep no more of them than are passed.
  for (size_t i = 0, directives = 0; i < text.size(); ++i)
    if (text[i] == '%' && ++directives > 24) text.resize(i);
  const int mode = data[8] % 3;
  if (mode == 0) {
    scr_printf("%s", text.c_str());
  } else if (mode == 1) {
    // Every directive takes an int.
    for (char &c : text)
      if (c == 's') c = 'd';
    scr_printf(text.c_str(), 1, -2, 300, -32768, 65535, 7, 0, 255, 12345, -1, 42, 99, 3, 4, 5, 6, 7,
               8, 9, 10, 11, 12, 13, 14);
  } else {
    // Every directive takes a text.
    for (char &c : text)
      if (c == 'd' || c == 'u' || c == 'x' || c == 'X' || c == 'c') c = 's';
    const std::string long_text(300, 'L');
    const char *t = text.c_str(), *l = long_text.c_str();
    scr_printf(text.c_str(), t, l, "", "a\nb", "\x1b[2J", t, l, t, l, t, l, t, l, t, l, t, l, t, l,
               t, l, t, l, t);
  }
  scr_clreol();
  for (size_t i = 0; i < GUARD; ++i)
    if (guarded[i] != 0xAA || guarded[GUARD + PC_SCREEN_BYTES + i] != 0xAA) std::abort();
  if (!target)
    for (size_t i = GUARD; i < GUARD + PC_SCREEN_BYTES; ++i)
      if (guarded[i] != 0xAA) std::abort();
  return 0;
}
