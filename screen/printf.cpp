// scr_printf: a small printf straight to the screen through the character writer.
#include <cstring>

#include "screen/screen_internal.h"

namespace {

constexpr uint8_t F_DIGIT = 0x01;      // a digit left the number nonzero
constexpr uint8_t F_LEFT = 0x02;       // left-justify
constexpr uint8_t F_ZERO = 0x04;       // zero fill
// With a '.', the digits after it are the precision and those before it the width.
constexpr uint8_t F_PRECISION = 0x08;  // precision given

// Where a call's characters go: through the character writer at the running
// position, or as bytes into a text (scr_vformat).
struct sink {
  scr_run *run;          // the screen; null for a text
  char *text = nullptr;  // the text and its size, terminator included
  size_t size = 0, length = 0;
  void append(uint8_t c) {
    // One byte is kept back for the terminator, and length counts on when nothing more fits: size
    // 4 with "abcdef" stores abc and reaches length 6. With size 0 nothing is stored.
    if (length + 1 < size) text[length] = static_cast<char>(c);
    ++length;
  }
  void put(uint8_t c) {
    if (run)
      scr_putc(*run, c);
    else
      append(c);
  }
  void raw(uint8_t c) {
    if (run)
      scr_put_raw(*run, c);
    else
      append(c);
  }
};

// Decimal digits of value into text, leading zeros dropped; returns the end.
char *decimal(char *text, uint16_t value) {
  bool started = false;
  // Dividing by 10000, 1000, 100 and 10 leaves the units, which are written even when 0. 305 gives
  // 0, 0, 3, 0 and then 5: the leading zeros go, the inner one stays because started is set.
  for (uint16_t divisor : scr_state.divisors) {
    const uint16_t digit = value / divisor;
    value = value % divisor;
    if (digit != 0 || started) {
      *text++ = static_cast<char>('0' + digit);
      started = true;
    }
  }
  *text++ = static_cast<char>('0' + value);
  *text = 0;
  return text;
}

void hexadecimal(char *text, uint16_t value) {
  static const char digits[] = "0123456789ABCDEF";
  bool started = false;
  for (int shift = 12; shift > 0; shift -= 4) {
    const int nibble = (value >> shift) & 0xF;
    if (nibble != 0 || started) {
      *text++ = digits[nibble];
      started = true;
    }
  }
  *text++ = digits[value & 0xF];
  *text = 0;
}

void emit(sink &out, const char *text, uint8_t number, uint8_t flags) {
  // Number 0 stands for no width or precision: whole text, no fill.
  if (number == 0) {
    for (const char *p = text; *p; ++p) out.put(static_cast<uint8_t>(*p));
    return;
  }
  size_t length = std::strlen(text);
  size_t width = number;
  // After a '.', number is the precision and the width waits in saved_width: %5.2s with abc has
  // number 2 and width 5, so 3 blanks and then ab.
  if (flags & F_PRECISION) {
    if (length > number) length = number;
    width = scr_state.saved_width;
  }
  const size_t fill = width > length ? width - length : 0;
  if (!(flags & F_LEFT)) {
    const uint8_t pad = (flags & F_ZERO) ? '0' : ' ';
    for (size_t i = 0; i < fill; ++i) out.put(pad);
  }
  for (size_t i = 0; i < length; ++i) out.put(static_cast<uint8_t>(text[i]));
  if (flags & F_LEFT)
    for (size_t i = 0; i < fill; ++i) out.put(' ');
}

// Parses and carries out one directive starting after its '%'. Returns the
// format position where the main loop resumes.
const char *directive(sink &out, const char *after_percent, va_list &args) {
  scr_state_t &s = scr_state;
  uint8_t number = 0;
  uint8_t flags = 0;
  // A flag, dot or digit stays in the loop; a conversion letter ends it. Returning after_percent,
  // with the '%' already written, makes the main loop print the rest as plain text.
  for (const char *p = after_percent;; ++p) {
    const uint8_t c = static_cast<uint8_t>(*p);
    char *text = s.number_buffer;
    switch (c) {
      case 0:
        out.put('%');
        return after_percent;
      case 'd': {
        const int16_t value = static_cast<int16_t>(va_arg(args, int));
        if (value < 0) {
          *text++ = '-';
          // Negated as int, so -32768 becomes 32768 and fits in 16 bits; sign, five digits and
          // terminator take 7 of the buffer's 8 bytes.
          decimal(text, static_cast<uint16_t>(-static_cast<int>(value)));
        } else {
          decimal(text, static_cast<uint16_t>(value));
        }
        emit(out, s.number_buffer, number, flags);
        return p + 1;
      }
      case 'u':
        decimal(text, static_cast<uint16_t>(va_arg(args, int)));
        emit(out, s.number_buffer, number, flags);
        return p + 1;
      case 'x':
      case 'X':
        hexadecimal(text, static_cast<uint16_t>(va_arg(args, int)));
        emit(out, s.number_buffer, number, flags);
        return p + 1;
      case 'c':
        text[0] = static_cast<char>(va_arg(args, int));
        text[1] = 0;
        emit(out, s.number_buffer, number, flags);
        return p + 1;
      case 's': {
        const char *arg = va_arg(args, const char *);
        emit(out, arg ? arg : "", number, flags);
        return p + 1;
      }
      case '-':
        // Accepted only before any digit or dot: %5-d comes out as written.
        if (flags != 0) {
          out.put('%');
          return after_percent;
        }
        flags = F_LEFT;
        break;
      case '.':
        flags |= F_PRECISION;
        s.saved_width = number;
        number = 0;
        break;
      default:
        if (c >= '0' && c <= '9') {
          // Wraps at 8 bits: 300 becomes 44. A zero result sets F_ZERO, so in %05d the 0 asks for
          // zero fill and the 5 is the width, while in %10d the 0 completes the width 10.
          number = static_cast<uint8_t>(number * s.multiplier + (c - '0'));
          flags |= number == 0 ? F_ZERO : F_DIGIT;
          break;
        }
        out.raw(c);
        return p + 1;
    }
    s.saved_flags = flags;
  }
}

// The main loop over a format.
void format_into(sink &out, const char *format, va_list args) {
  va_list ap;
  // directive takes the list by reference so that its reads carry over to the next directive; a
  // va_list parameter may have decayed to a pointer, so a local copy is bound.
  va_copy(ap, args);
  const char *p = format;
  while (*p) {
    if (*p != '%') {
      out.put(static_cast<uint8_t>(*p++));
      continue;
    }
    p = directive(out, p + 1, ap);
  }
  va_end(ap);
}

}  // namespace

int16_t scr_vprintf(const char *format, va_list args) {
  // Sets the output pointer that scr_cell adds to, so it comes before the first character. The
  // position then runs in a local record and the cursor moves once, at the end.
  scr_begin();
  const uint16_t cursor = scr_get_cursor();
  scr_run run{static_cast<uint8_t>(cursor >> 8), static_cast<uint8_t>(cursor)};
  sink out{&run};
  format_into(out, format, args);
  scr_put_cursor(scr_position(run.row, run.col));
  return 1;
}

int16_t scr_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  const int16_t result = scr_vprintf(format, args);
  va_end(args);
  return result;
}

size_t scr_vformat(char *text, size_t size, const char *format, va_list args) {
  sink out{nullptr, text, size};
  format_into(out, format, args);
  if (size > 0) text[out.length < size ? out.length : size - 1] = 0;
  return out.length;
}
