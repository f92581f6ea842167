// Helpers for tests that speak to the record manager directly.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "recman/client.h"
#include "recman/layout.h"
#include "recman/recman.h"

struct key_segment {
  uint16_t position, length, flags;
  uint8_t type = 0;
};

// The layout block of Create: record length, flags and the keys' segments in order.
inline std::vector<uint8_t> layout_block(uint16_t record_length,
                                         const std::vector<std::vector<key_segment>> &keys,
                                         bool variable = false, uint16_t page_size = 1024) {
  std::vector<uint8_t> bytes(16, 0);
  auto put16 = [](uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  };
  put16(bytes.data(), record_length);
  put16(bytes.data() + 2, page_size);
  put16(bytes.data() + 4, static_cast<uint16_t>(keys.size()));
  put16(bytes.data() + 10, variable ? 1 : 0);
  for (const auto &key : keys) {
    for (size_t i = 0; i < key.size(); ++i) {
      uint8_t seg[16] = {};
      uint16_t flags = key[i].flags;
      if (i + 1 < key.size()) flags |= SEG_CONTINUES;
      if (key[i].type) flags |= SEG_EXTENDED;
      put16(seg, key[i].position);
      put16(seg + 2, key[i].length);
      put16(seg + 4, flags);
      seg[10] = key[i].type;
      bytes.insert(bytes.end(), seg, seg + 16);
    }
  }
  return bytes;
}

inline int16_t create_file(const std::string &name, std::vector<uint8_t> layout, int16_t mode = 0) {
  uint8_t block[128] = {};
  uint16_t length = static_cast<uint16_t>(layout.size());
  std::string key = name;
  return rm_call(14, block, layout.data(), &length, key.data(), mode);
}

// One position block.
struct rm_block {
  uint8_t pos[128] = {};
  char key[256] = {};
  std::vector<uint8_t> data = std::vector<uint8_t>(4096);
  uint16_t length = 0;

  int16_t open(const std::string &name, int16_t mode = 0) {
    std::strncpy(key, name.c_str(), 255);
    return rm_call(0, pos, nullptr, nullptr, key, mode);
  }
  int16_t close() { return rm_call(1, pos, nullptr, nullptr, nullptr, 0); }
  // A request with the record bytes `record` (insert, update).
  int16_t put(uint16_t op, const std::string &record, int16_t key_number = 0) {
    std::memcpy(data.data(), record.data(), record.size());
    length = static_cast<uint16_t>(record.size());
    return rm_call(op, pos, data.data(), &length, key, key_number);
  }
  // A get or step with a data buffer of `room` bytes; the key value, if any,
  // goes in first.
  int16_t get(uint16_t op, int16_t key_number, const std::string &key_value = "",
              uint16_t room = 4096) {
    std::memset(key, 0, sizeof key);
    std::memcpy(key, key_value.data(), key_value.size());
    length = room;
    return rm_call(op, pos, data.data(), &length, key, key_number);
  }
  std::string record() const {
    return std::string(reinterpret_cast<const char *>(data.data()), length);
  }
  int16_t plain(uint16_t op) {
    length = 0;
    return rm_call(op, pos, nullptr, &length, key, 0);
  }
  uint32_t position() {
    length = 4;
    rm_call(22, pos, data.data(), &length, nullptr, 0);
    uint32_t p = 0;
    std::memcpy(&p, data.data(), 4);
    return p;
  }
};

// Whether rmutil check's verification finds the file sound; the first
// problem, or the status of a file that cannot be opened, otherwise.
inline ::testing::AssertionResult file_is_sound(const std::string &name) {
  std::vector<std::string> problems;
  if (const int status = rm_check_file(name.c_str(), &problems))
    return ::testing::AssertionFailure() << name << ": open answered " << status;
  if (!problems.empty()) return ::testing::AssertionFailure() << name << ": " << problems[0];
  return ::testing::AssertionSuccess();
}

// A record of `length` bytes filled with '.', with text placed at offsets.
inline std::string make_record(size_t length,
                               std::initializer_list<std::pair<size_t, std::string>> fields) {
  std::string r(length, '.');
  for (const auto &[at, text] : fields) r.replace(at, text.size(), text);
  return r;
}

// Another process with a block of its own on one file, told through a pipe
// which requests to make. It is made before this process opens anything, so
// that it shares none of this process's record manager state.
class rm_peer {
 public:
  explicit rm_peer(const std::string &file) {
    int to[2], from[2];
    if (pipe(to) != 0 || pipe(from) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(to[1]);
      close(from[0]);
      serve(file, to[0], from[1]);
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
  }
  ~rm_peer() {
    close(to_);
    close(from_);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  rm_peer(const rm_peer &) = delete;
  rm_peer &operator=(const rm_peer &) = delete;
  pid_t pid() const { return pid_; }

  // Makes one request in the peer: an operation with the bytes it takes (a
  // record for inserts and updates, a key value for gets) and a key number.
  // Returns its status, or -1 when the peer is gone.
  int16_t request(uint16_t op, const std::string &bytes = "", int16_t key_number = 0) {
    const uint16_t head[3] = {op, static_cast<uint16_t>(key_number),
                              static_cast<uint16_t>(bytes.size())};
    int16_t status = -1;
    if (write(to_, head, sizeof head) != sizeof head ||
        write(to_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        read(from_, &status, sizeof status) != sizeof status)
      return -1;
    return status;
  }

 private:
  // The peer's loop: opens the file at its first request.
  [[noreturn]] static void serve(const std::string &file, int in, int out) {
    alarm(60);  // a request that hangs ends the peer: the test sees -1
    rm_install();
    rm_block b;
    bool tried = false;
    int16_t opened = 0;
    uint16_t head[3];
    while (read(in, head, sizeof head) == sizeof head) {
      std::string bytes(head[2], '\0');
      if (head[2] && read(in, bytes.data(), head[2]) != head[2]) break;
      if (!tried) opened = b.open(file), tried = true;
      const uint16_t op = head[0];
      const int16_t key_number = static_cast<int16_t>(head[1]);
      int16_t status = opened;
      if (opened == 0)
        status = op == 2 || op == 3 ? b.put(op, bytes, key_number) : b.get(op, key_number, bytes);
      if (write(out, &status, sizeof status) != sizeof status) break;
    }
    if (tried && opened == 0) b.close();
    _exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
};

// A child that opens people.dat in `mode`, does what `before` makes of its
// block, says so ('y' for what was expected), and once told to go on,
// answers what `then` makes of it. Its process group is its own, which the
// test's process keeps from being orphaned (the kernel drops a terminal stop
// sent to an orphaned group). The test waits for it.
class waiting_child {
 public:
  waiting_child(int16_t mode, const std::function<bool(rm_block &)> &before,
                const std::function<bool(rm_block &)> &then) {
    if (pipe(ready_) != 0 || pipe(next_) != 0) return;
    pid_ = fork();
    if (pid_ != 0) return;
    alarm(60);
    setpgid(0, 0);
    rm_block b;
    char c = b.open("people.dat", mode) == 0 && before(b) ? 'y' : 'n';
    if (write(ready_[1], &c, 1) != 1 || read(next_[0], &c, 1) != 1) _exit(2);
    c = then(b) ? 'y' : 'n';
    _exit(write(ready_[1], &c, 1) == 1 ? 0 : 2);
  }
  pid_t pid() const { return pid_; }
  // The child's next answer, or 0 when it is gone.
  char answer() const {
    char c = 0;
    return read(ready_[0], &c, 1) == 1 ? c : 0;
  }
  bool go_on() const { return write(next_[1], "x", 1) == 1; }

 private:
  int ready_[2] = {-1, -1}, next_[2] = {-1, -1};
  pid_t pid_ = -1;
};
