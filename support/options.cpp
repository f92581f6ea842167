/*
 * Walks an argument vector character by character and hands back one option letter per call.
 * Between calls the place is kept in opt_index and cursor, while in_option tells whether an
 * introducer was seen in the current element. A null cursor means that scanning resumes at the
 * start of argv[opt_index].
 */
#include "support/options.h"

#include <cstdio>
#include <cstring>

int opt_index = 1;
char *opt_arg = nullptr;

namespace {

char *const *remembered = nullptr;
char *cursor = nullptr;
bool in_option = false;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

int scan_option(int argc, char *const *argv, const char *options) {
  opt_arg = nullptr;
  if (argv != remembered) {
    remembered = argv;
    opt_index = 1;
    cursor = nullptr;
    in_option = false;
  }
  if (opt_index >= argc) return -1;
  if (!cursor) cursor = argv[opt_index];
  for (;;) {
    const unsigned char c = static_cast<unsigned char>(*cursor);
    if (c == '-' || c == '/') {
      ++cursor;
      if (*cursor == 0 || is_blank(*cursor) || *cursor == '-') return -1;
      in_option = true;
      continue;
    }
    if (c == 0 || is_blank(c)) {
      if (++opt_index >= argc) return -1;
      cursor = argv[opt_index];
      in_option = false;
      continue;
    }
    ++cursor;
    if (!in_option) return -1;
    // A colon is the list's own argument mark, so it is not looked up and counts as illegal.
    const char *found = c == ':' ? nullptr : std::strchr(options, c);
    if (!found) {
      std::printf("%s: illegal option -- %c\n", argv[0], c);
      return c;
    }
    if (found[1] != ':') return c;
    while (is_blank(*cursor)) ++cursor;
    // With "f:" in the list, "-fout" gives "out" from the same element, and "-f" "out" takes the
    // next one.
    if (*cursor) {
      opt_arg = cursor;
    } else if (++opt_index < argc) {
      opt_arg = argv[opt_index];
    } else {
      std::printf("%s: option requires an argument -- %c\n", argv[0], c);
      cursor = nullptr;
      in_option = false;
      return ':';
    }
    ++opt_index;
    cursor = nullptr;
    in_option = false;
    return c;
  }
}
