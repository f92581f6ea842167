// The terminal device behind the presenter and the keyboard: its mode, the
// bytes typed on it, its answers to cursor queries, and the signals that
// concern it. Used by the terminal presenter only (terminal.h).
//
// Mode. The terminal keeps its own mode but while the program needs its own:
// no echo while the screen is drawn (TTY_DRAWING), no echo and no line
// editing while a cursor question waits for its answer (TTY_ASKING), raw
// while a key is awaited (TTY_KEYS). Each time the program's mode is set,
// the terminal's own is taken as it is then; each time it ends, the own mode
// goes back only if the mode is still the program's: another program that
// set a mode meanwhile (a pager) keeps it, and from then on the mode is left
// to it. Every way out ends the program's mode the same way: the exit
// (tty_give_back), the signals that end a program (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT) and a stop from the terminal (SIGTSTP), each of which first writes
// the farewell text (attributes reset, cursor shown, cursor below the
// screen's text). A stop by SIGSTOP cannot be seen; after either stop,
// SIGCONT is reported as an event, and the presenter takes its mode again
// and draws the screen anew. None of this changes anything while the
// program is in the background. Keys are read in the foreground only: a key
// read that finds the program in the background first waits to be brought
// back (its process group stops with SIGTTOU until the shell's fg), which is
// then a continue, whatever signals came meanwhile.
//
// A shared terminal. When another program of the program's own job (its
// process group, but for the programs that started it) exists when the
// terminal is opened, as the other side of `vtrel LIST | less`, that
// program may read the terminal or take its mode at any moment: the
// terminal is then shared, and is neither read (no cursor question, no key
// wait) nor put in another mode.
//
// Input. Bytes read from the terminal are typed text, kept in order (up to
// TTY_TYPED_ROOM bytes, what a terminal's own input holds) for the keyboard,
// and what is left at exit goes back into the terminal's input for the
// shell, in order, before bytes nobody read, where the kernel lets a program
// put bytes back (TIOCSTI); where it does not, those are lost. So no byte is
// read that need not be: none after a cursor answer, and with the kernel
// refusing, no question is asked while typed bytes wait.
//
// Cursor answers. A question is sent twice at once, and its answer is two
// equal reports "ESC [ row ; column R" back to back, with row and column
// inside the terminal, so that a key whose bytes look like a report (Shift-F3
// is ESC [ 1 ; 2 R) is never taken for one; every other byte that arrives,
// reports of another form among them, stays typed text, whole and in order.
// A question not answered in time leaves its answer owed, with the program's
// mode kept so that the answer is neither echoed nor held in an edited line:
// while it is owed, the answer is taken out wherever it arrives, and at exit
// it is waited for until TTY_LATE_ANSWER_MS after the question. A report
// under way is always read to its end, and one equal to the answer that comes
// within that time (a terminal or a relay that answers twice) is dropped, so
// that no answer becomes anyone's input, in part or whole.
//
// Nothing here allocates. Single-threaded; the signal handlers are
// async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int TTY_TYPED_ROOM = 4096;      // typed bytes kept; a terminal holds no more
constexpr int TTY_QUERY_WAIT_MS = 2000;   // how long a cursor query waits for its answer
constexpr int TTY_LATE_ANSWER_MS = 4000;  // how long after a query its answer may still come
constexpr int TTY_NO_INPUT = -1;          // tty_read_byte: nothing within the time
constexpr int TTY_INPUT_ENDED = -2;       // ... no terminal, or its input ended
constexpr int TTY_EVENT = -3;             // ... a size change or a continue came first
constexpr int TTY_RESIZED = 1, TTY_CONTINUED = 2;  // tty_take_events bits
// What the program's mode is set for (tty_need).
constexpr int TTY_DRAWING = 1, TTY_ASKING = 2, TTY_KEYS = 4;

// Opens the terminal that descriptor `of` is connected to, by its name, with
// a descriptor of its own, and installs the signal handlers; in the
// foreground, takes note of the terminal's mode, and whether it is shared.
// Changes no mode. false when `of` is no terminal. Once.
bool tty_open(int of);
// The terminal's descriptor, or -1.
int tty_fd();
bool tty_foreground();
// Whether the program may read the terminal and set its mode: opened in the
// foreground, not shared, not yet given back.
bool tty_owned();
// Whether another program of the job shares the terminal (see above).
bool tty_shared();
// The program needs its mode for `what` (TTY_DRAWING, TTY_KEYS), or no longer.
void tty_need(int what, bool on);
// Sets the mode the program needs again (after a continue); nothing in the
// background.
void tty_retake();
// The terminal's output speed in bits per second (its termios setting, as
// curses reads it), or 0 when it says none.
long tty_output_baud();

// Asks where the terminal's cursor stands and gives it 0-based; `rows` and
// `cols` are the terminal's size, which the answer must lie in. false when
// the terminal does not answer within TTY_QUERY_WAIT_MS (it is not asked
// again until a late answer shows that it does answer), when a question is
// still unanswered, when the terminal is shared, or when asking would read
// more typed text than can be kept or given back.
bool tty_query_cursor(int rows, int cols, int *row, int *col);
// Bytes waiting in the terminal's input that have not been read.
int tty_pending_input();

// The next typed byte, waiting up to timeout_ms (-1: no limit), or one of
// the TTY_ values above. Typed bytes already read come first. In the
// background it first waits to be brought back (TTY_EVENT then follows), or
// gives TTY_INPUT_ENDED when nothing can bring it back.
int tty_read_byte(int timeout_ms);
// Whether a typed byte is waiting; takes nothing of what is typed.
bool tty_input_waiting();
// Puts bytes back in front of the typed bytes, for the next reads.
void tty_unread(const uint8_t *bytes, int count);
// The events since the last call (TTY_RESIZED, TTY_CONTINUED), cleared.
int tty_take_events();

// Writes all of text to descriptor `to`, waiting while it takes no more
// (EAGAIN: another program left the terminal's file non-blocking and the
// link is busy); with limit_ms >= 0 it waits no longer than that in all.
// false when a write failed otherwise, or the limit passed. Async-signal-safe.
bool tty_write_all(int to, const char *text, size_t length, int limit_ms = -1);

// Holds back stops, continues and size changes while the screen is drawn, so
// that none comes in the middle of an escape sequence; they come at release.
void tty_hold_signals();
void tty_release_signals();
// The text the signal handlers write before they give the terminal back
// (at most 64 bytes).
void tty_set_farewell(const char *text, size_t length);

// At exit: takes in a late answer, gives the typed bytes back and the
// terminal its own mode.
void tty_give_back();
