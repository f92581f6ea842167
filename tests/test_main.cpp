// Test entry: the presenter stays off unless a test chooses a mode.
#include <gtest/gtest.h>

#include "platform/terminal.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  term_set_mode(TERM_OFF);
  return RUN_ALL_TESTS();
}
