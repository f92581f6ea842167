// Helpers for the unit tests: the screen memory, scratch folders, screen dumps.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "exhaust.h"
#include "platform/video.h"
#include "screen/screen_internal.h"

// Resets the screen module and the video services to their state at load.
inline void screen_reset(uint8_t mode = 3) {
  scr_state = scr_state_t{};
  pc_video_reset(mode);
}

inline const uint8_t *screen_memory() {
  return pc_segment_memory(pc_video_mode() == 7 ? PC_MONO_SEGMENT : PC_COLOUR_SEGMENT);
}

inline uint8_t cell_char(int row, int col) {
  return screen_memory()[2 * (80 * row + col)];
}
inline uint8_t cell_attr(int row, int col) {
  return screen_memory()[2 * (80 * row + col) + 1];
}

// Characters of a row from column `from`, `count` cells.
inline std::string row_text(int row, int from = 0, int count = 80) {
  std::string text;
  for (int c = from; c < from + count; ++c) text += static_cast<char>(cell_char(row, c));
  return text;
}

// A row with trailing blanks removed.
inline std::string row_trimmed(int row) {
  std::string text = row_text(row);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

inline uint16_t cursor_position() {
  uint8_t row = 0, col = 0;
  pc_get_cursor_pos(&row, &col);
  return static_cast<uint16_t>(row << 8 | col);
}

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Gives the owner every right on `path` and each folder below it, so that a
// folder a test left read-only can be removed by an unprivileged user, as
// root removes it.
inline void make_removable(const std::filesystem::path &path) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) return;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, error);
  for (const auto &entry : std::filesystem::directory_iterator(path, error))
    make_removable(entry.path());
}

// A fresh, empty folder below the test's working directory; the same path in
// a death test's child, which runs the test body again.
inline std::filesystem::path fresh_folder(const std::string &name) {
  const auto path = std::filesystem::path(VANTREL_SCRATCH_DIR) / name;
  make_removable(path);
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

inline std::string read_file(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// At exit, writes the active screen memory and the cursor to `path`, so the
// parent of a death test can look at what the child left on the screen. The
// file is opened at once and written without allocating, so that a child
// whose memory is used up still leaves its screen.
inline int &screen_dump_fd() {
  static int fd = -1;
  return fd;
}
inline void dump_screen_at_exit(const std::filesystem::path &path) {
  screen_dump_fd() = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::atexit([] {
    uint8_t bytes[PC_SCREEN_BYTES + 2];
    std::memcpy(bytes, screen_memory(), PC_SCREEN_BYTES);
    pc_get_cursor_pos(&bytes[PC_SCREEN_BYTES], &bytes[PC_SCREEN_BYTES + 1]);
    if (::write(screen_dump_fd(), bytes, sizeof bytes) != sizeof bytes) std::abort();
    ::close(screen_dump_fd());
  });
}

// A test that works in a fresh folder of its own, named after the prefix and
// the test, and goes back to the starting folder afterwards.
class InFreshFolder : public ::testing::Test {
 protected:
  explicit InFreshFolder(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    home = std::filesystem::current_path();
    folder =
        fresh_folder(prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::current_path(folder);
  }
  void TearDown() override { std::filesystem::current_path(home); }
  std::filesystem::path home, folder;

 private:
  std::string prefix_;
};

// A screen read back from a dump.
struct screen_dump {
  std::string bytes;
  explicit screen_dump(const std::filesystem::path &path) : bytes(read_file(path)) {}
  bool valid() const { return bytes.size() == PC_SCREEN_BYTES + 2; }
  uint8_t ch(int row, int col) const { return bytes[2 * (80 * row + col)]; }
  uint8_t attr(int row, int col) const { return bytes[2 * (80 * row + col) + 1]; }
  std::string text(int row, int from, int count) const {
    std::string t;
    for (int c = from; c < from + count; ++c) t += static_cast<char>(ch(row, c));
    return t;
  }
  int cursor_row() const { return static_cast<uint8_t>(bytes[PC_SCREEN_BYTES]); }
  int cursor_col() const { return static_cast<uint8_t>(bytes[PC_SCREEN_BYTES + 1]); }
};
