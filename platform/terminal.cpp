#include "platform/terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/charset.h"
#include "platform/tty.h"
#include "platform/video.h"

namespace {

// Shades, box drawing and blocks: the frames that plain lines leave out.
bool is_frame_glyph(uint8_t c) {
  return c >= 0xB0 && c <= 0xDF;
}

// What a charset without the character (or with it wider than a cell) shows
// instead: shades and blocks as '#', lines as '-' and '|', corners and
// crossings as '+', anything else '?'.
char stand_in(uint8_t c) {
  if ((c >= 0xB0 && c <= 0xB2) || (c >= 0xDB && c <= 0xDF) || c == 0xFE) return '#';
  if (c == 0xC4 || c == 0xCD) return '-';
  if (c == 0xB3 || c == 0xBA) return '|';
  if (c >= 0xB4 && c <= 0xDA) return '+';
  return '?';
}

// PC colour number (blue = 1, green = 2, red = 4) to ANSI colour number.
const int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int ROW_BYTES = 2 * PC_COLUMNS;
constexpr int PLAIN_LINE_BYTES = CHARSET_GLYPH_BYTES * PC_COLUMNS + 1;
constexpr int SLOW_BAUD = 19200;  // below it, an opening shows its last step only
constexpr int RESIZE_ROUNDS = 8;  // redrawings after one burst of size changes, at most
constexpr int SETTLE_MS = 400;    // a size unchanged so long has settled

// ---------------------------------------------------------------------------
// Output: everything goes through one fixed buffer, written to standard error
// when full and at the end of a refresh, so that drawing needs no free memory.
// A terminal that takes no more for a while (another program left its file
// non-blocking, the link is busy) is waited for.
// ---------------------------------------------------------------------------
char out_buffer[16384];
size_t out_length = 0;

void out_flush() {
  tty_write_all(STDERR_FILENO, out_buffer, out_length);
  out_length = 0;
}

void out_bytes(const char *data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (out_length == sizeof out_buffer) out_flush();
    out_buffer[out_length++] = data[i];
  }
}

void out_text(const char *text) {
  out_bytes(text, std::strlen(text));
}

// The decimal digits of n >= 0 into text; returns their number.
int decimal(int n, char *text) {
  char digits[12];
  int at = sizeof digits;
  unsigned v = n < 0 ? 0u : static_cast<unsigned>(n);
  do {
    digits[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  const int length = static_cast<int>(sizeof digits) - at;
  std::memcpy(text, digits + at, static_cast<size_t>(length));
  return length;
}

void out_number(int n) {
  char text[12];
  out_bytes(text, static_cast<size_t>(decimal(n, text)));
}

// "ESC [ n X": a control sequence with one number.
void out_sequence(int n, char final_byte) {
  out_text("\x1b[");
  if (n != 1) out_number(n);
  out_bytes(&final_byte, 1);
}

// A screen glyph in the terminal's charset, in one column.
int screen_glyph(uint8_t c, char *out) {
  const int n = charset_cell_glyph(c, out);
  if (n > 0) return n;
  out[0] = stand_in(c);
  return 1;
}

// ---------------------------------------------------------------------------
// Presenter state.
//
// Terminal mode places screen row r on terminal row origin + r (0-based;
// rows off the terminal are not drawn) and knows where the terminal holds
// text it did not draw: every row above floor_row, and the cells of floor_row
// left of floor_col. That end of the other text is the marker. Such text is
// never drawn over: the screen is moved down relative to it first (into the
// free rows below the screen, or by scrolling the terminal), and the
// screen's cells are drawn again at their new place. Rows below the floor
// are taken to be empty, as they are below a shell's cursor.
// ---------------------------------------------------------------------------
term_mode mode = TERM_AUTO;
bool started = false;
bool plain_to_terminal = false;              // plain lines go to a terminal: its charset
bool colours = true;                         // NO_COLOR not set
bool slow = false;                           // the terminal's output is slower than SLOW_BAUD
uint8_t shadow[PC_SCREEN_BYTES];             // the screen as last presented
char plain_line[PC_ROWS][PLAIN_LINE_BYTES];  // plain mode: the last line written for each row
int term_rows = 25, term_cols = 80;
int origin = 0;                    // terminal row of screen row 0; negative on a short terminal
int floor_row = 0, floor_col = 0;  // where text the presenter did not draw ends: the marker
int cursor_row = -1;               // terminal row of the terminal's cursor, -1 when unknown
uint8_t start_row = 0, start_col = 0;
int pending_scroll = 0;     // whole-screen scrolls of the memory since the last refresh
bool cursor_moved = false;  // the program moved the hardware cursor since the last refresh
bool shape_moved = false;   // ... or changed its shape
bool shape_chosen = false;  // the program has set a cursor shape: it is shown
bool key_waiting = false;   // between term_begin_raw and term_end_raw
bool leaving = false;       // the refresh at exit

// What the terminal has now, as the presenter set it: its cursor's place
// (at_row -1: unknown, standard output may have written since; at_col -1:
// the row is known, the column not), the attribute its text is written in
// (pen -1: the terminal's own colours), whether its cursor shows, and its
// shape (0: the terminal's own).
int at_row = -1, at_col = -1;
int pen = -1;
bool cursor_shown = true;
int shape_now = 0;

// The rectangle whose text must stay readable (term_keep_readable): a
// report's panel. While it is set, the terminal's cursor rests hidden at the
// marker between refreshes (see terminal.h), and all drawing moves from
// there. Its rows as last written below the screen.
int readable_left = -1, readable_top = 0, readable_right = 0, readable_bottom = 0;
char echo_line[PC_ROWS][PLAIN_LINE_BYTES];
int echo_next_row = -1;   // terminal row after the last line written below the screen; -1 none
bool page_blank = false;  // the terminal shows nothing since a fresh page began

bool panel_open() {
  return readable_left >= 0;
}

const uint8_t *active_memory() {
  return pc_segment_memory(pc_video_mode() == 7 ? PC_MONO_SEGMENT : PC_COLOUR_SEGMENT);
}

// Blanks in attribute 07h, as the screen memory starts: `bytes` of cells.
void blank(uint8_t *cells, size_t bytes = PC_SCREEN_BYTES) {
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    cells[i] = 0x20;
    cells[i + 1] = 0x07;
  }
}

bool blank_cell(const uint8_t *cell) {
  return (cell[0] == 0x20 || cell[0] == 0) && cell[1] == 0x07;
}

// Whether the terminal must be told about a cell's change: without colours
// only its character shows.
bool shows_differently(const uint8_t *now, const uint8_t *was) {
  return now[0] != was[0] || (colours && now[1] != was[1]);
}

// The plain text of columns left to right of a screen row: frame glyphs left
// out, blanks at both ends dropped, each glyph as `glyph` gives it. Returns
// the bytes (terminated in text, room PLAIN_LINE_BYTES); *chars gets the
// characters.
size_t plain_text(const uint8_t *row, int left, int right, char *text, int *chars,
                  int (*glyph)(uint8_t, char *)) {
  auto shown = [&](int c) {
    const uint8_t ch = row[2 * c];
    return ch != 0x20 && ch != 0 && !is_frame_glyph(ch);
  };
  while (left <= right && !shown(left)) ++left;
  while (right >= left && !shown(right)) --right;
  size_t length = 0;
  for (int c = left; c <= right; ++c) {
    const uint8_t ch = row[2 * c];
    length += static_cast<size_t>(glyph(is_frame_glyph(ch) ? 0x20 : ch, text + length));
  }
  text[length] = 0;
  *chars = right >= left ? right - left + 1 : 0;
  return length;
}

int plain_glyph(uint8_t c, char *out) {
  return plain_to_terminal ? screen_glyph(c, out) : charset_utf8_glyph(c, out);
}

// ---------------------------------------------------------------------------
// The terminal's cursor, attributes and cursor shape: only what changes is
// sent.
// ---------------------------------------------------------------------------

// The cursor to terminal row and column, both 0-based. From a known place
// the moves are relative (line feeds going down, never below the last row
// drawn on), so that a drawing that a size change overtakes goes on below
// the text it started after and never over it; from an unknown one absolute.
void move_to(int row, int col) {
  if (at_row < 0) {
    out_text("\x1b[");
    out_number(row + 1);
    out_text(";");
    out_number(col + 1);
    out_text("H");
  } else if (row == at_row && at_col >= 0 && col >= at_col) {
    if (col > at_col) out_sequence(col - at_col, 'C');
  } else {
    if (row < at_row) out_sequence(at_row - row, 'A');
    out_text("\r");
    for (int r = at_row; r < row; ++r) out_text("\n");
    if (col > 0) out_sequence(col, 'C');
  }
  at_row = row;
  at_col = col;
}

void put_glyph(uint8_t c) {
  char text[CHARSET_GLYPH_BYTES];
  out_bytes(text, static_cast<size_t>(screen_glyph(c, text)));
  if (at_col >= 0 && at_col < term_cols) ++at_col;
}

// The terminal's own colours again.
void reset_pen() {
  if (pen < 0) return;
  out_text("\x1b[0m");
  pen = -1;
}

// The ANSI foreground (bright as the 90s) and background of a PC attribute.
int foreground(int attr) {
  return ansi_colour[attr & 7] + ((attr & 8) ? 90 : 30);
}
int background(int attr) {
  return ansi_colour[(attr >> 4) & 7] + 40;
}

// Text from now on in the PC attribute `attr`: of its foreground, background
// and blink, those the terminal does not have yet; blink goes off by a
// reset, which every terminal knows.
void set_pen(uint8_t attr) {
  if (!colours || pen == attr) return;
  const bool blink = attr & 0x80;
  const bool reset = pen >= 0 && (pen & 0x80) && !blink;
  const bool fresh = pen < 0 || reset;
  out_text(reset ? "\x1b[0" : "\x1b[");
  bool first = !reset;
  auto part = [&](int n) {
    if (!first) out_text(";");
    out_number(n);
    first = false;
  };
  if (blink && (fresh || !(pen & 0x80))) part(5);
  if (fresh || foreground(attr) != foreground(pen)) part(foreground(attr));
  if (fresh || background(attr) != background(pen)) part(background(attr));
  out_text("m");
  pen = attr;
}

void show_cursor(bool on) {
  if (cursor_shown == on) return;
  out_text(on ? "\x1b[?25h" : "\x1b[?25l");
  cursor_shown = on;
}

// The cursor's shape: 2 block, 4 underline, 0 the terminal's own.
void set_shape(int shape) {
  if (shape_now == shape) return;
  out_text("\x1b[");
  out_number(shape);
  out_text(" q");
  shape_now = shape;
}

// ---------------------------------------------------------------------------
// Placing the screen.
// ---------------------------------------------------------------------------

void read_size() {
  winsize size{};
  const int fd = tty_fd() >= 0 ? tty_fd() : STDERR_FILENO;
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    term_rows = size.ws_row;
    term_cols = size.ws_col;
  }
}

void forget_echo() {
  echo_next_row = -1;
  for (auto &line : echo_line) line[0] = 0;
}

// The terminal's cursor stands at (row, col), below all the text that is on
// the terminal: the screen goes below it, its last row on the terminal's last
// row or above (see terminal.h).
void place(int row, int col) {
  if (row >= term_rows) row = term_rows - 1;
  cursor_row = row;
  origin = row < term_rows - PC_ROWS ? row : term_rows - PC_ROWS;
  floor_row = row;
  floor_col = col;
  forget_echo();
}

// Asks the terminal where its cursor stands; false when it does not say.
bool ask_cursor(int *row, int *col) {
  out_flush();
  return tty_query_cursor(term_rows, term_cols, row, col);
}

// Where the terminal's cursor stands, or the start of its last row when it
// does not say.
void where_cursor_stands(int *row, int *col) {
  if (!ask_cursor(row, col)) {
    *row = term_rows;  // beyond the last row: not where the cursor is known to be
    *col = 0;
  }
}

void start_terminal() {
  tty_open(STDERR_FILENO);
  const long baud = tty_output_baud();
  slow = baud > 0 && baud < SLOW_BAUD;
}

bool placed = false;  // the screen has been placed on the terminal

// The screen is placed when it is first needed: the starting cursor is read,
// or something is drawn. Text written on standard output before is on the
// terminal before the screen is placed below it. The terminal's cursor
// stands where it answered.
void ensure_placed() {
  if (placed) return;
  placed = true;
  std::fflush(stdout);
  read_size();
  int row = 0, col = 0;
  where_cursor_stands(&row, &col);
  place(row, col);
  at_row = row == cursor_row ? row : -1;
  at_col = col;
  start_row = static_cast<uint8_t>(cursor_row - origin);
  start_col = static_cast<uint8_t>(col < PC_COLUMNS ? col : PC_COLUMNS - 1);
}

void start() {
  if (started) return;
  started = true;
  if (mode == TERM_AUTO) {
    const char *choice = std::getenv("VANTREL_SCREEN");
    if (choice && std::strcmp(choice, "terminal") == 0)
      mode = TERM_TERMINAL;
    else if (choice && std::strcmp(choice, "plain") == 0)
      mode = TERM_PLAIN;
    else if (choice && std::strcmp(choice, "off") == 0)
      mode = TERM_OFF;
    else {
      // A terminal that says nothing of itself is taken as a dumb one.
      const char *term = std::getenv("TERM");
      const bool dumb = !term || !term[0] || std::strcmp(term, "dumb") == 0;
      mode = isatty(STDERR_FILENO) && !dumb ? TERM_TERMINAL : TERM_PLAIN;
    }
  }
  // Set at all, even to the empty text, NO_COLOR asks for no colour.
  colours = std::getenv("NO_COLOR") == nullptr;
  plain_to_terminal = isatty(STDERR_FILENO);
  // The terminal shows nothing of the screen yet.
  blank(shadow);
  pending_scroll = 0;
  if (mode == TERM_TERMINAL) start_terminal();
}

void shift_shadow(int k) {
  if (k > PC_ROWS) k = PC_ROWS;
  std::memmove(shadow, shadow + k * ROW_BYTES, static_cast<size_t>(PC_ROWS - k) * ROW_BYTES);
  blank(shadow + (PC_ROWS - k) * ROW_BYTES, static_cast<size_t>(k) * ROW_BYTES);
  for (int r = 0; r < PC_ROWS; ++r) {
    if (r + k < PC_ROWS)
      std::memcpy(plain_line[r], plain_line[r + k], PLAIN_LINE_BYTES);
    else
      plain_line[r][0] = 0;
  }
}

// ---------------------------------------------------------------------------
// Terminal mode.
// ---------------------------------------------------------------------------

bool drawing = false;       // this refresh has begun to draw
bool cursor_saved = false;  // ... and saved the terminal's cursor to go back to

// Before the first output of a refresh: while it is written the terminal
// echoes no key typed meanwhile into it (an echo could land in the middle of
// an escape sequence), and its cursor is hidden. With a panel open the
// drawing starts at the marker, where the cursor rests. Otherwise the
// terminal's cursor is saved (text written on standard output since the
// last refresh has moved it, and it goes back there unless the program
// itself moved the cursor).
void begin_drawing() {
  if (drawing) return;
  drawing = true;
  tty_need(TTY_DRAWING, true);
  show_cursor(false);
  if (panel_open()) {
    move_to(floor_row, floor_col);
    return;
  }
  if (at_row < 0) {
    out_text(
        "\x1b"
        "7");
    cursor_saved = true;
  }
}

// Scrolls the terminal's content up by `lines` rows (line feeds on its last
// row).
void scroll_terminal(int lines) {
  if (lines <= 0) return;
  begin_drawing();
  if (lines > term_rows) lines = term_rows;
  reset_pen();  // the new rows take the terminal's own colours
  move_to(term_rows - 1, 0);
  for (int i = 0; i < lines; ++i) out_text("\n");
  floor_row -= lines;
  if (cursor_row >= 0) cursor_row = cursor_row - lines < 0 ? 0 : cursor_row - lines;
  if (echo_next_row >= 0) echo_next_row -= lines;
}

// Moves the screen `lines` rows down relative to the terminal's text: into
// free rows below it while there are any, then by scrolling the terminal.
// Returns the rows scrolled.
int move_screen_down(int lines) {
  const int room = term_rows - PC_ROWS - origin;
  const int slide = lines < room ? lines : (room > 0 ? room : 0);
  origin += slide;
  scroll_terminal(lines - slide);
  return lines - slide;
}

bool visible(int r, int c) {
  const int t = origin + r;
  return t >= 0 && t < term_rows && c < term_cols;
}

bool drawable(int r, int c) {
  const int t = origin + r;
  return t > floor_row || (t == floor_row && c >= floor_col);
}

// Rows the screen must move down so that every visible cell that differs
// from `was` (and the cursor, when the program placed it) is drawable.
int rows_needed(const uint8_t *now, const uint8_t *was, int cursor_r, int cursor_c) {
  int need = 0;
  auto want = [&](int r, int c) {
    if (!visible(r, c) || drawable(r, c)) return;
    const int n = floor_row - (origin + r) + (floor_col > 0 ? 1 : 0);
    if (n > need) need = n;
  };
  for (int r = 0; r < PC_ROWS; ++r)
    for (int c = 0; c < PC_COLUMNS; ++c) {
      const int i = 2 * (r * PC_COLUMNS + c);
      if (shows_differently(now + i, was + i)) want(r, c);
    }
  if (cursor_r >= 0) want(cursor_r, cursor_c);
  return need;
}

// Clears the terminal from (row, col) to its end. A clear of the whole
// terminal goes row by row, since some terminals keep what a clear from the
// top left erases as history, as if it had scrolled. A fresh page needs none.
void clear_from(int row, int col) {
  if (page_blank) return;
  reset_pen();
  if (row > 0 || (row == 0 && col > 0)) {
    move_to(row, col < term_cols ? col : term_cols - 1);
    out_text("\x1b[J");
    return;
  }
  for (int r = 0; r < term_rows; ++r) {
    move_to(r, 0);
    out_text("\x1b[2K");
  }
}

// After a resize, with no panel open: the terminal may have moved its text;
// the cursor, where the presenter left it, tells by how much. The screen then
// goes where it goes on a terminal of the new size, to be drawn anew: whole
// when the terminal has 25 rows, else its bottom rows. Returns whether the
// size changed.
bool follow_resize() {
  const int old_rows = term_rows, old_cols = term_cols;
  read_size();
  if (term_rows == old_rows && term_cols == old_cols) return false;
  int delta = 0;
  int row = 0, col = 0;
  if (cursor_row >= 0 && ask_cursor(&row, &col))
    delta = row - cursor_row;
  else if (cursor_row >= term_rows)
    delta = term_rows - 1 - cursor_row;
  origin += delta;
  floor_row += delta;
  if (cursor_row >= 0) cursor_row += delta;
  if (term_rows < PC_ROWS || origin > term_rows - PC_ROWS) origin = term_rows - PC_ROWS;
  if (origin < 0 && term_rows >= PC_ROWS) origin = 0;
  at_row = -1;
  return true;
}

// After a continue: the shell has used the terminal meanwhile, so all of it
// is the shell's text, and the screen goes below the shell's cursor.
void follow_continue() {
  read_size();
  int row = 0, col = 0;
  at_row = -1;
  if (ask_cursor(&row, &col)) {
    at_row = row;
    at_col = col;
  } else {
    row = term_rows - 1;
    col = 0;
  }
  place(row, col);
}

// The lowest terminal row holding screen text drawn, or -1.
int lowest_drawn_row() {
  for (int r = PC_ROWS - 1; r >= 0; --r) {
    if (origin + r < 0) break;
    if (origin + r >= term_rows) continue;
    for (int c = 0; c < PC_COLUMNS && c < term_cols; ++c)
      if (!blank_cell(shadow + 2 * (r * PC_COLUMNS + c))) return origin + r;
  }
  return -1;
}

// What a signal handler writes before it gives the terminal back: any escape
// sequence under way cancelled, normal colours, the cursor shown in its own
// shape, and below the screen's text and the lines written below it.
void update_farewell() {
  char text[64];
  size_t length = 0;
  auto add = [&](const char *piece) {
    const size_t n = std::strlen(piece);
    std::memcpy(text + length, piece, n);
    length += n;
  };
  add("\x18\x1b[0m\x1b[?25h");
  if (shape_now != 0) add("\x1b[0 q");
  int below = lowest_drawn_row();
  if (echo_next_row - 1 > below) below = echo_next_row - 1;
  if (below >= 0) {
    add("\x1b[");
    length += static_cast<size_t>(decimal(below + 1, text + length));
    add(";1H\r\n");
  }
  tty_set_farewell(text, length);
}

// The terminal's cursor where the program put it, when it did and the cell
// shows; returns whether it went there.
bool put_cursor(bool placed) {
  uint8_t row = 0, col = 0;
  pc_get_cursor_pos(&row, &col);
  const int c = col < PC_COLUMNS ? col : PC_COLUMNS - 1;
  if (!placed || row >= PC_ROWS || !visible(row, c)) return false;
  move_to(origin + row, c);
  cursor_row = origin + row;
  return true;
}

// After a refresh that drew (`changed`) or changed the cursor's shape, the
// cursor shows at rest (at the marker while a panel is open) in the shape
// the program set, unless the program hid it.
void show_at_rest(bool changed) {
  uint8_t top = 0, bottom = 0;
  pc_get_cursor_type(&top, &bottom);
  const bool hidden = top & 0x20;
  if (shape_chosen && !hidden && !leaving) set_shape(bottom >= top && bottom - top >= 3 ? 2 : 4);
  if (changed || shape_moved) show_cursor(!hidden || leaving);
}

// Draws what changed since the last refresh, or with `full` every cell anew
// below the other text, and leaves the terminal's cursor at rest.
void draw(const uint8_t *now, bool full) {
  if (full) cursor_moved = true;  // the cursor goes back where the program has it
  tty_hold_signals();
  int scrolled = 0;
  // The screen scrolled: the screen slides down into free rows, or the
  // terminal scrolls with it, so the text already there moves along.
  if (pending_scroll > 0) {
    scrolled += move_screen_down(pending_scroll);
    shift_shadow(pending_scroll);
    pending_scroll = 0;
    // Text that left the screen's top stays as the terminal's text.
    if (floor_row < origin) {
      floor_row = origin;
      floor_col = 0;
    }
  }
  uint8_t row = 0, col = 0;
  pc_get_cursor_pos(&row, &col);
  const bool panel = panel_open() && !leaving;
  const bool place_cursor = cursor_moved && row < PC_ROWS && !panel;
  const int cursor_c = col < PC_COLUMNS ? col : PC_COLUMNS - 1;

  static uint8_t empty[PC_SCREEN_BYTES];
  static const bool empty_ready = (blank(empty), true);
  (void)empty_ready;
  for (int round = 0; round < 2; ++round) {
    const int need = rows_needed(now, full ? empty : shadow, place_cursor ? row : -1, cursor_c);
    if (need == 0) break;
    scrolled += move_screen_down(need);
    full = true;
  }

  if (full) {
    // What the screen showed moved: the rows below the other text are
    // cleared (the lines below the screen with them), and every cell is
    // drawn again.
    begin_drawing();
    clear_from(floor_row, floor_col);
    blank(shadow);
    forget_echo();
  }
  for (int r = 0; r < PC_ROWS; ++r) {
    for (int c = 0; c < PC_COLUMNS; ++c) {
      const int i = 2 * (r * PC_COLUMNS + c);
      const bool differs = shows_differently(now + i, shadow + i);
      shadow[i] = now[i];
      shadow[i + 1] = now[i + 1];
      if (!differs || !visible(r, c)) continue;
      begin_drawing();
      move_to(origin + r, c);
      set_pen(now[i + 1]);
      put_glyph(now[i]);
      page_blank = false;
    }
  }
  const bool changed = drawing;
  drawing = false;
  if (panel) {
    if (changed || at_row != floor_row || at_col != floor_col) move_to(floor_row, floor_col);
  } else {
    reset_pen();
    if (!put_cursor(place_cursor || (leaving && panel_open())) && changed && cursor_saved) {
      out_text(
          "\x1b"
          "8");
      if (scrolled > 0) out_sequence(scrolled, 'A');  // the text the cursor stood after moved up
      at_row = -1;
    }
    cursor_saved = false;
  }
  show_at_rest(changed);
  cursor_moved = shape_moved = false;
  update_farewell();
  out_flush();
  tty_need(TTY_DRAWING, false);
  tty_release_signals();
}

// Whether every cell of the readable rectangle shows on the terminal.
bool readable_shows_whole() {
  for (int r = readable_top; r <= readable_bottom; ++r)
    if (!visible(r, readable_left) || !visible(r, readable_right)) return false;
  return true;
}

// When the readable rectangle does not show whole, its rows' text is also
// written as plain lines below the screen: each row once, and again when it
// changed. At exit the terminal's cursor is then left right below them.
void echo_readable(bool at_exit) {
  if (readable_left < 0 || readable_shows_whole()) return;
  const uint8_t *now = active_memory();
  tty_hold_signals();
  int rows[PC_ROWS], count = 0, needed = 0;
  static char text[PC_ROWS][PLAIN_LINE_BYTES];
  for (int r = readable_top; r <= readable_bottom; ++r) {
    int chars = 0;
    plain_text(now + r * ROW_BYTES, readable_left, readable_right, text[r], &chars, screen_glyph);
    if (chars == 0 || std::strcmp(text[r], echo_line[r]) == 0) continue;
    rows[count++] = r;
    needed += (chars + term_cols - 1) / term_cols;
  }
  if (count > 0) {
    begin_drawing();
    int at = lowest_drawn_row() + 1;
    if (echo_next_row > at) at = echo_next_row;
    if (at < floor_row + 1 && floor_col > 0) at = floor_row + 1;
    if (at < floor_row) at = floor_row;
    if (at + needed > term_rows) {
      // The screen moves up with the terminal's text, still drawn.
      const int k = at + needed - term_rows;
      scroll_terminal(k);
      origin -= k;
      at -= k;
    }
    if (at < 0) at = 0;
    clear_from(at, 0);
    move_to(at, 0);
    for (int i = 0; i < count; ++i) {
      if (i > 0) out_text("\r\n");
      out_text(text[rows[i]]);
      std::strcpy(echo_line[rows[i]], text[rows[i]]);
    }
    page_blank = false;
    echo_next_row = at + needed;
    if (echo_next_row > term_rows) echo_next_row = term_rows;
    at_row = echo_next_row - 1;
    at_col = -1;
    drawing = false;
  }
  // At exit the cursor goes right below the lines, where the shell goes on.
  const bool below = at_exit && echo_next_row >= 0;
  if (below) {
    if (echo_next_row >= term_rows) {
      scroll_terminal(1);
      drawing = false;
      origin -= 1;
      cursor_row = term_rows - 1;
    } else {
      move_to(echo_next_row, 0);
      cursor_row = echo_next_row;
    }
  } else if (count > 0 && panel_open()) {
    move_to(floor_row, floor_col);
  } else if (count > 0) {
    put_cursor(true);
  }
  show_at_rest(count > 0);
  update_farewell();
  out_flush();
  tty_need(TTY_DRAWING, false);
  tty_release_signals();
}

// Everything on the terminal goes up into its history, and the cursor to
// the start of the fresh page below: nothing the presenter drew before stays
// in view, and nothing else is lost. The cursor's answer from the last row
// tells how many rows the terminal has by then, whatever the program has
// been told.
void page_push() {
  begin_drawing();
  drawing = false;
  reset_pen();
  out_text("\x1b[999B\r");
  int rows = term_rows, row = 0, col = 0;
  if (ask_cursor(&row, &col) && row + 1 > rows) rows = row + 1;
  for (int i = 0; i < rows; ++i) out_text("\n");
  if (rows > 1) out_sequence(rows - 1, 'A');
  at_row = floor_row = cursor_row = 0;
  at_col = floor_col = 0;
  blank(shadow);
  forget_echo();
  page_blank = true;
  out_flush();
  tty_need(TTY_DRAWING, false);
}

// Waits until the terminal's size has stayed the same for SETTLE_MS; returns
// how many times it changed meanwhile.
int settle() {
  int changes = 0;
  const timespec step{0, 20000000L};
  for (int quiet = 0; quiet < SETTLE_MS; quiet += 20) {
    nanosleep(&step, nullptr);
    const int events = tty_take_events();
    if (events & TTY_CONTINUED) tty_retake();
    if (!(events & TTY_RESIZED)) continue;
    const int rows = term_rows, cols = term_cols;
    read_size();
    if (rows != term_rows || cols != term_cols) ++changes;
    quiet = 0;
  }
  return changes;
}

// After size changes while a panel is open. Drawing waits until the size
// settles: while a terminal wraps its lines anew for one size after another
// (tmux tells of them up to half a second late), no drawing can know where
// it lands. The terminal's cursor rests at the marker meanwhile, where a
// terminal keeps it through one resize, wrapping its lines anew or not (or
// moves it onto the presenter's own rows when the marker leaves the screen),
// so after one change its answer tells where the presenter's rows begin:
// they are cleared from there and drawn anew for the new size. After a
// burst of changes, or a change in the middle of the drawing (the cursor's
// answer after it tells), nothing on the terminal is known for sure:
// everything on it goes up into its history and the screen is drawn on a
// fresh page, so that whatever came in between, what stood above is kept.
void redraw_resized(const uint8_t *now) {
  int changes = 1;
  read_size();
  for (int round = 0; round < RESIZE_ROUNDS; ++round) {
    changes += settle();
    if (changes > 1) page_push();
    int row = 0, col = 0;
    if (ask_cursor(&row, &col)) {
      at_row = floor_row = row;
      at_col = floor_col = col;
    }
    const bool fresh = page_blank;
    place(floor_row, floor_col);
    page_blank = fresh;
    draw(now, true);
    if (key_waiting) echo_readable(false);
    // The drawing stands when nothing moved since: the size is the one it
    // was drawn for, and the cursor rests where it was left.
    const int expect_row = floor_row, expect_col = floor_col;
    const bool known = ask_cursor(&row, &col);
    const int events = tty_take_events();
    if (events & TTY_CONTINUED) tty_retake();
    const int drawn_rows = term_rows, drawn_cols = term_cols;
    read_size();
    const bool same = drawn_rows == term_rows && drawn_cols == term_cols;
    if (same && !(events & TTY_RESIZED) && (!known || (row == expect_row && col == expect_col)))
      return;
    changes = 2;  // a change came over the drawing: the next one on a fresh page
  }
}

void refresh_terminal(const uint8_t *now) {
  // Size changes and continues first: both may ask the terminal where its
  // cursor is, which is no wait to make with the signals held.
  bool full = false;
  if (!placed) {
    // Nothing shown yet: only a change to show, or the cursor to place, asks
    // where the screen goes.
    bool needed = cursor_moved || pending_scroll > 0;
    for (size_t i = 0; i < PC_SCREEN_BYTES && !needed; i += 2)
      needed = shows_differently(now + i, shadow + i);
    if (!needed) {
      draw(now, false);
      return;
    }
    ensure_placed();
    if (tty_take_events() & TTY_CONTINUED) tty_retake();  // the place is for the size of now
  } else if (!panel_open() || at_row != floor_row || at_col != floor_col) {
    // Standard output may have written since the last refresh, but while a
    // panel rests at the marker.
    at_row = -1;
  }
  const int events = tty_take_events();
  if (events & TTY_CONTINUED) {
    tty_retake();
    if (tty_foreground()) {
      follow_continue();
      full = true;
    }
  }
  if ((events & TTY_RESIZED) && panel_open() && !full) {
    redraw_resized(now);
    return;
  }
  if ((events & TTY_RESIZED) && follow_resize()) full = true;
  draw(now, full);
}

// ---------------------------------------------------------------------------
// Plain mode.
// ---------------------------------------------------------------------------

void refresh_plain(const uint8_t *now) {
  if (pending_scroll > 0) shift_shadow(pending_scroll);
  pending_scroll = 0;
  for (int r = 0; r < PC_ROWS; ++r) {
    const uint8_t *row = now + r * ROW_BYTES;
    const uint8_t *was = shadow + r * ROW_BYTES;
    bool changed = false;
    for (int i = 0; i < ROW_BYTES && !changed; i += 2) changed = row[i] != was[i];
    if (!changed) continue;
    char text[PLAIN_LINE_BYTES];
    int chars = 0;
    const size_t length = plain_text(row, 0, PC_COLUMNS - 1, text, &chars, plain_glyph);
    if (length > 0 && std::strcmp(text, plain_line[r]) != 0) {
      out_bytes(text, length);
      out_text("\n");
    }
    std::memcpy(plain_line[r], text, length + 1);
  }
  std::memcpy(shadow, now, PC_SCREEN_BYTES);
  out_flush();
}

void at_exit() {
  if (!started) return;
  leaving = true;
  term_refresh();
  if (mode == TERM_TERMINAL) echo_readable(true);
  tty_give_back();
  if (mode != TERM_TERMINAL) return;
  reset_pen();
  show_cursor(true);
  set_shape(0);
  out_flush();
}

// Registered before anything else runs, so that it never needs memory later.
const bool exit_hooked = std::atexit(at_exit) == 0;

// The terminal keys are read from: the presenter's own, or in plain mode
// standard input's, when it is a terminal the program was started in the
// foreground of and shares with no other program. A wait that begins in the
// background waits to be brought back (tty_read_byte).
bool keys_terminal() {
  if (mode == TERM_TERMINAL) return tty_owned();
  if (mode != TERM_PLAIN || !tty_open(STDIN_FILENO)) return false;
  return tty_owned();
}

}  // namespace

void term_refresh() {
  start();
  const uint8_t *now = active_memory();
  if (mode == TERM_TERMINAL)
    refresh_terminal(now);
  else if (mode == TERM_PLAIN)
    refresh_plain(now);
}

void term_cursor_moved() {
  cursor_moved = true;
}
void term_shape_changed() {
  shape_moved = shape_chosen = true;
}

void term_scrolled() {
  if (started && mode != TERM_OFF) ++pending_scroll;
}

void term_bell() {
  start();
  if (mode == TERM_TERMINAL) tty_write_all(STDERR_FILENO, "\a", 1);
}

bool term_shows_steps() {
  start();
  return !(mode == TERM_TERMINAL && slow);
}

void term_starting_cursor(uint8_t *row, uint8_t *col) {
  start();
  if (mode == TERM_TERMINAL) ensure_placed();
  *row = mode == TERM_TERMINAL ? start_row : 0;
  *col = mode == TERM_TERMINAL ? start_col : 0;
}

void term_keep_readable(int left, int top, int right, int bottom) {
  readable_left = left;
  readable_top = top;
  readable_right = right;
  readable_bottom = bottom;
}

int term_begin_raw() {
  start();
  if (!keys_terminal()) return -1;
  term_refresh();
  tty_need(TTY_KEYS, true);
  key_waiting = true;
  if (mode == TERM_TERMINAL) echo_readable(false);
  return tty_fd();
}

void term_end_raw() {
  tty_need(TTY_KEYS, false);
  key_waiting = false;
}

int term_input_waiting() {
  start();
  if (!keys_terminal()) return 0;
  return tty_input_waiting() ? 1 : 0;
}

int term_read_byte(int timeout_ms) {
  for (;;) {
    const int b = tty_read_byte(timeout_ms);
    if (b == TTY_NO_INPUT) return TERM_NO_INPUT;
    if (b == TTY_INPUT_ENDED) return TERM_INPUT_ENDED;
    if (b != TTY_EVENT) return b;
    // A size change or a continue: the screen is drawn anew.
    if (mode == TERM_TERMINAL) {
      term_refresh();
      if (key_waiting) echo_readable(false);
    } else if (tty_take_events() & TTY_CONTINUED) {
      tty_retake();
    }
  }
}

void term_unread(const uint8_t *bytes, int count) {
  tty_unread(bytes, count);
}

void term_set_mode(term_mode m) {
  mode = m;
  started = false;
  start();
}

void term_forget() {
  start();
  std::memcpy(shadow, active_memory(), PC_SCREEN_BYTES);
  pending_scroll = 0;
  for (auto &line : plain_line) line[0] = 0;
}
