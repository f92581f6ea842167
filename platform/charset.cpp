#include "platform/charset.h"

#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace {

// Code page 437 as Unicode code points.
const uint16_t cp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642,
    0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023,
    0x0024, 0x0025, 0x0026, 0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053,
    0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067, 0x0068, 0x0069, 0x006A, 0x006B,
    0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC, 0x00E9, 0x00E2,
    0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566,
    0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0,
    0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x207F, 0x00B2, 0x25A0, 0x00A0};

struct glyph {
  char bytes[CHARSET_GLYPH_BYTES];
  uint8_t length;  // 0: does not show
  uint8_t width;   // the columns it takes on a terminal
};

charset_kind kind = CHARSET_ASCII;
glyph chars[256];   // each character in the locale's charset; 0: the charset lacks it
glyph glyphs[256];  // ... where it shows (see charset.h)

int put_utf8(char *out, uint16_t cp) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

// Whether the bytes of one character hold a control for a terminal.
bool holds_control(const char *bytes, size_t length, bool one_byte_charset) {
  for (size_t i = 0; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (one_byte_charset && b >= 0x80 && b <= 0x9F) return true;
  }
  return false;
}

// Whether the locale `name` ("" for the environment's) is named as UTF-8.
bool names_utf8(const char *name) {
  if (name[0] == 0) {
    static const char *const variables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char *variable : variables) {
      const char *value = std::getenv(variable);
      if (value && value[0]) {
        name = value;
        break;
      }
    }
  }
  const char *dot = std::strchr(name, '.');
  if (!dot) return false;
  return strncasecmp(dot + 1, "utf-8", 5) == 0 || strncasecmp(dot + 1, "utf8", 4) == 0;
}

// The columns the locale now set gives code point cp; 1 where it says
// nothing (no locale of that charset is installed).
uint8_t width_of(uint16_t cp, bool known) {
  const int w = known ? wcwidth(static_cast<wchar_t>(cp)) : 1;
  return static_cast<uint8_t>(w < 0 ? 0 : w);
}

// Fills the table for the locale `name` ("" for the environment's). The C
// library's character handling is set to that locale only while the table
// is made, and then set back as it was (the C locale at load): newlocale
// would do without, but loses memory where LOCPATH is set.
void learn(const char *name) {
  for (glyph &g : chars) g.length = 0;
  kind = CHARSET_ASCII;
  // A locale named as UTF-8 is UTF-8 whether it is installed or not; its
  // widths are its own where it is, else those of C.UTF-8, else 1.
  char before[256];
  const char *current = setlocale(LC_CTYPE, nullptr);
  std::snprintf(before, sizeof before, "%s", current ? current : "C");
  bool loaded = setlocale(LC_CTYPE, name) != nullptr;
  if (names_utf8(name)) {
    kind = CHARSET_UTF8;
    if (!loaded || MB_CUR_MAX == 1) loaded = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
    for (int c = 0; c < 256; ++c) {
      chars[c].length = static_cast<uint8_t>(put_utf8(chars[c].bytes, cp437[c]));
      chars[c].width = width_of(cp437[c], loaded && MB_CUR_MAX > 1);
    }
  } else {
    const char *codeset = loaded ? nl_langinfo(CODESET) : "ANSI_X3.4-1968";
    if (std::strcmp(codeset, "UTF-8") == 0) {
      kind = CHARSET_UTF8;
      for (int c = 0; c < 256; ++c) {
        chars[c].length = static_cast<uint8_t>(put_utf8(chars[c].bytes, cp437[c]));
        chars[c].width = width_of(cp437[c], true);
      }
    } else if (std::strcmp(codeset, "ANSI_X3.4-1968") != 0) {
      kind = MB_CUR_MAX == 1 ? CHARSET_8BIT : CHARSET_MULTIBYTE;
      for (int c = 0; c < 256; ++c) {
        char bytes[MB_LEN_MAX];
        std::mbstate_t state{};
        const size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(cp437[c]), &state);
        if (n == static_cast<size_t>(-1) || n > CHARSET_GLYPH_BYTES) continue;
        std::memcpy(chars[c].bytes, bytes, n);
        chars[c].length = static_cast<uint8_t>(n);
        chars[c].width = width_of(cp437[c], true);
      }
    } else {
      for (int c = 0x20; c < 0x7F; ++c) {
        chars[c].bytes[0] = static_cast<char>(c);
        chars[c].length = 1;
        chars[c].width = 1;
      }
    }
  }
  for (int c = 0; c < 256; ++c) {
    glyphs[c] = chars[c];
    if (glyphs[c].width == 0 ||
        holds_control(chars[c].bytes, chars[c].length, kind == CHARSET_8BIT))
      glyphs[c].length = glyphs[c].width = 0;
  }
  setlocale(LC_CTYPE, before);
}

// The bytes that a character code page 437 lacks takes at p (left > 0 of
// them): in UTF-8 a whole sequence, in other charsets one byte.
size_t unknown_length(const unsigned char *p, size_t left) {
  if (kind != CHARSET_UTF8 || p[0] < 0xC2 || p[0] > 0xF4) return 1;
  const size_t whole = p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
  size_t n = 1;
  while (n < whole && n < left && (p[n] & 0xC0) == 0x80) ++n;
  return n;
}

// The character from `from` up whose bytes in `table` begin the text (the
// longest such); its length in bytes, or 0 when none does.
int match_char(const glyph *table, int from, const unsigned char *text, size_t length, uint8_t *c) {
  int best = 0;
  for (int candidate = from; candidate < 256; ++candidate) {
    const glyph &g = table[candidate];
    if (g.length > best && g.length <= length && std::memcmp(g.bytes, text, g.length) == 0) {
      best = g.length;
      *c = static_cast<uint8_t>(candidate);
    }
  }
  return best;
}

const bool learned_at_load = (learn(""), true);

}  // namespace

charset_kind charset_locale_kind() {
  return kind;
}

int charset_glyph(uint8_t c, char *out) {
  std::memcpy(out, glyphs[c].bytes, glyphs[c].length);
  return glyphs[c].length;
}

int charset_glyph_width(uint8_t c) {
  return glyphs[c].width;
}

int charset_cell_glyph(uint8_t c, char *out) {
  return glyphs[c].width == 1 ? charset_glyph(c, out) : 0;
}

int charset_read_glyph(const char *text, size_t length, uint8_t *c) {
  if (length == 0) return 0;
  const auto first = static_cast<unsigned char>(text[0]);
  if (first >= 0x20 && first < 0x7F) {
    *c = first;
    return 1;
  }
  return match_char(glyphs, 0x80, reinterpret_cast<const unsigned char *>(text), length, c);
}

size_t charset_to_cp437(const char *text, size_t length, char *out, size_t room, int *missing) {
  const auto *in = reinterpret_cast<const unsigned char *>(text);
  size_t at = 0, written = 0;
  int unknown = 0;
  while (at < length && written + 1 < room) {
    const unsigned char b = in[at];
    int code = -1;
    size_t used = 1;
    if (b >= 0x20 && b < 0x7F) {
      code = b;
    } else if (b >= 0x80) {
      // The characters 7Fh to FFh; the ones below 20h are the screen's
      // controls (line end, bell, escape...), so they are never made.
      uint8_t c = 0;
      const int n = match_char(chars, 0x7F, in + at, length - at, &c);
      if (n > 0) {
        code = c;
        used = static_cast<size_t>(n);
      } else {
        used = unknown_length(in + at, length - at);
      }
    }
    if (code < 0) {
      code = '?';
      ++unknown;
    }
    out[written++] = static_cast<char>(code);
    at += used;
  }
  if (room > 0) out[written] = 0;
  if (missing) *missing = unknown;
  return written;
}

size_t charset_from_cp437(const char *text, size_t length, char *out, size_t room) {
  size_t written = 0;
  for (size_t at = 0; at < length; ++at) {
    const auto c = static_cast<unsigned char>(text[at]);
    const glyph &g = chars[c];
    const bool same = c < 0x80;
    const size_t n = same ? 1 : g.length > 0 ? g.length : 1;
    if (written + n >= room) break;
    if (same)
      out[written] = static_cast<char>(c);
    else if (g.length > 0)
      std::memcpy(out + written, g.bytes, n);
    else
      out[written] = '?';
    written += n;
  }
  if (room > 0) out[written] = 0;
  return written;
}

int charset_utf8_glyph(uint8_t c, char *out) {
  return put_utf8(out, cp437[c]);
}

uint16_t charset_cp437(uint8_t c) {
  return cp437[c];
}

void charset_use_locale(const char *name) {
  (void)learned_at_load;
  learn(name);
}
