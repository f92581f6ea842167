// The record manager on random request sequences, on files that start healthy
// or damaged: whatever the operation codes, lengths, key numbers and buffer
// contents, and whatever the file holds, it answers statuses, never crashes
// and never reads or writes outside a buffer; a file that started healthy
// passes the check at the end, and the salvage saves all of its records.
//
// The first input byte chooses the file: 0 a fresh variable-length file, k a
// copy of the healthy file with the hostile edit k - 1 applied (edit 0 is no
// edit). The seed corpus holds one input per edit.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "recman/client.h"
#include "recman/companions.h"
#include "recman/operations.h"
#include "recman/recman.h"
#include "tests/recman_hostile.h"

namespace {

std::string file;
std::vector<std::string> images;  // each edit's file, as bytes
constexpr size_t BUFFER = 1024;

std::vector<uint8_t> variable_layout_block() {
  // Record length 16, variable; key 0: 4-byte zstring, case-insensitive,
  // modifiable; key 1: 2-byte integer at 5, duplicates, modifiable, then a
  // descending 1-byte string segment at 7.
  std::vector<uint8_t> s(16 + 3 * 16, 0);
  s[0] = 16;
  s[2] = 0x00, s[3] = 0x04;
  s[4] = 2;
  s[10] = 1;
  auto seg = [&](int n, int position, int length, int flags, int type) {
    uint8_t *p = s.data() + 16 + 16 * n;
    p[0] = static_cast<uint8_t>(position);
    p[2] = static_cast<uint8_t>(length);
    p[4] = static_cast<uint8_t>(flags);
    p[5] = static_cast<uint8_t>(flags >> 8);
    p[10] = static_cast<uint8_t>(type);
  };
  seg(0, 1, 4, 0x0502, 11);
  seg(1, 5, 2, 0x0113, 1);
  seg(2, 7, 1, 0x0043, 0);
  return s;
}

std::string read_file(const std::string &name) {
  std::ifstream in(name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The number of records the file's counters hold.
uint64_t record_count() {
  uint8_t block[128] = {};
  std::string name = file;
  if (rm_call(RM_OP_OPEN, block, nullptr, nullptr, name.data(), -2) != 0) std::abort();
  std::vector<uint8_t> stat(4096);
  uint16_t length = static_cast<uint16_t>(stat.size());
  char key[256];
  if (rm_call(RM_OP_STAT, block, stat.data(), &length, key, 0) != 0) std::abort();
  rm_call(RM_OP_CLOSE, block, nullptr, nullptr, nullptr, 0);
  return stat[6] | stat[7] << 8 | stat[8] << 16 | static_cast<uint64_t>(stat[9]) << 24;
}

void remove_companions() {
  for (const char *suffix : {RM_LOG_SUFFIX, RM_INDEX_SUFFIX, RM_JOURNAL_SUFFIX})
    unlink((file + suffix).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  rm_install();
  file = "/tmp/fuzz-recman-" + std::to_string(getpid()) + ".dat";
  for (const hostile::edit &e : hostile::edits()) {
    unlink(file.c_str());
    remove_companions();
    if (hostile::make_file(file) != 0 || !hostile::apply(file, e)) std::abort();
    images.push_back(read_file(file));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t choice = data[0] % (images.size() + 1);
  remove_companions();
  if (choice == 0) {
    std::vector<uint8_t> s = variable_layout_block();
    uint8_t create_block[128] = {};
    uint16_t length = static_cast<uint16_t>(s.size());
    std::string name = file;
    if (rm_call(RM_OP_CREATE, create_block, s.data(), &length, name.data(), 0) != 0) std::abort();
  } else {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(images[choice - 1].data(), static_cast<std::streamsize>(images[choice - 1].size()));
  }
  const bool healthy = choice <= 1;

  uint8_t blocks[3][128] = {};
  std::vector<uint8_t> buffer(BUFFER);
  char key[256];
  size_t at = 1;
  auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for (int request = 0; request < 200 && at < size; ++request) {
    static const uint16_t ops[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                   11, 12, 13, 15, 19, 20, 21, 22, 23, 24, 33,
                                   34, 35, 55, 56, 57, 58, 59, 60, 61, 62, 63};
    const uint8_t selector = next();
    const uint16_t op =
        selector < 240 ? ops[selector % std::size(ops)] : selector;  // some unknown codes
    const int16_t key_number = static_cast<int8_t>(next());
    uint16_t data_length = static_cast<uint16_t>((next() | next() << 8) % (BUFFER + 1));
    uint8_t *block = blocks[next() % 3];
    const size_t fill = std::min<size_t>(next() % 40, size - std::min(size, at));
    std::memset(buffer.data(), 0, BUFFER);
    std::memcpy(buffer.data(), data + at, fill);
    std::memset(key, 0, sizeof key);
    std::memcpy(key, data + at, std::min<size_t>(fill, 8));
    at += fill;
    if (op == 0) std::strcpy(key, file.c_str());  // open only our own file
    rm_call(op, block, buffer.data(), &data_length, key, key_number);
    if (data_length > BUFFER) std::abort();
  }
  rm_call(RM_OP_ABORT, nullptr, nullptr, nullptr, nullptr, 0);
  for (auto &b : blocks) rm_call(RM_OP_CLOSE, b, nullptr, nullptr, nullptr, 0);
  std::vector<std::string> problems;
  if (healthy && (rm_check_file(file.c_str(), &problems) != 0 || !problems.empty())) std::abort();
  // The salvage reads whatever the file holds; of a file that passes the
  // check it saves every record, and leaves none out. The input's last byte
  // chooses the order: position, key 0 or key 1.
  const int key_number = data[size - 1] % 3 - 1;
  uint64_t saved = 0;
  bool left_out = false;
  const int status = rm_salvage_file(
      file.c_str(), key_number,
      [&](std::string_view) {
        ++saved;
        return true;
      },
      [&](const rm_salvage_note &note) {
        left_out = left_out || note.kind == SALVAGE_LEFT_OUT;
        return true;
      });
  if (healthy && (status != 0 || left_out || saved != record_count())) std::abort();
  return 0;
}
