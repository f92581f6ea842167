/*
 * Builds short texts in rotating static buffers, so several results can be used together without
 * allocation. spr hands its format to format_words, which copies plain text and rebuilds each
 * directive as a small format of its own for snprintf, writing straight into the current buffer. A
 * word budget decides whether a directive may read its argument, and spr_output counts the full
 * length even when the buffer is full. That count is how spr detects an oversize result and ends
 * through fatal_error.
 */
#include "fatal/format.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "fatal/fatal.h"

namespace {

constexpr int SPR_WORDS = 6;
// The limit lies far above the 119 characters a buffer holds, so a clamped width still leads to
// the oversize report.
constexpr int FIELD_LIMIT = 4096;  // widths and precisions beyond count as this

char spr_buffers[4][SPR_BUFFER_BYTES];
uint16_t spr_index = 0;
// The longest 32-bit text, "-2147483648", takes 11 characters and a terminator.
char number_buffers[4][16];
uint16_t number_index = 0;

bool is_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0' || c == '\'';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Negative values keep their sign because printf gives them a meaning: a negative '*' width aligns
// left, and a negative precision counts as none given.
int clamp_field(long value) {
  if (value > FIELD_LIMIT) return FIELD_LIMIT;
  if (value < -FIELD_LIMIT) return -FIELD_LIMIT;
  return static_cast<int>(value);
}

enum length_kind {
  LEN_INT,
  LEN_CHAR,
  LEN_SHORT,
  LEN_LONG,
  LEN_LLONG,
  LEN_MAX,
  LEN_SIZE,
  LEN_PTRDIFF,
  LEN_LDOUBLE
};

// The result being built: the first 119 characters in the buffer, and the
// length the whole result has.
struct spr_output {
  char *buffer;
  size_t used = 0;   // characters in the buffer, at most SPR_BUFFER_BYTES - 1
  size_t total = 0;  // characters of the whole result
  // Characters that do not fit are dropped but still counted in total. Since used stops at 119,
  // the terminator always has a place.
  void text(const char *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (used < SPR_BUFFER_BYTES - 1) buffer[used++] = p[i];
    total += n;
    buffer[used] = 0;
  }
  char *end() { return buffer + used; }
  size_t room() const { return SPR_BUFFER_BYTES - used; }
  // n is the length snprintf wanted, not what it stored. With used = 110 and n = 25, room is 10,
  // so 9 characters are kept, used becomes 119 and total grows by 25. An error or an empty result
  // adds nothing.
  void formatted(int n) {  // snprintf wrote at end() with room()
    if (n <= 0) return;
    const size_t kept = static_cast<size_t>(n) < room() ? static_cast<size_t>(n) : room() - 1;
    used += kept;
    total += static_cast<size_t>(n);
  }
};

// One directive: its text rebuilt for snprintf with '*' for a width and a
// precision, and their values.
struct directive {
  // Sixteen bytes suffice: the percent sign and at most six flags, '*', ".*", a two-letter length,
  // the conversion and the terminator make 14.
  char piece[16];
  bool has_width = false, has_precision = false;
  int width = 0, precision = 0;
};

// snprintf must get one int for each '*' in the piece, ahead of the value, hence a separate call
// for each combination.
template <typename T>
int format_value(spr_output &out, const directive &d, T value) {
  if (d.has_width && d.has_precision)
    return std::snprintf(out.end(), out.room(), d.piece, d.width, d.precision, value);
  if (d.has_width) return std::snprintf(out.end(), out.room(), d.piece, d.width, value);
  if (d.has_precision) return std::snprintf(out.end(), out.room(), d.piece, d.precision, value);
  return std::snprintf(out.end(), out.room(), d.piece, value);
}

// Argument words left, and taking them: a directive whose words are not all
// there any more gets no argument, and neither does any later one.
struct word_budget {
  int left = SPR_WORDS;
  // A refusal empties the budget, because the refused argument stays unread in the list and a
  // later directive would pick it up. In "%d %f %s %d" the first two use five words, %s needs two
  // and fails, and the last %d prints 0 although one word was left.
  bool take(int cost) {
    if (left < cost) {
      left = 0;
      return false;
    }
    left -= cost;
    return true;
  }
};

// Costs are in 16-bit words and do not follow the host's sizes: a size_t counts as one word
// although va_arg reads it at full width.
int integer_cost(length_kind length) {
  switch (length) {
    case LEN_LONG:
      return 2;
    case LEN_LLONG:
    case LEN_MAX:
      return 4;
    default:
      return 1;
  }
}

// Formats a signed or unsigned integer directive of the given length.
int format_integer(spr_output &out, const directive &d, length_kind length, bool take,
                   va_list &args) {
  // The type given to va_arg must match what the caller passed. char and short arrive promoted to
  // int, so they share the default case. When take is false, va_arg is not evaluated and the list
  // does not move.
  switch (length) {
    case LEN_LONG:
      return format_value(out, d, take ? va_arg(args, long) : 0L);
    case LEN_LLONG:
      return format_value(out, d, take ? va_arg(args, long long) : 0LL);
    case LEN_MAX:
      return format_value(out, d, take ? va_arg(args, intmax_t) : intmax_t{0});
    case LEN_SIZE:
      return format_value(out, d, take ? va_arg(args, size_t) : size_t{0});
    case LEN_PTRDIFF:
      return format_value(out, d, take ? va_arg(args, ptrdiff_t) : ptrdiff_t{0});
    default:
      return format_value(out, d, take ? va_arg(args, int) : 0);
  }
}

// The list is passed by reference so that what format_integer reads also advances it here. Words
// are taken in printf's order: width, precision, then value.
void format_words(spr_output &out, const char *format, va_list &args) {
  word_budget words;
  const char *p = format;
  while (*p) {
    if (*p != '%') {
      const char *next = std::strchr(p, '%');
      const size_t n = next ? static_cast<size_t>(next - p) : std::strlen(p);
      out.text(p, n);
      p += n;
      continue;
    }
    const char *start = p++;
    directive d;
    size_t at = 0;
    d.piece[at++] = '%';
    // Flags, then a width and a precision, each digits or '*'.
    while (is_flag(*p) && at < 7) d.piece[at++] = *p++;
    while (is_flag(*p)) ++p;
    if (*p == '*' || is_digit(*p)) {
      d.has_width = true;
      if (*p == '*') {
        d.width = clamp_field(words.take(1) ? va_arg(args, int) : 0);
        ++p;
      } else {
        long n = 0;
        // Once n reaches the limit the remaining digits are skipped without being added, so a long
        // digit string cannot overflow: "99999" stops at 9999 and is clamped to 4096.
        for (; is_digit(*p); ++p) n = n < FIELD_LIMIT ? n * 10 + (*p - '0') : n;
        d.width = clamp_field(n);
      }
      // A width written in digits also becomes '*', so the piece stays short and the clamped value
      // is the one used.
      d.piece[at++] = '*';
    }
    if (*p == '.') {
      ++p;
      // A point with no digits after it means precision 0, as in printf.
      d.has_precision = true;
      if (*p == '*') {
        d.precision = clamp_field(words.take(1) ? va_arg(args, int) : 0);
        ++p;
      } else {
        long n = 0;
        for (; is_digit(*p); ++p) n = n < FIELD_LIMIT ? n * 10 + (*p - '0') : n;
        d.precision = clamp_field(n);
      }
      d.piece[at++] = '.';
      d.piece[at++] = '*';
    }
    // The doubled letters are tested before the single ones, or "hh" would be read as "h" followed
    // by an unknown conversion. 'q' is rewritten as "ll".
    length_kind length = LEN_INT;
    const char *length_text = "";
    if (p[0] == 'h' && p[1] == 'h') {
      length = LEN_CHAR, length_text = "hh", p += 2;
    } else if (p[0] == 'h') {
      length = LEN_SHORT, length_text = "h", p += 1;
    } else if (p[0] == 'l' && p[1] == 'l') {
      length = LEN_LLONG, length_text = "ll", p += 2;
    } else if (p[0] == 'l') {
      length = LEN_LONG, length_text = "l", p += 1;
    } else if (p[0] == 'q') {
      length = LEN_LLONG, length_text = "ll", p += 1;
    } else if (p[0] == 'j') {
      length = LEN_MAX, length_text = "j", p += 1;
    } else if (p[0] == 'z') {
      length = LEN_SIZE, length_text = "z", p += 1;
    } else if (p[0] == 't') {
      length = LEN_PTRDIFF, length_text = "t", p += 1;
    } else if (p[0] == 'L') {
      length = LEN_LDOUBLE, length_text = "L", p += 1;
    }
    const char conversion = *p;
    if (!conversion) {  // a directive cut off by the end of the format
      out.text(start, std::strlen(start));
      break;
    }
    ++p;
    std::memcpy(d.piece + at, length_text, std::strlen(length_text));
    at += std::strlen(length_text);
    d.piece[at++] = conversion;
    d.piece[at] = 0;
    int n = 0;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        n = format_integer(out, d, length, words.take(integer_cost(length)), args);
        break;
      case 'c':  // a character, or with 'l' a wide character: one word
        n = length == LEN_LONG ? format_value(out, d, words.take(1) ? va_arg(args, wint_t) : 0)
                               : format_value(out, d, words.take(1) ? va_arg(args, int) : 0);
        break;
      case 's':
        if (length == LEN_LONG) {
          const wchar_t *s = words.take(2) ? va_arg(args, const wchar_t *) : nullptr;
          // A null pointer is replaced by the empty text, since printf does not define %s for
          // null; a refused argument takes the same path.
          n = format_value(out, d, s ? s : L"");
        } else {
          const char *s = words.take(2) ? va_arg(args, const char *) : nullptr;
          n = format_value(out, d, s ? s : "");
        }
        break;
      case 'p':
        n = format_value(out, d, words.take(2) ? va_arg(args, const void *) : nullptr);
        break;
      case 'n':  // takes its pointer and stores nothing
        if (words.take(2)) (void)va_arg(args, void *);
        break;
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (length == LEN_LDOUBLE)
          n = format_value(out, d, words.take(5) ? va_arg(args, long double) : 0.0L);
        else
          n = format_value(out, d, words.take(4) ? va_arg(args, double) : 0.0);
        break;
      case '%':  // with or without flags and width: one percent sign
        out.text("%", 1);
        break;
      default:  // not a conversion: the directive stands as text, taking nothing
        out.text(start, static_cast<size_t>(p - start));
        break;
    }
    // Cases that wrote through text, or wrote nothing, leave n at 0, so they are not counted
    // twice. The terminator is then set again in case a failed snprintf left characters behind.
    out.formatted(n);
    out.buffer[out.used] = 0;
  }
}

}  // namespace

const char *spr(const char *format, ...) {
  // The index moves before writing, so the three preceding results stay intact and may serve as
  // arguments of this call.
  spr_index = static_cast<uint16_t>((spr_index + 1) % 4);
  spr_output out{spr_buffers[spr_index]};
  out.buffer[0] = 0;
  va_list args;
  va_start(args, format);
  format_words(out, format, args);
  va_end(args);
  // The test uses total because used never passes 119: a result of 119 characters is returned, one
  // of 120 is reported.
  if (out.total >= SPR_BUFFER_BYTES) fatal_error("SPR OVERSIZE: \"%s\"", out.buffer);
  return out.buffer;
}

const char *long_text(int32_t value) {
  number_index = static_cast<uint16_t>((number_index + 1) % 4);
  // int32_t need not be long, so the cast makes the argument match %ld.
  std::snprintf(number_buffers[number_index], sizeof number_buffers[0], "%ld",
                static_cast<long>(value));
  return number_buffers[number_index];
}

const char *ulong_text(uint32_t value) {
  // Moving the shared index first keeps the last three numbers, from either routine, readable.
  number_index = static_cast<uint16_t>((number_index + 1) % 4);
  std::snprintf(number_buffers[number_index], sizeof number_buffers[0], "%lu",
                static_cast<unsigned long>(value));
  return number_buffers[number_index];
}
