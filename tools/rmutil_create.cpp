// rmutil create: an empty record file of the layout the command line gives.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "recman/layout.h"
#include "recman/status.h"
#include "tools/rmutil_shared.h"

namespace {

// Reads one --key KEYDEF into a 16-byte segment definition. Returns null, or
// what is wrong with the text.
const char *parse_keydef(const char *text, std::vector<uint8_t> &layout_block, bool *continues) {
  std::vector<std::string> parts;
  std::string part;
  // The terminating null counts as one more separator, so the last part is stored before the loop
  // ends. Empty parts are kept: "1:4::dup" gives "1", "4", "" and "dup", and the empty third is
  // refused below as an unknown word.
  for (const char *p = text;; ++p) {
    if (*p == ':' || *p == 0) {
      parts.push_back(part);
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  long position = 0, length = 0;
  // The count is tested first, so both parts[0] and parts[1] exist from here on.
  if (parts.size() < 2 || !rmutil_parse_number(parts[0].c_str(), 1, 65535, &position))
    return "a position from 1 to 65535 comes first";
  if (!rmutil_parse_number(parts[1].c_str(), 1, 255, &length))
    return "a length from 1 to 255 comes after the position";
  uint16_t flags = 0;
  uint8_t type = TYPE_STRING;
  // Needed beside `type`, which starts as string: without it "string:integer" would look like a
  // single type.
  bool typed = false;
  *continues = false;
  std::vector<std::string> seen;
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string &w = parts[i];
    // Words are compared as text and before the type test, so "integer:integer" is reported as a
    // repeated word, "integer:unsigned" as two types.
    for (const std::string &earlier : seen)
      if (earlier == w) return "a word is given twice";
    seen.push_back(w);
    const bool is_type = w == "string" || w == "zstring" || w == "integer" || w == "unsigned";
    if (is_type && typed) return "two types are given";
    if (w == "string")
      type = TYPE_STRING;
    else if (w == "zstring")
      type = TYPE_ZSTRING, flags |= SEG_EXTENDED;
    else if (w == "integer")
      type = TYPE_INTEGER, flags |= SEG_EXTENDED;
    else if (w == "unsigned")
      type = TYPE_UNSIGNED, flags |= SEG_EXTENDED;
    else if (w == "dup")
      flags |= SEG_DUPLICATES;
    else if (w == "mod")
      flags |= SEG_MODIFIABLE;
    else if (w == "nocase")
      flags |= SEG_NOCASE;
    else if (w == "desc")
      flags |= SEG_DESCENDING;
    else if (w == "seg")
      flags |= SEG_CONTINUES, *continues = true;
    else
      return "unknown word (types: string, zstring, integer, unsigned; flags: dup, mod, "
             "nocase, desc, seg)";
    typed |= is_type;
  }
  // Checked only after the last word, since type and flags come in any order: "nocase:integer" and
  // "integer:nocase" are both refused here.
  const bool number = type == TYPE_INTEGER || type == TYPE_UNSIGNED;
  if (number && (flags & SEG_NOCASE)) return "nocase applies to texts, not to numbers";
  if (number && length != 1 && length != 2 && length != 4 && length != 8)
    return "a number is 1, 2, 4 or 8 bytes long";
  // Starts as zeros, so the bytes not written below go into the layout as 0.
  uint8_t segment[LAYOUT_SEGMENT_BYTES] = {};
  rmutil_put16(segment, position);
  rmutil_put16(segment + 2, length);
  rmutil_put16(segment + 4, flags);
  segment[10] = type;
  // Appended only once the whole text has passed, and in command-line order, which puts a further
  // segment directly behind the one that said seg.
  layout_block.insert(layout_block.end(), segment, segment + sizeof segment);
  return nullptr;
}

// What stands at `name` when it is neither missing nor a regular file
// (followed through symbolic links), in words; null otherwise. Neither
// create nor --replace puts a record file there.
const char *not_a_file(const char *name) {
  struct stat info {};
  // A stat that fails for any reason, a link to nothing included, also gives null and leaves the
  // outcome to the create request.
  if (stat(name, &info) != 0 || S_ISREG(info.st_mode)) return nullptr;
  if (S_ISDIR(info.st_mode)) return "a directory";
  if (S_ISFIFO(info.st_mode)) return "a fifo";
  if (S_ISCHR(info.st_mode)) return "a character device";
  if (S_ISBLK(info.st_mode)) return "a block device";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "something other than a file";
}

}  // namespace

// Usage errors, an overlong name and a target of the wrong kind all return before the one request
// at the end, so none of them touches a file.
int rmutil_create(int argc, char **argv) {
  if (argc < 3) return rmutil_usage_error("create needs a file");
  const char *file = argv[2];
  // -1 marks a record length not given; the parser accepts nothing below 1, so the two can't be
  // confused.
  long record_length = -1, page_size = 4096;
  bool variable = false, replace = false, continues = false;
  int keys = 0;
  std::vector<uint8_t> segments;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool valued = arg == "--record-length" || arg == "--page-size" || arg == "--key";
    // Tested once for the three options that take a value, so the ++i in their branches stays
    // below argc.
    if (valued && i + 1 == argc) return rmutil_usage_error(arg + " needs a value");
    if (arg == "--record-length") {
      if (!rmutil_parse_number(argv[++i], 1, 65535, &record_length))
        return rmutil_usage_error("bad record length " + std::string(argv[i]) +
                                  ": a number from 1 to 65535");
    } else if (arg == "--page-size") {
      if (!rmutil_parse_number(argv[++i], 1, 65535, &page_size))
        return rmutil_usage_error("bad page size " + std::string(argv[i]) +
                                  ": a multiple of 512 from 512 to 4096");
    } else if (arg == "--variable") {
      variable = true;
    } else if (arg == "--replace") {
      replace = true;
    } else if (arg == "--key") {
      // `continues` still holds the answer of the previous --key here, so keys are counted, not
      // segments: "--key 1:4:seg --key 5:2" leaves keys at 1 with two segments stored.
      if (!continues) ++keys;
      if (const char *problem = parse_keydef(argv[++i], segments, &continues))
        return rmutil_usage_error("bad key definition " + std::string(argv[i]) + ": " + problem);
    } else {
      return rmutil_usage_error("unknown argument of create: " + arg);
    }
  }
  if (record_length < 0) return rmutil_usage_error("create needs --record-length");
  if (keys == 0) return rmutil_usage_error("create needs at least one --key");
  if (continues) return rmutil_usage_error("the last --key says seg, but no segment follows");
  // The header comes first, then the segments of each key in turn.
  std::vector<uint8_t> layout_block(LAYOUT_HEADER_BYTES, 0);
  rmutil_put16(layout_block.data(), record_length);
  rmutil_put16(layout_block.data() + 2, page_size);
  rmutil_put16(layout_block.data() + 4, keys);
  rmutil_put16(layout_block.data() + 10, variable ? FILE_VARIABLE : 0);
  layout_block.insert(layout_block.end(), segments.begin(), segments.end());
  // The request takes the size as 16 bits; without this test the cast below would turn 65536 into
  // 0.
  if (layout_block.size() > 65535) return rmutil_usage_error("too many key segments");
  std::string name = file;
  if (name.size() > RMUTIL_MAX_NAME) return rmutil_failed(file, "create", RMUTIL_NAME_TOO_LONG);
  // Asked with or without --replace, and before the request, so a device or directory of that name
  // is left as it is.
  if (const char *what = not_a_file(file)) {
    std::fprintf(stderr,
                 "rmutil: %s: create failed: %s is there, not a record file; nothing created\n",
                 file, what);
    return RMUTIL_FAILED;
  }
  uint8_t block[128] = {};
  uint16_t length = static_cast<uint16_t>(layout_block.size());
  // The last argument carries the choice about an existing file: 0 with --replace, -1 without.
  const int16_t status =
      rmutil_call(RM_OP_CREATE, block, layout_block.data(), &length, name.data(), replace ? 0 : -1);
  return status ? rmutil_failed(file, "create", status) : RMUTIL_DONE;
}
