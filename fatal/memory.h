// The memory guard: blocks from the standard heap that are never null. When
// the heap cannot supply a block, the out-of-memory report is shown in the
// alarm panel with advice lines, a key is awaited, and the program ends with
// exit code 90. The report needs no free memory: it is shown, logged and
// waits for its key with fixed buffers only. Sizes are unsigned 16-bit byte
// counts. Blocks belong to the caller and are released with mem_free.
// Single-threaded.
#pragma once

#include <cstdint>

// A block of size bytes with undefined contents. A request for 0 bytes gives a
// block of one byte, so every result is a distinct, releasable block.
void *mem_alloc(uint16_t size);
// A copy of text with its terminating zero.
char *mem_strdup(const char *text);
// A new block of new_size bytes holding the first min(old_size, new_size)
// bytes of old, which is released (also when nothing is copied). A null old
// block makes this mem_alloc(new_size).
void *mem_resize(void *old, uint16_t old_size, uint16_t new_size);
// A block of size bytes, every byte 0.
void *mem_zalloc(uint16_t size);
void mem_free(void *block);

// The out-of-memory report; does not return (unless fatal_resume is armed,
// where it resumes with 49).
[[noreturn]] void out_of_memory();
