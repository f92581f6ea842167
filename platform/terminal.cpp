#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/video.h"

namespace {

// ---------------------------------------------------------------------------
// Code page 437 as Unicode code points.
// ---------------------------------------------------------------------------
const uint16_t cp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0};

// Shades, box drawing and blocks: the frames that plain lines leave out.
bool is_frame_glyph(uint8_t c) {
  return c >= 0xB0 && c <= 0xDF;
}

// PC colour number (blue = 1, green = 2, red = 4) to ANSI colour number.
const int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int ROW_BYTES = 2 * PC_COLUMNS;
constexpr int PLAIN_LINE_BYTES = 3 * PC_COLUMNS + 1;  // 80 glyphs of up to 3 UTF-8 bytes
constexpr int QUERY_WAIT_MS = 500;  // how long the terminal may take to say where its cursor is

// ---------------------------------------------------------------------------
// Output: everything goes through one fixed buffer, written to standard error
// when full and at the end of a refresh, so that drawing needs no free memory.
// ---------------------------------------------------------------------------
char out_buffer[16384];
size_t out_length = 0;

void write_all(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void out_flush() {
  write_all(STDERR_FILENO, out_buffer, out_length);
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

void out_number(int n) {
  char digits[12];
  int at = sizeof digits;
  const bool negative = n < 0;
  unsigned v = negative ? 0u - static_cast<unsigned>(n) : static_cast<unsigned>(n);
  do {
    digits[--at] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  if (negative) digits[--at] = '-';
  out_bytes(digits + at, sizeof digits - static_cast<size_t>(at));
}

// Appends the UTF-8 form of cp to text (room for 3 bytes); returns the new end.
char *put_utf8(char *text, uint16_t cp) {
  if (cp < 0x80) {
    *text++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *text++ = static_cast<char>(0xC0 | (cp >> 6));
    *text++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *text++ = static_cast<char>(0xE0 | (cp >> 12));
    *text++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *text++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return text;
}

void out_glyph(uint8_t c) {
  char text[3];
  out_bytes(text, static_cast<size_t>(put_utf8(text, cp437[c]) - text));
}

// Cursor to terminal row and column, both 0-based.
void out_move(int row, int col) {
  out_text("\x1b[");
  out_number(row + 1);
  out_text(";");
  out_number(col + 1);
  out_text("H");
}

void out_attribute(uint8_t attr) {
  out_text(attr & 0x80 ? "\x1b[0;5;" : "\x1b[0;");
  out_number(ansi_colour[attr & 7] + ((attr & 8) ? 90 : 30));
  out_text(";");
  out_number(ansi_colour[(attr >> 4) & 7] + 40);
  out_text("m");
}

// ---------------------------------------------------------------------------
// Presenter state.
//
// Terminal mode places screen row r on terminal row origin + r (0-based;
// rows off the terminal are not drawn) and knows where the terminal holds
// text it did not draw: every row above floor_row, and the cells of floor_row
// left of floor_col. Such text is never drawn over: the screen is moved down
// relative to it first (into the free rows below the screen, or by scrolling
// the terminal), and the screen's cells are drawn again at their new place.
// Rows below the floor are taken to be empty, as they are below a shell's
// cursor.
// ---------------------------------------------------------------------------
term_mode mode = TERM_AUTO;
bool started = false;
uint8_t shadow[PC_SCREEN_BYTES];             // the screen as last presented
char plain_line[PC_ROWS][PLAIN_LINE_BYTES];  // plain mode: the last line written for each row
int tty_fd = -1;                             // the presenter's terminal, for replies and keys
int term_rows = 25, term_cols = 80;
int origin = 0;                    // terminal row of screen row 0; negative on a short terminal
int floor_row = 0, floor_col = 0;  // where text the presenter did not draw ends
int cursor_row = -1;               // terminal row of the terminal's cursor, -1 when unknown
uint8_t start_row = 0, start_col = 0;
int pending_scroll = 0;  // whole-screen scrolls of the memory since the last refresh
volatile sig_atomic_t resized = 0;
bool answers = true;        // the terminal answers cursor queries
bool mode_changed = false;  // saved_mode holds the terminal's own mode
bool raw = false;
termios saved_mode{};
bool cursor_shape_changed = false;
bool cursor_moved = false;  // the program moved the hardware cursor since the last refresh
bool shape_moved = false;   // ... or changed its shape

// Bytes read from the terminal that are not its answer to a query (keys typed
// meanwhile): the keyboard takes them first, and what is left at exit goes
// back into the terminal's input, for the shell.
uint8_t typed[256];
int typed_count = 0;

void typed_push(uint8_t b) {
  if (typed_count < static_cast<int>(sizeof typed)) typed[typed_count++] = b;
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

// A process in the background would be stopped by the terminal for reading
// from it or changing its mode, so it does neither.
bool in_foreground() {
  return tty_fd >= 0 && tcgetpgrp(tty_fd) == getpgrp();
}

// The terminal's mode while the presenter runs: no echo and no line editing,
// so that keys typed meanwhile neither land on the screen nor wait for Enter
// unseen; signals still work.
termios quiet_mode() {
  termios quiet = saved_mode;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  return quiet;
}

// Raw mode for key reads: also no signals, no flow control, no CR-to-LF.
termios raw_mode() {
  termios keys = quiet_mode();
  keys.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON | BRKINT | ISTRIP | INPCK));
  keys.c_lflag &= static_cast<tcflag_t>(~(ISIG | IEXTEN));
  return keys;
}

// None of the mode changes flushes: what was typed stays input.
void set_mode(const termios &m) {
  if (tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &m);
}

// Reads the start of a small system file into text (terminated); false when
// it cannot be read.
bool read_small_file(const char *name, char *text, size_t size) {
  const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, text, size - 1);
  ::close(fd);
  text[n > 0 ? n : 0] = 0;
  return n > 0;
}

// Whether bytes put back into the terminal's input reach it: a kernel may
// allow that only to a process with the administrator's capability
// (CAP_SYS_ADMIN, bit 21 of the effective set).
bool can_give_back() {
  char text[4096];
  if (!read_small_file("/proc/sys/dev/tty/legacy_tiocsti", text, 8)) return true;  // always allowed
  if (text[0] != '0') return true;
  if (!read_small_file("/proc/self/status", text, sizeof text)) return false;
  const char *caps = std::strstr(text, "CapEff:");
  return caps && (std::strtoull(caps + 7, nullptr, 16) >> 21 & 1) != 0;
}

// Gives the terminal its own mode back, first returning the bytes nobody took
// to its input (with echo and signals off, so they are neither shown nor
// acted on before the shell reads them).
void give_terminal_back(bool return_typed) {
  if (!mode_changed) return;
  if (return_typed && typed_count > 0 && in_foreground()) {
    set_mode(raw_mode());
    for (int i = 0; i < typed_count; ++i) ioctl(tty_fd, TIOCSTI, &typed[i]);
    typed_count = 0;
  }
  set_mode(saved_mode);
  raw = false;
  mode_changed = false;
}

void on_fatal_signal(int sig) {
  // Only async-signal-safe work: give the terminal back, then die of the signal.
  if (mode_changed && tty_fd >= 0) tcsetattr(tty_fd, TCSANOW, &saved_mode);
  if (mode == TERM_TERMINAL) {
    static const char reset[] = "\x1b[0m\x1b[?25h\x1b[0 q";
    (void)!::write(STDERR_FILENO, reset, sizeof reset - 1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void on_resize(int) {
  resized = 1;
}

void at_exit() {
  if (!started) return;
  term_refresh();
  if (mode != TERM_TERMINAL) return;
  give_terminal_back(true);
  out_text("\x1b[0m\x1b[?25h");
  if (cursor_shape_changed) out_text("\x1b[0 q");
  out_flush();
}

// Registered before anything else runs, so that it never needs memory later.
const bool exit_hooked = std::atexit(at_exit) == 0;

// Reads one byte of the terminal within timeout_ms; -1 for none.
int read_reply_byte(int timeout_ms) {
  pollfd p{tty_fd, POLLIN, 0};
  for (;;) {
    const int ready = poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return -1;
    uint8_t b = 0;
    const ssize_t n = ::read(tty_fd, &b, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return n == 1 ? b : -1;
  }
}

// Asks the terminal where its cursor stands (reply "ESC [ row ; col R", 1-based)
// and gives it 0-based. Other bytes that arrive meanwhile are keys typed: they
// are kept in `typed`. A terminal that does not answer is not asked again.
bool query_cursor(int *row, int *col) {
  if (!answers || !mode_changed || !in_foreground()) return false;
  out_flush();
  write_all(tty_fd, "\x1b[6n", 4);
  uint8_t reply[16];
  int length = 0;
  for (;;) {
    const int b = read_reply_byte(QUERY_WAIT_MS);
    if (b < 0) {
      for (int i = 0; i < length; ++i) typed_push(reply[i]);
      answers = false;
      return false;
    }
    const uint8_t c = static_cast<uint8_t>(b);
    const bool fits = length == 0   ? c == 0x1B
                      : length == 1 ? c == '['
                                    : (c >= '0' && c <= '9') || c == ';' || c == 'R';
    if (!fits || length == static_cast<int>(sizeof reply)) {
      // Not a reply after all: what was held back is typed text.
      for (int i = 0; i < length; ++i) typed_push(reply[i]);
      length = 0;
      if (c == 0x1B)
        reply[length++] = c;
      else
        typed_push(c);
      continue;
    }
    reply[length++] = c;
    if (c != 'R') continue;
    int r = 0, k = 0;
    char text[sizeof reply + 1];
    std::memcpy(text, reply, static_cast<size_t>(length));
    text[length] = 0;
    if (std::sscanf(text, "\x1b[%d;%dR", &r, &k) == 2 && r >= 1 && k >= 1) {
      *row = r - 1;
      *col = k - 1;
      return true;
    }
    for (int i = 0; i < length; ++i) typed_push(reply[i]);
    length = 0;
  }
}

int pending_input() {
  int count = 0;
  if (tty_fd < 0 || ioctl(tty_fd, FIONREAD, &count) != 0) return 0;
  return count;
}

void read_size() {
  winsize size{};
  const int fd = tty_fd >= 0 ? tty_fd : STDERR_FILENO;
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    term_rows = size.ws_row;
    term_cols = size.ws_col;
  }
}

void start_terminal() {
  // Text written on standard output before the screen's first use is on the
  // terminal before the screen is placed below it.
  std::fflush(stdout);
  char name[256];
  if (ttyname_r(STDERR_FILENO, name, sizeof name) == 0)
    tty_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  read_size();
  if (in_foreground() && tcgetattr(tty_fd, &saved_mode) == 0) {
    mode_changed = true;
    set_mode(quiet_mode());
  }
  // Keys typed ahead are left for the shell; asking for the cursor would read
  // them, so it is asked only when they can be given back.
  int row = term_rows - 1, col = 0;
  if ((pending_input() == 0 || can_give_back()) && query_cursor(&row, &col)) {
    if (row >= term_rows) row = term_rows - 1;
  } else {
    row = term_rows - 1;
    col = 0;
  }
  cursor_row = row;
  origin = row < term_rows - PC_ROWS ? row : term_rows - PC_ROWS;
  floor_row = row;
  floor_col = col;
  start_row = static_cast<uint8_t>(row - origin);
  start_col = static_cast<uint8_t>(col < PC_COLUMNS ? col : PC_COLUMNS - 1);
  static const int ending[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int sig : ending) signal(sig, on_fatal_signal);
  struct sigaction winch {};
  winch.sa_handler = on_resize;
  sigemptyset(&winch.sa_mask);
  winch.sa_flags = SA_RESTART;  // other calls go on; a key wait (never restarted) wakes and redraws
  sigaction(SIGWINCH, &winch, nullptr);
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
      const char *term = std::getenv("TERM");
      const bool dumb = term && std::strcmp(term, "dumb") == 0;
      mode = isatty(STDERR_FILENO) && !dumb ? TERM_TERMINAL : TERM_PLAIN;
    }
  }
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

bool drawing = false;  // this refresh has begun to draw

// Before the first output of a refresh: the terminal's cursor is saved (text
// written on standard output since the last refresh has moved it, and it goes
// back there unless the program itself moved the cursor) and hidden.
void begin_drawing() {
  if (drawing) return;
  drawing = true;
  out_text(
      "\x1b"
      "7\x1b[?25l");
}

// Scrolls the terminal's content up by `lines` rows (newlines on its last row).
void scroll_terminal(int lines) {
  if (lines <= 0) return;
  begin_drawing();
  if (lines > term_rows) lines = term_rows;
  out_move(term_rows - 1, 0);
  out_text("\x1b[0m");
  for (int i = 0; i < lines; ++i) out_text("\n");
  floor_row -= lines;
  if (cursor_row >= 0) cursor_row = cursor_row - lines < 0 ? 0 : cursor_row - lines;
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
      if (now[i] != was[i] || now[i + 1] != was[i + 1]) want(r, c);
    }
  if (cursor_r >= 0) want(cursor_r, cursor_c);
  return need;
}

// After a resize: the terminal may have moved its text; the cursor, where the
// presenter left it, tells by how much.
void follow_resize() {
  resized = 0;
  const int old_rows = term_rows, old_cols = term_cols;
  read_size();
  if (term_rows == old_rows && term_cols == old_cols) return;
  int delta = 0;
  int row = 0, col = 0;
  if (cursor_row >= 0 && query_cursor(&row, &col))
    delta = row - cursor_row;
  else if (cursor_row >= term_rows)
    delta = term_rows - 1 - cursor_row;
  origin += delta;
  floor_row += delta;
  if (cursor_row >= 0) cursor_row += delta;
  // The screen's last row stays on the terminal.
  if (origin > term_rows - PC_ROWS) origin = term_rows - PC_ROWS;
}

void refresh_terminal(const uint8_t *now) {
  bool full = false;
  if (resized) {
    const int old_rows = term_rows, old_cols = term_cols;
    follow_resize();
    full = term_rows != old_rows || term_cols != old_cols;
  }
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
  uint8_t row = 0, col = 0, top = 0, bottom = 0;
  pc_get_cursor_pos(&row, &col);
  pc_get_cursor_type(&top, &bottom);
  const bool place_cursor = cursor_moved && row < PC_ROWS;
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
    // cleared, and every cell is drawn again.
    begin_drawing();
    if (floor_row < 0)
      out_move(0, 0);
    else
      out_move(floor_row, floor_col < term_cols ? floor_col : term_cols - 1);
    out_text("\x1b[0m\x1b[J");
    blank(shadow);
  }
  int last_attr = -1;
  int next_row = -1, next_col = -1;
  for (int r = 0; r < PC_ROWS; ++r) {
    for (int c = 0; c < PC_COLUMNS; ++c) {
      const int i = 2 * (r * PC_COLUMNS + c);
      if (now[i] == shadow[i] && now[i + 1] == shadow[i + 1]) continue;
      shadow[i] = now[i];
      shadow[i + 1] = now[i + 1];
      if (!visible(r, c)) continue;
      begin_drawing();
      if (r != next_row || c != next_col) out_move(origin + r, c);
      if (now[i + 1] != last_attr) {
        out_attribute(now[i + 1]);
        last_attr = now[i + 1];
      }
      out_glyph(now[i]);
      next_row = r;
      next_col = c + 1;
    }
  }
  const bool changed = drawing;
  drawing = false;
  if (last_attr >= 0) out_text("\x1b[0m");
  if (place_cursor && visible(row, cursor_c)) {
    out_move(origin + row, cursor_c);
    cursor_row = origin + row;
  } else if (changed) {
    out_text(
        "\x1b"
        "8");
    if (scrolled > 0) {  // the text the cursor stood after moved up
      out_text("\x1b[");
      out_number(scrolled);
      out_text("A");
    }
  }
  if (changed || shape_moved) {
    if (top & 0x20) {
      out_text("\x1b[?25l");
    } else {
      const bool block = bottom >= top && bottom - top >= 3;
      out_text(block ? "\x1b[2 q\x1b[?25h" : "\x1b[4 q\x1b[?25h");
      cursor_shape_changed = true;
    }
  }
  cursor_moved = shape_moved = false;
  out_flush();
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
    int first = 0, last = PC_COLUMNS - 1;
    auto shown = [&](int c) {
      const uint8_t ch = row[2 * c];
      return ch != 0x20 && ch != 0 && !is_frame_glyph(ch);
    };
    while (first <= last && !shown(first)) ++first;
    while (last >= first && !shown(last)) --last;
    char text[PLAIN_LINE_BYTES];
    char *end = text;
    for (int c = first; c <= last; ++c) {
      const uint8_t ch = row[2 * c];
      end = put_utf8(end, is_frame_glyph(ch) ? 0x20 : cp437[ch]);
    }
    *end = 0;
    if (end != text && std::strcmp(text, plain_line[r]) != 0) {
      out_bytes(text, static_cast<size_t>(end - text));
      out_text("\n");
    }
    std::memcpy(plain_line[r], text, static_cast<size_t>(end - text) + 1);
  }
  std::memcpy(shadow, now, PC_SCREEN_BYTES);
  out_flush();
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
  shape_moved = true;
}

void term_scrolled() {
  if (started && mode != TERM_OFF) ++pending_scroll;
}

void term_bell() {
  start();
  if (mode == TERM_TERMINAL) write_all(STDERR_FILENO, "\a", 1);
}

void term_starting_cursor(uint8_t *row, uint8_t *col) {
  start();
  *row = mode == TERM_TERMINAL ? start_row : 0;
  *col = mode == TERM_TERMINAL ? start_col : 0;
}

int term_begin_raw() {
  start();
  if (mode != TERM_TERMINAL || !mode_changed || !in_foreground()) return -1;
  term_refresh();
  if (!raw) {
    set_mode(raw_mode());
    raw = true;
  }
  return tty_fd;
}

void term_end_raw() {
  if (raw && mode_changed) set_mode(quiet_mode());
  raw = false;
}

int term_input_waiting() {
  start();
  if (typed_count > 0) return 1;
  if (mode != TERM_TERMINAL || !mode_changed || !in_foreground()) return 0;
  return pending_input() > 0 ? 1 : 0;
}

int term_read_byte(int timeout_ms) {
  if (typed_count > 0) {
    const uint8_t b = typed[0];
    std::memmove(typed, typed + 1, static_cast<size_t>(--typed_count));
    return b;
  }
  if (tty_fd < 0) return TERM_INPUT_ENDED;
  sigset_t winch, before;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  for (;;) {
    // A resize is looked at between waits; the wait itself lets it in.
    sigprocmask(SIG_BLOCK, &winch, &before);
    if (resized) {
      sigprocmask(SIG_SETMASK, &before, nullptr);
      term_refresh();
      if (typed_count > 0) return term_read_byte(timeout_ms);
      continue;
    }
    pollfd p{tty_fd, POLLIN, 0};
    timespec limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    const int ready = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, &before);
    const int error = errno;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (ready < 0 && error == EINTR) continue;
    if (ready < 0) return TERM_INPUT_ENDED;
    if (ready == 0) return TERM_NO_INPUT;
    uint8_t b = 0;
    const ssize_t n = ::read(tty_fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return TERM_INPUT_ENDED;
  }
}

void term_unread(const uint8_t *bytes, int count) {
  if (count <= 0) return;
  if (count > static_cast<int>(sizeof typed) - typed_count)
    count = static_cast<int>(sizeof typed) - typed_count;
  std::memmove(typed + count, typed, static_cast<size_t>(typed_count));
  std::memcpy(typed, bytes, static_cast<size_t>(count));
  typed_count += count;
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
