// The INI parser on random file contents; a saved model parses back into the
// same model.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "ini_round_trip.h"
#include "support/alloc.h"

namespace {

std::string first, second;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The save flushes to the disk each time: a memory-backed folder keeps that fast.
  const std::string folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  first = folder + "/fuzz-ini-" + std::to_string(getpid()) + "-a.ini";
  second = folder + "/fuzz-ini-" + std::to_string(getpid()) + "-b.ini";
  std::atexit([] {
    std::remove(first.c_str());
    std::remove(second.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  {
    std::ofstream out(first, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  int h = -1;
  if (ini_open(first.c_str(), &h, 0) != 1) std::abort();
  const std::string parsed = ini_model_text(h);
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
  if (ini_open(second.c_str(), &h, 0) != 1) std::abort();
  if (ini_model_text(h) != parsed) std::abort();
  ini_close(h, 0);
  return 0;
}
