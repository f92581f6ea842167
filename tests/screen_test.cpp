// The text screen: state, windows, cursor, the character writer with its
// escape interpreter, and scr_printf, checked on the screen memory.
#include "screen/screen.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "test_helpers.h"

namespace {

// The module keeps its state in the global scr_state, so every test here starts from a zeroed
// state and a fresh mode 3 screen. Without that reset, windows, attributes or half-read sequences
// would carry over from the test before.
class Screen : public ::testing::Test {
 protected:
  void SetUp() override { screen_reset(); }
};

// Text written from (0, 0) up to the cursor, on row 0.
std::string printed() {
  // The cursor column serves as the text length, so this holds only while the output stays on row
  // 0; after a wrap or a line feed the column no longer measures the text.
  return row_text(0, 0, scr_wherex());
}

// ---------------------------------------------------------------------------
// State, windows and the cursor.
// ---------------------------------------------------------------------------

TEST_F(Screen, AdapterFollowsVideoMode) {
  EXPECT_EQ(scr_screen_ptr(), pc_segment_memory(PC_COLOUR_SEGMENT));
  EXPECT_EQ(scr_other_screen_ptr(), pc_segment_memory(PC_MONO_SEGMENT));
  // This clears scr_state as well as changing the mode, which lets the module pick its adapter
  // again.
  screen_reset(7);
  EXPECT_EQ(scr_screen_ptr(), pc_segment_memory(PC_MONO_SEGMENT));
  EXPECT_EQ(scr_other_screen_ptr(), pc_segment_memory(PC_COLOUR_SEGMENT));
  scr_printf("mono");
  EXPECT_EQ(row_text(0, 0, 4), "mono");
  EXPECT_EQ(pc_segment_memory(PC_COLOUR_SEGMENT)[0], 0x20);
}

TEST_F(Screen, VideoModeIsReadOnce) {
  // The first call fixes the screen pointer. The mode change below leaves scr_state alone, so that
  // pointer stays on colour memory, while the other pointer, first asked for in mode 7, answers
  // for that mode. Both therefore name the same memory.
  scr_screen_ptr();
  pc_video_reset(7);
  EXPECT_EQ(scr_screen_ptr(), pc_segment_memory(PC_COLOUR_SEGMENT));
  EXPECT_EQ(scr_other_screen_ptr(), pc_segment_memory(PC_COLOUR_SEGMENT));
}

TEST_F(Screen, TargetBufferTakesOutputButCursorMoves) {
  // The zero fill makes the 0x07 checked below proof that the attribute byte was written too. A
  // cell is a character byte followed by an attribute byte, so 'c' in column 2 lands at byte 4.
  std::vector<uint8_t> buffer(PC_SCREEN_BYTES, 0);
  scr_set_window(buffer.data(), 0, 0, 79, 24, 1);
  scr_printf("abc");
  EXPECT_EQ(buffer[0], 'a');
  EXPECT_EQ(buffer[1], 0x07);
  EXPECT_EQ(buffer[4], 'c');
  EXPECT_EQ(cell_char(0, 0), ' ');
  EXPECT_EQ(cursor_position(), 3);
}

TEST_F(Screen, WindowWithoutScrollOverwritesItsLastRow) {
  scr_set_window(nullptr, 12, 10, 70, 14, 0);
  scr_gotoxy(12, 10);
  for (int i = 1; i <= 6; ++i) scr_printf("line %d\n", i);
  EXPECT_EQ(row_text(10, 12, 6), "line 1");
  EXPECT_EQ(row_text(13, 12, 6), "line 4");
  EXPECT_EQ(row_text(14, 12, 6), "line 6");
  EXPECT_EQ(row_text(15, 12, 6), "      ");
  EXPECT_EQ(scr_wherex(), 12);
  EXPECT_EQ(scr_wherey(), 14);
}

TEST_F(Screen, GotoxyIsNotClampedAndRestoreXyReturns) {
  scr_set_window(nullptr, 10, 5, 20, 8, 1);
  scr_gotoxy(3, 2);
  // Coordinates are absolute screen columns and rows, not offsets into the window, and both
  // positions lie outside it. The restore goes back to the position held before the latest
  // scr_gotoxy.
  scr_gotoxy(75, 22);
  EXPECT_EQ(scr_wherex(), 75);
  EXPECT_EQ(scr_wherey(), 22);
  scr_restore_xy();
  EXPECT_EQ(scr_wherex(), 3);
  EXPECT_EQ(scr_wherey(), 2);
}

TEST_F(Screen, TrackingOffLeavesHardwareCursor) {
  scr_gotoxy(5, 5);
  scr_track_cursor(0);
  scr_printf("xy");
  // scr_position takes row then column, the reverse of scr_gotoxy. The writer's own cursor has
  // moved on to column 7, and switching tracking back on brings the hardware cursor there.
  EXPECT_EQ(cursor_position(), scr_position(5, 5));
  EXPECT_EQ(scr_wherex(), 7);
  EXPECT_EQ(cell_char(5, 5), 'x');
  scr_track_cursor(1);
  EXPECT_EQ(cursor_position(), scr_position(5, 7));

  // Unmoved virtual cursor: switching on leaves the hardware cursor alone.
  scr_track_cursor(0);
  // The hardware cursor is moved directly, without the module knowing. Had tracking been restored
  // unconditionally, it would jump back to row 5, column 7.
  pc_set_cursor_pos(9, 9);
  scr_track_cursor(1);
  EXPECT_EQ(cursor_position(), scr_position(9, 9));
}

TEST_F(Screen, RestoreWindowGoesBackOneLevel) {
  scr_set_window(nullptr, 1, 2, 30, 10, 0);
  scr_set_window(nullptr, 5, 6, 20, 8, 1);
  scr_restore_window();
  EXPECT_EQ(scr_state.win_left, 1);
  EXPECT_EQ(scr_state.win_top, 2);
  EXPECT_EQ(scr_state.win_right, 30);
  EXPECT_EQ(scr_state.win_bottom, 10);
  EXPECT_EQ(scr_state.win_scroll, 0);
}

TEST_F(Screen, EscapesOnShrinkRegionToWindow) {
  scr_set_window(nullptr, 0, 5, 79, 15, 1);
  scr_set_escapes(1);
  EXPECT_EQ(scr_state.region_top, 5);
  EXPECT_EQ(scr_state.region_bottom, 15);
}

// Switching escapes swaps the active attribute with saved_attribute. Red (0x04) set by the
// sequence is put aside when escapes go off, survives the change to 0x4F, and returns when they
// come on again.
TEST_F(Screen, EscapeSwitchKeepsTwoAttributes) {
  scr_set_escapes(1);
  scr_printf("\x1b[31m");
  EXPECT_EQ(scr_state.attribute, 0x04);
  scr_set_escapes(0);
  scr_set_attr(0x4F);
  scr_set_escapes(1);
  EXPECT_EQ(scr_state.attribute, 0x04);
  scr_set_escapes(0);
  EXPECT_EQ(scr_state.saved_attribute, 0x04);
}

TEST_F(Screen, FullScreenLineFeedScrolls) {
  scr_gotoxy(0, 1);
  scr_printf("second");
  scr_gotoxy(0, 24);
  // The row that scrolls in is blanked with the current attribute, so a value other than the
  // default is needed to see it.
  scr_set_attr(0x1E);
  scr_printf("bottom\n");
  EXPECT_EQ(row_text(0, 0, 6), "second");
  EXPECT_EQ(row_text(23, 0, 6), "bottom");
  EXPECT_EQ(row_trimmed(24), "");
  EXPECT_EQ(cell_attr(24, 0), 0x1E);
  EXPECT_EQ(cursor_position(), scr_position(24, 0));
}

TEST_F(Screen, ClearToEndOfLine) {
  scr_printf("abcdef");
  scr_gotoxy(2, 0);
  scr_clreol();
  EXPECT_EQ(row_trimmed(0), "ab");
  EXPECT_EQ(scr_wherex(), 2);
}

TEST_F(Screen, WritesOutsideTheCellsNeverLeaveTheTarget) {
  // A band of 1000 marked bytes on either side of the target reveals stray writes. By the cell
  // formula, column 200 of row 30 would sit at byte 2 * (80 * 30 + 200) = 5200, while the last
  // real cell starts at 3998.
  std::vector<uint8_t> guarded(PC_SCREEN_BYTES + 2000, 0xAA);
  uint8_t *target = guarded.data() + 1000;
  std::memset(target, 0, PC_SCREEN_BYTES);
  scr_set_window(target, 0, 0, 79, 24, 1);
  const uint16_t spots[][2] = {{200, 30}, {255, 255}, {79, 24}, {0, 40}};
  for (const auto &spot : spots) {
    scr_gotoxy(spot[0], spot[1]);
    scr_printf("%s\b\b\x0c", "outside the screen");
    // The form feed has sent the cursor home, so it must be placed outside again before the clear
    // to end of line is tried.
    scr_gotoxy(spot[0], spot[1]);
    scr_clreol();
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(guarded[i], 0xAA) << i;
    ASSERT_EQ(guarded[1000 + PC_SCREEN_BYTES + i], 0xAA) << i;
  }
}

// ---------------------------------------------------------------------------
// Control characters, wrap and the bell.
// ---------------------------------------------------------------------------

TEST_F(Screen, ControlCharactersActWithInterpretationOff) {
  // Escape and tab have no action in this mode and take one cell each as glyphs. Carriage return,
  // line feed, backspace and form feed still act: return keeps the row's text, backspace blanks
  // the cell it moves to.
  scr_printf("a\x1b\tb");
  EXPECT_EQ(row_text(0, 0, 4), "a\x1b\tb");
  scr_printf("\rX");
  EXPECT_EQ(row_text(0, 0, 2), "X\x1b");
  scr_printf("\nline");
  EXPECT_EQ(row_text(1, 0, 4), "line");
  scr_printf("\b");
  EXPECT_EQ(row_text(1, 0, 4), "lin ");
  EXPECT_EQ(scr_wherex(), 3);
  scr_printf("\x0c");
  EXPECT_EQ(row_trimmed(0), "");
  EXPECT_EQ(cursor_position(), 0);
}

TEST_F(Screen, LastColumnWrapsAtOnce) {
  scr_set_window(nullptr, 10, 3, 14, 6, 1);
  scr_gotoxy(10, 3);
  // The window is five columns wide, so 'e' fills the last one and the cursor moves to row 4 at
  // once. The following line feed therefore goes on to row 5 and leaves row 4 empty.
  scr_printf("abcde");
  EXPECT_EQ(cursor_position(), scr_position(4, 10));
  scr_printf("\n");
  EXPECT_EQ(cursor_position(), scr_position(5, 10));
  EXPECT_EQ(row_text(4, 10, 5), "     ");
}

TEST_F(Screen, BottomRightCellOfScrollingWindowScrolls) {
  scr_set_window(nullptr, 10, 3, 14, 4, 1);
  scr_gotoxy(10, 3);
  // Ten characters fill both rows of the window exactly. The tenth scrolls immediately, without
  // waiting for another character, and the cells in columns 9 and 15 just outside must stay
  // untouched.
  scr_printf("abcdefghij");
  EXPECT_EQ(row_text(3, 10, 5), "fghij");
  EXPECT_EQ(row_text(4, 10, 5), "     ");
  EXPECT_EQ(cursor_position(), scr_position(4, 10));
  EXPECT_EQ(cell_char(3, 9), ' ');
  EXPECT_EQ(cell_char(3, 15), ' ');
}

TEST_F(Screen, BackspaceAtTheLeftEdge) {
  scr_set_window(nullptr, 10, 3, 14, 6, 1);
  scr_gotoxy(10, 3);
  scr_printf("\b");
  EXPECT_EQ(cursor_position(), scr_position(3, 10));
  // 'X' wraps to row 4. The first backspace blanks it, and the second steps from the left edge
  // back to column 14 of row 3 and blanks 'e'. At the window's top left corner there is nowhere to
  // go back to, so the cursor stays.
  scr_printf("abcdeX\b\b");
  EXPECT_EQ(row_text(3, 10, 5), "abcd ");
  EXPECT_EQ(row_text(4, 10, 1), " ");
  EXPECT_EQ(cursor_position(), scr_position(3, 14));
}

TEST_F(Screen, BellDrivesSpeakerPorts) {
  // Drops port writes recorded earlier, so that the count of four below belongs to this bell
  // alone.
  pc_take_port_writes();
  const unsigned tones = pc_tone_count();
  scr_printf("\a");
  const auto writes = pc_take_port_writes();
  ASSERT_EQ(writes.size(), 4u);
  // Port 0x61 controls the PC speaker and 0x42 is the data port of timer channel 2. The low two
  // bits of 0x61 are both set to start the tone; at the end bit 1 is cleared, which silences the
  // speaker.
  EXPECT_EQ(writes[0].port, 0x61);
  EXPECT_EQ(writes[0].value & 3, 3);
  EXPECT_EQ(writes[1].port, 0x42);
  EXPECT_EQ(writes[1].value, 0x00);
  EXPECT_EQ(writes[2].value, 0x07);
  EXPECT_EQ(writes[3].port, 0x61);
  EXPECT_EQ(writes[3].value & 3, 1);
  EXPECT_EQ(pc_tone_count(), tones + 1);
  EXPECT_EQ(cursor_position(), 0);

  scr_set_bell(0);
  scr_printf("\a");
  EXPECT_TRUE(pc_take_port_writes().empty());
  EXPECT_EQ(cursor_position(), 0);
}

// ---------------------------------------------------------------------------
// The escape interpreter.
// ---------------------------------------------------------------------------

class Escapes : public Screen {
 protected:
  // The digits are written while the window is still the full screen, since a narrower one would
  // wrap them. Column c then shows c % 10, so expected strings can be read off from columns. The
  // window set afterwards spans columns 5 to 24 and rows 5 to 14, and digits outside it show
  // whether an operation strays.
  void SetUp() override {
    Screen::SetUp();
    for (int r = 0; r < 25; ++r) {
      scr_gotoxy(0, r);
      scr_printf("%s", "0123456789012345678901234567890123456789");
    }
    scr_set_window(nullptr, 5, 5, 24, 14, 1);
    scr_set_escapes(1);
  }
};

TEST_F(Escapes, ClearSequences) {
  scr_gotoxy(10, 8);
  // With no parameter this clears from the cursor to the end of the window: columns 5 to 9 of row
  // 8 survive, row 15 below the window is untouched. An explicit 0 does the same, while 2 clears
  // the whole window and moves to its top left.
  scr_printf("\x1b[J");
  EXPECT_EQ(row_text(8, 5, 20), "56789               ");
  EXPECT_EQ(row_text(9, 5, 20), std::string(20, ' '));
  EXPECT_EQ(row_text(7, 5, 20), "56789012345678901234");
  EXPECT_EQ(row_text(15, 5, 5), "56789");

  scr_gotoxy(6, 6);
  scr_printf("\x1b[0J");
  EXPECT_EQ(row_text(6, 5, 3), "5  ");

  scr_gotoxy(6, 5);
  scr_printf("\x1b[2J");
  EXPECT_EQ(row_text(5, 5, 20), std::string(20, ' '));
  EXPECT_EQ(cursor_position(), scr_position(5, 5));
  EXPECT_EQ(row_text(4, 5, 3), "567");

  // Parameter 1 is not supported here, so the sequence is shown as glyphs with its digit dropped.
  scr_printf("\x1b[1J");
  EXPECT_EQ(row_text(5, 5, 3), "\x1b[J");
}

TEST_F(Escapes, RenditionSequences) {
  // A missing parameter counts as 1, so a bare m turns intensity on while 0 resets to 0x07. In
  // 1;31;44 the attribute goes from 0x07 to 0x0F, then 0x0C with red, then 0x1C with a blue
  // background. Reverse keeps the blink and intensity bits, giving 0xF8 from 0x8F, and unknown
  // values change nothing.
  struct {
    const char *sequence;
    uint8_t before, after;
  } cases[] = {
      {"\x1b[m", 0x07, 0x0F},          {"\x1b[0m", 0x1E, 0x07},   {"\x1b[1;31;44m", 0x07, 0x1C},
      {"\x1b[7m", 0x8F, 0xF8},         {"\x1b[8m", 0x4F, 0x00},   {"\x1b[2m", 0x0F, 0x07},
      {"\x1b[5M", 0x07, 0x87},         {"\x1b[4m", 0x72, 0x71},   {"\x1b[47;30m", 0x0F, 0x78},
      {"\x1b[60;255;99m", 0x1E, 0x1E}, {"\x1b[;32m", 0x07, 0x0A},
  };
  for (const auto &c : cases) {
    scr_state.attribute = c.before;
    scr_printf("%s", c.sequence);
    // Adding 1 skips the escape character, which keeps the failure message printable.
    EXPECT_EQ(scr_state.attribute, c.after) << c.sequence + 1;
  }
}

TEST_F(Escapes, ParametersBeyondTwentyAreDropped) {
  std::string sequence = "\x1b[";
  // These fill the twenty parameter slots with red, so the final 44 is dropped; had it been kept,
  // the result would be 0x44. The closing letter must still end the sequence, or the 'x' below
  // would be swallowed.
  for (int i = 0; i < 30; ++i) sequence += "31;";
  sequence += "44m";
  scr_state.attribute = 0x07;
  scr_printf("%s", sequence.c_str());
  EXPECT_EQ(scr_state.attribute, 0x04);
  EXPECT_EQ(scr_state.escape_flags, 0);
  scr_printf("x");
  EXPECT_EQ(cell_char(scr_wherey(), scr_wherex() - 1), 'x');
}

TEST_F(Escapes, ScrollRegionSequences) {
  // Rows count from 1 within the window and a missing one reads as 1, so both edges become row 5.
  // In the next sequence 2;4 gives 5 + 2 - 1 = 6 and 5 + 4 - 1 = 8.
  scr_printf("\x1b[r");
  EXPECT_EQ(scr_state.region_top, 5);
  EXPECT_EQ(scr_state.region_bottom, 5);
  scr_printf("\x1b[2;4r");
  EXPECT_EQ(scr_state.region_top, 6);
  EXPECT_EQ(scr_state.region_bottom, 8);
  // All three are refused and leave the region as it was: a bottom above the top, a bottom beyond
  // the window's ten rows, and a top of 0.
  scr_printf("\x1b[5r\x1b[3;11r\x1b[0;4r");
  EXPECT_EQ(scr_state.region_top, 6);
  EXPECT_EQ(scr_state.region_bottom, 8);
}

TEST_F(Escapes, CursorMovesClamp) {
  // Each move starts at column 10, row 10 of the window (columns 5-24, rows 5-14).
  struct {
    const char *sequence;
    uint8_t row, col;
  } cases[] = {
      {"\x1b[5;10H", 9, 14}, {"\x1b[H", 5, 5},     {"\x1b[0;0H", 5, 5},   {"\x1b[3;4f", 7, 8},
      {"\x1b[99C", 10, 24},  {"\x1b[A", 9, 10},    {"\x1b[9D", 10, 5},    {"\x1b[40B", 14, 10},
      {"\x1b[2a", 8, 10},    {"\x1b[130A", 5, 10}, {"\x1b[250D", 10, 16},
  };
  for (const auto &c : cases) {
    scr_gotoxy(10, 10);
    scr_printf("%s", c.sequence);
    EXPECT_EQ(cursor_position(), scr_position(c.row, c.col)) << c.sequence + 1;
  }
  // Moving up from the top row must stay put without scrolling, unlike reverse index.
  scr_gotoxy(10, 5);
  scr_printf("\x1b[A");
  EXPECT_EQ(cursor_position(), scr_position(5, 10));
  EXPECT_EQ(row_text(5, 5, 5), "56789");
}

TEST_F(Escapes, IndexAndReverseIndexScroll) {
  scr_gotoxy(9, 14);
  // The literal is split because D is a hex digit and would otherwise become part of the \x
  // escape. M is not one, so that sequence needs no split.
  scr_printf(
      "\x1b"
      "D");
  EXPECT_EQ(cursor_position(), scr_position(14, 5));
  EXPECT_EQ(row_text(13, 5, 5), "56789");
  EXPECT_EQ(row_text(14, 5, 5), "     ");
  EXPECT_EQ(row_text(14, 0, 5), "01234");

  scr_gotoxy(9, 5);
  scr_printf("\x1bM");
  EXPECT_EQ(cursor_position(), scr_position(5, 5));
  EXPECT_EQ(row_text(5, 5, 5), "     ");
  EXPECT_EQ(row_text(6, 5, 5), "56789");

  // Away from the bottom row, index moves down and keeps the column; when it scrolls, as above,
  // the cursor goes to the left edge.
  scr_gotoxy(9, 9);
  scr_printf(
      "\x1b"
      "D");
  EXPECT_EQ(cursor_position(), scr_position(10, 9));
}

TEST_F(Escapes, SaveAndRestoreCursor) {
  scr_gotoxy(7, 7);
  scr_printf("\x1b[s");
  scr_gotoxy(20, 12);
  scr_printf("\x1b[u");
  EXPECT_EQ(cursor_position(), scr_position(7, 7));
  // The upper-case letters work as the lower-case ones do, and a new save replaces the earlier
  // position.
  scr_gotoxy(8, 9);
  scr_printf("\x1b[S");
  scr_gotoxy(20, 12);
  scr_printf("\x1b[U");
  EXPECT_EQ(cursor_position(), scr_position(9, 8));
}

TEST_F(Escapes, UnrecognisedSequencesShowAsGlyphs) {
  scr_gotoxy(5, 5);
  scr_printf("\x1bx");
  EXPECT_EQ(row_text(5, 5, 2), "\x1bx");
  scr_gotoxy(5, 6);
  // The digits are consumed as a parameter before '?' proves unknown, so just three glyphs appear
  // and the cursor ends at column 8.
  scr_printf("\x1b[12?");
  EXPECT_EQ(row_text(6, 5, 3), "\x1b[?");
  EXPECT_EQ(cursor_position(), scr_position(6, 8));
  scr_gotoxy(5, 7);
  // Case matters for this letter: lower-case r sets the scroll region, upper-case R is unknown.
  scr_printf("\x1b[2R");
  EXPECT_EQ(row_text(7, 5, 3), "\x1b[R");
}

TEST_F(Escapes, SequenceSplitBetweenCalls) {
  // The unfinished number lives in scr_state between calls, so 3 and 4 join to 34. Nothing is
  // applied until the final m, which yields intensity plus blue, 0x09.
  scr_printf("\x1b[1;3");
  EXPECT_EQ(scr_state.attribute, 0x07);
  scr_printf("4mz");
  EXPECT_EQ(scr_state.attribute, 0x09);
  EXPECT_EQ(cell_attr(scr_wherey(), scr_wherex() - 1), 0x09);
}

TEST_F(Escapes, SuspendedSequenceResumesWhenSwitchedBackOn) {
  scr_printf("\x1b[");
  scr_set_escapes(0);
  scr_gotoxy(5, 5);
  // While escapes are off the '7' is plain text and does not join the pending sequence. The later
  // m thus completes a bare m, giving 0x0F rather than reverse.
  scr_printf("7");
  EXPECT_EQ(cell_char(5, 5), '7');
  scr_set_escapes(1);
  scr_printf("m");
  EXPECT_EQ(scr_state.attribute, 0x0F);
}

// ---------------------------------------------------------------------------
// scr_printf directives, and the same text formatted into memory.
// ---------------------------------------------------------------------------

size_t format_into(char *text, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The result is the length of the whole text without its terminator, even when the buffer held
  // less.
  const size_t length = scr_vformat(text, size, format, args);
  va_end(args);
  return length;
}

template <typename T>
std::string formatted(const char *format, T value) {
  char text[300];
  format_into(text, sizeof text, format, value);
  return text;
}

TEST_F(Screen, PrintfNumberDirectives) {
  // Numbers are 16 bits wide: 70000 becomes 70000 - 65536 = 4464. Width is kept in a byte, so 261
  // acts as 5. Zero fill goes in front of the minus sign, precision cuts digits as it cuts text,
  // and hex is upper case for both letters. A zero character prints nothing but still gets its
  // fill. A directive with misplaced flags is printed as it stands, whereas an unknown letter
  // loses its percent sign.
  struct {
    const char *format;
    int value;
    const char *out;
  } cases[] = {
      {"%5d", 42, "   42"},     {"%-5d", 42, "42   "},  {"%05d", -5, "000-5"},
      {"%-05d", 7, "7    "},    {"%x", 0, "0"},         {"%x", 255, "FF"},
      {"%X", 255, "FF"},        {"%04x", 31, "001F"},   {"%u", -1, "65535"},
      {"%d", -32768, "-32768"}, {"%.2d", 12345, "12"},  {"%d", 70000, "4464"},
      {"%u", 0, "0"},           {"%d", 10000, "10000"}, {"%x", 0x10000 + 0xBEEF, "BEEF"},
      {"%c", 'Q', "Q"},         {"%c", 0, ""},          {"%3c", 0, "   "},
      {"%ld", 5, "ld"},         {"%5-d", 9, "%5-d"},    {"%%d", 3, "%d"},
      {"%5%", 1, "%"},          {"%0-3d", 1, "%0-3d"},  {"%261d", 4, "    4"},
  };
  for (const auto &c : cases) {
    screen_reset();
    // The same cases run through the screen and the memory formatter, so the two outputs cannot
    // drift apart unnoticed. The return value stays 1 whatever is printed.
    EXPECT_EQ(scr_printf(c.format, c.value), 1);
    EXPECT_EQ(printed(), c.out) << c.format;
    EXPECT_EQ(formatted(c.format, c.value), c.out) << c.format;
  }
}

TEST_F(Screen, PrintfTextDirectives) {
  // A precision that is zero or left empty means no limit, and width only adds fill, so it does
  // not shorten a longer text.
  struct {
    const char *format;
    const char *out;
  } cases[] = {
      {"%.3s", "abc"},    {"%6.3s", "   abc"}, {"%-6.3s", "abc   "}, {"%5.s", "abcdef"},
      {"%.0s", "abcdef"}, {"%8s", "  abcdef"}, {"%2s", "abcdef"},    {"%08s", "00abcdef"},
  };
  for (const auto &c : cases) {
    screen_reset();
    scr_printf(c.format, "abcdef");
    EXPECT_EQ(printed(), c.out) << c.format;
    EXPECT_EQ(formatted(c.format, "abcdef"), c.out) << c.format;
  }
}

TEST_F(Screen, FormattedTextIsCutToItsBuffer) {
  char text[6];
  // The full text is 4 + 1 + 6 + 1 = 12 characters, but six bytes hold five of them and the
  // terminator.
  EXPECT_EQ(format_into(text, sizeof text, "%d|%s\n", 70000, "abcdef"), 12u);
  EXPECT_STREQ(text, "4464|");
  EXPECT_EQ(format_into(text, sizeof text, "a\nb%c", 7), 4u);
  EXPECT_STREQ(text, "a\nb\a");     // control characters stay as they are
  EXPECT_EQ(cursor_position(), 0);  // the screen is not touched
  EXPECT_EQ(cell_char(0, 0), ' ');
}

TEST_F(Screen, PrintfBadDirectivesPrintAsText) {
  scr_printf("a%");
  EXPECT_EQ(printed(), "a%");
  screen_reset();
  scr_printf("b%12");
  EXPECT_EQ(printed(), "b%12");
  screen_reset();
  // The unknown directive consumes no argument, so %d receives 7 and the 8 goes unused.
  scr_printf("%ld%d", 7, 8);
  EXPECT_EQ(printed(), "ld7");
}

TEST_F(Screen, PrintfLongTextsGetNoNeedlessFillOrCut) {
  // A length of 300 does not fit in a byte, where it would read as 44. Counting cells as row * 80
  // + column shows 300 + 1 with no fill added, and 250 + 1 once the precision cuts the text.
  const std::string text(300, 'x');
  scr_printf("%10s|", text.c_str());
  EXPECT_EQ(scr_wherey() * 80 + scr_wherex(), 301);
  screen_reset();
  scr_printf("%.250s|", text.c_str());
  EXPECT_EQ(scr_wherey() * 80 + scr_wherex(), 251);
}

TEST_F(Screen, PrintfTextsPassThroughTheWriter) {
  // Inserted text goes through the same writer as the format itself, so a line feed within an
  // argument still starts a new row.
  scr_printf("%s", "one\ntwo");
  EXPECT_EQ(row_text(0, 0, 3), "one");
  EXPECT_EQ(row_text(1, 0, 3), "two");
  EXPECT_EQ(cursor_position(), scr_position(1, 3));
}

}  // namespace
