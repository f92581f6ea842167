// rmutil stat: a file's layout and counts, and the create command line that
// makes an empty file of the same layout.
#include <cstdio>
#include <string>
#include <vector>

#include "recman/layout.h"
#include "recman/recman.h"
#include "recman/status.h"
#include "tools/rmutil_shared.h"

namespace {

// What stat shows of a file: its layout and counts; a damaged value is 0 (the
// page size) or -1.
struct file_facts {
  rm_layout layout;
  int64_t records = -1;
  std::vector<int64_t> distinct;  // per key
};

// The facts of a layout block as Stat gives it.
bool facts_of_layout_block(const uint8_t *d, uint16_t length, file_facts *out) {
  if (rm_parse_layout_block(d, length, &out->layout) != 0) return false;
  out->records = rmutil_get32(d + 6);
  const uint8_t *s = d + LAYOUT_HEADER_BYTES;
  for (const rm_key &k : out->layout.keys) {
    out->distinct.push_back(rmutil_get32(s + 6));
    s += LAYOUT_SEGMENT_BYTES * k.segments.size();
  }
  return true;
}

// The type of a segment as stat shows it and create takes it.
const char *type_name(const rm_segment &s) {
  return s.type == TYPE_ZSTRING    ? "zstring"
         : s.type == TYPE_INTEGER  ? "integer"
         : s.type == TYPE_UNSIGNED ? "unsigned"
                                   : "string";
}

// The --key argument of one segment: position, length, the type unless it
// is string, the flags.
std::string keydef_of(const rm_segment &s) {
  std::string keydef = std::to_string(s.position) + ":" + std::to_string(s.length);
  const std::string type = type_name(s);
  if (type != "string") keydef += ":" + type;
  static const struct {
    uint16_t flag;
    const char *word;
  } words[] = {{SEG_DUPLICATES, "dup"},
               {SEG_MODIFIABLE, "mod"},
               {SEG_NOCASE, "nocase"},
               {SEG_DESCENDING, "desc"},
               {SEG_CONTINUES, "seg"}};
  for (const auto &w : words)
    if (s.flags & w.flag) keydef += std::string(":") + w.word;
  return keydef;
}

std::string number_or_damaged(int64_t n) {
  return n < 0 ? std::string("damaged") : std::to_string(n);
}

void show(const char *file, const file_facts &f) {
  const rm_layout &layout = f.layout;
  rmutil_print("file         %s\n", file);
  rmutil_print("record       %u bytes, %s\n", layout.record_length,
               layout.variable ? "variable length (fixed part)" : "fixed length");
  rmutil_print("page size    %s\n",
               number_or_damaged(layout.page_size ? layout.page_size : -1).c_str());
  rmutil_print("records      %s\n", number_or_damaged(f.records).c_str());
  std::string create = "rmutil create " + rmutil_shell_word(file) + " --record-length " +
                       std::to_string(layout.record_length);
  if (layout.variable) create += " --variable";
  if (layout.page_size && layout.page_size != 4096)
    create += " --page-size " + std::to_string(layout.page_size);
  for (size_t k = 0; k < layout.keys.size(); ++k) {
    const rm_key &key = layout.keys[k];
    const size_t n = key.segments.size();
    const int64_t distinct = k < f.distinct.size() ? f.distinct[k] : -1;
    rmutil_print("key %-8zu %zu segment%s, %s%s, %s distinct values\n", k, n, n == 1 ? "" : "s",
                 key.duplicates ? "duplicates" : "unique", key.modifiable ? ", modifiable" : "",
                 distinct < 0 ? "damaged count of" : std::to_string(distinct).c_str());
    for (const rm_segment &s : key.segments) {
      rmutil_print("  segment    position %u, length %u, %s%s%s\n", s.position, s.length,
                   type_name(s), s.flags & SEG_NOCASE ? ", case-insensitive" : "",
                   s.flags & SEG_DESCENDING ? ", descending" : "");
      create += " --key " + keydef_of(s);
    }
  }
  rmutil_print("create       %s\n", create.c_str());
}

// A file whose open or Stat fails for damage that no record needs: its
// layout as read past that damage, and what is wrong, with the next step.
// False when the layout itself cannot be read.
bool show_damaged(const char *file, const char *refused) {
  rm_damaged_layout damaged;
  if (rm_read_damaged_layout(file, &damaged) != 0 || damaged.damage.empty()) return false;
  show(file, file_facts{damaged.layout, damaged.records, damaged.distinct});
  std::string what;
  for (const std::string &d : damaged.damage) what += (what.empty() ? "" : "; ") + d;
  std::fprintf(stderr, "rmutil: %s: %s: %s; the layout above is read past it; %s\n",
               rmutil_message_name(file).c_str(), refused, what.c_str(),
               rmutil_salvage_hint(file).c_str());
  return true;
}

}  // namespace

int rmutil_stat(int argc, char **argv) {
  if (argc != 3) return rmutil_usage_error("stat takes one file");
  const char *file = argv[2];
  rmutil_file f;
  if (const int status = f.open(file, -2)) {
    if ((status == RM_NOT_A_RECORD_FILE || status == RM_IO_ERROR) &&
        show_damaged(file, "the record manager refuses to open the file"))
      return RMUTIL_PROBLEMS;
    return rmutil_failed(file, "open", status);
  }
  std::vector<uint8_t> data(RMUTIL_MAX_RECORD);
  uint16_t length = RMUTIL_MAX_RECORD;
  char key[256] = {};
  if (const int status = rmutil_call(RM_OP_STAT, f.block, data.data(), &length, key, 0)) {
    if (status == RM_IO_ERROR && show_damaged(file, "the record manager cannot give its counts"))
      return RMUTIL_PROBLEMS;
    return rmutil_failed(file, "stat", status);
  }
  file_facts facts;
  if (!facts_of_layout_block(data.data(), length, &facts))
    return rmutil_failed(file, "stat", RM_IO_ERROR);
  show(file, facts);
  return RMUTIL_DONE;
}
