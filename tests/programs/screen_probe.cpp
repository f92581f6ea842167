// A small program for the terminal tests: writes coloured text with code
// page 437 blocks at the cursor through scr_printf, then a line on standard
// output, then (with "scroll") enough screen lines to scroll the screen.
// With "panel" it paints the screen blue and opens the alarm panel on it, so
// that its shadow shows.
#include <cstdio>
#include <cstring>

#include "fatal/panel.h"
#include "screen/screen.h"

int main(int argc, char **argv) {
  if (argc > 1 && std::strcmp(argv[1], "panel") == 0) {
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
  if (argc > 1 && std::strcmp(argv[1], "scroll") == 0) {
    std::fflush(stdout);
    for (int i = 1; i <= 30; ++i) scr_printf("screen line %d\n", i);
  }
  return 0;
}
