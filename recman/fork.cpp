/*
 * Registers one set of fork handlers, on the first call of either watch function, and lets a flag
 * per module decide which parts they run.
 */
#include "recman/fork.h"

#include <pthread.h>

#include <atomic>

#include "recman/identity.h"
#include "recman/upkeep.h"

namespace {

std::atomic<bool> upkeep_watched{false}, requests_watched{false};
std::atomic<bool> inherited{false};  // set in a child by fork

void before_fork() {
  if (upkeep_watched.load()) rm_upkeep_before_fork();
}

void after_fork_in_parent() {
  if (upkeep_watched.load()) rm_upkeep_after_fork_in_parent();
}

void after_fork_in_child() {
  if (requests_watched.load()) {
    inherited = true;
    rm_drop_inherited_descriptors();
  }
  if (upkeep_watched.load()) rm_upkeep_after_fork_in_child();
}

void watch() {
  // A handler cannot be unregistered, and a second registration would run each part twice per
  // fork.
  static const bool installed =
      pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
  (void)installed;
}

}  // namespace

void rm_fork_watch_upkeep() {
  watch();
  upkeep_watched.store(true);
}

void rm_fork_watch_requests() {
  // A stale false merely repeats two steps that change nothing.
  if (requests_watched.load(std::memory_order_relaxed)) return;
  watch();
  requests_watched.store(true);
}

bool rm_fork_inherited() {
  // Reads and clears in one step, so one caller per fork gets true.
  return inherited.exchange(false);
}
