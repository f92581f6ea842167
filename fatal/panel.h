// The alarm panel: a framed red panel that opens from its centre on the text
// screen and casts a shadow, the window in which fatal reports are printed,
// and the cursor shape.
//
// Images for rect_open are laid out as the screen is: rows of 80 cells, each a
// character byte and an attribute byte. Drawing writes straight into the
// active adapter's screen memory (scr_screen_ptr), never outside its 80 x 25
// cells. Single-threaded.
#pragma once

#include <cstdint>

constexpr int ALARM_PANEL_CELLS = 707;  // eight rows of 80 cells and 67 of the ninth

// The panel image, 67 x 9 cells, as designed; panel_show(0) clears its blink
// bits for the rest of the run.
extern uint8_t alarm_panel[2 * ALARM_PANEL_CELLS];

// Draws the panel at column 7, row 8 (blink 1: the outer frame blinks; 0: it is
// steady, for good), then sets the window to columns 12-70, rows 10-14 without
// scrolling, the cursor to (12, 10) and the attribute to 4Fh. The presenter
// is told the panel's rectangle, so that a terminal too small to show it whole
// also gets its text as plain lines (platform/terminal.h).
void panel_show(int blink);

// Copies columns x1-x2 and rows y1-y2 of the image to the screen with its top
// left at (dest_x, dest_y), opening from the centre in steps of 10 ms (on a
// terminal slower than 19,200 baud only the last step is shown and waited
// for, so that a slow link carries each cell once); with
// shadow 1 the cells right of and below it are darkened (attribute AND 07h),
// clipped at the screen's edges.
void rect_open(const uint8_t *image, int x1, int y1, int x2, int y2, int dest_x, int dest_y,
               int shadow);
void rect_open_here(const uint8_t *image, int x1, int y1, int x2, int y2);
void rect_open_at(const uint8_t *image, int x1, int y1, int x2, int y2, int dest_x, int dest_y);
void rect_open_plain(const uint8_t *image, int x1, int y1, int x2, int y2, int dest_x, int dest_y);

// 0 hidden, 1 normal, 2 block, for the colour or the monochrome adapter.
void set_cursor_shape(int shape);
