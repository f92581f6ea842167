// INI files: the handle table, opening and parsing, closing.
#include "support/ini.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/alloc.h"
#include "support/log.h"
#include "support/path.h"

// A handle is an index into this table. Static storage starts zeroed and a zero state means free,
// even before ini_init.
ini_file ini_files[INI_MAX_FILES];

namespace {

const char *skip_blanks(const char *p) {
  while (ini_is_blank(*p)) ++p;
  return p;
}

// A copy of text up to its first carriage return, line feed or Ctrl-Z.
char *copy_value(const char *text) {
  // strcspn also stops at the terminator, so a text without these bytes is copied whole; "ab\rc"
  // gives n = 2 and a 3-byte block.
  const size_t n = std::strcspn(text, "\r\n\x1a");
  char *copy = static_cast<char *>(sup_malloc(n + 1));
  if (copy) {
    std::memcpy(copy, text, n);
    copy[n] = 0;
  }
  return copy;
}

void free_sections(ini_section *section) {
  while (section) {
    ini_section *next_section = section->next;
    for (ini_key *key = section->keys; key;) {
      ini_key *next_key = key->next;
      sup_free(key->name);
      sup_free(key->value);
      sup_free(key);
      key = next_key;
    }
    sup_free(section->name);
    sup_free(section);
    section = next_section;
  }
}

void release(ini_file &slot) {
  sup_free(slot.path);
  free_sections(slot.sections);
  // Clearing the state frees the slot for ini_claim and drops the pointers to the freed blocks.
  slot = ini_file{};
}

// Reads a file line by line. A line ends at a line feed, a carriage return
// and line feed, or a lone carriage return; it yields at most
// INI_LINE_CHARS characters, and the rest of a longer one is the next line.
// A UTF-8 byte-order mark at the start of the file is skipped.
class line_reader {
 public:
  enum result { LINE, END, FAILED };

  explicit line_reader(std::FILE *in) : in_(in) {
    static const int mark[] = {0xEF, 0xBB, 0xBF};
    int seen[3];
    // n counts the mark bytes matched, so seen[n] is the first that differed. For a file starting
    // EF 41, n is 1, back_ receives 41 and then EF, and next() hands out EF before 41.
    int n = 0;
    while (n < 3 && (seen[n] = std::getc(in_)) == mark[n]) ++n;
    if (n == 3) return;
    // Not a mark: what was read goes back, the byte that differed first out.
    if (seen[n] != EOF) back_[held_++] = seen[n];
    while (n > 0) back_[held_++] = seen[--n];
  }

  // The next line into line (terminated), or the end of the file, or a read
  // error.
  result read(char (&line)[INI_LINE_BYTES]) {
    size_t n = 0;
    for (;;) {
      const int c = next();
      if (c == EOF) {
        if (std::ferror(in_)) return FAILED;
        // A last line without a line end has n > 0 and is still returned; the call after it gives
        // END.
        if (n == 0) return END;
        break;
      }
      if (c == '\n') break;
      if (c == '\r') {
        // A carriage return needs one byte of lookahead: in "a\rb" the b goes back to start the
        // next line.
        const int after = next();
        if (after != '\n' && after != EOF) back_[held_++] = after;
        break;
      }
      // Tested after the line ends, so a line of exactly 511 characters takes its own line feed
      // and leaves no empty line behind; a 512th character goes back and starts the next line.
      if (n == INI_LINE_CHARS) {
        back_[held_++] = c;
        break;
      }
      line[n++] = static_cast<char>(c);
    }
    line[n] = 0;
    return LINE;
  }

 private:
  int next() { return held_ ? back_[--held_] : std::getc(in_); }

  std::FILE *in_;
  // Three entries are the most held: the constructor leaves up to three, and read puts a byte back
  // only after next() has taken one.
  int back_[4];  // bytes read ahead, the next one last
  int held_ = 0;
};

// Parses the open file into the slot's model; false when the parse failed.
bool parse(std::FILE *in, ini_file &slot, uint32_t flags) {
  line_reader reader(in);
  char line[INI_LINE_BYTES];
  int number = 0;
  // The tails of the two lists keep file order without a walk. A new section resets last_key, so
  // the next key starts that section's own list.
  ini_section *last_section = nullptr;
  ini_key *last_key = nullptr;
  for (;;) {
    ++number;
    const line_reader::result got = reader.read(line);
    if (got == line_reader::END) return true;
    if (got == line_reader::FAILED) {
      if (flags & INI_REPORT_ERRORS) {
        std::perror(slot.path);
        rpt_error("%s: Error in line %d.\n", slot.path, number);
      }
      return false;
    }
    const char *p = skip_blanks(line);
    if (*p == '[') {
      const char *close = std::strchr(p + 1, ']');
      if (!close) {
        if (flags & INI_REPORT_ERRORS) rpt_error("%s: Missing ']' on line %d\n", slot.path, number);
        continue;
      }
      const std::string_view name(p + 1, static_cast<size_t>(close - p - 1));
      char text[INI_LINE_BYTES];
      // The line has at most 511 characters, two of them the brackets, so name and terminator fit
      // in text.
      std::memcpy(text, name.data(), name.size());
      text[name.size()] = 0;
      ini_section *section = ini_new_section(text, flags);
      // What was parsed so far already hangs on the slot, so ini_open frees it by releasing the
      // slot.
      if (!section) return false;
      (last_section ? last_section->next : slot.sections) = section;
      last_section = section;
      last_key = nullptr;
      continue;
    }
    if (!last_section || *p == '#' || *p == ';') continue;
    // The first '=' divides the line: "a = b=c" gives the name "a" and the value "b=c".
    const char *equals = std::strchr(p, '=');
    if (!equals) continue;
    const char *name_end = equals;
    while (name_end > p && ini_is_blank(name_end[-1])) --name_end;
    char name[INI_LINE_BYTES];
    std::memcpy(name, p, static_cast<size_t>(name_end - p));
    name[name_end - p] = 0;
    ini_key *key = ini_new_key(name, skip_blanks(equals + 1), flags);
    if (!key) return false;
    (last_key ? last_key->next : last_section->keys) = key;
    last_key = key;
  }
}

}  // namespace

bool ini_is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Letters fold by subtracting 32, so 'k' and 'K' match while bytes beyond ASCII must be equal. A
// shorter name fails where its terminator meets a character.
bool ini_same_name(const char *a, const char *b) {
  for (;; ++a, ++b) {
    char x = *a, y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
    if (x == 0) return true;
  }
}

void ini_init() {
  for (ini_file &slot : ini_files) slot = ini_file{};
}

ini_file *ini_slot(int handle, uint32_t flags) {
  if (handle >= 0 && handle < INI_MAX_FILES && (ini_files[handle].state & INI_IN_USE))
    return &ini_files[handle];
  if (flags & INI_REPORT_ERRORS) rpt_internal("invalid INI file handle (%d)\n", handle);
  return nullptr;
}

int ini_claim(const char *path, uint32_t flags) {
  // File names on this platform are case-sensitive: two paths that differ in
  // case name two files, so paths compare exactly.
  for (int i = 0; i < INI_MAX_FILES; ++i)
    if ((ini_files[i].state & INI_IN_USE) && std::strcmp(ini_files[i].path, path) == 0) return i;
  // Starts only after the whole table was searched for the path; taking a free slot on the way
  // could give one file two handles.
  for (int i = 0; i < INI_MAX_FILES; ++i) {
    if (ini_files[i].state & INI_IN_USE) continue;
    char *copy = sup_strdup(path);
    if (!copy) {
      if (flags & INI_REPORT_ERRORS) rpt_no_memory("INI file pathname");
      return -1;
    }
    // Without INI_LOADED here, ini_open can tell a fresh slot from a shared one.
    ini_files[i] = ini_file{copy, nullptr, INI_IN_USE};
    return i;
  }
  if (flags & INI_REPORT_ERRORS)
    rpt_fatal("Too many INI files open.  Maximum is %d.\n", INI_MAX_FILES);
  return -1;
}

ini_section *ini_new_section(const char *name, uint32_t flags) {
  auto *section = static_cast<ini_section *>(sup_malloc(sizeof(ini_section)));
  if (!section) {
    if (flags & INI_REPORT_ERRORS) rpt_no_memory("INI section descriptor");
    return nullptr;
  }
  *section = ini_section{nullptr, sup_strdup(name), nullptr};
  if (!section->name) {
    sup_free(section);
    if (flags & INI_REPORT_ERRORS) rpt_no_memory("INI section name");
    return nullptr;
  }
  return section;
}

ini_key *ini_new_key(const char *name, const char *value, uint32_t flags) {
  auto *key = static_cast<ini_key *>(sup_malloc(sizeof(ini_key)));
  if (!key) {
    if (flags & INI_REPORT_ERRORS) rpt_no_memory("INI key descriptor");
    return nullptr;
  }
  *key = ini_key{nullptr, sup_strdup(name), nullptr};
  if (!key->name) {
    sup_free(key);
    if (flags & INI_REPORT_ERRORS) rpt_no_memory("INI key name");
    return nullptr;
  }
  key->value = copy_value(value);
  if (!key->value) {
    sup_free(key->name);
    sup_free(key);
    if (flags & INI_REPORT_ERRORS) rpt_no_memory("INI key value");
    return nullptr;
  }
  return key;
}

int ini_open(const char *name, int *handle, uint32_t flags) {
  const char *path = find_in_path(name, std::getenv("PATH"));
  const bool create = (flags & INI_CREATE) != 0;
  const bool accessible = access(path, create ? R_OK | W_OK : R_OK) == 0;
  if (!accessible) {
    const int reason = errno;
    // With INI_REPORT_NO_FILE an inaccessible file fails the open even under INI_CREATE; without
    // it, INI_CREATE goes on to an empty model.
    if (flags & INI_REPORT_NO_FILE) {
      if (reason == ENOENT)
        rpt_warning("Cannot find initialization file \"%s\".\n", path);
      else if (reason == EACCES)
        rpt_warning("Cannot open \"%s\" for reading.\n", path);
      return 0;
    }
    if (!create) return 0;
  }
  const int slot_index = ini_claim(path, flags);
  if (slot_index < 0) return 0;
  *handle = slot_index;
  ini_file &slot = ini_files[slot_index];
  // An equal path is already in memory: its model is shared as it stands, unsaved changes
  // included, and the file is not read again.
  if (slot.state & INI_LOADED) return 1;
  if (!accessible) {
    slot.state |= INI_LOADED;
    return 1;
  }
  std::FILE *in = std::fopen(slot.path, "r");
  if (!in) {
    if (flags & (INI_REPORT_ERRORS | INI_REPORT_NO_FILE)) std::perror(slot.path);
    release(slot);
    return 0;
  }
  const bool parsed = parse(in, slot, flags);
  std::fclose(in);
  if (!parsed) {
    release(slot);
    return 0;
  }
  slot.state |= INI_LOADED;
  return 1;
}

// Opens are not counted: one close ends the handle for every caller that shares it, along with the
// names and pointers handed out from its model.
int ini_close(int handle, uint32_t flags) {
  ini_file *slot = ini_slot(handle, flags);
  if (!slot) return 0;
  release(*slot);
  return 1;
}
