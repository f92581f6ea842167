// Internals of the text screen shared by its parts: the state record, the
// running position of an output operation and the geometric primitives.
#pragma once

#include <cstdint>

#include "screen/screen.h"

constexpr uint8_t SCR_ESC_OFF = 0x01;      // escape interpretation off
constexpr uint8_t SCR_ESC_SEEN = 0x02;     // ESC received
constexpr uint8_t SCR_ESC_BRACKET = 0x04;  // '[' received after it
constexpr uint8_t SCR_ESC_NUMBER = 0x08;   // digits of a parameter being read
constexpr int SCR_PARAMS = 20;

// A position: column in the low byte, row in the high byte.
inline uint16_t scr_position(uint8_t row, uint8_t col) {
  return static_cast<uint16_t>((row << 8) | col);
}

struct scr_state_t {
  uint8_t attribute = 0x07;            // attribute of every glyph and blank
  uint8_t escape_flags = SCR_ESC_OFF;  // bit 0 off; bits 1-3 interpreter state
  uint16_t param_count = 0;            // index of the parameter being filled
  uint8_t params[SCR_PARAMS] = {};     // escape sequence parameters
  uint16_t saved_position = 0;         // stored by ESC [ s
  uint8_t final_char = 0;              // last sequence's final byte, as received
  uint8_t saved_attribute = 0x07;      // set aside while interpretation is off
  uint16_t gotoxy_position = 0;        // cursor before the last scr_gotoxy
  uint8_t *target = nullptr;           // null: the screen memory
  uint8_t *saved_target = nullptr;     // previous target
  uint8_t tracking = 1;                // nonzero: hardware cursor is the cursor
  uint16_t virtual_position = 0;       // the cursor while tracking is off
  uint16_t untrack_position = 0;       // hardware cursor when tracking went off
  uint16_t bell_divisor = 1792;        // timer divisor of the bell; 0 silent
  uint8_t win_left = 0, win_top = 0;   // window, inclusive, absolute
  uint8_t win_right = 79, win_bottom = 24;
  uint8_t win_scroll = 1;                      // a line feed on the last line scrolls
  uint8_t region_top = 0, region_bottom = 24;  // scroll region of ESC [ r
  uint8_t saved_left = 0, saved_top = 0;       // previous window
  uint8_t saved_right = 79, saved_bottom = 24;
  uint8_t saved_scroll = 1;
  uint8_t eff_top = 0, eff_bottom = 0;            // effective region, see scr_region
  char number_buffer[8] = {};                     // conversion text of scr_printf
  uint16_t divisors[4] = {10000, 1000, 100, 10};  // decimal conversion
  uint8_t multiplier = 10;                        // decimal digit accumulation
  uint8_t saved_width = 0, saved_flags = 0;       // scr_printf work fields
  uint16_t char_delay = 1;                        // spin count before each character
  uint8_t *output = nullptr;                      // cell (0, 0) of the operation's target
  uint16_t video_segment = 0;                     // active adapter, once detected
  uint8_t video_detected = 0;                     // nonzero once the mode was read
  uint8_t scroll_on_move = 0;                     // set by ESC D and ESC M
  uint16_t colour_segment = 0xB800;               // colour adapters
  uint16_t mono_segment = 0xB000;                 // monochrome adapter (mode 7)
  uint8_t rendition_and[50] = {                   // SGR masks by parameter value
      0x00, 0xFF, 0xF7, 0xFF, 0xF8, 0xFF, 0xFF, 0xF8, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
      0xFF, 0xFF, 0xFF, 0xFF, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xF8, 0xFF,
      0xFF, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F, 0x8F, 0xFF, 0xFF};
  uint8_t rendition_or[50] = {0x07, 0x08, 0x00, 0x00, 0x01, 0x80, 0x80, 0x70, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                              0x00, 0x04, 0x02, 0x06, 0x01, 0x05, 0x03, 0x07, 0x00, 0x00,
                              0x00, 0x40, 0x20, 0x60, 0x10, 0x50, 0x30, 0x70, 0x00, 0x00};
};

extern scr_state_t scr_state;

// The running position of an output operation. The cell address is derived
// from row and column whenever a cell is written, so the three stay in step.
struct scr_run {
  uint8_t row;
  uint8_t col;
};

void scr_begin();
// The cell at (row, col) of the output target, or null when that lies outside
// the target's 80 x 25 cells.
uint8_t *scr_cell(int row, int col);
uint16_t scr_get_cursor();
void scr_put_cursor(uint16_t position);
void scr_region();
void scr_newline(scr_run &run);
void scr_reverse_newline(scr_run &run);
void scr_clear_window(scr_run &run);
void scr_clear_to_end(const scr_run &run);
void scr_clear_line_tail(const scr_run &run);

// The character writer.
void scr_putc(scr_run &run, uint8_t c);
void scr_put_raw(scr_run &run, uint8_t c);
void scr_beep();
