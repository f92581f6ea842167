// INI models built through the setters from the fuzzer's bytes: whatever a
// setter accepts, saving and opening again gives the same model back.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ini_round_trip.h"

namespace {

std::string path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  // The save flushes to the disk each time: a memory-backed folder keeps that fast.
  const char *folder = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  path = std::string(folder) + "/fuzz-ini-round-trip-" + std::to_string(getpid()) + ".ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t at = 0;
  // A number below n from the next byte, or two for a wide range; 0 once the
  // input is used up.
  const auto below = [&](unsigned n) -> unsigned {
    unsigned v = 0;
    for (unsigned range = 1; range < n && at < size; range <<= 8) v = v << 8 | data[at++];
    return v % n;
  };
  const ini_round_trip_result r = ini_round_trip(path.c_str(), below);
  std::remove(path.c_str());
  if (!r.held) {
    std::fprintf(stderr, "%s\n", r.failure.c_str());
    std::abort();
  }
  return 0;
}
