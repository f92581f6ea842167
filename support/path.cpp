/*
 * Builds candidate paths in one static buffer and returns the first that exists, the bare name
 * before the listed directories, and copies the name back when none holds it; a name with a slash
 * is returned unchecked.
 */
#include "support/path.h"

#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

char result[PATH_MAX];

bool exists(const char *path) {
  return access(path, F_OK) == 0;
}

}  // namespace

const char *find_in_path(const char *name, const char *search_list) {
  const size_t length = std::strlen(name);
  // The terminator needs a byte too, so a length equal to the buffer size is already too long.
  if (length >= sizeof result) return name;
  std::memcpy(result, name, length + 1);
  if (std::strchr(name, '/') || exists(result)) return result;
  const std::string list = search_list ? search_list : "";
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(':', at);
    if (end == std::string::npos) end = list.size();
    const std::string directory = list.substr(at, end - at);
    at = end + 1;
    if (directory.empty()) continue;
    const int n = std::snprintf(result, sizeof result, "%s%c%s", directory.c_str(), '/', name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof result) continue;
    if (exists(result)) return result;
  }
  std::memcpy(result, name, length + 1);
  return result;
}
