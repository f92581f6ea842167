/*
 * Wraps the C heap with an optional countdown: sup_malloc, sup_realloc and, through sup_malloc,
 * sup_strdup each use up one permitted call, and at zero they return null.
 */
#include "support/alloc.h"

#include <cstdlib>
#include <cstring>

namespace {

long remaining = -1;

bool may_allocate() {
  if (remaining == 0) return false;
  if (remaining > 0) --remaining;
  return true;
}

}  // namespace

void *sup_malloc(size_t size) {
  // Size 0 asks for 1 byte, so null means failure.
  return may_allocate() ? std::malloc(size ? size : 1) : nullptr;
}

void *sup_realloc(void *block, size_t size) {
  return may_allocate() ? std::realloc(block, size ? size : 1) : nullptr;
}

void sup_free(void *block) {
  std::free(block);
}

char *sup_strdup(const char *text) {
  const size_t n = std::strlen(text) + 1;
  char *copy = static_cast<char *>(sup_malloc(n));
  if (copy) std::memcpy(copy, text, n);
  return copy;
}

void sup_fail_after(long successes) {
  remaining = successes < 0 ? -1 : successes;
}
