#include "fatal/format.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "fatal/fatal.h"

namespace {

constexpr int SPR_WORDS = 6;

char spr_buffers[4][SPR_BUFFER_BYTES];
uint16_t spr_index = 0;
char number_buffers[4][16];
uint16_t number_index = 0;

bool is_flag(char c) {
  return c == '-' || c == '+' || c == ' ' || c == '#' || c == '0';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Formats one directive (`piece`) with the values of its '*' width and
// precision, then its argument.
template <typename T>
int format_piece(char *text, size_t size, const char *piece, int stars, const int *star_values,
                 T value) {
  if (stars == 2) return std::snprintf(text, size, piece, star_values[0], star_values[1], value);
  if (stars == 1) return std::snprintf(text, size, piece, star_values[0], value);
  return std::snprintf(text, size, piece, value);
}

// Formats `format` with at most SPR_WORDS argument words taken from args.
std::string format_words(const char *format, va_list args) {
  std::string out;
  int words = SPR_WORDS;
  char piece[64];
  char text[512];
  const char *p = format;
  while (*p) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char *start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    // Width and precision may be '*', each taking an int word.
    int star_values[2] = {0, 0};
    int stars = 0;
    auto take_int = [&](int cost) -> long {
      if (words < cost) {
        words = 0;
        return 0;
      }
      words -= cost;
      return cost == 1 ? va_arg(args, int) : va_arg(args, long);
    };
    while (is_flag(*p)) ++p;
    if (*p == '*') {
      star_values[stars++] = static_cast<int>(take_int(1));
      ++p;
    } else {
      while (is_digit(*p)) ++p;
    }
    if (*p == '.') {
      ++p;
      if (*p == '*') {
        star_values[stars++] = static_cast<int>(take_int(1));
        ++p;
      } else {
        while (is_digit(*p)) ++p;
      }
    }
    int longs = 0;
    while (*p == 'l' || *p == 'h' || *p == 'L') longs += *p++ == 'l';
    const char conversion = *p;
    if (!conversion) {
      out.append(start);
      break;
    }
    ++p;
    const size_t length = static_cast<size_t>(p - start);
    if (length >= sizeof piece) {  // absurd directive: show it as it stands
      out.append(start, length);
      continue;
    }
    std::memcpy(piece, start, length);
    piece[length] = 0;
    int n = 0;
    switch (conversion) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        const long value = take_int(longs ? 2 : 1);
        n = longs ? format_piece(text, sizeof text, piece, stars, star_values, value)
                  : format_piece(text, sizeof text, piece, stars, star_values,
                                 static_cast<int>(value));
        break;
      }
      case 's':
      case 'p': {
        const void *pointer = nullptr;
        if (words >= 2) {
          words -= 2;
          pointer = va_arg(args, const void *);
        } else {
          words = 0;
        }
        if (conversion == 's') {
          const char *s = pointer ? static_cast<const char *>(pointer) : "";
          n = format_piece(text, sizeof text, piece, stars, star_values, s);
        } else {
          n = std::snprintf(text, sizeof text, "%p", pointer);
        }
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'g':
      case 'G': {
        double value = 0;
        if (words >= 4) {
          words -= 4;
          value = va_arg(args, double);
        } else {
          words = 0;
        }
        n = format_piece(text, sizeof text, piece, stars, star_values, value);
        break;
      }
      case 'n':
        break;
      default:
        out.append(start, length);
        continue;
    }
    if (n > 0)
      out.append(text,
                 static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
  }
  return out;
}

}  // namespace

const char *spr(const char *format, ...) {
  spr_index = static_cast<uint16_t>((spr_index + 1) % 4);
  char *buffer = spr_buffers[spr_index];
  va_list args;
  va_start(args, format);
  const std::string text = format_words(format, args);
  va_end(args);
  const size_t kept = text.size() < SPR_BUFFER_BYTES ? text.size() : SPR_BUFFER_BYTES - 1;
  std::memcpy(buffer, text.data(), kept);
  buffer[kept] = 0;
  if (text.size() >= SPR_BUFFER_BYTES) fatal_error("SPR OVERSIZE: \"%s\"", buffer);
  return buffer;
}

const char *long_text(int32_t value) {
  number_index = static_cast<uint16_t>((number_index + 1) % 4);
  std::snprintf(number_buffers[number_index], sizeof number_buffers[0], "%ld",
                static_cast<long>(value));
  return number_buffers[number_index];
}

const char *ulong_text(uint32_t value) {
  number_index = static_cast<uint16_t>((number_index + 1) % 4);
  std::snprintf(number_buffers[number_index], sizeof number_buffers[0], "%lu",
                static_cast<unsigned long>(value));
  return number_buffers[number_index];
}
