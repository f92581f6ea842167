// The heap under the memory guard: the standard heap, with a test seam that
// makes it find itself exhausted.
#pragma once

#include <cstddef>

// A block of size bytes from the standard heap, or null when the heap is
// exhausted (really, or through the seam). Release with pc_heap_free.
void *pc_heap_alloc(size_t size);
void pc_heap_free(void *block);

// Test seam: the next `successes` allocations succeed, every later one fails.
// A negative count switches failure off again. The environment variable
// VANTREL_HEAP_FAIL_AFTER, read at the first allocation, sets the same count
// for a whole program run; without it the heap is the standard heap and
// nothing else.
void pc_heap_fail_after(long successes);
