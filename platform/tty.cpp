#include "platform/tty.h"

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

int fd = -1;
bool owned = false;         // `saved` holds the terminal's own mode, not yet given back
bool quiet_wanted = false;  // the mode while the program runs is the quiet one
bool raw = false;
bool give_back = false;  // the kernel takes bytes put back into the terminal's input
termios saved{};

volatile sig_atomic_t resized = 0, continued = 0;
struct sigaction previous_stop {};
sigset_t held_signals, before_hold;
int holds = 0;

// The signals whose handlers read the terminal's input state (and the ones
// that end waits). The input code runs with them blocked and lets them in
// only while it waits for the terminal, when that state is whole; the
// handlers run with them blocked as well.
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

// Cursor answers. While one is owed, bytes that may begin one are held here
// until they prove to be one (taken out) or not (typed).
bool answers = true;
int owed = 0;
long asked_at_ms = 0;
uint8_t held[16];
int held_length = 0;
bool reported = false;
int report_row = 0, report_col = 0;

long now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

bool foreground_now() {
  return fd >= 0 && tcgetpgrp(fd) == getpgrp();
}

termios quiet_mode() {
  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  return quiet;
}

termios raw_mode() {
  termios keys = quiet_mode();
  keys.c_iflag &= static_cast<tcflag_t>(~(ICRNL | IXON | BRKINT | ISTRIP | INPCK));
  keys.c_lflag &= static_cast<tcflag_t>(~(ISIG | IEXTEN));
  return keys;
}

// None of the mode changes flushes: what was typed stays input.
void set_mode(const termios &m) {
  if (owned && foreground_now()) tcsetattr(fd, TCSANOW, &m);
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

void release_held() {
  for (int i = 0; i < held_length; ++i) keep(held[i]);
  held_length = 0;
}

// The held bytes and 'R' as a report "ESC [ row ; col R" with both at least 1.
bool held_is_report() {
  int numbers[2] = {0, 0}, which = 0, digits = 0;
  for (int i = 2; i < held_length; ++i) {
    if (held[i] == ';') {
      if (which == 1 || digits == 0) return false;
      which = 1;
      digits = 0;
    } else {
      numbers[which] = numbers[which] * 10 + (held[i] - '0');
      if (++digits > 5) return false;
    }
  }
  if (which != 1 || digits == 0 || numbers[0] < 1 || numbers[1] < 1) return false;
  report_row = numbers[0] - 1;
  report_col = numbers[1] - 1;
  return true;
}

// One byte read from the terminal: typed text, or part of an owed answer.
void take_in(uint8_t b) {
  if (owed == 0 && held_length == 0) {
    keep(b);
    return;
  }
  if (held_length == 0) {
    if (b == 0x1B)
      held[held_length++] = b;
    else
      keep(b);
    return;
  }
  const bool fits = held_length == 1 ? b == '[' : (b >= '0' && b <= '9') || b == ';' || b == 'R';
  if (!fits || held_length == static_cast<int>(sizeof held)) {
    release_held();
    take_in(b);
    return;
  }
  if (b != 'R') {
    held[held_length++] = b;
    return;
  }
  if (!held_is_report()) {
    release_held();
    keep(b);
    return;
  }
  held_length = 0;
  reported = true;
  answers = true;  // late or not, the terminal does answer
  if (owed > 0) --owed;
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

// Takes in the bytes the terminal sends until no answer is owed, or the last
// moment an answer may come. For the handlers: no mask changes, and no wait
// beyond that moment. Async-signal-safe.
void take_in_late_answer() {
  while (owed > 0 && room() > static_cast<int>(sizeof held)) {
    const long left = asked_at_ms + TTY_LATE_ANSWER_MS - now_ms();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    uint8_t b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 1)
      take_in(b);
    else if (!(n < 0 && (errno == EINTR || errno == EAGAIN)))
      return;
  }
}

// Takes in what the terminal has sent so far without waiting, and waits a
// moment for the rest of an answer under way. Without `all` it stops once no
// answer is owed, so that keys typed after the answer stay in the terminal's
// input, where nothing needs to give them back.
void take_in_waiting(bool all) {
  while (room() > static_cast<int>(sizeof held) && (all || owed > 0 || held_length > 0) &&
         tty_pending_input() > 0) {
    const int b = read_device(0, false);
    if (b < 0) break;
    take_in(static_cast<uint8_t>(b));
  }
  const long until = now_ms() + HELD_WAIT_MS;
  while (held_length > 0) {
    const int b = read_device(static_cast<int>(until - now_ms()), false);
    if (b < 0) break;
    take_in(static_cast<uint8_t>(b));
  }
  release_held();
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
    const termios keys = raw_mode();
    tcsetattr(fd, TCSANOW, &keys);
    for (int i = 0; i < typed_count && give_back; ++i)
      if (ioctl(fd, TIOCSTI, &typed[i]) != 0) give_back = false;
  }
  typed_count = 0;
}

// Writes all of text to the terminal (whose descriptor does not block),
// waiting while its output is full. Async-signal-safe.
void write_device(const char *text, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, text, length);
    if (n > 0) {
      text += n;
      length -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
  }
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
  write_device(farewell[i], static_cast<size_t>(farewell_length[i]));
  if (owned) tcsetattr(fd, TCSANOW, &saved);
}

void on_ending_signal(int sig) {
  give_back_now();
  if (owned && foreground_now()) {
    release_held();
    put_typed_back();
    tcsetattr(fd, TCSANOW, &saved);
  }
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

}  // namespace

bool tty_open(int of, bool quiet) {
  if (fd >= 0) return true;
  char name[256];
  if (!isatty(of) || ttyname_r(of, name, sizeof name) != 0) return false;
  // Reads never block, so that a read meant for the program's mode cannot
  // wait on in the shell's line mode after a stop.
  fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  give_back = kernel_takes_bytes_back();
  install_handlers();
  if (foreground_now() && tcgetattr(fd, &saved) == 0) {
    owned = true;
    quiet_wanted = quiet;
    if (quiet) set_mode(quiet_mode());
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
  return owned;
}

void tty_use_raw(bool on) {
  if (!owned || on == raw) return;
  raw = on;
  set_mode(raw ? raw_mode() : quiet_wanted ? quiet_mode() : saved);
}

void tty_retake() {
  if (!owned) return;
  if (raw)
    set_mode(raw_mode());
  else if (quiet_wanted)
    set_mode(quiet_mode());
}

int tty_pending_input() {
  int count = 0;
  if (fd < 0 || ioctl(fd, FIONREAD, &count) != 0) return 0;
  return count;
}

bool tty_query_cursor(int *row, int *col) {
  if (!answers || owed > 0 || !owned || !foreground_now()) return false;
  const input_guard guard;
  // Keys typed ahead lie before the answer: they are read and kept, so only
  // as many as can be kept, and only when they can be given back.
  const int pending = tty_pending_input();
  if (pending > 0 && (pending > room() - 2 * static_cast<int>(sizeof held) || !give_back))
    return false;
  static const char query[] = "\x1b[6n";
  write_device(query, sizeof query - 1);
  owed = 1;
  reported = false;
  asked_at_ms = now_ms();
  while (!reported && room() > static_cast<int>(sizeof held)) {
    const long left = asked_at_ms + TTY_QUERY_WAIT_MS - now_ms();
    if (left <= 0) break;
    const int b = read_device(static_cast<int>(left), false);
    if (b < 0) break;
    take_in(static_cast<uint8_t>(b));
  }
  if (!reported) {
    answers = false;
    return false;
  }
  *row = report_row;
  *col = report_col;
  return true;
}

int tty_read_byte(int timeout_ms) {
  const input_guard guard;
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
    if (held_length > 0 && (wait < 0 || wait > HELD_WAIT_MS)) wait = HELD_WAIT_MS;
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
    if (typed_count > 0) return pop();
  }
}

bool tty_input_waiting() {
  const input_guard guard;
  if (typed_count > 0) return true;
  if (fd < 0 || !foreground_now()) return false;
  if (owed == 0 && held_length == 0) return tty_pending_input() > 0;
  take_in_waiting(false);
  return typed_count > 0 || (owed == 0 && tty_pending_input() > 0);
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
  if (foreground_now()) {
    // A late answer is taken in. Typed bytes read before it go back into the
    // input, after whatever else is typed is read too, so that they keep
    // their order before it; where they cannot go back, they are lost, and
    // nothing more is read.
    take_in_late_answer();
    release_held();
    if (typed_count > 0 && give_back) take_in_waiting(true);
    put_typed_back();
    tcsetattr(fd, TCSANOW, &saved);
  }
  owned = false;
  raw = false;
}
