// rmutil stat: a file's layout and counts, and the create command line that
// makes an empty file of the same layout.
#include <string>
#include <vector>

#include "recman/layout.h"
#include "tools/rmutil_shared.h"

namespace {

// The type of a segment as stat shows it and create takes it.
const char *type_name(const uint8_t *segment) {
  const uint16_t f = rmutil_get16(segment + 4);
  const uint8_t type = (f & SEG_EXTENDED) ? segment[10]
                       : (f & SEG_BINARY) ? TYPE_UNSIGNED
                                          : TYPE_STRING;
  return type == TYPE_ZSTRING    ? "zstring"
         : type == TYPE_INTEGER  ? "integer"
         : type == TYPE_UNSIGNED ? "unsigned"
                                 : "string";
}

// The --key argument of one segment: position, length, the type unless it
// is string, the flags.
std::string key_spec(const uint8_t *segment) {
  const uint16_t f = rmutil_get16(segment + 4);
  std::string spec =
      std::to_string(rmutil_get16(segment)) + ":" + std::to_string(rmutil_get16(segment + 2));
  const std::string type = type_name(segment);
  if (type != "string") spec += ":" + type;
  static const struct {
    uint16_t flag;
    const char *word;
  } words[] = {{SEG_DUPLICATES, "dup"},
               {SEG_MODIFIABLE, "mod"},
               {SEG_NOCASE, "nocase"},
               {SEG_DESCENDING, "desc"},
               {SEG_CONTINUES, "seg"}};
  for (const auto &w : words)
    if (f & w.flag) spec += std::string(":") + w.word;
  return spec;
}

}  // namespace

int rmutil_stat(int argc, char **argv) {
  if (argc != 3) return rmutil_usage_error("stat takes one file");
  const char *file = argv[2];
  rmutil_file f;
  if (const int status = f.open(file, -2)) return rmutil_failed(file, "open", status);
  std::vector<uint8_t> data(RMUTIL_MAX_RECORD);
  uint16_t length = RMUTIL_MAX_RECORD;
  char key[256] = {};
  if (const int status = rmutil_call(15, f.block, data.data(), &length, key, 0))
    return rmutil_failed(file, "stat", status);
  const uint8_t *d = data.data();
  const uint16_t keys = rmutil_get16(d + 4);
  const bool variable = rmutil_get16(d + 10) & FILE_VARIABLE;
  rmutil_print("file         %s\n", file);
  rmutil_print("record       %u bytes, %s\n", rmutil_get16(d),
               variable ? "variable length (fixed part)" : "fixed length");
  rmutil_print("page size    %u\n", rmutil_get16(d + 2));
  rmutil_print("records      %u\n", rmutil_get32(d + 6));
  std::string create = "rmutil create " + rmutil_shell_word(file) + " --record-length " +
                       std::to_string(rmutil_get16(d));
  if (variable) create += " --variable";
  if (rmutil_get16(d + 2) != 4096) create += " --page-size " + std::to_string(rmutil_get16(d + 2));
  const uint8_t *s = d + SPEC_HEADER_BYTES;
  for (unsigned k = 0; k < keys; ++k) {
    std::vector<const uint8_t *> segs;
    do {
      segs.push_back(s);
      s += SPEC_SEGMENT_BYTES;
    } while (rmutil_get16(segs.back() + 4) & SEG_CONTINUES);
    const uint16_t flags = rmutil_get16(segs.front() + 4);
    rmutil_print("key %-8u %zu segment%s, %s%s, %u distinct values\n", k, segs.size(),
                 segs.size() == 1 ? "" : "s", flags & SEG_DUPLICATES ? "duplicates" : "unique",
                 flags & SEG_MODIFIABLE ? ", modifiable" : "", rmutil_get32(segs.front() + 6));
    for (const uint8_t *g : segs) {
      const uint16_t f = rmutil_get16(g + 4);
      rmutil_print("  segment    position %u, length %u, %s%s%s\n", rmutil_get16(g),
                   rmutil_get16(g + 2), type_name(g), f & SEG_NOCASE ? ", case-insensitive" : "",
                   f & SEG_DESCENDING ? ", descending" : "");
      create += " --key " + key_spec(g);
    }
  }
  rmutil_print("create       %s\n", create.c_str());
  return RMUTIL_DONE;
}
