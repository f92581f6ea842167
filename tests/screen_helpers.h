// Helpers for tests that look at the screen memory.
#pragma once

#include <string>

#include "platform/video.h"
#include "screen/screen_internal.h"

// Resets the screen module and the video services to their state at load.
inline void screen_reset(uint8_t mode = 3) {
  scr_state = scr_state_t{};
  pc_video_reset(mode);
}

inline const uint8_t *screen_memory() {
  return pc_segment_memory(pc_video_mode() == 7 ? PC_MONO_SEGMENT : PC_COLOUR_SEGMENT);
}

inline uint8_t cell_char(int row, int col) { return screen_memory()[2 * (80 * row + col)]; }
inline uint8_t cell_attr(int row, int col) { return screen_memory()[2 * (80 * row + col) + 1]; }

// Characters of a row from column `from`, `count` cells.
inline std::string row_text(int row, int from = 0, int count = 80) {
  std::string text;
  for (int c = from; c < from + count; ++c) text += static_cast<char>(cell_char(row, c));
  return text;
}

// A row with trailing blanks removed.
inline std::string row_trimmed(int row) {
  std::string text = row_text(row);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline uint16_t cursor_position() {
  uint8_t row = 0, col = 0;
  pc_get_cursor_pos(&row, &col);
  return static_cast<uint16_t>(row << 8 | col);
}
