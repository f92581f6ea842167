// The INI parser on random file contents; a saved model parses back into the
// same model (when no saved line is longer than a parsed line can be).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "support/alloc.h"
#include "support/ini.h"

namespace {

std::string model(int h) {
  std::string out;
  for (ini_section *s = ini_files[h].sections; s; s = s->next) {
    out += "[" + std::string(s->name) + "]\n";
    for (ini_key *k = s->keys; k; k = k->next)
      out += std::string(k->name) + "\x01" + k->value + "\n";
  }
  return out;
}

std::string first, second;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  first = "/tmp/fuzz-ini-" + std::to_string(getpid()) + "-a.ini";
  second = "/tmp/fuzz-ini-" + std::to_string(getpid()) + "-b.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  int h = -1;
  if (ini_open(first.c_str(), &h, 0) != 1) std::abort();
  const std::string parsed = model(h);
  // Walk it the way callers do.
  const char *section = nullptr;
  int steps = 0;
  for (int ok = ini_first_section(h, &section, 0); ok; ok = ini_next_section(h, &section, 0)) {
    const char *key = nullptr;
    for (int k = ini_first_key(h, section, &key, 0); k; k = ini_next_key(h, section, &key, 0)) {
      int16_t number = 0;
      ini_get_int(h, section, key, &number, 0);
      if (++steps > 100000) std::abort();
    }
  }
  // Saving goes to another path: the same slot, written elsewhere.
  sup_free(ini_files[h].path);
  ini_files[h].path = sup_strdup(second.c_str());
  if (ini_save(h, 0) != 1) std::abort();
  ini_close(h, 0);
  std::ifstream in(second, std::ios::binary);
  const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t longest = 0, at = 0;
  while (at < saved.size()) {
    const size_t end = saved.find('\n', at);
    longest = std::max(longest, end - at);
    at = end + 1;
  }
  if (ini_open(second.c_str(), &h, 0) != 1) std::abort();
  if (longest < INI_LINE_BYTES - 1 && model(h) != parsed) std::abort();
  ini_close(h, 0);
  return 0;
}
