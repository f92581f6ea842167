// A small program for the terminal tests: writes coloured text with code
// page 437 blocks at the cursor through scr_printf, then a line on standard
// output, then (with "scroll") enough screen lines to scroll the screen.
#include <cstdio>
#include <cstring>

#include "screen/screen.h"

int main(int argc, char **argv) {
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
