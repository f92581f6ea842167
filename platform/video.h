// PC video adapter services: the two 80 x 25 text-mode screen memories, the
// video mode, and the hardware cursor of display page 0 with its shape.
//
// Stands in for the BIOS video interrupt (functions 0Fh, 01h, 02h, 03h) and the
// screen memory at segments B800h (colour) and B000h (monochrome). Both memories
// start as blanks (20h) in attribute 07h. A cell is a character byte followed by
// an attribute byte; cell (row, column) lies 2 * (80 * row + column) bytes in.
// The terminal presenter (terminal.h) shows the memory of the active adapter.
// Single-threaded.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int PC_COLUMNS = 80;
constexpr int PC_ROWS = 25;
constexpr size_t PC_SCREEN_BYTES = 2 * PC_COLUMNS * PC_ROWS;  // 4000
constexpr uint16_t PC_COLOUR_SEGMENT = 0xB800;
constexpr uint16_t PC_MONO_SEGMENT = 0xB000;

// The screen memory at a segment: B000h gives the monochrome memory, any other
// value the colour memory. Offset 0 of the result is cell (0, 0).
uint8_t *pc_segment_memory(uint16_t segment);

// INT 10h function 0Fh: the current video mode (3, or 7 for the monochrome adapter).
uint8_t pc_video_mode();

// INT 10h function 01h: the cursor's start and end scan lines. Bit 5 of the
// start line hides the cursor.
void pc_set_cursor_type(uint8_t start, uint8_t end);
void pc_get_cursor_type(uint8_t *start, uint8_t *end);

// INT 10h functions 02h and 03h: the cursor of display page 0. The BIOS stores
// any row and column it is given; positions outside 80 x 25 are kept unchanged.
void pc_set_cursor_pos(uint8_t row, uint8_t col);
void pc_get_cursor_pos(uint8_t *row, uint8_t *col);

// The screen writer scrolled the whole 80 x 25 screen of `memory` up by one
// row; when that is the active adapter's memory, the presenter scrolls the
// terminal with it (what the BIOS scroll function would have shown).
void pc_screen_scrolled(const uint8_t *memory);

// Test seam: blank both memories in attribute 07h, choose the video mode, put the
// cursor at (row, col) and give it the normal colour shape. Marks the cursor as
// known, so the terminal is not asked for it.
void pc_video_reset(uint8_t mode, uint8_t row = 0, uint8_t col = 0);
