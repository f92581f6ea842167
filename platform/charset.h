// The character set of the locale the program runs in, and the code page 437
// characters in it.
//
// The locale is the one the environment names for character handling
// (LC_ALL, else LC_CTYPE, else LANG), read once while the program loads, so
// that nothing here needs memory later. A locale whose name says UTF-8
// ("en_US.UTF-8", "C.utf8") is UTF-8 whether or not it is installed; any other
// that is not installed counts as C, as it does for the C library. The C
// library's own locale stays C for the program (it is set to the
// environment's only while the table of characters is made, at load).
//
// A character "shows" in the charset when the charset has it, the locale
// gives it a width, and its bytes hold no control: no byte below 20h, no 7Fh,
// and in a charset of one byte per character no byte from 80h to 9Fh, which
// an 8-bit terminal takes as a C1 control (9Bh is CSI). Single-threaded
// after load.
#pragma once

#include <cstddef>
#include <cstdint>

enum charset_kind {
  CHARSET_UTF8,       // UTF-8
  CHARSET_ASCII,      // C, POSIX: ASCII only
  CHARSET_8BIT,       // another charset of one byte per character (ISO-8859-1, KOI8-R...)
  CHARSET_MULTIBYTE,  // another charset of several bytes per character (EUC-JP...)
};

constexpr int CHARSET_GLYPH_BYTES = 4;  // the most bytes one character takes here

charset_kind charset_locale_kind();

// The bytes of the code page 437 character c in the locale's charset, into
// out (room for CHARSET_GLYPH_BYTES); returns their number, or 0 when the
// character does not show in the charset.
int charset_glyph(uint8_t c, char *out);
// The columns a terminal gives that character in the locale (wcwidth): 1,
// or 2 for the wide characters of a charset such as EUC-JP or GB18030,
// where even lines and blocks may be wide; 0 when it does not show.
int charset_glyph_width(uint8_t c);
// The same bytes as charset_glyph, but only for a character that shows in
// one column, as a cell of the screen must; 0 for any other.
int charset_cell_glyph(uint8_t c, char *out);
// The code page 437 character, 20h to FFh but 7Fh, whose bytes in the
// locale's charset begin text (length bytes): stores it in *c and returns the
// number of its bytes, or returns 0 when no such character shows there. Bytes
// 20h to 7Eh stand for themselves.
int charset_read_glyph(const char *text, size_t length, uint8_t *c);
// The same in UTF-8, whatever the locale; every character shows.
int charset_utf8_glyph(uint8_t c, char *out);
// The Unicode code point of the code page 437 character c.
uint16_t charset_cp437(uint8_t c);
// Converts `length` bytes of text in the locale's charset (a name, an
// argument) to code page 437 for the screen: each character code page 437
// holds becomes its byte, and any other (a control, a character it lacks,
// bytes that are no character of the charset) one '?'; so do the characters
// whose code page 437 bytes are below 20h, which the screen takes as
// controls. One byte per character: cutting the result never splits one.
// Writes at most room - 1 bytes and a terminating zero (room > 0), and
// returns the bytes written; *missing, when given, gets the number of '?'
// put in for characters that had no byte.
size_t charset_to_cp437(const char *text, size_t length, char *out, size_t room,
                        int *missing = nullptr);
// The other way, for a file the operator reads (a log): `length` bytes of
// code page 437 text into the locale's charset, the bytes below 80h as they
// are (line ends stay line ends) and each character the charset lacks as
// '?'. Writes at most room - 1 bytes and a terminating zero (room > 0);
// returns the bytes written.
size_t charset_from_cp437(const char *text, size_t length, char *out, size_t room);

// Test seam: the charset of the locale `name` (as LC_ALL would name it),
// in place of the environment's.
void charset_use_locale(const char *name);
