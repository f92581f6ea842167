// The alarm panel, the fatal report and its log, the memory guard, the
// formatting buffers and the keyboard.
#include "fatal/fatal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fatal/datetime.h"
#include "fatal/format.h"
#include "fatal/memory.h"
#include "fatal/panel.h"
#include "platform/clock.h"
#include "platform/heap.h"
#include "platform/keyboard.h"
#include "screen/keyboard.h"
#include "test_helpers.h"

namespace {

// The clock is fixed at second 7, yet the stamp expected from it ends in 06: 7 / 2 * 2 = 6, the
// two-second steps of DOS file times. The fourth number is the weekday, 4 for a Thursday.
const pc_moment JULY_4_1996{1996, 7, 4, 4, 14, 5, 7, 0};
const char STAMP[] = "04-JUL-96 14:05:06";

// Each opening step's screen, recorded by the wait hook.
std::vector<std::string> steps;
// Copies the characters and attributes of the whole screen at each wait, so steps[n] holds what
// stood there during wait n, and anything painted after the last wait is missing from it.
void record_step(unsigned ms) {
  EXPECT_EQ(ms, 10u);
  steps.emplace_back(reinterpret_cast<const char *>(screen_memory()), PC_SCREEN_BYTES);
}

class Panel : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_reset();
    // The panel image is a global that outlives a test, so it is copied here and put back in
    // TearDown; otherwise one test's changes would show in the next.
    std::memcpy(saved, alarm_panel, sizeof saved);
    steps.clear();
    pc_set_delay_hook(record_step);
  }
  void TearDown() override {
    pc_set_delay_hook(nullptr);
    std::memcpy(alarm_panel, saved, sizeof saved);
  }
  uint8_t saved[sizeof alarm_panel];
};

// Cells (row, col) that differ between two screens.
std::vector<std::pair<int, int>> changed_cells(const std::string &a, const std::string &b) {
  std::vector<std::pair<int, int>> cells;
  // A screen is 25 rows of 80 cells, two bytes each: the character at 2 * i, its attribute at 2 *
  // i + 1. A cell that differs in both is listed once.
  for (int i = 0; i < 2000; ++i)
    if (a[2 * i] != b[2 * i] || a[2 * i + 1] != b[2 * i + 1]) cells.emplace_back(i / 80, i % 80);
  return cells;
}

TEST_F(Panel, ImageAsDesigned) {
  struct {
    int row, col;
    uint8_t ch, attr;
  } cells[] = {
      {0, 0, 0xDB, 0xDE},  {0, 1, 0xDF, 0xDE}, {0, 33, 0xDF, 0xDE}, {0, 66, 0xDB, 0xDE},
      {1, 1, 0x20, 0xDE},  {1, 2, 0xDB, 0x4E}, {1, 3, 0xDF, 0x4E},  {1, 64, 0xDB, 0x4E},
      {1, 65, 0x20, 0xDE}, {4, 3, 0x20, 0x4F}, {6, 63, 0x20, 0x4F}, {7, 40, 0xDC, 0x4E},
      {8, 0, 0xDB, 0xDE},  {8, 1, 0xDC, 0xDE}, {8, 65, 0xDC, 0xDE}, {8, 66, 0xDB, 0xDE},
      {3, 70, 0x20, 0x07},
  };
  for (const auto &c : cells) {
    // The image is stored with the screen's 80-cell rows although the panel is only 67 wide: row
    // 8, column 66 is at 2 * (640 + 66) = 1412. The cell at row 3, column 70 lies to the right of
    // the panel and is a plain blank.
    const int i = 2 * (80 * c.row + c.col);
    EXPECT_EQ(alarm_panel[i], c.ch) << c.row << "," << c.col;
    EXPECT_EQ(alarm_panel[i + 1], c.attr) << c.row << "," << c.col;
  }
}

TEST_F(Panel, OpensFromTheCentreInSeventeenSteps) {
  uint8_t *memory = pc_segment_memory(PC_COLOUR_SEGMENT);
  // Only the odd bytes, the attributes, are painted. With 0x1F everywhere, a shadow cell (0x07)
  // can be told from untouched screen; the snapshot below must come after this, or every cell
  // would count as changed.
  for (size_t i = 1; i < PC_SCREEN_BYTES; i += 2) memory[i] = 0x1F;
  const std::string before(reinterpret_cast<const char *>(screen_memory()), PC_SCREEN_BYTES);
  panel_show(1);
  ASSERT_EQ(steps.size(), 17u);
  // The panel ends up on rows 8 to 16 and columns 7 to 73, so its centre is row 12, column 40, and
  // the first step may touch nothing beyond one column to either side.
  const auto first = changed_cells(before, steps[0]);
  ASSERT_FALSE(first.empty());
  for (const auto &[row, col] : first) {
    EXPECT_EQ(row, 12);
    EXPECT_TRUE(col >= 39 && col <= 41) << col;
  }
  // The last recorded step precedes the shadow, which lies one row down and two columns to the
  // right: 65 cells under the panel (row 17, columns 9 to 73) and columns 74 and 75 on the 9 rows
  // 9 to 17, 83 in all.
  EXPECT_EQ(changed_cells(steps[16], std::string(reinterpret_cast<const char *>(screen_memory()),
                                                 PC_SCREEN_BYTES))
                .size(),
            65u + 2 * 9u);  // only the shadow follows the last step
  for (int r = 0; r < 9; ++r)
    for (int c = 0; c < 67; ++c) {
      ASSERT_EQ(cell_char(8 + r, 7 + c), alarm_panel[2 * (80 * r + c)]);
      ASSERT_EQ(cell_attr(8 + r, 7 + c), alarm_panel[2 * (80 * r + c) + 1]);
    }
  EXPECT_EQ(cell_attr(17, 9), 0x07);
  EXPECT_EQ(cell_attr(17, 8), 0x1F);
  EXPECT_EQ(cell_attr(9, 75), 0x07);
  EXPECT_EQ(cell_attr(8, 75), 0x1F);
  EXPECT_EQ(cell_attr(9, 76), 0x1F);
  // Showing the panel also sets up the text window inside it: later output starts at row 10,
  // column 12, may go down to row 14 and does not scroll. The reports tested below rely on these
  // positions.
  EXPECT_EQ(scr_state.win_left, 12);
  EXPECT_EQ(scr_state.win_bottom, 14);
  EXPECT_EQ(scr_state.win_scroll, 0);
  EXPECT_EQ(scr_state.attribute, 0x4F);
  EXPECT_EQ(cursor_position(), scr_position(10, 12));
}

TEST_F(Panel, SteadyFrameStaysSteady) {
  // A steady frame is the blinking one without the top attribute bit: 0xDE & 0x7F = 0x5E. The
  // inner 0x4E never had that bit. Asking for the ordinary panel afterwards does not bring the
  // blinking back.
  panel_show(0);
  EXPECT_EQ(cell_attr(8, 7), 0x5E);
  EXPECT_EQ(cell_attr(9, 8), 0x5E);
  EXPECT_EQ(cell_attr(9, 9), 0x4E);
  panel_show(1);
  EXPECT_EQ(cell_attr(8, 7), 0x5E);
}

TEST_F(Panel, ShadowIsClippedAtTheScreenEdges) {
  std::vector<uint8_t> image(PC_SCREEN_BYTES);
  for (size_t i = 0; i < image.size(); i += 2) {
    image[i] = '#';
    image[i + 1] = 0x7F;
  }
  auto fill_screen = [] {
    uint8_t *s = pc_segment_memory(PC_COLOUR_SEGMENT);
    for (size_t i = 0; i < PC_SCREEN_BYTES; i += 2) s[i + 1] = 0x1F;
  };
  // The shadow needs one row below and two columns to the right. Row 24 is the last, so a bottom
  // edge there leaves no room below; a right edge at 79 leaves no shadow column, at 78 one, at 15
  // both.
  struct {
    int x1, y1, x2, y2;
    bool bottom_shadow;
    int right_columns;
  } cases[] = {
      {10, 20, 15, 24, false, 2},
      {70, 5, 79, 9, false + 1, 0},
      {70, 5, 78, 9, true, 1},
      {0, 0, 3, 3, true, 2},
  };
  for (const auto &c : cases) {
    screen_reset();
    fill_screen();
    rect_open_here(image.data(), c.x1, c.y1, c.x2, c.y2);
    // The shadow below starts two columns in from the left edge, hence x1 + 2. The test of y2
    // comes first so that row 25, which does not exist, is never read.
    EXPECT_EQ(c.y2 < 24 && cell_attr(c.y2 + 1, c.x1 + 2) == 0x07, c.bottom_shadow) << c.x1;
    int right = 0;
    for (int k = 1; k <= 2 && c.x2 + k <= 79; ++k) right += cell_attr(c.y1 + 1, c.x2 + k) == 0x07;
    EXPECT_EQ(right, c.right_columns) << c.x1;
    // The shadow at the side starts one row below the top, so the cell right of the top row keeps
    // the background. With the edge at column 79 there is no such cell, and the panel's own corner
    // is read instead.
    EXPECT_EQ(cell_attr(c.y1, c.x2 + 1 <= 79 ? c.x2 + 1 : c.x2), c.x2 == 79 ? 0x7F : 0x1F);
  }
}

TEST_F(Panel, OneCellOpensInOneStep) {
  std::vector<uint8_t> image(PC_SCREEN_BYTES, 'x');
  // The rectangle is the single image cell (5, 5), and it is drawn at column 40, row 3: the last
  // two arguments are the column and then the row of the destination.
  rect_open_plain(image.data(), 5, 5, 5, 5, 40, 3);
  EXPECT_EQ(steps.size(), 1u);
  EXPECT_EQ(cell_char(3, 40), 'x');
}

TEST_F(Panel, CursorShapeFollowsTheAdapter) {
  uint8_t start = 0, end = 0;
  set_cursor_shape(1);
  pc_get_cursor_type(&start, &end);
  EXPECT_EQ(start, 6);
  EXPECT_EQ(end, 7);
  set_cursor_shape(0);
  pc_get_cursor_type(&start, &end);
  EXPECT_EQ(start, 0x20);
  screen_reset(7);
  set_cursor_shape(1);
  pc_get_cursor_type(&start, &end);
  EXPECT_EQ(start, 11);
  EXPECT_EQ(end, 12);
  set_cursor_shape(2);
  pc_get_cursor_type(&start, &end);
  EXPECT_EQ(start, 6);
}

// ---------------------------------------------------------------------------
// Fatal reports, each ended in a child process.
// ---------------------------------------------------------------------------

class Fatal : public ::testing::Test {
 protected:
  void SetUp() override {
    screen_reset();
    // Fixed before the death test starts its child, so that the child's report carries a stamp
    // known beforehand.
    pc_clock_fix(JULY_4_1996);
    folder = fresh_folder(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override { pc_clock_unfix(); }
  // Runs in the child: work in the folder, skip the waits, dump the screen.
  void child_setup() {
    // The log is expected in the current folder, so this has to happen before the report is made.
    ASSERT_EQ(chdir(folder.c_str()), 0);
    pc_set_delay_hook([](unsigned) {});
    dump_screen_at_exit(folder / "screen.dump");
  }
  std::filesystem::path folder;
};

TEST_F(Fatal, ReportShowsStampMessageAndExit) {
  EXPECT_EXIT(
      {
        child_setup();
        fatal_error("User account file is empty!");
      },
      ::testing::ExitedWithCode(90), "");
  // Nothing the child changed in memory reaches this process. What it did is judged by its exit
  // code and by the files it leaves: the screen dump and the log.
  const screen_dump screen(folder / "screen.dump");
  ASSERT_TRUE(screen.valid());
  EXPECT_EQ(screen.text(10, 12, 18), STAMP);
  EXPECT_EQ(screen.text(11, 12, 27), "User account file is empty!");
  EXPECT_EQ(screen.text(14, 12, 47), "Unexpected exit, no recovery method supplied...");
  EXPECT_EQ(screen.attr(14, 12), 0x4F);
  EXPECT_EQ(screen.ch(8, 7), 0xDB);
  EXPECT_EQ(screen.attr(8, 7), 0xDE);
  // The cursor is left at the start of row 23, below the panel, so whatever is written next does
  // not run over the report.
  EXPECT_EQ(screen.cursor_row(), 23);
  EXPECT_EQ(screen.cursor_col(), 0);
  EXPECT_EQ(read_file(folder / "CATASTRO.TXT"),
            std::string(STAMP) + " User account file is empty!\n");
}

TEST_F(Fatal, LogIsAppendedAndArgumentsFormatted) {
  { std::ofstream(folder / "CATASTRO.TXT") << "earlier line\n"; }
  EXPECT_EXIT(
      {
        child_setup();
        fatal_error("BTRIEVE %s ON FILE \"%s\"", "OPEN ERROR 12", "bbsusr.dat");
      },
      ::testing::ExitedWithCode(90), "");
  const screen_dump screen(folder / "screen.dump");
  const std::string message = "BTRIEVE OPEN ERROR 12 ON FILE \"bbsusr.dat\"";
  EXPECT_EQ(screen.text(11, 12, static_cast<int>(message.size())), message);
  EXPECT_EQ(read_file(folder / "CATASTRO.TXT"),
            "earlier line\n" + std::string(STAMP) + " " + message + "\n");
}

TEST_F(Fatal, LongMessageContinuesOnTheNextRow) {
  const std::string message(70, 'm');
  EXPECT_EXIT(
      {
        child_setup();
        fatal_error("%s", message.c_str());
      },
      ::testing::ExitedWithCode(90), "");
  const screen_dump screen(folder / "screen.dump");
  // The text window spans columns 12 to 70, which is 59 cells: 70 letters fill row 11 and the
  // remaining 11 start row 12 at the window's left edge.
  EXPECT_EQ(screen.text(11, 12, 59), std::string(59, 'm'));
  EXPECT_EQ(screen.text(12, 12, 12), std::string(11, 'm') + " ");
}

TEST_F(Fatal, UnwritableLogIsReportedOnTheScreen) {
  // A folder of the log's name cannot be opened for writing even by root, whom permission bits
  // would not stop. Both attempts then leave a line on the screen, and the exit code stays 90.
  std::filesystem::create_directory(folder / "CATASTRO.TXT");
  EXPECT_EXIT(
      {
        child_setup();
        fatal_error("User account file is empty!");
      },
      ::testing::ExitedWithCode(90), "");
  const screen_dump screen(folder / "screen.dump");
  EXPECT_EQ(screen.text(12, 12, 25), "(Can't open CATASTRO.TXT)");
  EXPECT_EQ(screen.text(13, 12, 28), "(Can't re-open CATASTRO.TXT)");
  EXPECT_EQ(screen.text(14, 12, 15), "Unexpected exit");
}

// CATASTRO.TXT through a symbolic link: followed when the link is this
// user's or the folder owner's, refused with a line that says why when it
// belongs to another user (in a host folder that user may write, it could
// lead anywhere). One report each, so that each death test stands alone.
class FatalLogLink : public Fatal {
 protected:
  // A link CATASTRO.TXT -> target.txt owned by `link_owner`, in a folder
  // owned by `folder_owner`; the report's outcome on target.txt.
  std::string report_through_link(uid_t link_owner, uid_t folder_owner) {
    { std::ofstream(folder / "target.txt") << "kept\n"; }
    std::filesystem::create_symlink("target.txt", folder / "CATASTRO.TXT");
    // lchown changes the link itself, where chown would follow it and change target.txt. The
    // folder's owner matters as much, since the two are compared.
    if (lchown((folder / "CATASTRO.TXT").c_str(), link_owner, link_owner) != 0 ||
        chown(folder.c_str(), folder_owner, folder_owner) != 0)
      return "chown failed";
    EXPECT_EXIT(
        {
          child_setup();
          fatal_error("User account file is empty!");
        },
        ::testing::ExitedWithCode(90), "");
    // The folder is handed back only after the child has ended; doing it earlier would change the
    // very ownership under test.
    EXPECT_EQ(chown(folder.c_str(), geteuid(), getegid()), 0);
    // "kept" alone means the link was refused; a report line after it means it was followed.
    return read_file(folder / "target.txt");
  }
};

TEST_F(FatalLogLink, OfThisUserIsFollowed) {
  EXPECT_EQ(report_through_link(geteuid(), geteuid()),
            "kept\n" + std::string(STAMP) + " User account file is empty!\n");
}

TEST_F(FatalLogLink, OfTheFolderOwnerIsFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
  // The link's owner is not the user running the report but does own the folder, and that is
  // enough for the link to be followed.
  EXPECT_EQ(report_through_link(65534, 65534),
            "kept\n" + std::string(STAMP) + " User account file is empty!\n");
}

TEST_F(FatalLogLink, OfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user takes root to make";
  // Here the link's owner is neither this user nor the folder's owner. The target must stay
  // untouched, and the reason takes the place of the "re-open" line on row 13.
  EXPECT_EQ(report_through_link(65534, geteuid()), "kept\n");
  const screen_dump screen(folder / "screen.dump");
  EXPECT_EQ(screen.text(12, 12, 25), "(Can't open CATASTRO.TXT)");
  EXPECT_EQ(screen.text(13, 12, 58), "(CATASTRO.TXT: another user's symbolic link, not followed)");
}

TEST_F(Fatal, SecondReportIsStoppedWithEighty) {
  // A depth of 1 stands for a report already under way. The next one must not try the panel or the
  // log again: it prints one line on row 1 and ends with 80 instead of 90.
  EXPECT_EXIT(
      {
        child_setup();
        fatal_depth = 1;
        fatal_error("never shown");
      },
      ::testing::ExitedWithCode(80), "");
  const screen_dump screen(folder / "screen.dump");
  EXPECT_EQ(screen.text(1, 12, 48),
            "         \x10\x10\x10 YOU SHOULD REBOOT YOUR COMPUTER \x11\x11\x11");
  // The line starts at column 12 with nine blanks, so column 21 holds its first arrow.
  EXPECT_EQ(screen.attr(1, 21), 0x4E);
  EXPECT_EQ(screen.ch(8, 7), 0x20);  // no panel
  EXPECT_EQ(screen.cursor_row(), 23);
  EXPECT_FALSE(std::filesystem::exists(folder / "CATASTRO.TXT"));
}

TEST_F(Fatal, ArmedResumePointIsResumed) {
  // No child process here: the report comes back through longjmp instead of ending the process,
  // and its effects can be read directly.
  child_setup();
  fatal_resume_armed = true;
  volatile int resumed = setjmp(fatal_resume);
  if (resumed == 0) fatal_error("recoverable");
  // Disarmed as soon as control is back: the saved jump point is valid only while this function
  // runs, and a later report must not jump to it.
  fatal_resume_armed = false;
  EXPECT_EQ(resumed, 70);
  EXPECT_EQ(fatal_resume_row, 12);
  // Resuming does not lower the depth. Whoever resumes has to reset it to 0, or the next report
  // would be taken for a second one and end with 80. The resume row, 12, is the one after the
  // message on row 11.
  EXPECT_EQ(fatal_depth, 1);
  fatal_depth = 0;
  EXPECT_STREQ(fatal_context(), "");
  EXPECT_STREQ(msg_position(), "");
}

TEST_F(Fatal, OutOfMemoryWaitsForAKeyAndEnds) {
  // The first allocation fails at once, and two keys are scripted. The handler run at exit notes
  // whether one is still waiting, which shows that the report took exactly one key and not both.
  EXPECT_EXIT(
      {
        child_setup();
        pc_kbd_script({{'x', 45}, {'y', 21}});
        std::atexit([] { std::ofstream("keys.left") << (pc_kbd_peek() ? 1 : 0); });
        pc_heap_fail_after(0);
        mem_alloc(64);
      },
      ::testing::ExitedWithCode(90), "");
  const screen_dump screen(folder / "screen.dump");
  EXPECT_EQ(screen.attr(8, 7), 0x5E);  // steady frame
  EXPECT_EQ(screen.text(10, 12, 18), STAMP);
  EXPECT_EQ(screen.text(11, 12, 39), "There is not enough memory to continue.");
  EXPECT_EQ(screen.text(12, 12, 45), "Please either reduce your memory requirements");
  EXPECT_EQ(screen.text(13, 12, 38), "or install more memory, and try again.");
  EXPECT_EQ(screen.text(14, 12, 47), "Unexpected exit, no recovery method supplied...");
  EXPECT_EQ(screen.attr(14, 12), 0x4E);
  // Only the first of the three lines shown on the panel goes to the log.
  EXPECT_EQ(read_file(folder / "CATASTRO.TXT"),
            std::string(STAMP) + " There is not enough memory to continue.\n");
  EXPECT_EQ(read_file(folder / "keys.left"), "1");  // one key taken, one left
}

TEST_F(Fatal, OutOfMemoryWithoutTerminalDoesNotHang) {
  // One allocation is let through and the second fails. No key is scripted, so the wait for a key
  // has to end by itself. The static pointer keeps the first block reachable for a leak checker.
  EXPECT_EXIT(
      {
        child_setup();
        pc_heap_fail_after(1);
        static void *kept = mem_alloc(8);
        (void)kept;
        mem_alloc(8);
      },
      ::testing::ExitedWithCode(90), "");
}

TEST_F(Fatal, ScreenAndLogShowTheSameWords) {
  // Integers are 16-bit words for both: the log line is the screen's text.
  EXPECT_EXIT(
      {
        child_setup();
        fatal_error("%s %d %u %x %5.2s|%ld", "N", 70000, 65537, 0x12345, "abc", 9L);
      },
      ::testing::ExitedWithCode(90), "");
  const std::string message = "N 4464 1 2345    ab|ld";
  const screen_dump screen(folder / "screen.dump");
  EXPECT_EQ(screen.text(11, 12, static_cast<int>(message.size())), message);
  EXPECT_EQ(read_file(folder / "CATASTRO.TXT"), std::string(STAMP) + " " + message + "\n");
}

// Both reports with every allocation failing for real: the panel, its text,
// the key wait and the log line use nothing but fixed buffers.
TEST_F(Fatal, ReportNeedsNoFreeMemory) {
  if (!can_exhaust_memory()) GTEST_SKIP() << "no real memory limit under the address sanitizer";
  // The setup comes before the memory is used up because it needs some itself. Code 3 marks a
  // child that could not run out of memory, so that this is not mistaken for a wrong report.
  EXPECT_EXIT(
      {
        child_setup();
        if (!exhaust_memory()) std::_Exit(3);
        fatal_error("BTRIEVE %s ON FILE \"%s\"", "OPEN ERROR 12", "bbsusr.dat");
      },
      ::testing::ExitedWithCode(90), "");
  const std::string message = "BTRIEVE OPEN ERROR 12 ON FILE \"bbsusr.dat\"";
  const screen_dump screen(folder / "screen.dump");
  ASSERT_TRUE(screen.valid());
  EXPECT_EQ(screen.text(11, 12, static_cast<int>(message.size())), message);
  EXPECT_EQ(screen.text(14, 12, 47), "Unexpected exit, no recovery method supplied...");
  EXPECT_EQ(read_file(folder / "CATASTRO.TXT"), std::string(STAMP) + " " + message + "\n");
}

TEST_F(Fatal, OutOfMemoryReportNeedsNoFreeMemory) {
  if (!can_exhaust_memory()) GTEST_SKIP() << "no real memory limit under the address sanitizer";
  EXPECT_EXIT(
      {
        child_setup();
        pc_kbd_script({{'x', 45}});
        if (!exhaust_memory()) std::_Exit(3);
        mem_alloc(64);
      },
      ::testing::ExitedWithCode(90), "");
  const screen_dump screen(folder / "screen.dump");
  ASSERT_TRUE(screen.valid());
  EXPECT_EQ(screen.text(11, 12, 39), "There is not enough memory to continue.");
  EXPECT_EQ(screen.text(13, 12, 38), "or install more memory, and try again.");
  EXPECT_EQ(screen.text(14, 12, 47), "Unexpected exit, no recovery method supplied...");
  EXPECT_EQ(read_file(folder / "CATASTRO.TXT"),
            std::string(STAMP) + " There is not enough memory to continue.\n");
}

TEST_F(Fatal, SprOversizeIsAFatalReport) {
  EXPECT_EXIT(
      {
        child_setup();
        spr("%s", std::string(120, 'z').c_str());
      },
      ::testing::ExitedWithCode(90), "");
  // A result holds at most 119 characters and the closing zero. The 120th turns the call into a
  // fatal report that quotes the 119 that fitted.
  EXPECT_EQ(read_file(folder / "CATASTRO.TXT"),
            std::string(STAMP) + " SPR OVERSIZE: \"" + std::string(119, 'z') + "\"\n");
}

// ---------------------------------------------------------------------------
// Memory guard, formatting buffers, keyboard.
// ---------------------------------------------------------------------------

TEST(Memory, BlocksAsAsked) {
  char *empty = mem_strdup("");
  EXPECT_EQ(empty[0], 0);
  mem_free(empty);
  // A request for no bytes still gives a block that is not null and has to be released.
  void *none = mem_alloc(0);
  EXPECT_NE(none, nullptr);
  mem_free(none);

  auto *zeros = static_cast<uint8_t *>(mem_zalloc(300));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(zeros[i], 0);
  for (int i = 0; i < 300; ++i) zeros[i] = static_cast<uint8_t>(i);
  // mem_resize is told the old size as well as the new one. The old block belongs to it from here
  // on, so only the returned pointer may be used; the contents survive up to the smaller of the
  // two sizes.
  auto *grown = static_cast<uint8_t *>(mem_resize(zeros, 300, 600));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(grown[i], static_cast<uint8_t>(i));
  auto *shrunk = static_cast<uint8_t *>(mem_resize(grown, 600, 10));
  for (int i = 0; i < 10; ++i) ASSERT_EQ(shrunk[i], i);
  // Resizing to nothing still releases the old block (the leak checker sees it).
  mem_free(mem_resize(shrunk, 10, 0));
  mem_free(mem_resize(nullptr, 0, 16));
}

TEST(Formatting, SprRotatesFourBuffers) {
  const char *a = spr("one %d", 1);
  const char *b = spr("two");
  const char *c = spr("three");
  const char *d = spr("%s", "four");
  EXPECT_STREQ(a, "one 1");
  EXPECT_STREQ(b, "two");
  EXPECT_STREQ(c, "three");
  // The fifth call writes into the first call's buffer, so a result lasts through three more calls
  // and no longer: a now reads "five" while d is still whole.
  const char *e = spr("five");
  EXPECT_EQ(e, a);
  EXPECT_STREQ(a, "five");
  EXPECT_STREQ(d, "four");
  EXPECT_STREQ(spr("%s", std::string(119, 'k').c_str()), std::string(119, 'k').c_str());
}

// Each directive takes the words the standard formatter would take for its
// argument, six words in all; what lies beyond them formats as 0 or "".
TEST(Formatting, SprSeesSixArgumentWords) {
  int count = 77;
  // An int takes one word, a long or a pointer two, a double four, a long double five. Thus three
  // strings use up all six and the fourth is empty; "%f %f" has only two words left for its second
  // number, which prints as 0; and three ints before a double would need seven.
  struct {
    std::string result;  // a copy: the rotation reuses the buffers
    const char *expected;
  } cases[] = {
      {spr("%d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7), "1 2 3 4 5 6 0"},
      {spr("%s|%s|%s|%s", "a", "b", "c", "d"), "a|b|c|"},
      {spr("%ld %ld %ld %d", 10L, 20L, 30L, 4), "10 20 30 0"},
      {spr("%5.2s|%-4d|%x%%", "xyz", 7, 255), "   xy|7   |ff%"},
      {spr("%*d|%.*s", 4, 9, 2, "abc"), "   9|ab"},
      {spr("%*d|%-*d|%.*s", 4, 9, 3, 8, 2, "abc"), "   9|8  |"},  // the text's words are beyond
      {spr("%d%n %d", 1, &count, 2), "1 2"},  // %n takes its pointer, stores nothing
      {spr("%zu %d", size_t{5}, 7), "5 7"},
      {spr("%hhd %hd %td", 300, 70000, ptrdiff_t{-6}), "44 4464 -6"},
      {spr("%F|%d", 1.5, 3), "1.500000|3"},
      {spr("%a|%d", 1.5, 3), "0x1.8p+0|3"},
      {spr("%f %f", 1.0, 2.0), "1.000000 0.000000"},
      {spr("%lld %d %d", 1LL << 40, 1, 2), "1099511627776 1 2"},
      {spr("%Lf %d", 2.5L, 9), "2.500000 9"},
      {spr("%5%|%-3%|%d", 4), "%|%|4"},
      {spr("%y%d|%1$d", 5), "%y5|%1$d"},  // no conversion: text, nothing taken
      {spr("%+d % d %05.1f", 5, 6, 2.25), "+5  6 002.2"},
      {spr("%#x %d %d %f", 255, 1, 2, 3.0), "0xff 1 2 0.000000"},
      {spr("%c%c|%p", 'o', 'k', nullptr), "ok|(nil)"},
      {spr("ends in %"), "ends in %"},
  };
  for (const auto &c : cases) EXPECT_EQ(c.result, c.expected);
  EXPECT_EQ(count, 77);
}

// Formatting takes nothing from the heap: the same directives with every
// allocation failing, checked in a child.
TEST(Formatting, SprNeedsNoFreeMemory) {
  if (!can_exhaust_memory()) GTEST_SKIP() << "no real memory limit under the address sanitizer";
  // The two long expected texts are made before memory runs out, so that only the formatter under
  // test works without any. Exit code 3 means memory could not be exhausted, 1 a wrong text, 0
  // success.
  EXPECT_EXIT(
      {
        char wide[120];
        char fraction[120];
        std::snprintf(wide, sizeof wide, "%-110d|", 5);
        std::snprintf(fraction, sizeof fraction, "%.100f", 0.5);
        if (!exhaust_memory()) std::_Exit(3);
        const bool same = std::strcmp(spr("%s %d %ld %5%", "a", 1, 2L), "a 1 2 %") == 0 &&
                          std::strcmp(spr("%d %.3f", 1, 0.5), "1 0.500") == 0 &&
                          std::strcmp(spr("%-110d|", 5), wide) == 0 &&
                          std::strcmp(spr("%.100f", 0.5), fraction) == 0 &&
                          std::strcmp(long_text(-42), "-42") == 0;
        std::_Exit(same ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Formatting, NumberTextsShareOneRotation) {
  // Written as a subtraction because 2147483648 does not fit an int, so its negation would have a
  // wider type.
  const char *a = long_text(-2147483647 - 1);
  const char *s = spr("kept");
  const char *b = ulong_text(4294967295u);
  const char *c = long_text(0);
  const char *d = ulong_text(7);
  EXPECT_STREQ(a, "-2147483648");
  EXPECT_STREQ(b, "4294967295");
  EXPECT_STREQ(c, "0");
  EXPECT_STREQ(d, "7");
  // The fifth number reuses the first one's buffer, although signed and unsigned calls were mixed.
  // The spr call in between did not count, and its text is untouched: it has a rotation of its
  // own.
  const char *e = long_text(5);
  EXPECT_EQ(e, a);
  EXPECT_STREQ(a, "5");
  EXPECT_STREQ(s, "kept");
}

class Keyboard : public ::testing::Test {
 protected:
  // Ends the script, so that keys a test left over do not reach the next one.
  void TearDown() override { pc_kbd_unscript(); }
};

TEST_F(Keyboard, ExtendedKeysComeInTwoCalls) {
  pc_kbd_script({{'A', 30}, {0, 59}, {0, 59}, {13, 28}});
  EXPECT_EQ(kb_getch(), 65);
  EXPECT_EQ(kb_last_scan(), 30);
  // An extended key gives 0 first and holds its code 59 for the next kb_getch. The held code
  // counts as input for kb_hit, but kb_wait_key passes it by and takes the next scripted key,
  // returned as 59 * 256 because its character is 0.
  EXPECT_EQ(kb_getch(), 0);
  EXPECT_EQ(kb_hit(), 1);
  EXPECT_EQ(kb_wait_key(), 59 * 256);  // a fresh key, the held code stays
  EXPECT_EQ(kb_getch(), 59);
  EXPECT_EQ(kb_wait_key(), 13);
  EXPECT_EQ(kb_hit(), 0);
  EXPECT_EQ(kb_wait_key(), 13);  // input ended: Enter, at once
  EXPECT_EQ(kb_last_scan(), 28);
}

TEST(KeyDecoding, TerminalBytesToPcKeys) {
  // The flag true says that no more bytes will come. A sequence that is unknown or cut short then
  // yields a plain Esc and uses one byte, leaving the rest to be decoded as keys of their own:
  // "\x1b[2" gives Esc with "[2" still to read.
  struct {
    const char *bytes;
    int used;
    uint8_t ch, scan;
  } cases[] = {
      {"A", 1, 'A', 30},    {"a", 1, 'a', 30},     {"\r", 1, 13, 28},     {"\x7f", 1, 8, 14},
      {"\t", 1, 9, 15},     {"\x1b", 1, 27, 1},    {"\x1bOP", 3, 0, 59},  {"\x1b[24~", 5, 0, 134},
      {"\x1b[A", 3, 0, 72}, {"\x1b[6~", 4, 0, 81}, {"\x1b[3~", 4, 0, 83}, {"\x1b[H", 3, 0, 71},
      {" ", 1, ' ', 57},    {"?", 1, '?', 53},     {"\x03", 1, 3, 46},    {"\x1bx", 1, 27, 1},
      {"\x1b[", 1, 27, 1},  {"\x1b[2", 1, 27, 1},
  };
  for (const auto &c : cases) {
    pc_key key{};
    EXPECT_EQ(pc_kbd_decode(reinterpret_cast<const uint8_t *>(c.bytes),
                            static_cast<int>(std::strlen(c.bytes)), true, &key),
              c.used)
        << c.bytes + 1;
    EXPECT_EQ(key.ch, c.ch) << c.bytes;
    EXPECT_EQ(key.scan, c.scan) << c.bytes;
  }
  // The start of a sequence waits for the rest, unless no more bytes follow.
  for (const char *start : {"\x1b", "\x1b[", "\x1b[2", "\x1bO"}) {
    pc_key key{};
    EXPECT_EQ(pc_kbd_decode(reinterpret_cast<const uint8_t *>(start),
                            static_cast<int>(std::strlen(start)), false, &key),
              0)
        << start + 1;
  }
}

}  // namespace
