#include "platform/tty.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/job_stop.h"

namespace {

constexpr int HELD_WAIT_MS = 50;  // the rest of a cursor report arrives at once
constexpr int FAREWELL_BYTES = 64;
constexpr int HANDLER_WRITE_MS = 1000;  // a handler waits no longer for a full terminal
constexpr int REPORT_BYTES = 16;        // "ESC [ row ; col R" with numbers of up to 5 digits
constexpr int PEEKING = 8;  // a need of the program's mode besides tty.h's: a look at the input
constexpr int SIZE_LAG_MS = 1000;  // how long the size told may lag behind the terminal's

int fd = -1;
bool owned = false;      // opened in the foreground, not yet given back
bool shared = false;     // another program of the job may use the terminal
bool give_back = false;  // the kernel takes bytes put back into the terminal's input

// The terminal's mode: its own as last found, and the program's while it is
// set (`holding`), for `needs`.
termios own{}, ours{};
bool holding = false;
int needs = 0;

volatile sig_atomic_t resized = 0, continued = 0;
struct sigaction previous_stop {};
sigset_t held_signals, before_hold;
int holds = 0;

// The signals whose handlers read the terminal's input state or its mode
// (and the ones that end waits). The input and mode code runs with them
// blocked and lets them in only while it waits for the terminal, when that
// state is whole; the handlers run with them blocked as well.
sigset_t input_signals, waiting_mask;
int guards = 0;

struct input_guard {
  input_guard() {
    if (guards++ == 0) sigprocmask(SIG_BLOCK, &input_signals, &waiting_mask);
  }
  ~input_guard() {
    if (--guards == 0) sigprocmask(SIG_SETMASK, &waiting_mask, nullptr);
  }
  input_guard(const input_guard &) = delete;
  input_guard &operator=(const input_guard &) = delete;
};

// The farewell text, in two halves so that a handler always finds a whole one.
char farewell[2][FAREWELL_BYTES];
volatile sig_atomic_t farewell_length[2] = {0, 0};
volatile sig_atomic_t farewell_current = 0;

// Typed bytes read from the terminal, oldest first.
uint8_t typed[TTY_TYPED_ROOM];
int typed_count = 0;

// Cursor answers. After a question, bytes that may begin a report are held
// until they prove to be one or not; a whole report that may be the first
// of the answer's two is kept aside until the next bytes tell.
bool answers = true;  // the terminal answers questions
bool asking = false;  // a question's answer is owed
long asked_at_ms = 0;
int limit_rows = 0, limit_cols = 0;  // the largest size the terminal has had since asked first
bool answered = false;               // the last question was answered: answer_row, answer_col
int answer_row = 0, answer_col = 0;
uint8_t held[REPORT_BYTES];
int held_length = 0;
uint8_t first[REPORT_BYTES];  // a whole report kept aside
int first_length = 0;
int first_row = 0, first_col = 0;

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

bool foreground_now() {
  return fd >= 0 && tcgetpgrp(fd) == getpgrp();
}

// ---------------------------------------------------------------------------
// Modes.
// ---------------------------------------------------------------------------

bool same_mode(const termios &a, const termios &b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// The mode for `what` on top of the terminal's own mode `base`.
termios mode_for(const termios &base, int what) {
  termios m = base;
  m.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
  if (what & (TTY_ASKING | TTY_KEYS | PEEKING)) {
    m.c_lflag &= static_cast<tcflag_t>(~ICANON);
    m.c_cc[VMIN] = 1;
    m.c_cc[VTIME] = 0;
  }
  if (what & TTY_KEYS) {
    m.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON | BRKINT | ISTRIP | INPCK));
    m.c_lflag &= static_cast<tcflag_t>(~(ISIG | IEXTEN));
  }
  return m;
}

// Whether the program's mode is still set: no other program changed it.
// When one did, the mode is its own now, and left to it from then on.
// Async-signal-safe.
bool still_ours() {
  termios now{};
  if (tcgetattr(fd, &now) != 0) return false;
  if (same_mode(now, ours)) return true;
  own = now;
  holding = false;
  shared = true;
  return false;
}

// Ends the program's mode: the terminal's own goes back, if the mode is
// still the program's. None of the mode changes flushes: what was typed
// stays input. Async-signal-safe.
void end_mode() {
  if (!holding) return;
  if (still_ours()) tcsetattr(fd, TCSANOW, &own);
  holding = false;
}

// Sets the mode that `needs` asks for, or the terminal's own when it asks
// for none. REQUIRES: an input_guard.
void apply_mode() {
  if (!owned || shared || !foreground_now()) return;
  if (needs == 0) {
    end_mode();
    return;
  }
  if (holding && !still_ours()) return;
  if (!holding && tcgetattr(fd, &own) != 0) return;
  const termios want = mode_for(own, needs);
  if (holding && same_mode(want, ours)) return;
  if (tcsetattr(fd, TCSANOW, &want) != 0 || tcgetattr(fd, &ours) != 0) return;
  holding = true;
}

void set_need(int what, bool on) {
  const int before = needs;
  needs = on ? needs | what : needs & ~what;
  if (needs != before) apply_mode();
}

// ---------------------------------------------------------------------------
// Typed bytes and cursor answers.
// ---------------------------------------------------------------------------

int room() {
  return TTY_TYPED_ROOM - typed_count;
}

void keep(uint8_t b) {
  if (typed_count < TTY_TYPED_ROOM) typed[typed_count++] = b;
}

void keep_bytes(const uint8_t *bytes, int count) {
  for (int i = 0; i < count; ++i) keep(bytes[i]);
}

// The report kept aside was no answer: it is typed text, in its place.
void settle_first() {
  keep_bytes(first, first_length);
  first_length = 0;
}

void release_held() {
  settle_first();
  keep_bytes(held, held_length);
  held_length = 0;
}

bool in_late_window() {
  return now_ms() - asked_at_ms < TTY_LATE_ANSWER_MS;
}

// Whether bytes that begin a report are worth holding: an answer is owed, or
// one may come twice.
bool expecting() {
  return asking || (answered && in_late_window());
}

// The held bytes as a report "ESC [ row ; col R" (with R), row and column
// from 1: stores them and returns true.
bool held_report(int *row, int *col) {
  int numbers[2] = {0, 0}, which = 0, digits = 0;
  for (int i = 2; i + 1 < held_length; ++i) {
    if (held[i] == ';') {
      if (which == 1 || digits == 0) return false;
      which = 1;
      digits = 0;
    } else {
      numbers[which] = numbers[which] * 10 + (held[i] - '0');
      if (++digits > 5) return false;
    }
  }
  if (which != 1 || digits == 0) return false;
  *row = numbers[0];
  *col = numbers[1];
  return true;
}

// Takes note of a size the terminal has had.
void note_size(int rows, int cols) {
  if (rows > limit_rows) limit_rows = rows;
  if (cols > limit_cols) limit_cols = cols;
}

// Whether a report's position lies inside the terminal, at the largest size
// it has had. The size told to the program may lag behind the terminal's own
// (tmux tells of a burst of changes up to half a second late), so a position
// beyond it is given SIZE_LAG_MS to come inside. Async-signal-safe.
bool inside(int row, int col) {
  if (row < 1 || col < 1) return false;
  for (int waited = 0;; waited += 20) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0) note_size(size.ws_row, size.ws_col);
    if (row <= limit_rows && col <= limit_cols) return true;
    if (waited >= SIZE_LAG_MS) return false;
    const timespec pause{0, 20000000L};
    nanosleep(&pause, nullptr);
  }
}

// A whole report of the answer's form is held.
void take_report(int row, int col) {
  if (asking) {
    if (first_length > 0 && first_row == row && first_col == col) {
      // Two equal reports back to back: the answer.
      first_length = 0;
      answered = true;
      answers = true;  // late or not, the terminal does answer
      answer_row = row - 1;
      answer_col = col - 1;
      asking = false;  // the mode for it ends once the reads under way are done
      return;
    }
    settle_first();
    std::memcpy(first, held, static_cast<size_t>(held_length));
    first_length = held_length;
    first_row = row;
    first_col = col;
    return;
  }
  // The answer once more, from a terminal or a relay that answers twice.
  if (answered && in_late_window() && row - 1 == answer_row && col - 1 == answer_col) return;
  keep_bytes(held, held_length);
}

// One byte read from the terminal: typed text, or part of an answer.
void take_in(uint8_t b) {
  if (held_length == 0) {
    if (b == 0x1B && expecting()) {
      held[held_length++] = b;
      return;
    }
    settle_first();
    keep(b);
    return;
  }
  const bool fits = held_length == 1 ? b == '[' : (b >= '0' && b <= '9') || b == ';' || b == 'R';
  if (!fits || held_length == REPORT_BYTES) {
    release_held();
    take_in(b);
    return;
  }
  held[held_length++] = b;
  if (b != 'R') return;
  int row = 0, col = 0;
  if (held_report(&row, &col) && inside(row, col))
    take_report(row, col);
  else
    release_held();  // another form: typed text, whole
  held_length = 0;
}

int pop() {
  const uint8_t b = typed[0];
  std::memmove(typed, typed + 1, static_cast<size_t>(--typed_count));
  return b;
}

// One byte from the device within timeout_ms (-1: no limit). With `events`,
// a resize or continue that comes first returns TTY_EVENT; otherwise the wait
// goes on through them. REQUIRES: an input_guard.
int read_device(int timeout_ms, bool events) {
  const long deadline = timeout_ms < 0 ? 0 : now_ms() + timeout_ms;
  for (;;) {
    if (events && (resized || continued)) return TTY_EVENT;
    // In the background the input is the shell's: nothing is read there.
    if (!foreground_now()) return events ? TTY_EVENT : TTY_NO_INPUT;
    const long left = timeout_ms < 0 ? -1 : deadline - now_ms();
    if (timeout_ms >= 0 && left < 0) return TTY_NO_INPUT;
    pollfd p{fd, POLLIN, 0};
    timespec limit{left / 1000, (left % 1000) * 1000000L};
    const int ready = ppoll(&p, 1, left < 0 ? nullptr : &limit, &waiting_mask);
    if (ready < 0 && errno == EINTR) {
      if (continued) tty_retake();  // the wait goes on in the program's mode
      continue;
    }
    if (ready < 0) return TTY_INPUT_ENDED;
    if (ready == 0) return TTY_NO_INPUT;
    if (!foreground_now()) continue;
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1) return b;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return TTY_INPUT_ENDED;
  }
}

// Reads the rest of a report under way (or of the two answers), each byte
// within HELD_WAIT_MS of the one before, or until `until_ms` when that is
// later; what does not come is typed text. REQUIRES: an input_guard.
void finish_held(long until_ms = 0) {
  while ((held_length > 0 || (asking && first_length > 0)) && room() > 2 * REPORT_BYTES) {
    const long left = until_ms - now_ms();
    const int b = read_device(left > HELD_WAIT_MS ? static_cast<int>(left) : HELD_WAIT_MS, false);
    if (b < 0) break;
    take_in(static_cast<uint8_t>(b));
  }
  release_held();
}

// Takes in the bytes the terminal sends until no answer is owed, or the last
// moment an answer may come; a report under way is read to its end all the
// same, each byte within HELD_WAIT_MS of the one before. For the handlers
// too: no mask changes, and no wait beyond that. Async-signal-safe.
void take_in_late_answer() {
  while ((asking || held_length > 0) && room() > 2 * REPORT_BYTES) {
    const long left = asked_at_ms + TTY_LATE_ANSWER_MS - now_ms();
    if (left <= 0 && held_length == 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, left > 0 ? static_cast<int>(left) : HELD_WAIT_MS);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1)
      take_in(b);
    else if (!(n < 0 && (errno == EINTR || errno == EAGAIN)))
      break;
  }
  release_held();
}

// Takes in what the terminal has sent so far without waiting, and the rest
// of a report under way. Without `all` it stops once nothing that may be an
// answer is expected, so that keys typed after an answer stay in the
// terminal's input, where nothing needs to give them back.
// REQUIRES: an input_guard.
void take_in_waiting(bool all) {
  while (room() > 2 * REPORT_BYTES && (all || expecting() || held_length > 0) &&
         tty_pending_input() > 0) {
    const int b = read_device(0, false);
    if (b < 0) break;
    take_in(static_cast<uint8_t>(b));
  }
  finish_held();
}

// Ends the program's mode for a question that is settled: answered, or past
// the last moment its answer may come (what came meanwhile is taken in
// first, where it can be given back).
// REQUIRES: an input_guard.
void settle_question() {
  if (asking && !in_late_window() && held_length == 0) {
    if (give_back) take_in_waiting(false);
    release_held();
    asking = false;
  }
  if (!asking && (needs & TTY_ASKING)) set_need(TTY_ASKING, false);
}

// Whether the kernel lets this program put bytes back into the terminal's
// input. Many refuse it to all but the administrator (Linux with
// dev.tty.legacy_tiocsti = 0), and sandboxes refuse it to everyone. The
// kernel decides before it fetches the byte, so a request without one is
// answered "bad address" exactly where a byte would have been taken, and
// puts nothing into the input.
bool kernel_takes_bytes_back() {
  return ioctl(fd, TIOCSTI, nullptr) < 0 && errno == EFAULT;
}

// Puts the typed bytes back into the terminal's input, with echo and signals
// off, so that they are neither shown nor acted on before the shell reads
// them; those the kernel refuses are lost. Async-signal-safe.
void put_typed_back() {
  if (typed_count == 0) return;
  if (give_back) {
    const termios keys = mode_for(own, TTY_KEYS);
    tcsetattr(fd, TCSANOW, &keys);
    for (int i = 0; i < typed_count && give_back; ++i)
      if (ioctl(fd, TIOCSTI, &typed[i]) != 0) give_back = false;
    tcsetattr(fd, TCSANOW, &own);
    holding = false;
  }
  typed_count = 0;
}

// Waits until the program is in the terminal's foreground again; false when
// it never can be (the terminal hung up, or no shell is left to bring the
// program back). Asking for the terminal from the background (tcdrain, which
// changes nothing) stops the process group with SIGTTOU, as any program that
// needs its terminal stops, until the shell brings it back with fg; where
// whoever started the program keeps SIGTTOU from stopping it, the wait looks
// again every half second. The signals are let in meanwhile.
// REQUIRES: an input_guard.
bool await_foreground() {
  static const timespec half_second{0, 500000000L};
  sigset_t guarded;
  sigprocmask(SIG_SETMASK, &waiting_mask, &guarded);
  bool back = true;
  while (!foreground_now()) {
    if (tcdrain(fd) != 0 && errno != EINTR) {
      back = false;
      break;
    }
    if (!foreground_now()) ppoll(nullptr, 0, &half_second, nullptr);
  }
  sigprocmask(SIG_SETMASK, &guarded, nullptr);
  return back;
}

// ---------------------------------------------------------------------------
// Signals.
// ---------------------------------------------------------------------------

// The farewell and the terminal's own mode, from a handler, after an answer
// still owed has come (or can no longer come), so that it is nobody's input.
void give_back_now() {
  if (!foreground_now()) return;
  take_in_late_answer();
  const int i = farewell_current;
  tty_write_all(fd, farewell[i], static_cast<size_t>(farewell_length[i]), HANDLER_WRITE_MS);
  end_mode();
}

void on_ending_signal(int sig) {
  give_back_now();
  if (owned && !shared && foreground_now()) put_typed_back();
  signal(sig, SIG_DFL);
  raise(sig);  // blocked here, it ends the program once the handler returns
}

// A stop from the terminal: the terminal goes back as it was found, then the
// process stops as it would have (through the handler that was there before,
// which may let a request under way end first). The continue is an event.
void on_stop(int sig) {
  const int saved_errno = errno;
  give_back_now();
  if (previous_stop.sa_handler != SIG_DFL && previous_stop.sa_handler != SIG_IGN &&
      previous_stop.sa_handler != nullptr) {
    previous_stop.sa_handler(sig);
  } else if (previous_stop.sa_handler != SIG_IGN) {
    pc_stop_as_by_default(true);
  }
  // Stopped and continued, or (in a group no shell controls) not stopped at
  // all: either way the terminal is to be taken again.
  continued = 1;
  errno = saved_errno;
}

void on_continue(int) {
  continued = 1;
}

void on_resize(int) {
  resized = 1;
}

void install_handlers() {
  static const int ending[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  sigemptyset(&input_signals);
  for (int sig : ending) sigaddset(&input_signals, sig);
  sigaddset(&input_signals, SIGTSTP);
  sigaddset(&input_signals, SIGCONT);
  sigaddset(&input_signals, SIGWINCH);
  struct sigaction act {};
  act.sa_mask = input_signals;
  act.sa_handler = on_ending_signal;
  for (int sig : ending) {
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;  // nohup and the like stay as they are
    sigaction(sig, &act, nullptr);
  }
  act.sa_flags = SA_RESTART;  // other calls go on; waits (never restarted) wake for them
  act.sa_handler = on_stop;
  sigaction(SIGTSTP, &act, &previous_stop);
  act.sa_handler = on_continue;
  sigaction(SIGCONT, &act, nullptr);
  act.sa_handler = on_resize;
  sigaction(SIGWINCH, &act, nullptr);
  sigemptyset(&held_signals);
  sigaddset(&held_signals, SIGTSTP);
  sigaddset(&held_signals, SIGCONT);
  sigaddset(&held_signals, SIGWINCH);
}

// ---------------------------------------------------------------------------
// A shared terminal: the programs of the process group, read from /proc
// into fixed buffers.
// ---------------------------------------------------------------------------

struct process_facts {
  pid_t parent;
  pid_t group;
  char state;
};

// The facts of process `pid` from /proc/PID/stat; false when it is gone.
bool read_process(pid_t pid, process_facts *facts) {
  char path[40] = "/proc/";
  char digits[16];
  int n = 0;
  for (pid_t v = pid; v > 0 && n < 15; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  size_t at = std::strlen(path);
  while (n > 0) path[at++] = digits[--n];
  std::memcpy(path + at, "/stat", 6);
  const int f = ::open(path, O_RDONLY | O_CLOEXEC);
  if (f < 0) return false;
  char text[512];
  const ssize_t got = ::read(f, text, sizeof text - 1);
  ::close(f);
  if (got <= 0) return false;
  text[got] = 0;
  // "PID (NAME) STATE PARENT GROUP ...": the name may hold anything, so the
  // fields are read after its last parenthesis.
  const char *p = std::strrchr(text, ')');
  if (!p || p[1] != ' ' || !p[2]) return false;
  facts->state = p[2];
  char *end = nullptr;
  facts->parent = static_cast<pid_t>(std::strtol(p + 3, &end, 10));
  facts->group = static_cast<pid_t>(std::strtol(end, &end, 10));
  return true;
}

// Whether a process other than this one and the ones that started it is
// in this process group: the other side of a pipeline, which may read the
// terminal or take its mode at any moment.
bool others_in_group() {
  const pid_t me = getpid(), group = getpgrp();
  pid_t ancestors[64];
  int count = 0;
  for (pid_t p = getppid(); p > 1 && count < 64;) {
    ancestors[count++] = p;
    process_facts facts{};
    if (!read_process(p, &facts)) break;
    p = facts.parent;
  }
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  static char entries[32768];
  bool found = false;
  ssize_t n = 0;
  while (!found && (n = getdents64(dir, entries, sizeof entries)) > 0) {
    for (ssize_t at = 0; at < n && !found;) {
      const auto *entry = reinterpret_cast<const dirent64 *>(entries + at);
      at += entry->d_reclen;
      char *end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != 0 || pid == me) continue;
      bool ancestor = false;
      for (int i = 0; i < count && !ancestor; ++i) ancestor = ancestors[i] == pid;
      process_facts facts{};
      if (ancestor || !read_process(static_cast<pid_t>(pid), &facts)) continue;
      found = facts.group == group && facts.state != 'Z' && facts.state != 'X';
    }
  }
  ::close(dir);
  return found;
}

}  // namespace

bool tty_open(int of) {
  if (fd >= 0) return true;
  char name[256];
  if (!isatty(of) || ttyname_r(of, name, sizeof name) != 0) return false;
  // Reads never block, so that a read meant for the program's mode cannot
  // wait on in the shell's line mode after a stop.
  fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  give_back = kernel_takes_bytes_back();
  install_handlers();
  if (foreground_now() && tcgetattr(fd, &own) == 0) {
    owned = true;
    shared = others_in_group();
  }
  return true;
}

int tty_fd() {
  return fd;
}

bool tty_foreground() {
  return foreground_now();
}

bool tty_owned() {
  return owned && !shared;
}

bool tty_shared() {
  return shared;
}

void tty_need(int what, bool on) {
  const input_guard guard;
  settle_question();
  // A key wait lasts: a program of the job begun since the terminal was
  // opened shares it as well.
  if (what == TTY_KEYS && on && owned && !shared && foreground_now()) shared = others_in_group();
  set_need(what, on);
}

void tty_retake() {
  const input_guard guard;
  if (!owned || shared || !foreground_now()) return;
  // After a stop the mode is the program's (the shell kept it for the job,
  // or the stop was not seen) or the shell's, which is the terminal's own
  // now; another program's change is no sign of sharing here.
  termios now{};
  if (tcgetattr(fd, &now) != 0) return;
  if (!holding || !same_mode(now, ours)) {
    own = now;
    holding = false;
  }
  apply_mode();
}

long tty_output_baud() {
  static const struct {
    speed_t code;
    long baud;
  } speeds[] = {{B50, 50},         {B75, 75},        {B110, 110},     {B134, 134},
                {B150, 150},       {B200, 200},      {B300, 300},     {B600, 600},
                {B1200, 1200},     {B1800, 1800},    {B2400, 2400},   {B4800, 4800},
                {B9600, 9600},     {B19200, 19200},  {B38400, 38400}, {B57600, 57600},
                {B115200, 115200}, {B230400, 230400}};
  termios now{};
  if (fd < 0 || tcgetattr(fd, &now) != 0) return 0;
  const speed_t code = cfgetospeed(&now);
  for (const auto &s : speeds)
    if (s.code == code) return s.baud;
  return code == B0 ? 0 : 460800;  // B0 says none; the rest are faster still
}

int tty_pending_input() {
  int count = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &count) != 0) return 0;
  return count;
}

bool tty_query_cursor(int rows, int cols, int *row, int *col) {
  if (!owned || shared || !foreground_now()) return false;
  const input_guard guard;
  settle_question();
  if (!answers || asking) return false;
  // Keys typed ahead lie before the answer: they are read and kept, so only
  // as many as can be kept, and only when they can be given back. (Outside
  // line editing, where a line not yet ended is counted too.)
  set_need(TTY_ASKING, true);
  const int pending = tty_pending_input();
  if (pending > 0 && (pending > room() - 4 * REPORT_BYTES || !give_back)) {
    set_need(TTY_ASKING, false);
    return false;
  }
  static const char query[] = "\x1b[6n\x1b[6n";
  tty_write_all(fd, query, sizeof query - 1);
  asking = true;
  answered = false;
  note_size(rows, cols);
  asked_at_ms = now_ms();
  while (asking && room() > 2 * REPORT_BYTES) {
    const long left = asked_at_ms + TTY_QUERY_WAIT_MS - now_ms();
    if (left <= 0) break;
    const int b = read_device(static_cast<int>(left), false);
    if (b < 0) break;
    take_in(static_cast<uint8_t>(b));
  }
  // An answer under way when the time is up is read to its end.
  if (asking && (held_length > 0 || first_length > 0))
    finish_held(asked_at_ms + TTY_LATE_ANSWER_MS);
  if (!answered) {
    // Owed: the program's mode stays until the answer comes or can no
    // longer come, so that it is neither shown nor held in an edited line.
    answers = false;
    return false;
  }
  // A terminal or a relay that answers twice does so at once.
  if (give_back) take_in_waiting(false);
  settle_question();
  *row = answer_row;
  *col = answer_col;
  return true;
}

int tty_read_byte(int timeout_ms) {
  const input_guard guard;
  settle_question();
  if (typed_count > 0) return pop();
  if (fd < 0) return TTY_INPUT_ENDED;
  const long deadline = now_ms() + timeout_ms;
  for (;;) {
    // Keys are read in the foreground only, in the program's mode: from the
    // background the wait first waits to be brought back, which is then a
    // continue, whatever signals came or did not come meanwhile.
    if (owned && !foreground_now()) {
      if (!await_foreground()) return TTY_INPUT_ENDED;
      continued = 1;
    }
    int wait = timeout_ms < 0 ? -1 : static_cast<int>(deadline - now_ms());
    if (timeout_ms >= 0 && wait < 0) wait = 0;
    const bool under_way = held_length > 0 || first_length > 0;
    if (under_way && (wait < 0 || wait > HELD_WAIT_MS)) wait = HELD_WAIT_MS;
    const int b = read_device(wait, true);
    if (b == TTY_EVENT && !resized && !continued) {  // the terminal went to the shell
      if (owned) continue;
      return TTY_INPUT_ENDED;
    }
    if (b == TTY_EVENT || b == TTY_INPUT_ENDED) {
      release_held();
      if (typed_count > 0) return pop();
      return b;
    }
    if (b == TTY_NO_INPUT) {
      release_held();
      if (typed_count > 0) return pop();
      if (timeout_ms >= 0 && now_ms() >= deadline) return TTY_NO_INPUT;
      continue;
    }
    take_in(static_cast<uint8_t>(b));
    settle_question();
    if (typed_count > 0) return pop();
  }
}

bool tty_input_waiting() {
  const input_guard guard;
  if (typed_count > 0) return true;
  if (fd < 0 || !foreground_now()) return false;
  settle_question();
  // A key typed on a line not yet ended is counted only outside line editing.
  set_need(PEEKING, true);
  bool waiting = false;
  if (!expecting() && held_length == 0 && first_length == 0) {
    waiting = tty_pending_input() > 0;
  } else {
    take_in_waiting(false);
    settle_question();
    waiting = typed_count > 0 || (!expecting() && tty_pending_input() > 0);
  }
  set_need(PEEKING, false);
  return waiting;
}

void tty_unread(const uint8_t *bytes, int count) {
  if (count <= 0) return;
  const input_guard guard;
  if (count > room()) count = room();
  std::memmove(typed + count, typed, static_cast<size_t>(typed_count));
  std::memcpy(typed, bytes, static_cast<size_t>(count));
  typed_count += count;
}

int tty_take_events() {
  int events = 0;
  if (resized) events |= TTY_RESIZED;
  if (continued) events |= TTY_CONTINUED;
  resized = 0;
  continued = 0;
  return events;
}

bool tty_write_all(int to, const char *text, size_t length, int limit_ms) {
  const long deadline = limit_ms < 0 ? 0 : now_ms() + limit_ms;
  while (length > 0) {
    const ssize_t n = ::write(to, text, length);
    if (n > 0) {
      text += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    int wait = -1;
    if (limit_ms >= 0) {
      const long left = deadline - now_ms();
      if (left <= 0) return false;
      wait = static_cast<int>(left);
    }
    pollfd p{to, POLLOUT, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) return false;
  }
  return true;
}

void tty_hold_signals() {
  if (holds++ == 0 && fd >= 0) sigprocmask(SIG_BLOCK, &held_signals, &before_hold);
}

void tty_release_signals() {
  if (--holds == 0 && fd >= 0) sigprocmask(SIG_SETMASK, &before_hold, nullptr);
}

void tty_set_farewell(const char *text, size_t length) {
  if (length > FAREWELL_BYTES) length = FAREWELL_BYTES;
  const int next = 1 - farewell_current;
  std::memcpy(farewell[next], text, length);
  farewell_length[next] = static_cast<sig_atomic_t>(length);
  farewell_current = next;
}

void tty_give_back() {
  if (!owned) return;
  const input_guard guard;
  if (foreground_now() && !shared) {
    // A late answer is taken in. Typed bytes read before it go back into the
    // input, after whatever else is typed is read too, so that they keep
    // their order before it (and an answer that came twice is taken out);
    // where they cannot go back, they are lost, and nothing more is read.
    take_in_late_answer();
    release_held();
    if ((typed_count > 0 || (answered && in_late_window())) && give_back) {
      set_need(PEEKING, true);  // a line not yet ended is read too
      take_in_waiting(true);
    }
    put_typed_back();
  }
  needs = 0;
  end_mode();
  owned = false;
}
