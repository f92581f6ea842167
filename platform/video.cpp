/*
 * Holds both adapters' screen memories with the cursor and mode, and tells the terminal presenter
 * what changed. Cursor calls store their values first and then refresh, so the presenter runs with
 * the new state in place. The position is asked of the terminal only if it is read before anything
 * has set it.
 */
#include "platform/video.h"

#include <cstring>

#include "platform/terminal.h"

namespace {

uint8_t colour_memory[PC_SCREEN_BYTES];
uint8_t mono_memory[PC_SCREEN_BYTES];
uint8_t video_mode = 3;
uint8_t cursor_row = 0;
uint8_t cursor_col = 0;
bool cursor_known = false;  // false until the terminal has been asked once
uint8_t cursor_start = 0x06;
uint8_t cursor_end = 0x07;

void blank(uint8_t *memory) {
  for (size_t i = 0; i < PC_SCREEN_BYTES; i += 2) {
    memory[i] = 0x20;
    memory[i + 1] = 0x07;
  }
}

// Static storage starts as zero bytes, so the blanks have to be written at load.
struct blank_at_load {
  blank_at_load() {
    blank(colour_memory);
    blank(mono_memory);
  }
} blank_at_load_instance;

// The starting cursor is where the user's terminal cursor stands.
void learn_cursor() {
  if (cursor_known) return;
  cursor_known = true;
  term_starting_cursor(&cursor_row, &cursor_col);
}

}  // namespace

uint8_t *pc_segment_memory(uint16_t segment) {
  return segment == PC_MONO_SEGMENT ? mono_memory : colour_memory;
}

uint8_t pc_video_mode() {
  return video_mode;
}

void pc_set_cursor_type(uint8_t start, uint8_t end) {
  cursor_start = start;
  cursor_end = end;
  term_shape_changed();
  term_refresh();
}

void pc_get_cursor_type(uint8_t *start, uint8_t *end) {
  *start = cursor_start;
  *end = cursor_end;
}

void pc_set_cursor_pos(uint8_t row, uint8_t col) {
  // Without this, a later read would ask the terminal and overwrite the position set here.
  cursor_known = true;
  cursor_row = row;
  cursor_col = col;
  term_cursor_moved();
  term_refresh();
}

void pc_get_cursor_pos(uint8_t *row, uint8_t *col) {
  learn_cursor();
  *row = cursor_row;
  *col = cursor_col;
}

void pc_screen_scrolled(const uint8_t *memory) {
  if (memory == pc_segment_memory(video_mode == 7 ? PC_MONO_SEGMENT : PC_COLOUR_SEGMENT))
    term_scrolled();
}

void pc_video_reset(uint8_t mode, uint8_t row, uint8_t col) {
  blank(colour_memory);
  blank(mono_memory);
  video_mode = mode;
  cursor_known = true;
  cursor_row = row;
  cursor_col = col;
  cursor_start = 0x06;
  cursor_end = 0x07;
  // Comes after the blanking, so that the blank memory is what counts as already shown.
  term_forget();
}
