// Formatting buffers: printf-style text into four rotating static buffers of
// 120 bytes, and 32-bit numbers as decimal text in four buffers of their own.
// Nothing here allocates. A returned text stays valid until the rotation comes
// back to its buffer (the fourth call after it). Single-threaded.
#pragma once

#include <cstdint>

constexpr int SPR_BUFFER_BYTES = 120;

// The standard library's formatted output, into the next of the four buffers.
// The formatter sees six 16-bit argument words behind the format, as the
// original calling convention passed them: an int directive (%d %i %u %x %X %o
// %c, and a '*' width) takes one word, a long one (%ld ...) or a text pointer
// (%s, %p) two, a floating one four. A directive whose words lie beyond the six
// is formatted with 0 or the empty text instead of an argument; %n writes
// nothing. A result of 120 characters or more ends the program with the report
// SPR OVERSIZE showing the first 119 characters; nothing is written past a buffer.
const char *spr(const char *format, ...);

// "%ld" of value, and "%lu" of value; the two share one rotation of four buffers.
const char *long_text(int32_t value);
const char *ulong_text(uint32_t value);
