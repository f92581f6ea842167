// Formatting buffers: printf-style text into four rotating static buffers of
// 120 bytes, and 32-bit numbers as decimal text in four buffers of their own.
// Nothing here allocates. A returned text stays valid until the rotation comes
// back to its buffer (the fourth call after it). Single-threaded.
#pragma once

#include <cstdint>

constexpr int SPR_BUFFER_BYTES = 120;

// The standard library's formatted output, into the next of the four buffers.
// The formatter sees six 16-bit argument words behind the format, as the
// original calling convention passed them, and every directive takes its
// words as the standard formatter takes its argument:
//   one word:   %d %i %u %x %X %o %c, also with hh, h, z or t, %lc, and a '*'
//               width or precision;
//   two words:  the same with l (long), %s, %ls, %p, and %n (a pointer);
//   four words: with ll, q or j, and %e %E %f %F %g %G %a %A (a double);
//   five words: the floating ones with L (a long double);
//   none:       %% (also with flags or a width, as in %5%), and a directive that
//               is no conversion (%y, or a positional %1$d), which stands as text.
// A directive whose words lie beyond the six is formatted with 0 or the empty
// text, and so is every later one. %n stores nothing. Widths and precisions
// beyond 4096 count as 4096. A result of 120 characters or more ends the
// program with the report SPR OVERSIZE showing its first 119 characters.
// Nothing is written past a buffer, and nothing is allocated: spr works with
// no free memory at all.
const char *spr(const char *format, ...);

// "%ld" of value, and "%lu" of value; the two share one rotation of four buffers.
const char *long_text(int32_t value);
const char *ulong_text(uint32_t value);
