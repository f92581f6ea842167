// The terminal presenter: shows the active adapter's screen memory on the
// terminal that standard error is connected to.
//
// Standard error a terminal: the 80 x 25 screen maps onto the terminal's bottom
// 25 rows (from the cursor's row when the cursor stands above them, so that
// text printed at the cursor appears where it stood; clipped on a smaller
// terminal). Cells that changed since the last refresh are drawn in their PC
// colours with their code page 437 glyphs as Unicode; a cell that still holds
// the initial blank is never drawn, so the terminal's own text shows there. A
// scroll of the whole screen scrolls the terminal. The hardware cursor is the
// terminal's cursor, hidden, underline or block after its shape. At exit the
// terminal gets its normal colours, a visible cursor and its normal mode.
//
// Standard error not a terminal (a file, a pipe), or a terminal that says it
// is dumb (TERM=dumb): each screen row whose text
// changed is written as one plain UTF-8 line, frame and block glyphs left out,
// without colours or cursor movement.
//
// The environment variable VANTREL_SCREEN set to "terminal", "plain" or "off"
// overrides the choice. Used by the other platform services only.
#pragma once

#include <cstdint>

enum term_mode { TERM_AUTO, TERM_TERMINAL, TERM_PLAIN, TERM_OFF };

// Draws what changed since the last refresh. Called by the platform at the
// BIOS cursor and cursor-shape calls, before every wait and key wait, and at exit.
void term_refresh();
// The program moved the hardware cursor, or changed its shape.
void term_cursor_moved();
void term_shape_changed();
// The tone of the speaker was switched on.
void term_bell();
// The cursor where the terminal's cursor stands, in screen coordinates
// (terminal mode); (0, 0) otherwise.
void term_starting_cursor(uint8_t *row, uint8_t *col);

// The terminal for key reads: the descriptor of the presenter's terminal in
// raw mode (no echo, no line editing, no signals), or -1 when there is none.
// term_end_raw restores the terminal's own mode; so do exit and fatal signals.
int term_begin_raw();
void term_end_raw();

// Test seams: choose the mode (TERM_AUTO decides at first use), and take the
// current memory as already shown.
void term_set_mode(term_mode mode);
void term_forget();
