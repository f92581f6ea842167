// Text screen state, cursor, windows and the geometric primitives.
#include <cstring>

#include "platform/video.h"
#include "screen/screen_internal.h"

scr_state_t scr_state;

namespace {

constexpr int ROW_BYTES = 2 * PC_COLUMNS;

// Fills `count` cells from (row, col) with blanks, inside the target only.
void blank_cells(int row, int col, int count) {
  // A count of 0 or less writes nothing, which scr_clear_line_tail relies on when the column is
  // already past the right edge.
  for (int i = 0; i < count; ++i) {
    if (uint8_t *cell = scr_cell(row, col + i)) {
      cell[0] = 0x20;
      cell[1] = scr_state.attribute;
    }
  }
}

// The window's columns as they lie inside the 80-column rows.
int window_span(int *left) {
  *left = scr_state.win_left;
  // Clipped at column 79 so that move_row cannot copy into the next row; a left edge beyond it
  // gives 0.
  int right = scr_state.win_right < PC_COLUMNS ? scr_state.win_right : PC_COLUMNS - 1;
  return right >= *left ? right - *left + 1 : 0;
}

// Copies the window's cells of row `from` onto row `to`, as whole cells.
void move_row(int from, int to) {
  if (from < 0 || from >= PC_ROWS || to < 0 || to >= PC_ROWS) return;
  int left = 0;
  const int span = window_span(&left);
  if (span == 0) return;
  std::memmove(scr_state.output + to * ROW_BYTES + 2 * left,
               scr_state.output + from * ROW_BYTES + 2 * left, static_cast<size_t>(2 * span));
}

void blank_row(int row) {
  blank_cells(row, scr_state.win_left, scr_state.win_right - scr_state.win_left + 1);
}

}  // namespace

uint8_t *scr_screen_ptr() {
  if (!scr_state.video_detected) {
    // The mode is read once; a later change of video mode is not noticed here.
    scr_state.video_detected = 1;
    scr_state.video_segment =
        pc_video_mode() == 7 ? scr_state.mono_segment : scr_state.colour_segment;
  }
  return pc_segment_memory(scr_state.video_segment);
}

uint8_t *scr_other_screen_ptr() {
  return pc_segment_memory(pc_video_mode() == 7 ? scr_state.colour_segment
                                                : scr_state.mono_segment);
}

void scr_set_attr(uint16_t attribute) {
  scr_state.attribute = static_cast<uint8_t>(attribute);
}

void scr_set_window(uint8_t *target, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                    uint16_t scroll) {
  scr_state_t &s = scr_state;
  // Saved before being overwritten. A second call replaces the history, and the scroll region and
  // cursor stay as they are.
  s.saved_target = s.target;
  s.saved_left = s.win_left;
  s.saved_top = s.win_top;
  s.saved_right = s.win_right;
  s.saved_bottom = s.win_bottom;
  s.saved_scroll = s.win_scroll;
  s.target = target;
  s.win_left = static_cast<uint8_t>(left);
  s.win_top = static_cast<uint8_t>(top);
  s.win_right = static_cast<uint8_t>(right);
  s.win_bottom = static_cast<uint8_t>(bottom);
  s.win_scroll = static_cast<uint8_t>(scroll);
}

void scr_restore_window() {
  scr_state_t &s = scr_state;
  s.target = s.saved_target;
  s.win_left = s.saved_left;
  s.win_top = s.saved_top;
  s.win_right = s.saved_right;
  s.win_bottom = s.saved_bottom;
  s.win_scroll = s.saved_scroll;
}

uint16_t scr_get_cursor() {
  if (!scr_state.tracking) return scr_state.virtual_position;
  uint8_t row = 0, col = 0;
  pc_get_cursor_pos(&row, &col);
  return scr_position(row, col);
}

void scr_put_cursor(uint16_t position) {
  if (!scr_state.tracking) {
    scr_state.virtual_position = position;
    return;
  }
  pc_set_cursor_pos(static_cast<uint8_t>(position >> 8), static_cast<uint8_t>(position));
}

void scr_gotoxy(uint16_t column, uint16_t row) {
  // Read before the move; scr_restore_xy does not change it, so repeating the restore goes to the
  // same place.
  scr_state.gotoxy_position = scr_get_cursor();
  scr_put_cursor(scr_position(static_cast<uint8_t>(row), static_cast<uint8_t>(column)));
}

void scr_restore_xy() {
  scr_put_cursor(scr_state.gotoxy_position);
}

uint16_t scr_wherex() {
  return scr_get_cursor() & 0xFF;
}
uint16_t scr_wherey() {
  return scr_get_cursor() >> 8;
}

void scr_track_cursor(uint16_t on) {
  const uint8_t want = static_cast<uint8_t>(on);
  if (want == scr_state.tracking) return;
  if (want == 0) {
    uint8_t row = 0, col = 0;
    pc_get_cursor_pos(&row, &col);
    scr_state.virtual_position = scr_position(row, col);
    scr_state.untrack_position = scr_state.virtual_position;
    scr_state.tracking = 0;
    return;
  }
  // Set first, or scr_put_cursor would store into virtual_position again. The hardware cursor
  // moves only if the virtual one ended elsewhere than it started.
  scr_state.tracking = want;
  if (scr_state.virtual_position != scr_state.untrack_position)
    scr_put_cursor(scr_state.virtual_position);
}

void scr_clreol() {
  scr_begin();
  const uint16_t cursor = scr_get_cursor();
  const scr_run run{static_cast<uint8_t>(cursor >> 8), static_cast<uint8_t>(cursor)};
  scr_clear_line_tail(run);
}

void scr_set_delay(uint16_t count) {
  scr_state.char_delay = count;
}

void scr_set_escapes(uint16_t on) {
  scr_state_t &s = scr_state;
  if (on) {
    s.escape_flags &= static_cast<uint8_t>(~SCR_ESC_OFF);
    // Brings back the attribute set aside when interpretation went off, so changes made in between
    // are lost. The region is only narrowed to the window here, not widened.
    s.attribute = s.saved_attribute;
    if (s.region_top < s.win_top) s.region_top = s.win_top;
    if (s.region_bottom > s.win_bottom) s.region_bottom = s.win_bottom;
  } else {
    s.escape_flags |= SCR_ESC_OFF;
    s.saved_attribute = s.attribute;
  }
}

void scr_set_bell(uint16_t divisor) {
  scr_state.bell_divisor = divisor;
}

void scr_begin() {
  scr_state.output = scr_state.target ? scr_state.target : scr_screen_ptr();
}

uint8_t *scr_cell(int row, int col) {
  // Two bytes a cell: row 2, column 5 is at 2 * (160 + 5) = 330. Only the whole offset is checked,
  // so column 80 of row 0 is the first cell of row 1.
  const long offset = 2L * (PC_COLUMNS * static_cast<long>(row) + col);
  if (offset < 0 || offset >= static_cast<long>(PC_SCREEN_BYTES)) return nullptr;
  return scr_state.output + offset;
}

void scr_region() {
  scr_state_t &s = scr_state;
  // With interpretation off the scroll region is ignored. With it on the two are intersected:
  // window 2 to 20 and region 5 to 24 give 5 to 20. The result holds only until window, region or
  // the off bit changes, so it is computed anew for an operation.
  if (s.escape_flags & SCR_ESC_OFF) {
    s.eff_top = s.win_top;
    s.eff_bottom = s.win_bottom;
  } else {
    s.eff_top = s.win_top > s.region_top ? s.win_top : s.region_top;
    s.eff_bottom = s.win_bottom < s.region_bottom ? s.win_bottom : s.region_bottom;
  }
}

void scr_newline(scr_run &run) {
  scr_state_t &s = scr_state;
  scr_region();
  run.col = s.win_left;
  if (run.row < s.eff_bottom) {
    ++run.row;
    return;
  }
  run.row = s.eff_bottom;
  if (!s.win_scroll) return;
  // Top down, so that each row is copied up before it is overwritten.
  for (int r = s.eff_top; r < s.eff_bottom; ++r) move_row(r + 1, r);
  blank_row(s.eff_bottom);
  // Called only when the full 80 x 25 screen has scrolled.
  if (s.eff_top == 0 && s.eff_bottom == PC_ROWS - 1 && s.win_left == 0 &&
      s.win_right >= PC_COLUMNS - 1)
    pc_screen_scrolled(s.output);
}

void scr_reverse_newline(scr_run &run) {
  scr_state_t &s = scr_state;
  // Uses eff_top and eff_bottom as clamp left them, and leaves run.row to it.
  run.col = s.win_left;
  if (!s.win_scroll) return;
  // Bottom up, the reverse of scr_newline: top down would copy the first row into all the others.
  for (int r = s.eff_bottom; r > s.eff_top; --r) move_row(r - 1, r);
  blank_row(s.eff_top);
}

void scr_clear_window(scr_run &run) {
  scr_state_t &s = scr_state;
  scr_region();
  // Covers the effective region, which may be less than the window, and homes to its top left.
  for (int r = s.eff_top; r <= s.eff_bottom; ++r) blank_row(r);
  run.row = s.eff_top;
  run.col = s.win_left;
}

void scr_clear_to_end(const scr_run &run) {
  scr_state_t &s = scr_state;
  scr_region();
  scr_clear_line_tail(run);
  for (int r = run.row + 1; r <= s.eff_bottom; ++r) blank_row(r);
}

void scr_clear_line_tail(const scr_run &run) {
  // Both ends count: right edge 79 and column 70 blank 10 cells.
  blank_cells(run.row, run.col, scr_state.win_right - run.col + 1);
}
