// INI files: lookups, enumeration, typed getters and setters, writing back.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/files.h"
#include "support/alloc.h"
#include "support/ini.h"
#include "support/log.h"

namespace {

const char *const true_words[] = {"t", "true", "yes", "ok", "enable", "enabled", "on", "1"};
const char *const false_words[] = {"f", "false", "no", "disable", "disabled", "off", "0"};

// strtol and strtoul as a 32-bit library converts, base 0.
int32_t to_long32(const char *text) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 0);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

uint32_t to_ulong32(const char *text) {
  const char *p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return 0;  // a sign must be followed by a digit
  errno = 0;
  const unsigned long long magnitude = std::strtoull(p, nullptr, 0);
  if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
  const uint32_t v = static_cast<uint32_t>(magnitude);
  return negative ? 0u - v : v;
}

// Why the section, key and value would not read back from a saved file as
// they are, or would change its structure; null when they can be stored.
const char *unwritable(const char *section, const char *key, const char *value) {
  if (std::strpbrk(section, "]\r\n")) return "the section name holds ']' or a line end";
  if (std::strlen(section) > INI_LINE_CHARS - 2) return "the section name is too long";
  const size_t key_length = std::strlen(key);
  if (std::strpbrk(key, "=\r\n")) return "the key name holds '=' or a line end";
  if (key_length && (ini_is_blank(key[0]) || ini_is_blank(key[key_length - 1])))
    return "the key name begins or ends with a blank";
  if (key[0] && std::strchr("[#;", key[0])) return "the key name begins with '[', '#' or ';'";
  if (std::strpbrk(value, "\r\n\x1a")) return "the value holds a line end or Ctrl-Z";
  if (ini_is_blank(value[0])) return "the value begins with a blank";
  if (key_length + std::strlen(value) > INI_LINE_CHARS - 1)
    return "the key name and value are too long";
  return nullptr;
}

// The value of a key into a 512-byte buffer of the getter's own.
bool read_value(int handle, const char *section, const char *key, char *text, uint32_t flags) {
  int length = 0;
  return ini_get_string(handle, section, key, text, INI_LINE_BYTES, &length, flags) == 1;
}

}  // namespace

ini_section *ini_find_section(int handle, const char *section, uint32_t flags) {
  ini_file *slot = ini_slot(handle, flags);
  if (!slot) return nullptr;
  for (ini_section *s = slot->sections; s; s = s->next)
    if (ini_same_name(s->name, section)) return s;
  if (flags & INI_REPORT_NO_SECTION)
    rpt_error("No such section \"[%s]\" in file \"%s\"\n", section, slot->path);
  return nullptr;
}

ini_key *ini_find_key(int handle, const char *section, const char *key, uint32_t flags) {
  ini_file *slot = ini_slot(handle, flags);
  if (!slot) return nullptr;
  if (ini_section *s = ini_find_section(handle, section, flags))
    for (ini_key *k = s->keys; k; k = k->next)
      if (ini_same_name(k->name, key)) return k;
  if (flags & INI_REPORT_NO_KEY)
    rpt_error("No such key \"%s\" in section \"[%s]\" in file \"%s\"\n", key, section, slot->path);
  return nullptr;
}

int ini_first_section(int handle, const char **section, uint32_t flags) {
  ini_file *slot = ini_slot(handle, flags);
  if (!slot || !slot->sections) return 0;
  *section = slot->sections->name;
  return 1;
}

int ini_next_section(int handle, const char **section, uint32_t flags) {
  ini_file *slot = ini_slot(handle, flags);
  if (!slot) return 0;
  ini_section *from = nullptr;
  for (ini_section *s = slot->sections; s && !from; s = s->next)
    if (s->name == *section) from = s;
  if (!from) from = ini_find_section(handle, *section, flags);
  if (!from || !from->next) return 0;
  *section = from->next->name;
  return 1;
}

int ini_first_key(int handle, const char *section, const char **key, uint32_t flags) {
  ini_section *s = ini_find_section(handle, section, flags);
  if (!s || !s->keys) return 0;
  *key = s->keys->name;
  return 1;
}

int ini_next_key(int handle, const char *section, const char **key, uint32_t flags) {
  ini_section *s = ini_find_section(handle, section, flags);
  if (!s) return 0;
  ini_key *from = nullptr;
  for (ini_key *k = s->keys; k && !from; k = k->next)
    if (k->name == *key) from = k;
  if (!from) from = ini_find_key(handle, section, *key, flags);
  if (!from || !from->next) return 0;
  *key = from->next->name;
  return 1;
}

int ini_get_string(int handle, const char *section, const char *key, char *buffer, int size,
                   int *length, uint32_t flags) {
  ini_key *k = ini_find_key(handle, section, key, flags);
  if (!k || size < 1) return 0;
  *length = 0;
  for (const char *v = k->value; *v && *length < size - 1; ++v) buffer[(*length)++] = *v;
  buffer[*length] = 0;
  return 1;
}

int ini_get_bool(int handle, const char *section, const char *key, int *value, uint32_t flags) {
  char text[INI_LINE_BYTES];
  if (!read_value(handle, section, key, text, flags)) return 0;
  for (const char *w : true_words)
    if (ini_same_name(text, w)) return *value = 1, 1;
  for (const char *w : false_words)
    if (ini_same_name(text, w)) return *value = 0, 1;
  return 0;
}

// Reads the value and stores convert(value) as T.
template <typename T, typename Convert>
int get_number(int handle, const char *section, const char *key, T *value, uint32_t flags,
               Convert convert) {
  char text[INI_LINE_BYTES];
  if (!read_value(handle, section, key, text, flags)) return 0;
  *value = static_cast<T>(convert(text));
  return 1;
}

int ini_get_int(int handle, const char *section, const char *key, int16_t *value, uint32_t flags) {
  return get_number(handle, section, key, value, flags, to_long32);
}

int ini_get_uint(int handle, const char *section, const char *key, uint16_t *value,
                 uint32_t flags) {
  return get_number(handle, section, key, value, flags, to_ulong32);
}

int ini_get_long(int handle, const char *section, const char *key, int32_t *value, uint32_t flags) {
  return get_number(handle, section, key, value, flags, to_long32);
}

int ini_get_ulong(int handle, const char *section, const char *key, uint32_t *value,
                  uint32_t flags) {
  return get_number(handle, section, key, value, flags, to_ulong32);
}

int ini_set_string(int handle, const char *section, const char *key, const char *value,
                   uint32_t flags) {
  ini_file *slot = ini_slot(handle, flags);
  if (!slot) return 0;
  if (const char *reason = unwritable(section, key, value)) {
    if (flags & INI_REPORT_ERRORS)
      rpt_error("Cannot set key \"%s\" in section \"[%s]\" in file \"%s\": %s.\n", key, section,
                slot->path, reason);
    return 0;
  }
  if (ini_key *k = ini_find_key(handle, section, key, flags)) {
    const size_t n = std::strlen(value) + 1;
    char *grown = static_cast<char *>(sup_realloc(k->value, n));
    if (!grown) {
      if (flags & INI_REPORT_ERRORS) rpt_no_memory("INI key value");
      return 0;  // the old value stays in place
    }
    std::memcpy(grown, value, n);
    k->value = grown;
    return 1;
  }
  ini_key *k = ini_new_key(key, value, flags);
  if (!k) return 0;
  ini_section *s = ini_find_section(handle, section, flags);
  if (!s) {
    s = ini_new_section(section, flags);
    if (!s) {
      sup_free(k->name);
      sup_free(k->value);
      sup_free(k);
      return 0;
    }
    ini_section **tail = &slot->sections;
    while (*tail) tail = &(*tail)->next;
    *tail = s;
  }
  ini_key **tail = &s->keys;
  while (*tail) tail = &(*tail)->next;
  *tail = k;
  return 1;
}

int ini_set_bool(int handle, const char *section, const char *key, int value, uint32_t flags) {
  return ini_set_string(handle, section, key, value ? "TRUE" : "FALSE", flags);
}

#define NUMBER_SETTER(name, type, format, cast)                                            \
  int name(int handle, const char *section, const char *key, type value, uint32_t flags) { \
    char text[32];                                                                         \
    std::snprintf(text, sizeof text, format, static_cast<cast>(value));                    \
    return ini_set_string(handle, section, key, text, flags);                              \
  }

NUMBER_SETTER(ini_set_int, int16_t, "%d", int)
NUMBER_SETTER(ini_set_uint, uint16_t, "%u", unsigned)
NUMBER_SETTER(ini_set_long, int32_t, "%ld", long)
NUMBER_SETTER(ini_set_ulong, uint32_t, "%lu", unsigned long)

namespace {

// Writes the model; false at the first write that fails.
bool write_model(std::FILE *out, const ini_file &slot) {
  for (const ini_section *s = slot.sections; s; s = s->next) {
    if (std::fprintf(out, "[%s]\n", s->name) < 0) return false;
    for (const ini_key *k = s->keys; k; k = k->next) {
      // The blanks around '=' only where the line still reads back whole.
      const bool spaced = std::strlen(k->name) + 3 + std::strlen(k->value) <= INI_LINE_CHARS;
      if (std::fprintf(out, spaced ? "%s = %s\n" : "%s=%s\n", k->name, k->value) < 0) return false;
    }
    if (std::fputs("\n", out) == EOF) return false;
  }
  return true;
}

// Writes the model into out, flushes it and closes it; false, with errno of
// the first failure, when any step failed.
bool write_and_close(std::FILE *out, const ini_file &slot) {
  const bool written = write_model(out, slot) && std::fflush(out) == 0;
  const int reason = errno;
  const bool closed = std::fclose(out) == 0;
  if (!written) errno = reason;
  return written && closed;
}

// Saves over a regular file, or creates one: the model is written into a new
// file beside the target (file_replacement), with the old file's permissions
// and owner (a new file's as the umask gives them), and renamed over the
// target only when it is complete on the disk. False, with errno, when the
// target was not replaced; the file beside it is gone then.
bool save_beside(const ini_file &slot, const std::string &target, const struct stat *old) {
  file_replacement beside;
  if (!beside.make(target, "ini-save", old ? 0600 : 0666)) return false;
  if (old && !beside.keep_owner_and_mode(*old)) return false;
  std::FILE *out = beside.stream("w");
  return out && write_model(out, slot) && beside.install();
}

}  // namespace

int ini_save(int handle, uint32_t flags) {
  ini_file *slot = ini_slot(handle, flags);
  if (!slot) return 0;
  // Through a symbolic link the file it names is replaced; the link stays.
  std::string target = slot->path;
  if (char *real = realpath(slot->path, nullptr)) {
    target = real;
    std::free(real);
  }
  struct stat old;
  const bool exists = stat(target.c_str(), &old) == 0;
  bool saved = false;
  if (exists && !S_ISREG(old.st_mode)) {
    // A device or a FIFO: renaming over it would destroy it, and it holds no
    // old contents to keep.
    std::FILE *out = std::fopen(target.c_str(), "w");
    saved = out && write_and_close(out, *slot);
  } else {
    saved = save_beside(*slot, target, exists ? &old : nullptr);
  }
  if (saved) return 1;
  std::perror(slot->path);
  if (flags & INI_REPORT_ERRORS) rpt_error("Cannot save INI file \"%s\".\n", slot->path);
  return 0;
}
