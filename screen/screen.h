// The text screen: direct output into the PC's 80 x 25 text-mode screen memory
// (or a caller's buffer laid out the same way), with its own window, scroll
// region, attribute and cursor, a character writer with control characters and
// an escape interpreter, and a small printf.
//
// All state lives in one static record, scr_state (screen_internal.h), with its
// initial values: escape interpretation off, cursor tracking on, the full screen
// as window with scrolling, attribute 07h, no target buffer, bell divisor 1792,
// character delay 1. Positions are absolute and 0-based: column 0-79, row 0-24.
// Every argument is a 16-bit value; where a field is 8 bits wide its low byte
// is taken. The operations validate nothing: window bounds, cursor and target
// are the caller's business, except that no write ever lands outside the
// 80 x 25 cells of the target's memory (a running position outside the screen
// writes nothing, or wraps within the memory as the cell arithmetic gives).
// Single-threaded; nothing is re-entrant.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Cell (0, 0) of the active adapter's screen memory; detects the adapter (video
// mode 7: monochrome, B000h; otherwise colour, B800h) on the first call.
uint8_t *scr_screen_ptr();
// The screen memory of the adapter that is not active; asks for the mode on
// every call and changes no state.
uint8_t *scr_other_screen_ptr();

void scr_set_attr(uint16_t attribute);
// REQUIRES: 0 <= left <= right <= 79, 0 <= top <= bottom <= 24; a non-null
// target holds 80 x 25 cells and stays valid while it is the target.
// Installs target (null: the screen memory), window and scroll flag; the
// previous values become the one level of history for scr_restore_window.
void scr_set_window(uint8_t *target, uint16_t left, uint16_t top, uint16_t right, uint16_t bottom,
                    uint16_t scroll);
void scr_restore_window();
// Moves the cursor (no clamping); the cursor before the move is kept for
// scr_restore_xy.
void scr_gotoxy(uint16_t column, uint16_t row);
void scr_restore_xy();
uint16_t scr_wherex();
uint16_t scr_wherey();
// 1: the hardware cursor is the cursor; 0: a virtual position is, and output
// leaves the hardware cursor where it was.
void scr_track_cursor(uint16_t on);
// Blanks from the cursor to the window's right edge; the cursor stays.
void scr_clreol();
// Spin count run before each character given to scr_putc (0 spins 65,536 times).
void scr_set_delay(uint16_t count);
// Nonzero switches escape interpretation on, zero off.
void scr_set_escapes(uint16_t on);
// Timer divisor of the bell tone; 0 silences the bell character.
void scr_set_bell(uint16_t divisor);

// Formatted output at the cursor, inside the window, in the current attribute.
// Directives: %d %u %x %X %c %s with the flag '-' (first only), zero fill, a
// width and a precision, all 8-bit; integers are taken as their low 16 bits.
// Any other byte after '%' is written once as a glyph; a malformed directive
// prints as text. Widths and precisions count a text's full length, so a text
// of 256 characters or more gets no fill it does not need and is cut only by a
// precision. Always returns 1.
int16_t scr_printf(const char *format, ...);
int16_t scr_vprintf(const char *format, va_list args);
// The bytes scr_printf would hand to the character writer for format and
// args, by the same rules (16-bit integers, the same directives), into text
// of size bytes, cut to fit and always terminated; control characters stay as
// they are. Returns the length of the whole result. Touches neither screen
// nor cursor, and allocates nothing.
size_t scr_vformat(char *text, size_t size, const char *format, va_list args);
