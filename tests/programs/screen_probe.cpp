// A small program for the terminal tests: writes coloured text with code
// page 437 blocks at the cursor through scr_printf, then a line on standard
// output, then (with "scroll") enough screen lines to scroll the screen.
// With "panel" it paints the screen blue and opens the alarm panel on it, so
// that its shadow shows. With "fatal" or "memory" it first takes every byte
// of memory it may have (its address space limited to what it has and 64 MiB
// more), then makes a fatal report, or asks the memory guard for a block: the
// reports with no free memory at all. With "keys" it waits (3 s at most) until
// kb_hit sees a key, asks kb_hit once more, reads one key with kb_getch and
// prints what it saw on standard output. With "glyphs" it writes, in
// brackets, code page 437 letters and signs (90h, 84h, 9Bh), lines and a
// corner (C4h, B3h, DAh), a block (DBh) and a face (01h).
#include <cstdio>
#include <cstring>

#include "exhaust.h"
#include "fatal/fatal.h"
#include "fatal/memory.h"
#include "fatal/panel.h"
#include "platform/clock.h"
#include "screen/keyboard.h"
#include "screen/screen.h"

int main(int argc, char **argv) {
  const char *what = argc > 1 ? argv[1] : "";
  if (std::strcmp(what, "fatal") == 0 || std::strcmp(what, "memory") == 0) {
    if (!exhaust_memory()) {
      std::fputs("screen_probe: memory could not be used up\n", stderr);
      return 2;
    }
    if (what[0] == 'f') fatal_error("No memory left: %s %d", "report", 70000);
    mem_alloc(100);
    return 1;
  }
  if (std::strcmp(what, "keys") == 0) {
    for (int i = 0; i < 300 && !kb_hit(); ++i) pc_delay_ms(10);
    const int first = kb_hit(), second = kb_hit();
    const int key = kb_getch();
    std::printf("hit=%d hit=%d key=%c\n", first, second, key);
    return 0;
  }
  if (std::strcmp(what, "glyphs") == 0) {
    scr_printf("[\x90\x84\x9b\xc4\xb3\xda\xdb\x01]\n");
    return 0;
  }
  if (std::strcmp(what, "panel") == 0) {
    scr_set_attr(0x1F);
    scr_printf("\f");
    panel_show(1);
    scr_printf("Panel over a blue screen");
    scr_set_attr(0x07);
    scr_gotoxy(0, 23);
    return 0;
  }
  scr_set_attr(0x1E);  // yellow on blue
  scr_printf("Screen text %c%c%c", 0xDB, 0xB2, 0xDC);
  scr_set_attr(0x07);
  scr_printf("\n");
  std::printf("stdout follows\n");
  if (std::strcmp(what, "scroll") == 0) {
    std::fflush(stdout);
    for (int i = 1; i <= 30; ++i) scr_printf("screen line %d\n", i);
  }
  return 0;
}
