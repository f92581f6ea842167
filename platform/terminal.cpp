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
#include <string>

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

void append_utf8(std::string &out, uint16_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Shades, box drawing and blocks: the frames that plain lines leave out.
bool is_frame_glyph(uint8_t c) {
  return c >= 0xB0 && c <= 0xDF;
}

// PC colour number (blue = 1, green = 2, red = 4) to ANSI colour number.
const int ansi_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr int ROW_BYTES = 2 * PC_COLUMNS;

// ---------------------------------------------------------------------------
// Presenter state.
// ---------------------------------------------------------------------------
term_mode mode = TERM_AUTO;
bool started = false;
uint8_t shadow[PC_SCREEN_BYTES];  // what the terminal shows (or what was written out)
std::string plain_line[PC_ROWS];  // plain mode: the last line written for each row
int tty_fd = -1;                  // the presenter's terminal, for replies and keys
int term_rows = 25, term_cols = 80;
int origin = 0;  // terminal row (0-based) of screen row 0
uint8_t start_row = 0, start_col = 0;
bool raw = false;
termios saved_mode{};
bool cursor_shape_changed = false;
bool cursor_moved = false;  // the program moved the hardware cursor since the last refresh
bool shape_moved = false;   // ... or changed its shape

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

void write_all(const std::string &text) {
  write_all(STDERR_FILENO, text.data(), text.size());
}

const uint8_t *active_memory() {
  return pc_segment_memory(pc_video_mode() == 7 ? PC_MONO_SEGMENT : PC_COLOUR_SEGMENT);
}

void restore_mode_now() {
  if (raw && tty_fd >= 0) {
    tcsetattr(tty_fd, TCSAFLUSH, &saved_mode);
    raw = false;
  }
}

void on_fatal_signal(int sig) {
  // Only async-signal-safe work: give the terminal back, then die of the signal.
  if (raw && tty_fd >= 0) tcsetattr(tty_fd, TCSAFLUSH, &saved_mode);
  if (mode == TERM_TERMINAL) {
    static const char reset[] = "\x1b[0m\x1b[?25h\x1b[0 q";
    (void)!::write(STDERR_FILENO, reset, sizeof reset - 1);
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void at_exit() {
  term_refresh();
  restore_mode_now();
  if (mode == TERM_TERMINAL) {
    std::string out = "\x1b[0m\x1b[?25h";
    if (cursor_shape_changed) out += "\x1b[0 q";
    write_all(out);
  }
}

// A process in the background would be stopped by the terminal for reading
// from it or changing its mode, so it does neither.
bool in_foreground() {
  return tty_fd >= 0 && tcgetpgrp(tty_fd) == getpgrp();
}

// Asks the terminal where its cursor stands (1-based reply "ESC [ row ; col R").
bool query_cursor(int *row, int *col) {
  if (!in_foreground()) return false;
  termios old{};
  if (tcgetattr(tty_fd, &old) != 0) return false;
  termios quiet = old;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  quiet.c_cc[VMIN] = 0;
  quiet.c_cc[VTIME] = 0;
  tcsetattr(tty_fd, TCSANOW, &quiet);
  write_all(tty_fd, "\x1b[6n", 4);
  char reply[32];
  size_t got = 0;
  bool done = false;
  while (!done && got < sizeof reply - 1) {
    pollfd p{tty_fd, POLLIN, 0};
    if (poll(&p, 1, 500) <= 0) break;
    const ssize_t n = ::read(tty_fd, reply + got, 1);
    if (n <= 0) break;
    if (reply[got] == 'R') done = true;
    ++got;
  }
  tcsetattr(tty_fd, TCSANOW, &old);
  reply[got] = 0;
  const char *esc = std::strchr(reply, '\x1b');
  return done && esc && std::sscanf(esc, "\x1b[%d;%dR", row, col) == 2;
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
  std::memcpy(shadow, active_memory(), PC_SCREEN_BYTES);
  if (mode == TERM_TERMINAL) {
    if (const char *name = ttyname(STDERR_FILENO)) tty_fd = open(name, O_RDWR | O_NOCTTY);
    winsize size{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
      term_rows = size.ws_row;
      term_cols = size.ws_col;
    }
    int row = term_rows, col = 1;
    if (!query_cursor(&row, &col)) {
      row = term_rows;
      col = 1;
    }
    origin = term_rows > PC_ROWS ? term_rows - PC_ROWS : 0;
    if (row - 1 < origin) origin = row - 1;
    const int screen_row = row - 1 - origin;
    start_row = static_cast<uint8_t>(screen_row < PC_ROWS ? screen_row : PC_ROWS - 1);
    start_col = static_cast<uint8_t>(col - 1 < PC_COLUMNS ? col - 1 : PC_COLUMNS - 1);
    for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) signal(sig, on_fatal_signal);
  }
  static bool exit_hooked = false;
  if (mode != TERM_OFF && !exit_hooked) {
    exit_hooked = true;
    std::atexit(at_exit);
  }
}

bool row_blank(const uint8_t *row) {
  for (int i = 0; i < ROW_BYTES; i += 2)
    if (row[i] != 0x20 && row[i] != 0) return false;
  return true;
}

// Whether the screen reads as the shadow moved up by k rows: every row that
// held text then holds it k rows higher now. Rows that were blank may have
// been written since (the text that caused the scroll), and at least one
// row of text must match.
bool moved_up(const uint8_t *now, int k) {
  bool content = false;
  for (int r = 0; r + k < PC_ROWS; ++r) {
    const uint8_t *was = shadow + (r + k) * ROW_BYTES;
    if (row_blank(was)) continue;
    if (std::memcmp(now + r * ROW_BYTES, was, ROW_BYTES) != 0) return false;
    content = true;
  }
  return content;
}

// Rows by which the whole screen moved up since the shadow was taken, or 0.
int detect_scroll(const uint8_t *now) {
  if (moved_up(now, 0)) return 0;
  for (int k = 1; k < PC_ROWS; ++k)
    if (moved_up(now, k)) return k;
  return 0;
}

void shift_shadow(int k) {
  std::memmove(shadow, shadow + k * ROW_BYTES, static_cast<size_t>(PC_ROWS - k) * ROW_BYTES);
  for (int i = (PC_ROWS - k) * ROW_BYTES; i < static_cast<int>(PC_SCREEN_BYTES); i += 2) {
    shadow[i] = 0x20;
    shadow[i + 1] = 0x07;
  }
  for (int r = 0; r < PC_ROWS; ++r)
    plain_line[r] = r + k < PC_ROWS ? std::move(plain_line[r + k]) : std::string();
}

std::string sgr(uint8_t attr) {
  std::string out = "\x1b[0;";
  if (attr & 0x80) out += "5;";
  const int fg = ansi_colour[attr & 7] + ((attr & 8) ? 90 : 30);
  const int bg = ansi_colour[(attr >> 4) & 7] + 40;
  out += std::to_string(fg) + ';' + std::to_string(bg) + 'm';
  return out;
}

void refresh_terminal(const uint8_t *now) {
  std::string out;
  if (const int k = detect_scroll(now); k > 0 && term_rows >= PC_ROWS) {
    const int room = term_rows - PC_ROWS - origin;
    const int slide = k < room ? k : room;
    origin += slide;
    if (k > slide) {
      out += "\x1b[" + std::to_string(term_rows) + ";1H\x1b[0m";
      out.append(static_cast<size_t>(k - slide), '\n');
    }
    shift_shadow(k);
  }
  bool changed = false;
  int last_attr = -1;
  int next_row = -1, next_col = -1;
  for (int r = 0; r < PC_ROWS; ++r) {
    const int trow = origin + r;
    if (trow >= term_rows) break;
    for (int c = 0; c < PC_COLUMNS && c < term_cols; ++c) {
      const int i = 2 * (r * PC_COLUMNS + c);
      if (now[i] == shadow[i] && now[i + 1] == shadow[i + 1]) continue;
      // Drawing saves the terminal's cursor first: text written on standard
      // output since the last refresh has moved it, and it goes back there
      // unless the program itself moved the cursor.
      if (!changed)
        out +=
            "\x1b"
            "7\x1b[?25l";
      changed = true;
      if (r != next_row || c != next_col)
        out += "\x1b[" + std::to_string(trow + 1) + ';' + std::to_string(c + 1) + 'H';
      if (now[i + 1] != last_attr) {
        out += sgr(now[i + 1]);
        last_attr = now[i + 1];
      }
      append_utf8(out, cp437[now[i]]);
      shadow[i] = now[i];
      shadow[i + 1] = now[i + 1];
      next_row = r;
      next_col = c + 1;
    }
  }
  if (changed) out += "\x1b[0m";
  uint8_t row = 0, col = 0, top = 0, bottom = 0;
  pc_get_cursor_pos(&row, &col);
  pc_get_cursor_type(&top, &bottom);
  if (cursor_moved && row < PC_ROWS && origin + row < term_rows) {
    const int tcol = col < PC_COLUMNS ? col : PC_COLUMNS - 1;
    out += "\x1b[" + std::to_string(origin + row + 1) + ';' + std::to_string(tcol + 1) + 'H';
  } else if (changed) {
    out +=
        "\x1b"
        "8";
  }
  if (changed || shape_moved) {
    if (top & 0x20) {
      out += "\x1b[?25l";
    } else {
      const bool block = bottom >= top && bottom - top >= 3;
      out += block ? "\x1b[2 q\x1b[?25h" : "\x1b[4 q\x1b[?25h";
      cursor_shape_changed = true;
    }
  }
  cursor_moved = shape_moved = false;
  write_all(out);
}

void refresh_plain(const uint8_t *now) {
  if (const int k = detect_scroll(now); k > 0) shift_shadow(k);
  std::string out;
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
    std::string text;
    for (int c = first; c <= last; ++c) {
      const uint8_t ch = row[2 * c];
      append_utf8(text, is_frame_glyph(ch) ? 0x20 : cp437[ch]);
    }
    if (!text.empty() && text != plain_line[r]) out += text + '\n';
    plain_line[r] = text;
  }
  std::memcpy(shadow, now, PC_SCREEN_BYTES);
  write_all(out);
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

void term_bell() {
  start();
  if (mode == TERM_TERMINAL) write_all("\a");
}

void term_starting_cursor(uint8_t *row, uint8_t *col) {
  start();
  *row = mode == TERM_TERMINAL ? start_row : 0;
  *col = mode == TERM_TERMINAL ? start_col : 0;
}

int term_begin_raw() {
  start();
  if (mode != TERM_TERMINAL || !in_foreground()) return -1;
  term_refresh();
  if (!raw) {
    if (tcgetattr(tty_fd, &saved_mode) != 0) return -1;
    termios keys = saved_mode;
    keys.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON | BRKINT | ISTRIP | INPCK));
    keys.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    if (tcsetattr(tty_fd, TCSAFLUSH, &keys) != 0) return -1;
    raw = true;
  }
  return tty_fd;
}

void term_end_raw() {
  restore_mode_now();
}

void term_set_mode(term_mode m) {
  mode = m;
  started = false;
  start();
}

void term_forget() {
  start();
  std::memcpy(shadow, active_memory(), PC_SCREEN_BYTES);
  for (auto &line : plain_line) line.clear();
}
