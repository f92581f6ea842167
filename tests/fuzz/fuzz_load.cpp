// rmutil load on random sequential files: it loads everything or nothing, and
// the file always passes the check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "recman/client.h"
#include "recman/operations.h"
#include "recman/recman.h"
#include "tools/rmutil.h"

namespace {

std::string folder;

int run(std::vector<std::string> args) {
  // The pointers lead into the strings of args, which is a copy of its own and must not change
  // while they are in use. The closing null follows the convention of main and is not counted.
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // rmutil's messages are expected here; keep them out of the fuzzer's log.
  const int saved = dup(2);
  const int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, 2);
  const int status = rmutil_main(static_cast<int>(args.size()), argv.data());
  // Puts the real error output back, so that the fuzzer's own reports are seen again.
  dup2(saved, 2);
  close(saved);
  close(quiet);
  return status;
}

long records(const std::string &file) {
  uint8_t block[128] = {};
  std::string key = file;
  if (rm_call(RM_OP_OPEN, block, nullptr, nullptr, key.data(), 0) != 0) std::abort();
  std::vector<uint8_t> stat(4096);
  uint16_t length = 4096;
  char k[256];
  if (rm_call(RM_OP_STAT, block, stat.data(), &length, k, 0) != 0) std::abort();
  rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
  // The number of records is a 32-bit value at bytes 6 to 9, lowest byte first: 44, 1, 0, 0 means
  // 300.
  return stat[6] | stat[7] << 8 | stat[8] << 16 | static_cast<long>(stat[9]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rm_install();
  folder = "/tmp/fuzz-load-" + std::to_string(getpid());
  std::system(("mkdir -p " + folder).c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string file = folder + "/f.dat", seq = folder + "/in.seq";
  // Each input starts from a new, empty file, so any record found after a failed load must have
  // come from that load. Both keys, bytes 1 to 4 and 5 to 6, lie within the 8 fixed bytes.
  if (run({"rmutil", "create", file, "--record-length", "8", "--variable", "--key",
           "1:4:zstring:nocase", "--key", "5:2:integer:dup", "--replace"}) != 0)
    std::abort();
  {
    std::ofstream out(seq, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
  }
  const int status = run({"rmutil", "load", file, seq});
  if (status != 0 && records(file) != 0) std::abort();  // all or nothing
  std::vector<std::string> problems;
  // Checked after a successful load as well as a failed one.
  if (rm_check_file(file.c_str(), &problems) != 0 || !problems.empty()) std::abort();
  return 0;
}
