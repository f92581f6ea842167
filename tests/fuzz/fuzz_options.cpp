// The option scanner, and the utility's command line up to the point where
// the account pass would start, on random argument vectors.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "support/options.h"

namespace {

// Two sets of storage used in turn, so that each scan gets a vector at
// another address than the scan before (the scanner tells scans apart by it).
std::vector<std::string> strings[2];
std::vector<char *> vectors[2];
int turn = 0;
std::FILE *sink = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  sink = std::fopen("/dev/null", "w");
  if (!std::freopen("/dev/null", "w", stdout)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  turn ^= 1;
  std::vector<std::string> &args = strings[turn];
  std::vector<char *> &argv = vectors[turn];
  args.assign(1, "PROG");
  std::string current;
  for (size_t i = 0; i < size && args.size() < 64; ++i) {
    if (data[i] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  args.push_back(current);
  argv.clear();
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  for (int calls = 0; scan_option(argc, argv.data(), "abf:x:") != -1; ++calls) {
    if (calls > 10000) std::abort();
    if (opt_index > argc) std::abort();
  }
  if (!overlong_class(argc, argv.data())) {
    run_settings settings;
    read_command_line(argc, argv.data(), &settings, sink);
    if (settings.class_filter[CLASS_FILTER_LIMIT] != 0) std::abort();
  }
  return 0;
}
