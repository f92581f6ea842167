#include "recman/stamp.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

uint64_t state = 0;
pid_t seeded_in = 0;

// SplitMix64: a bijection of its counter, so the stamps of one process
// repeat only after 2^64 draws.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int64_t in_range(uint64_t v) {
  const auto stamp = static_cast<int64_t>(v >> 2);
  return stamp == 0 ? 1 : stamp;
}

}  // namespace

int64_t rm_new_stamp() {
  if (seeded_in != getpid()) {
    uint64_t seed = 0;
    ssize_t n;
    do n = getrandom(&seed, sizeof seed, 0);
    while (n < 0 && errno == EINTR);
    // Without the random source (a kernel too old), the clock and the process
    // still set this process's stamps apart from any other's.
    if (n != static_cast<ssize_t>(sizeof seed))
      seed ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              static_cast<uint64_t>(getpid()) << 32;
    state = seed;
    seeded_in = getpid();
  }
  state += 0x9E3779B97F4A7C15ull;
  return in_range(mix(state));
}

int64_t rm_run_stamp(int64_t key, int64_t position, uint32_t write) {
  const uint64_t k = static_cast<uint64_t>(key);
  return in_range(mix(mix(k ^ static_cast<uint64_t>(position) * 0x9E3779B97F4A7C15ull) ^
                      (static_cast<uint64_t>(write) + 1) * 0xD6E8FEB86659FD93ull));
}
