#include "recman/terminal_stop.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

#include "platform/job_stop.h"
#include "recman/upkeep.h"

namespace {

std::atomic<int> requests{0};           // requests begun and not yet ended
std::atomic<bool> stop_pending{false};  // a stop came during a request

// Stops the process, once the thread is stopped; the thread goes on when the
// process does. Async-signal-safe when `in_handler`.
void stop_the_process(bool in_handler) {
  rm_upkeep_hold_for_stop(in_handler);
  pc_stop_as_by_default(in_handler);
  rm_upkeep_resume_after_stop();
}

void on_terminal_stop(int) {
  const int saved = errno;
  if (requests.load() > 0) {
    stop_pending.store(true);
    // The request may have ended meanwhile, before it could see the stop: it
    // is then taken here, once.
    if (requests.load() > 0 || !stop_pending.exchange(false)) {
      errno = saved;
      return;
    }
  }
  stop_the_process(true);
  errno = saved;
}

}  // namespace

void rm_watch_terminal_stops() {
  struct sigaction now {};
  if (sigaction(SIGTSTP, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return;
  struct sigaction mine {};
  mine.sa_handler = on_terminal_stop;
  sigemptyset(&mine.sa_mask);
  mine.sa_flags = SA_RESTART;
  sigaction(SIGTSTP, &mine, nullptr);
}

void rm_request_begins() {
  requests.fetch_add(1);
}

void rm_request_ends() {
  if (requests.fetch_sub(1) != 1 || !stop_pending.exchange(false)) return;
  stop_the_process(false);
}
