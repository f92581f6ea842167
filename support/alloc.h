// The standard allocator as the support library uses it, with a test seam
// that makes allocations fail.
#pragma once

#include <cstddef>

void *sup_malloc(size_t size);
void *sup_realloc(void *block, size_t size);  // failure leaves block as it was
void sup_free(void *block);
char *sup_strdup(const char *text);  // a copy, or null

// Test seam: the next `successes` allocations succeed, every later one fails;
// a negative count switches failure off.
void sup_fail_after(long successes);
