// The terminal device behind the presenter and the keyboard: its mode, the
// bytes typed on it, its answers to cursor queries, and the signals that
// concern it. Used by the terminal presenter only (terminal.h).
//
// Mode. The terminal's own mode is kept when it is opened, and every way out
// gives it back: the exit (tty_give_back), the signals that end a program
// (SIGINT, SIGTERM, SIGHUP, SIGQUIT) and a stop from the terminal (SIGTSTP),
// each of which first writes the farewell text (attributes reset, cursor
// shown, cursor below the screen's text). A stop by SIGSTOP cannot be seen;
// after either stop, SIGCONT is reported as an event, and the presenter takes
// its mode again and draws the screen anew. None of this changes anything
// while the program is in the background. Keys are read in the foreground
// only: a key read that finds the program in the background first waits to
// be brought back (its process group stops with SIGTTOU until the shell's
// fg), which is then a continue, whatever signals came meanwhile.
//
// Input. Bytes read from the terminal are typed text, kept in order (up to
// TTY_TYPED_ROOM bytes, what a terminal's own input holds) for the keyboard,
// and what is left at exit goes back into the terminal's input for the
// shell, in order, before bytes nobody read, where the kernel lets a program
// put bytes back (TIOCSTI); where it does not, those are lost. So no byte is
// read that need not be: none after a cursor answer, and with the kernel
// refusing, no question is asked while typed bytes wait. A cursor query that
// is not answered in time leaves the answer owed: while it is, a cursor
// report among the bytes read is taken out wherever it arrives, and at exit
// the answer is waited for until TTY_LATE_ANSWER_MS after the query, so that
// it never becomes anyone's input.
//
// Nothing here allocates. Single-threaded; the signal handlers are
// async-signal-safe.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int TTY_TYPED_ROOM = 4096;       // typed bytes kept; a terminal holds no more
constexpr int TTY_QUERY_WAIT_MS = 2000;    // how long a cursor query waits for its answer
constexpr int TTY_LATE_ANSWER_MS = 4000;   // how long after a query its answer may still come
constexpr int TTY_NO_INPUT = -1;           // tty_read_byte: nothing within the time
constexpr int TTY_INPUT_ENDED = -2;        // ... no terminal, or its input ended
constexpr int TTY_EVENT = -3;              // ... a size change or a continue came first
constexpr int TTY_RESIZED = 1, TTY_CONTINUED = 2;  // tty_take_events bits

// Opens the terminal that descriptor `of` is connected to, by its name, with
// a descriptor of its own, and installs the signal handlers. In the
// foreground, its mode is kept, and with `quiet` the quiet mode is set (no
// echo, no line editing, signals on). false when `of` is no terminal. Once.
bool tty_open(int of, bool quiet);
// The terminal's descriptor, or -1.
int tty_fd();
bool tty_foreground();
// Whether the program has the terminal's mode in hand (opened in the
// foreground, not yet given back).
bool tty_owned();
// Raw mode for key reads (also no signals, no flow control, no CR-to-LF), or
// back to the quiet mode. The mode is taken again after a continue.
void tty_use_raw(bool on);
// Sets the mode the program wants again (after a continue); nothing in the
// background.
void tty_retake();

// Asks where the terminal's cursor stands and gives it 0-based; false when
// the terminal does not answer within TTY_QUERY_WAIT_MS (it is not asked
// again until a late answer shows that it does answer), when a question is
// still unanswered, or when asking would read more typed text than can be
// kept or given back.
bool tty_query_cursor(int *row, int *col);
// Bytes waiting in the terminal's input that have not been read.
int tty_pending_input();

// The next typed byte, waiting up to timeout_ms (-1: without limit), or one of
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
