// Running a process out of memory for real, for the tests of the reports
// that must work without any: the unit tests and the test programs share it.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

// Whether this build can run a process out of memory for real (the address
// sanitizer's shadow memory does not fit under an address-space limit).
inline bool can_exhaust_memory() {
#if defined(__SANITIZE_ADDRESS__)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return false;
#endif
#endif
  return true;
}

// In a child process only: limits the address space to what the process has
// now and 64 MiB more, then takes all of it, so that every later allocation
// fails. Returns whether malloc now fails even for one byte.
inline bool exhaust_memory() {
  long pages = 0;
  if (std::FILE *statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  if (pages <= 0) return false;
  const rlim_t limit =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
  const rlimit cap{limit, limit};
  if (setrlimit(RLIMIT_AS, &cap) != 0) return false;
  static void *volatile taken;  // keeps the compiler from leaving the calls out
  for (size_t chunk = size_t{1} << 24; chunk > 0; chunk /= 2)
    for (;;) {
      taken = std::malloc(chunk);
      if (!taken) break;
    }
  taken = std::malloc(1);
  return !taken;
}
