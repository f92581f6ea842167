/*
 * Builds the alarm panel and opens rectangles of an 80-column image on the text screen, growing
 * them from the centre outward. The panel image is filled in during static initialisation;
 * panel_show draws it through rect_open_at and sets the text window inside it. Cells are pairs of
 * character and attribute, written straight into the screen buffer.
 */
#include "fatal/panel.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/terminal.h"
#include "platform/video.h"
#include "screen/screen.h"

namespace {

struct panel_cell {
  uint8_t ch, attr;
};

// Row r, column c of the 67 x 9 panel.
panel_cell panel_at(int r, int c) {
  constexpr uint8_t OUTER = 0xDE, INNER = 0x4E, AREA = 0x4F;
  // The first match wins, so the side columns own the corners: row 0, column 0 is 0xDB, not 0xDF.
  if (c == 0 || c == 66) return {0xDB, OUTER};
  if (r == 0) return {0xDF, OUTER};
  if (r == 8) return {0xDC, OUTER};
  if (c == 1 || c == 65) return {0x20, OUTER};
  if (c == 2 || c == 64) return {0xDB, INNER};
  if (r == 1) return {0xDF, INNER};
  if (r == 7) return {0xDC, INNER};
  return {0x20, AREA};
}

struct build_panel {
  build_panel() {
    for (int i = 0; i < ALARM_PANEL_CELLS; ++i) {
      const int r = i / 80, c = i % 80;
      // Columns 67 to 79 are filled with blanks, because rect_open expects image rows of full
      // screen width.
      const panel_cell cell = c < 67 ? panel_at(r, c) : panel_cell{0x20, 0x07};
      alarm_panel[2 * i] = cell.ch;
      alarm_panel[2 * i + 1] = cell.attr;
    }
  }
};

// Copies `count` cells of image row `from_row` from column from_col to screen
// row `row` from column `col`, inside the screen only.
void copy_piece(uint8_t *screen, const uint8_t *image, int from_row, int from_col, int row, int col,
                int count) {
  for (int i = 0; i < count; ++i) {
    const int c = col + i;
    if (row < 0 || row >= PC_ROWS || c < 0 || c >= PC_COLUMNS) continue;
    std::memcpy(screen + 2 * (PC_COLUMNS * row + c),
                image + 2 * (PC_COLUMNS * from_row + from_col + i), 2);
  }
}

void darken(uint8_t *screen, int row, int col) {
  if (row < 0 || row >= PC_ROWS || col < 0 || col >= PC_COLUMNS) return;
  // Keeps the character and the low three foreground bits: 0x4F becomes 0x07 and 0x1E becomes
  // 0x06.
  screen[2 * (PC_COLUMNS * row + col) + 1] &= 0x07;
}

}  // namespace

uint8_t alarm_panel[2 * ALARM_PANEL_CELLS];
static build_panel build_panel_instance;

void panel_show(int blink) {
  // Clears the blink bit in the stored image itself, turning 0xDE into 0x5E, so it stays off for
  // later calls too.
  if (blink == 0)
    for (int i = 0; i < ALARM_PANEL_CELLS; ++i) alarm_panel[2 * i + 1] &= 0x7F;
  // On a terminal too small for the panel, its text must still be read.
  term_keep_readable(7, 8, 73, 16);
  rect_open_at(alarm_panel, 0, 0, 66, 8, 7, 8);
  // The panel's inner area lands on columns 10 to 70 and rows 10 to 14; text starts two columns
  // in.
  scr_set_window(nullptr, 12, 10, 70, 14, 0);
  scr_gotoxy(12, 10);
  scr_set_attr(0x4F);
}

void rect_open(const uint8_t *image, int x1, int y1, int x2, int y2, int dx, int dy, int shadow) {
  uint8_t *screen = scr_screen_ptr();
  const int w = x2 - x1 + 1, h = y2 - y1 + 1;
  const int X2 = dx + w - 1, Y2 = dy + h - 1;
  const int HW = (w + 1) / 2, HH = (h + 1) / 2;
  const int CX = dx + w / 2, CY = dy + h / 2;
  // An odd size makes the halves share their middle line. For width 67 at dx 7, HW is 34 and CX is
  // 40: the left half ends at column 40 and the right half starts there.
  const int OX = w % 2, OY = h % 2;
  // A slow link is spared the steps before the last (terminal.h).
  const bool steps = term_shows_steps();
  int c = 0, r = 0;
  while (c != HW || r != HH) {
    // Width grows by two and height by one until both reach their half. The 67 by 9 panel takes 17
    // rounds, and the last one draws every cell in its final place.
    c = c + 2 < HW ? c + 2 : HW;
    r = r + 1 < HH ? r + 1 : HH;
    for (int i = 0; i < r; ++i) {
      const int top = CY - r + i + OY, bottom = CY + i;
      copy_piece(screen, image, y1 + i, x1, top, CX - c + OX, c);
      copy_piece(screen, image, y1 + i, x2 - c + 1, top, CX, c);
      copy_piece(screen, image, y2 - r + i + 1, x1, bottom, CX - c + OX, c);
      copy_piece(screen, image, y2 - r + i + 1, x2 - c + 1, bottom, CX, c);
    }
    // Without steps the earlier rounds are still copied, but the one pause comes after the last.
    if (steps || (c == HW && r == HH)) pc_delay_ms(10);
  }
  if (shadow != 1) return;
  // The shadow is offset two columns right and one row down: a panel ending at column 73, row 16
  // darkens row 17 from column 9, and columns 74 and 75 from its second row.
  if (Y2 <= 23)
    for (int col = dx + 2; col <= X2; ++col) darken(screen, Y2 + 1, col);
  if (X2 <= 78) {
    for (int row = dy + 1; row <= Y2 + 1 && row <= 24; ++row) {
      darken(screen, row, X2 + 1);
      if (X2 <= 77) darken(screen, row, X2 + 2);
    }
  }
}

void rect_open_here(const uint8_t *image, int x1, int y1, int x2, int y2) {
  rect_open(image, x1, y1, x2, y2, x1, y1, 1);
}

void rect_open_at(const uint8_t *image, int x1, int y1, int x2, int y2, int dest_x, int dest_y) {
  rect_open(image, x1, y1, x2, y2, dest_x, dest_y, 1);
}

void rect_open_plain(const uint8_t *image, int x1, int y1, int x2, int y2, int dest_x, int dest_y) {
  rect_open(image, x1, y1, x2, y2, dest_x, dest_y, 0);
}

void set_cursor_shape(int shape) {
  static const uint8_t colour[3][2] = {{0x20, 0x00}, {0x06, 0x07}, {0x04, 0x07}};
  static const uint8_t mono[3][2] = {{0x20, 0x00}, {0x0B, 0x0C}, {0x06, 0x0C}};
  // Other shapes leave the cursor unchanged and keep the table index in range.
  if (shape < 0 || shape > 2) return;
  const uint8_t(*table)[2] = pc_video_mode() == 7 ? mono : colour;
  pc_set_cursor_type(table[shape][0], table[shape][1]);
}
