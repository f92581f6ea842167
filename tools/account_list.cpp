#include "tools/account_list.h"

#include <algorithm>
#include <cstdio>
#include <unordered_map>

#include "platform/charset.h"

namespace {

std::string hex_byte(unsigned char b) {
  char text[8];
  std::snprintf(text, sizeof text, "%02Xh", b);
  return text;
}

// The code point of the UTF-8 character at the start of text, and its
// bytes; 0 bytes when text begins with none.
int utf8_character(std::string_view text, uint32_t *code) {
  const auto b = static_cast<unsigned char>(text[0]);
  const int n = b < 0x80                ? 1
                : b >= 0xC2 && b < 0xE0 ? 2
                : b >= 0xE0 && b < 0xF0 ? 3
                : b >= 0xF0 && b < 0xF5 ? 4
                                        : 0;
  if (n == 0 || text.size() < static_cast<size_t>(n)) return 0;
  uint32_t c = n == 1 ? b : b & (0x7F >> n);
  for (int i = 1; i < n; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    c = c << 6 | (next & 0x3F);
  }
  static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < least[n] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return 0;
  *code = c;
  return n;
}

// Why the character at the start of text (a field of a list) has no code
// page 437 form, in words.
std::string why_no_form(std::string_view text) {
  const auto b = static_cast<unsigned char>(text[0]);
  if (b < 0x20 || b == 0x7F)
    return "a control character (" + hex_byte(b) + "), which no account holds";
  switch (charset_locale_kind()) {
    case CHARSET_UTF8: {
      uint32_t code = 0;
      if (utf8_character(text, &code) == 0)
        return "bytes that are no UTF-8 text, the locale's character set (a list in another "
               "one? iconv converts it: iconv -f CP437 -t UTF-8 for a list from DOS)";
      char shown[16];
      std::snprintf(shown, sizeof shown, "U+%04X", code);
      // A C1 control is named by its number alone, never written out, and so
      // are the characters that steer a terminal's text (directions, joiners).
      if (code < 0xA0) return std::string("the control character ") + shown;
      // Nor is one that shows nothing of its own: a soft hyphen, a combining
      // mark, a variation selector, a byte order mark.
      if ((code >= 0x2000 && code < 0x2070) || code >= 0xFFF0 || code == 0xAD ||
          (code >= 0x300 && code < 0x370) || (code >= 0xFE00 && code < 0xFE10) || code == 0xFEFF)
        return std::string("the character ") + shown +
               ", which code page 437, the account file's character set, lacks";
      std::string why(1, '"');
      why.append(text.substr(0, static_cast<size_t>(utf8_character(text, &code))));
      return why.append("\" (").append(shown).append(
          "), which code page 437, the account file's character set, lacks");
    }
    case CHARSET_ASCII:
      return "the byte " + hex_byte(b) +
             ", and the locale's character set is ASCII (LANG is C, POSIX or not set): run it "
             "in the list's locale, such as LC_ALL=C.UTF-8 for a list in UTF-8";
    case CHARSET_8BIT:
      if (b < 0xA0) return "the byte " + hex_byte(b) + ", a control in the locale's character set";
      return "the character " + hex_byte(b) +
             " of the locale's character set, which code page 437, the account file's "
             "character set, lacks";
    default:
      return "a character that code page 437, the account file's character set, lacks, or "
             "bytes that are no text in the locale's character set";
  }
}

// A field of a list line in code page 437 into *out; false with *why.
bool to_cp437(std::string_view text, const char *field, std::string *out, std::string *why) {
  out->clear();
  for (size_t at = 0; at < text.size();) {
    uint8_t c = 0;
    const int n = charset_read_glyph(text.data() + at, text.size() - at, &c);
    if (n <= 0) {
      *why = std::string("the ") + field + " holds " + why_no_form(text.substr(at));
      return false;
    }
    out->push_back(static_cast<char>(c));
    at += static_cast<size_t>(n);
  }
  return true;
}

// A field as a message quotes it: its first BALANCE_SHOWN bytes, each that is
// not printable ASCII (a control, an escape sequence's start, a byte of
// another character) as '?', and "..." when there are more, so that no byte
// of the list can act on the terminal or flood it.
constexpr size_t BALANCE_SHOWN = 24;
std::string quoted(std::string_view text) {
  std::string out(1, '"');
  for (size_t i = 0; i < text.size() && i < BALANCE_SHOWN; ++i)
    out += text[i] >= 0x20 && text[i] < 0x7F ? text[i] : '?';
  return out.append(text.size() > BALANCE_SHOWN ? "...\"" : "\"");
}

bool read_balance(std::string_view text, int32_t *out, std::string *why) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  const std::string shown = "the balance " + quoted(text);
  if (text.empty()) {
    *why = "the balance is empty";
    return false;
  }
  size_t at = 0;
  const bool negative = text[0] == '-';
  if (text[0] == '-' || text[0] == '+') at = 1;
  int64_t value = 0;
  if (at == text.size()) {
    *why = shown + " is not a whole number";
    return false;
  }
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') {
      *why = shown + " is not a whole number";
      return false;
    }
    value = value * 10 + (text[at] - '0');
    if (value > 2147483648LL) break;
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) {
    *why = shown + " is beyond the signed 32-bit range, from -2147483648 to 2147483647";
    return false;
  }
  *out = static_cast<int32_t>(value);
  return true;
}

// How key 0 tells ids apart: their first 30 bytes, the letters a to z as A to Z.
std::string key_of(const std::string &id) {
  std::string key = id.substr(0, ACCOUNT_LIST_KEY_BYTES);
  for (char &c : key)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return key;
}

bool blank(std::string_view line) {
  return line.find_first_not_of(' ') == std::string_view::npos;
}

// Reads one line that says something; false with *why.
bool read_line(std::string_view line, listed_account *a, std::string *why) {
  // A line end of CR alone leaves the whole list one line, with CRs in it.
  if (line.find('\r') != std::string_view::npos) {
    *why =
        "a carriage return (0Dh) inside the line: a list whose lines end in a carriage "
        "return alone, as old Mac files do? tr '\\r' '\\n' < LIST > accounts.txt converts it";
    return false;
  }
  std::vector<std::string_view> fields;
  for (size_t at = 0;;) {
    const size_t tab = line.find('\t', at);
    fields.push_back(line.substr(at, tab == std::string_view::npos ? tab : tab - at));
    if (tab == std::string_view::npos) break;
    at = tab + 1;
  }
  if (fields.size() != 3) {
    *why = std::to_string(fields.size()) + (fields.size() == 1 ? " field" : " fields") +
           ", where a line has three: the user id, a tab, the class, a tab and the balance";
    if (fields.size() == 1 && line.find(' ') != std::string_view::npos)
      *why += " (blanks do not part the fields: tabs do)";
    return false;
  }
  if (fields[0].empty()) {
    *why = "the user id is empty";
    return false;
  }
  if (!to_cp437(fields[0], "user id", &a->id, why) || !to_cp437(fields[1], "class", &a->cls, why))
    return false;
  if (a->id.size() > ACCOUNT_LIST_ID_LIMIT) {
    *why = "the user id has " + std::to_string(a->id.size()) + " characters, and at most " +
           std::to_string(ACCOUNT_LIST_ID_LIMIT) + " fit";
    return false;
  }
  if (a->cls.size() > ACCOUNT_LIST_CLASS_LIMIT) {
    *why = "the class has " + std::to_string(a->cls.size()) + " characters, and vtrel selects " +
           "classes of at most " + std::to_string(ACCOUNT_LIST_CLASS_LIMIT);
    return false;
  }
  return read_balance(fields[2], &a->balance, why);
}

}  // namespace

void account_list_read(std::string_view text, account_list *out) {
  *out = account_list{};
  // A byte order mark: a list in UTF-16 (a spreadsheet's "Unicode text"), of
  // which every line would be refused, is named once; one in UTF-8 (an
  // editor's or a spreadsheet's mark) is no part of the first id, and in
  // another locale it would be read as three letters of it.
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
    out->faults.push_back(
        {1,
         "the list is UTF-16 text (it begins with UTF-16's byte order mark, as a "
         "spreadsheet's Unicode text does): convert it first, such as iconv -f UTF-16 -t "
         "UTF-8 LIST > accounts.txt",
         true});
    return;
  }
  // A file of another kind is named as a whole, not line by line: its bytes
  // would read as lines of one field, or of carriage returns.
  if (text.starts_with(std::string_view("SQLite format 3\0", 16))) {
    out->faults.push_back({1,
                           "it is a record file (an account file?), not a list: vtrel-accounts "
                           "list, run beside an account file, writes the list of it",
                           true});
    return;
  }
  if (const size_t zero = text.find('\0'); zero != std::string_view::npos) {
    const auto line =
        static_cast<uint32_t>(1 + std::count(text.begin(), text.begin() + zero, '\n'));
    out->faults.push_back(
        {line,
         "a zero byte, which no text has: the list is a file of another kind, such as "
         "UTF-16 text (iconv -f UTF-16 -t UTF-8 converts it), a spreadsheet's own (save "
         "it as tab-separated text) or a sequential file (rmutil load takes that)",
         true});
    return;
  }
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (charset_locale_kind() != CHARSET_UTF8) {
      out->faults.push_back(
          {1,
           "the list begins with UTF-8's byte order mark: it is UTF-8 text, and the locale's "
           "character set is another; run it in a UTF-8 locale, such as LC_ALL=C.UTF-8",
           true});
      return;
    }
    text.remove_prefix(3);
  }
  std::unordered_map<std::string, uint32_t> line_of_key;
  uint32_t number = 0;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? text.size() : end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (blank(line) || line[0] == '#') continue;
    listed_account a;
    a.line = number;
    std::string why;
    if (!read_line(line, &a, &why)) {
      out->faults.push_back({number, why});
      continue;
    }
    const auto [earlier, fresh] = line_of_key.try_emplace(key_of(a.id), number);
    if (!fresh) {
      out->faults.push_back(
          {number, "its user id is that of line " + std::to_string(earlier->second) +
                       " (ids are told apart by their first 30 characters, letters in either "
                       "case)"});
      continue;
    }
    out->accounts.push_back(std::move(a));
  }
}

user_account account_list_record(const listed_account &a) {
  user_account record{};
  std::memcpy(record.user_id, a.id.data(), a.id.size());
  std::memcpy(record.user_class, a.cls.data(), a.cls.size());
  account_set_credits(record, a.balance);
  return record;
}

namespace {

// A stored field in the locale's charset, appended to *line; false with *why.
bool append_field(const char *text, size_t length, const char *field, std::string *line,
                  std::string *why) {
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char glyph[CHARSET_GLYPH_BYTES];
    const int n = c >= 0x20 && c != 0x7F ? charset_glyph(c, glyph) : 0;
    if (n == 0) {
      *why = std::string("its ") + field + " holds the byte " + hex_byte(c) +
             (c < 0x20 || c == 0x7F ? ", a control, which a list cannot show"
                                    : ", whose character the locale's character set lacks");
      return false;
    }
    line->append(glyph, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool account_list_line(const user_account &a, std::string *line, std::string *why) {
  line->clear();
  // Such a line would be read back as a comment: the account would be lost.
  if (a.user_id[0] == '#') {
    *why = "its user id begins with #, and a list reads such a line as a comment";
    return false;
  }
  if (!append_field(a.user_id, account_id_length(a), "user id", line, why)) return false;
  line->push_back('\t');
  if (!append_field(a.user_class, account_class_length(a), "class", line, why)) return false;
  line->append(1, '\t').append(std::to_string(account_credits(a))).append(1, '\n');
  return true;
}
