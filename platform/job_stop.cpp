/*
 * Swaps SIGTSTP's saved action for the default one around a single raise, then puts it back.
 */
#include "platform/job_stop.h"

#include <pthread.h>
#include <signal.h>

void pc_stop_as_by_default(bool in_handler) {
  struct sigaction standard {
  }, mine{};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(SIGTSTP, &standard, &mine);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  // While blocked, the raised signal would only stay pending and the process would run on.
  if (in_handler) pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  raise(SIGTSTP);  // stops here until continued
  if (in_handler) pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  sigaction(SIGTSTP, &mine, nullptr);
}
