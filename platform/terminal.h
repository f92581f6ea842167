// The terminal presenter: shows the active adapter's screen memory on the
// terminal that standard error is connected to.
//
// Standard error a terminal: screen row r is drawn on terminal row origin + r.
// The origin is chosen when the screen is first needed (the starting cursor
// is read, or something is drawn) so that the cursor's screen row is the row
// the terminal's cursor stands on (text printed at the cursor appears where
// it stood) and screen row 24 is not below the terminal's last row: the
// screen takes the terminal's bottom 25 rows, or starts at the cursor's row
// when the cursor stands higher. On a terminal of fewer than 25 rows the
// screen's bottom rows are shown and its top rows are clipped (24 rows show
// rows 1-24, 20 rows show rows 5-24), so the alarm panel (rows 8-17) shows
// whole on 17 rows or more, and the cursor the fatal report leaves on row 23
// is below it.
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
// their code page 437 glyphs in the charset of the program's locale
// (charset.h), each in one column: in UTF-8 every glyph shows; a charset
// that lacks a shade, block or line glyph, or makes it two columns wide (as
// EUC-JP, GB18030 and Big5 do), gets '#', '-', '|' or '+' in its place, and
// any other glyph it lacks or makes wide, or whose bytes an 8-bit terminal
// would take as a control (80h-9Fh), shows as '?'; C and POSIX get ASCII.
// With NO_COLOR set (to anything) no colour and no blink is sent, and a
// change of attribute alone draws nothing. Only what changes is sent: no
// attribute, cursor move, visibility or shape the terminal already has. A
// scroll of the whole screen scrolls the terminal, so text already there
// moves with it. The hardware cursor is the terminal's cursor, hidden,
// underline or block after its shape (the terminal's own until the program
// sets one), and hidden while the screen is drawn. When the rectangle named
// by term_keep_readable (the alarm panel) does not show whole, its text is
// also written as plain lines below the screen, before a key wait and at
// exit, so that a report can always be read. On a terminal whose output
// speed (termios) is below 19,200 baud an opening shows its last step only
// (term_shows_steps).
//
// Size changes. With no panel open, the screen is drawn anew from its
// memory where it goes on a terminal of the new size (whole on 25 rows or
// more, else its bottom rows), the cursor's new row telling where the
// terminal moved its text. While a panel is open (term_keep_readable), the
// terminal's cursor rests between refreshes at the end of the text the
// presenter did not draw, and every move of a drawing is relative to it, so
// that the drawing goes on below that text whatever size the terminal has
// by then: a terminal keeps its cursor through a resize, wrapping its lines
// anew or not (or, as tmux, moves it onto the presenter's own rows when it
// leaves the screen). After a change the drawing waits until the size has
// settled (0.4 s unchanged; tmux tells of changes up to half a second late),
// then clears from the cursor and draws anew; after a burst of changes, or
// one that came over the drawing, everything on the terminal goes up into
// its history and the screen is drawn on a fresh page. No line above is
// lost, and the terminal ends with the screen drawn whole once.
//
// The terminal's mode (tty.h) is the program's only while a refresh is
// written (no echo), while the cursor's position is asked (no echo, no line
// editing) and while a key is awaited (raw), and goes back only where no
// other program set one meanwhile; a terminal shared with another program
// of the job (a pager) is neither asked, nor put in another mode, nor read
// for keys. Nothing typed is flushed, so keys typed meanwhile stay input.
// The cursor's position is asked of the terminal when the screen is first
// needed (and after a resize or a continue), and its answer (two equal
// reports) waited for up to 2 s; an answer that comes later is taken out of
// the input wherever it arrives, and waited for at exit until 4 s after the
// question, so that it never becomes the shell's input (a terminal that
// never answers costs those 4 s, and its screen is placed as if the cursor
// stood at the start of its last row). Keys typed meanwhile are kept for the
// keyboard (up to 4096 bytes, what a terminal holds), and what the keyboard
// did not take goes back into the terminal's input at exit, for the shell,
// in order. Where the system does not let a program put keys back, keys
// typed before a question are not read at all (the question is not asked,
// and the screen is placed as if the cursor stood on the last row), and
// those typed between a question and its answer are lost. At exit, on the
// signals that end a program (also while the screen is being drawn) and on
// a stop from the terminal, the terminal gets its normal colours, a visible
// cursor below the screen's text and its own mode; after a continue the
// presenter takes the terminal again and draws the screen anew below what
// the shell wrote meanwhile. A key wait in the background waits to be
// brought back to the foreground, stopped, and then does the same. A
// terminal that takes no more output for a while (its file left
// non-blocking by another program, the link busy) is waited for.
//
// Standard error not a terminal (a file, a pipe), or a terminal that says it
// is dumb (TERM=dumb) or says nothing (TERM empty or unset): each screen row
// whose text changed is written as one plain line, frame and block glyphs
// left out, without colours or cursor movement; in UTF-8 to a file or pipe,
// in the locale's charset to a terminal. Keys are then read from standard
// input when it is a terminal.
//
// The environment variable VANTREL_SCREEN set to "terminal", "plain" or "off"
// overrides the choice ("off" shows nothing and reads no keys). Nothing here
// allocates memory, so the fatal reports show with no free memory. Used by
// the other platform services, and by the alarm panel for its rectangle.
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
// Whether an opening's steps are worth showing: not on a terminal whose
// output is slower than 19,200 baud, where the last step alone is shown.
bool term_shows_steps();
// The screen rectangle (columns left-right, rows top-bottom, inclusive) whose
// text must stay readable, as described above.
void term_keep_readable(int left, int top, int right, int bottom);
// The cursor where the terminal's cursor stands, in screen coordinates
// (terminal mode); (0, 0) otherwise.
void term_starting_cursor(uint8_t *row, uint8_t *col);

// Key input. term_begin_raw puts the keys' terminal into raw mode (no echo,
// no line editing, no signals) and returns its descriptor, or -1 when there
// is none (or the program runs in the background); term_end_raw ends raw
// mode. Neither flushes what was typed.
int term_begin_raw();
void term_end_raw();
// 1 when a typed byte is waiting; reads nothing.
int term_input_waiting();
// The next typed byte, waiting up to timeout_ms (-1: without limit; a resize
// or a continue meanwhile draws the screen anew and the wait goes on), or one
// of these:
constexpr int TERM_NO_INPUT = -1;     // nothing within the time
constexpr int TERM_INPUT_ENDED = -2;  // no terminal, or its input has ended
int term_read_byte(int timeout_ms);
// Puts bytes back in front of the typed input, for the next reads.
void term_unread(const uint8_t *bytes, int count);

// Test seams: choose the mode (TERM_AUTO decides at first use), and take the
// current memory as already shown.
void term_set_mode(term_mode mode);
void term_forget();
