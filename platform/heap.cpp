/*
 * Passes requests to malloc and free, with a countdown in front that can make allocation fail on
 * purpose.
 */
#include "platform/heap.h"

#include <cstdlib>

namespace {

long remaining = -1;  // allocations left before failure; negative: never fail
bool environment_read = false;

void read_environment() {
  if (environment_read) return;
  environment_read = true;
  if (const char *text = std::getenv("VANTREL_HEAP_FAIL_AFTER")) {
    char *end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // Text without a leading number, or a negative one, leaves failure off.
    if (end != text && n >= 0) remaining = n;
  }
}

}  // namespace

void *pc_heap_alloc(size_t size) {
  read_environment();
  if (remaining == 0) return nullptr;
  if (remaining > 0) --remaining;
  return std::malloc(size);
}

void pc_heap_free(void *block) {
  std::free(block);
}

void pc_heap_fail_after(long successes) {
  // Marks the environment as read, so the first allocation cannot replace this count.
  environment_read = true;
  remaining = successes < 0 ? -1 : successes;
}
