// The terminal presenter: shows the active adapter's screen memory on the
// terminal that standard error is connected to.
//
// Standard error a terminal: screen row r is drawn on terminal row origin + r.
// The origin is chosen when the screen is first used so that the cursor's
// screen row is the row the terminal's cursor stands on (text printed at the
// cursor appears where it stood) and screen row 24 is not below the
// terminal's last row: the screen takes the terminal's bottom 25 rows, or
// starts at the cursor's row when the cursor stands higher. On a terminal of
// fewer than 25 rows the screen's bottom rows are shown and its top rows are
// clipped (24 rows show rows 1-24, 20 rows show rows 5-24), so the alarm
// panel (rows 8-17) shows whole on 17 rows or more, and the cursor the fatal
// report leaves on row 23 is below it.
//
// Text on the terminal that the presenter did not draw (what stood above the
// cursor when the screen was first used, and screen text that scrolled out of
// the screen's top) is never drawn over: before the screen draws on a row
// that holds such text, the screen moves down relative to it, into free rows
// below the screen or by scrolling the terminal, and is drawn again there.
// Rows below the cursor are taken to be empty. Text written to standard output
// after the screen's first use is not known to the presenter.
//
// Cells that changed since the last refresh are drawn in their PC colours with
// their code page 437 glyphs as Unicode. A scroll of the whole screen scrolls
// the terminal, so text already there moves with it. The presenter follows the
// terminal's size when it changes (the screen is drawn again, the cursor's new
// row telling where the terminal moved its text). The hardware cursor is the
// terminal's cursor, hidden, underline or block after its shape.
//
// While the presenter runs in the foreground, the terminal neither echoes nor
// edits lines; nothing typed is flushed, so keys typed meanwhile stay input.
// The cursor's position is asked of the terminal once (and after a resize);
// keys typed while it answers are kept for the keyboard, and what the keyboard
// did not take goes back into the terminal's input at exit, for the shell.
// Keys already typed when the screen is first used are not read at all when
// the system does not let a program put them back (the cursor is then taken
// to stand at the start of the terminal's last row). At exit, and on the
// signals that end a program, the terminal gets its normal colours, a visible
// cursor and its own mode.
//
// Standard error not a terminal (a file, a pipe), or a terminal that says it
// is dumb (TERM=dumb): each screen row whose text changed is written as one
// plain UTF-8 line, frame and block glyphs left out, without colours or cursor
// movement.
//
// The environment variable VANTREL_SCREEN set to "terminal", "plain" or "off"
// overrides the choice. Nothing here allocates memory, so the fatal reports
// show with no free memory. Used by the other platform services only.
#pragma once

#include <cstdint>

enum term_mode { TERM_AUTO, TERM_TERMINAL, TERM_PLAIN, TERM_OFF };

// Draws what changed since the last refresh. Called by the platform at the
// BIOS cursor and cursor-shape calls, before every wait and key wait, and at exit.
void term_refresh();
// The program moved the hardware cursor, or changed its shape.
void term_cursor_moved();
void term_shape_changed();
// Every row of the active screen memory moved up by one (the whole screen
// scrolled); the next refresh scrolls the terminal with it.
void term_scrolled();
// The tone of the speaker was switched on.
void term_bell();
// The cursor where the terminal's cursor stands, in screen coordinates
// (terminal mode); (0, 0) otherwise.
void term_starting_cursor(uint8_t *row, uint8_t *col);

// Key input. term_begin_raw puts the presenter's terminal into raw mode (no
// echo, no line editing, no signals) and returns its descriptor, or -1 when
// there is none (or the program runs in the background); term_end_raw ends
// raw mode. Neither flushes what was typed.
int term_begin_raw();
void term_end_raw();
// 1 when a typed byte is waiting; reads nothing.
int term_input_waiting();
// The next typed byte, waiting up to timeout_ms (-1: without limit; a resize
// meanwhile redraws the screen and the wait goes on), or one of these:
constexpr int TERM_NO_INPUT = -1;     // nothing within the time
constexpr int TERM_INPUT_ENDED = -2;  // no terminal, or its input has ended
int term_read_byte(int timeout_ms);
// Puts bytes back in front of the typed input, for the next reads.
void term_unread(const uint8_t *bytes, int count);

// Test seams: choose the mode (TERM_AUTO decides at first use), and take the
// current memory as already shown.
void term_set_mode(term_mode mode);
void term_forget();
