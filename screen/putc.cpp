// The character writer: control characters, glyphs with wrap and scrolling,
// the escape interpreter, and the bell.
#include "platform/ports.h"
#include "screen/screen_internal.h"

namespace {

// The spin before each character; volatile so that the loop is really run.
void spin(uint16_t count) {
  volatile uint16_t n = count;
  do {
    n = static_cast<uint16_t>(n - 1);
  } while (n != 0);
}

void store_glyph(scr_run &run, uint8_t c) {
  if (uint8_t *cell = scr_cell(run.row, run.col)) {
    cell[0] = c;
    cell[1] = scr_state.attribute;
  }
  // The wrap comes at once, not with the next glyph: filling the last cell of the region's bottom
  // row scrolls if the window scrolls. The position moves on even where no cell was written.
  if (run.col == scr_state.win_right)
    scr_newline(run);
  else
    ++run.col;
}

void backspace(scr_run &run) {
  scr_state_t &s = scr_state;
  scr_region();
  if (run.col == s.win_left) {
    if (run.row == s.eff_top) return;
    --run.row;
    // One past the right edge, so the shared code below blanks win_right and leaves the position
    // there.
    run.col = static_cast<uint8_t>(s.win_right + 1);
  }
  if (uint8_t *cell = scr_cell(run.row, run.col - 1)) {
    cell[0] = 0x20;
    cell[1] = s.attribute;
  }
  --run.col;
}

// Holds the position inside the effective region and the window after a move.
// Row and column are 8-bit and compare as signed: 128 and more count as negative.
void clamp(scr_run &run) {
  scr_state_t &s = scr_state;
  // Refreshes eff_top and eff_bottom, which scr_reverse_newline uses without computing them.
  scr_region();
  const int row = static_cast<int8_t>(run.row);
  if (row < s.eff_top) {
    run.row = s.eff_top;
    if (s.scroll_on_move) scr_reverse_newline(run);
  } else if (row > s.eff_bottom) {
    run.row = s.eff_bottom;
    if (s.scroll_on_move) scr_newline(run);
  }
  const int col = static_cast<int8_t>(run.col);
  if (col < s.win_left)
    run.col = s.win_left;
  else if (col > s.win_right)
    run.col = s.win_right;
}

void set_region() {
  scr_state_t &s = scr_state;
  // Rows are 1-based within the window: with win_top 3, ESC [ 2;5 r gives 4 to 7. Zero or reversed
  // bounds, or a bottom below the window, leave the old region.
  if (s.params[0] == 0 || s.params[1] == 0) return;
  const int top = s.win_top + s.params[0] - 1;
  const int bottom = s.win_top + s.params[1] - 1;
  if (bottom > s.win_bottom || bottom < top) return;
  s.region_top = static_cast<uint8_t>(top);
  s.region_bottom = static_cast<uint8_t>(bottom);
}

void rendition() {
  scr_state_t &s = scr_state;
  int count = s.param_count < 1 ? 1 : s.param_count;
  if (count > SCR_PARAMS) count = SCR_PARAMS;
  for (int i = 0; i < count; ++i) {
    const uint8_t value = s.params[i];
    if (value >= 50) continue;  // beyond the tables: no change
    // Parameters build on each other: from 07h, ESC [ 1;31 m gives 0Fh and then 0Ch.
    s.attribute =
        static_cast<uint8_t>((s.attribute & s.rendition_and[value]) | s.rendition_or[value]);
  }
}

void execute(scr_run &run, uint8_t f) {
  scr_state_t &s = scr_state;
  s.escape_flags = 0;
  s.final_char = f;
  const uint8_t p1 = s.params[0];
  // Clearing bit 5 folds lower case into upper, so m and M act alike; only r is told apart, by
  // testing f itself in the default branch.
  switch (static_cast<uint8_t>(f & ~0x20)) {
    case 'M':
      rendition();
      return;
    case 'A':
      run.row = static_cast<uint8_t>(run.row - p1);
      clamp(run);
      return;
    case 'B':
      run.row = static_cast<uint8_t>(run.row + p1);
      clamp(run);
      return;
    case 'C':
      run.col = static_cast<uint8_t>(run.col + p1);
      clamp(run);
      return;
    case 'D':
      run.col = static_cast<uint8_t>(run.col - p1);
      clamp(run);
      return;
    case 'S':
      s.saved_position = scr_position(run.row, run.col);
      return;
    case 'U':
      run.row = static_cast<uint8_t>(s.saved_position >> 8);
      run.col = static_cast<uint8_t>(s.saved_position);
      clamp(run);
      return;
    case 'J':
      // params[0] is preset to 1, so only param_count tells ESC [ J from ESC [ 1 J; the latter
      // ends as the glyphs ESC, [ and J.
      if (s.param_count == 0 || p1 == 0) {
        scr_clear_to_end(run);
        return;
      }
      if (p1 == 2) {
        scr_clear_window(run);
        return;
      }
      break;
    case 'K':
      scr_clear_line_tail(run);
      return;
    case 'H':
    case 'F':
      // 1-based from the window's corner: in a window at column 5, row 2, ESC [ 3;10 H goes to row
      // 4, column 14.
      run.row = static_cast<uint8_t>(s.win_top + p1 - 1);
      run.col = static_cast<uint8_t>(s.win_left + s.params[1] - 1);
      clamp(run);
      return;
    default:
      if (f == 'r') {
        set_region();
        return;
      }
      break;
  }
  scr_put_raw(run, 0x1B);
  scr_put_raw(run, '[');
  scr_put_raw(run, f);
}

bool is_digit(uint8_t c) {
  return c >= '0' && c <= '9';
}

// The current parameter slot; parameters beyond the twentieth are dropped.
uint8_t *current_param() {
  return scr_state.param_count < SCR_PARAMS ? &scr_state.params[scr_state.param_count] : nullptr;
}

void interpret(scr_run &run, uint8_t c) {
  scr_state_t &s = scr_state;
  s.scroll_on_move = 0;
  // Tested first because SCR_ESC_BRACKET stays set while digits are read. A ';' drops only the
  // number bit, so the next digit replaces its slot instead of adding to it.
  if (s.escape_flags & SCR_ESC_NUMBER) {
    if (is_digit(c)) {
      if (uint8_t *p = current_param()) *p = static_cast<uint8_t>(*p * s.multiplier + (c - '0'));
    } else if (c == ';') {
      ++s.param_count;
      s.escape_flags &= static_cast<uint8_t>(~SCR_ESC_NUMBER);
    } else {
      ++s.param_count;
      execute(run, c);
    }
    return;
  }
  if (s.escape_flags & SCR_ESC_BRACKET) {
    if (c == ';') {
      ++s.param_count;
    } else if (is_digit(c)) {
      if (uint8_t *p = current_param()) *p = static_cast<uint8_t>(c - '0');
      s.escape_flags |= SCR_ESC_NUMBER;
    } else {
      execute(run, c);
    }
    return;
  }
  switch (c) {
    case '[':
      s.escape_flags |= SCR_ESC_BRACKET;
      return;
    case 'D':
      s.params[0] = 1;
      // Makes clamp scroll when the row leaves the region, instead of just stopping at the edge;
      // cleared again with the next character interpreted.
      s.scroll_on_move = 1;
      execute(run, 'B');
      return;
    case 'M':
      s.params[0] = 1;
      s.scroll_on_move = 1;
      execute(run, 'A');
      return;
    default:
      scr_put_raw(run, 0x1B);
      // Cleared before scr_putc, which would otherwise hand c back here without end.
      s.escape_flags = 0;
      scr_putc(run, c);
      return;
  }
}

}  // namespace

void scr_putc(scr_run &run, uint8_t c) {
  scr_state_t &s = scr_state;
  spin(s.char_delay);
  // Interpreter bits persist in scr_state, so a sequence may be split over several calls. With
  // SCR_ESC_OFF set, ESC reaches the switch and is stored as a glyph.
  if (s.escape_flags & (SCR_ESC_OFF | SCR_ESC_SEEN | SCR_ESC_BRACKET | SCR_ESC_NUMBER)) {
    if (!(s.escape_flags & SCR_ESC_OFF)) {
      interpret(run, c);
      return;
    }
  } else if (c == 0x1B) {
    s.escape_flags |= SCR_ESC_SEEN;
    s.param_count = 0;
    s.params[0] = 1;
    s.params[1] = 1;
    return;
  }
  switch (c) {
    case 10:
      scr_newline(run);
      return;
    case 7:
      scr_beep();
      return;
    case 13:
      run.col = s.win_left;
      return;
    case 12:
      scr_clear_window(run);
      return;
    case 8:
      backspace(run);
      return;
    default:
      store_glyph(run, c);
      return;
  }
}

void scr_put_raw(scr_run &run, uint8_t c) {
  store_glyph(run, c);
}

void scr_beep() {
  const uint16_t n = scr_state.bell_divisor;
  if (n == 0) return;
  // Keeps an interrupt handler from changing port 61h between the read and the write. Bits 0 and 1
  // gate timer channel 2 and connect it to the speaker.
  pc_disable_interrupts();
  pc_outp(0x61, static_cast<uint8_t>(pc_inp(0x61) | 0x03));
  pc_enable_interrupts();
  pc_outp(0x42, static_cast<uint8_t>(n & 0xFF));
  pc_outp(0x42, static_cast<uint8_t>(n >> 8));
  for (uint16_t i = 0; i < n; ++i) {
    uint16_t before = 0;
    for (int reading = 0; reading < 25; ++reading) {
      const uint8_t low = pc_inp(0x42);
      const uint16_t count = static_cast<uint16_t>(low | (pc_inp(0x42) << 8));
      // The counter runs down, so a higher reading means it has reloaded and one of the n steps
      // ends; 25 readings bound the wait. A larger divisor therefore also sounds for more steps.
      if (reading > 0 && count > before) break;
      before = count;
    }
  }
  pc_outp(0x61, static_cast<uint8_t>(pc_inp(0x61) & ~0x02));
}
