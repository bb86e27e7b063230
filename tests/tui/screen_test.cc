// The screen model: cells, the text window and its cursor rules, code page
// 437, the PC key codes and the headless back end.
#include "platform/screen.h"

#include <gtest/gtest.h>

#include "platform/headless_screen.h"

namespace platform {
namespace {

// Filling the last column puts the cursor back at column 1 of the same row. It neither goes to the
// next row nor scrolls, so a full-width line can stand on the last row, but printing on overwrites
// it.
TEST(ScreenModel, PrintingWrapsToTheLeftEdgeOfTheSameRow) {
  HeadlessScreen screen;
  // Top, left, bottom and right, all inclusive.
  screen.SetWindow({3, 11, 5, 20});   // ten columns, three rows
  // Column 1, row 3 of the window is screen row 5, column 11.
  screen.MoveCursor(1, 3);
  screen.Print("0123456789");         // a full-width line on the last row
  EXPECT_EQ(screen.Text(5, 11, 10), "0123456789");
  EXPECT_EQ(screen.CursorColumn(), 1);
  EXPECT_EQ(screen.CursorRow(), 3);
  EXPECT_EQ(screen.Text(3, 11, 10), std::string(10, ' ')) << "nothing scrolled";
  screen.Print("ab");
  EXPECT_EQ(screen.Text(5, 11, 10), "ab23456789");
  EXPECT_EQ(screen.Text(5, 21, 1), " ") << "nothing beyond the window";
}

TEST(ScreenModel, ControlCharactersMoveWithinTheWindow) {
  HeadlessScreen screen;
  // Dots all over the screen show up anything that writes or scrolls outside the window.
  for (int r = 1; r <= kScreenRows; ++r) {
    for (int c = 1; c <= kScreenColumns; ++c) screen.PutCell(r, c, Cell{'.', 0x07});
  }
  screen.SetWindow({2, 5, 4, 9});
  screen.SetAttribute(0x1F);
  screen.ClearWindow();
  // BS only moves the cursor, so X replaces the b. "line2" fills the five columns and the cursor
  // returns to the left edge of its row; only the CR LF after it goes down.
  screen.Print("ab\bX\r\nline2\r\nline3\a");
  EXPECT_EQ(screen.Bells(), 1);
  EXPECT_EQ(screen.Text(2, 5, 5), "aX   ");
  EXPECT_EQ(screen.Text(3, 5, 5), "line2");
  EXPECT_EQ(screen.Text(4, 5, 5), "line3");
  // BS stops at the left edge; LF on the last row scrolls the window only.
  screen.Print("\r\b\b\nz");
  // The two BS at the left edge do nothing, then LF on the last row moves the window's lines up by
  // one and "aX" is lost.
  EXPECT_EQ(screen.Text(2, 5, 5), "line2");
  EXPECT_EQ(screen.Text(3, 5, 5), "line3");
  EXPECT_EQ(screen.Text(4, 5, 5), "z    ");
  EXPECT_EQ(screen.CellAt(4, 9), (Cell{' ', 0x1F})) << "the new row in the current attribute";
  EXPECT_EQ(screen.Text(1, 4, 7), ".......");
  EXPECT_EQ(screen.Text(5, 4, 7), ".......");
  EXPECT_EQ(screen.Text(3, 4, 1), ".");
  EXPECT_EQ(screen.Text(3, 10, 1), ".");
}

// A cursor position outside the window is dropped, not moved to the nearest edge, so column 3, row
// 2 remains.
TEST(ScreenModel, PositionsOutsideAreIgnored) {
  HeadlessScreen screen;
  screen.SetWindow({2, 2, 4, 6});
  screen.MoveCursor(3, 2);
  screen.MoveCursor(6, 1);   // beyond the right edge
  screen.MoveCursor(1, 0);
  EXPECT_EQ(screen.CursorColumn(), 3);
  EXPECT_EQ(screen.CursorRow(), 2);
  screen.PutCell(0, 1, Cell{'x', 0x07});
  screen.PutCell(26, 80, Cell{'x', 0x07});
  screen.PutCell(25, 81, Cell{'x', 0x07});
  // Reading outside the screen gives a default cell.
  EXPECT_EQ(screen.CellAt(26, 80), Cell{});
  // A window that is too large is cut to the screen, unlike a cursor position, and the cursor goes
  // to its top left corner.
  screen.SetWindow({20, 70, 30, 90});
  EXPECT_EQ(screen.Window(), (ScreenRect{20, 70, 25, 80}));
  EXPECT_EQ(screen.ScreenCursorRow(), 20);
  EXPECT_EQ(screen.ScreenCursorColumn(), 70);
}

TEST(CodePage437, MapsToUnicodeAndBack) {
  EXPECT_EQ(Cp437ToUnicode(0xDA), U'\u250C');
  EXPECT_EQ(Cp437ToUnicode(0xC4), U'\u2500');
  EXPECT_EQ(Cp437ToUnicode(0xB1), U'\u2592');
  EXPECT_EQ(Cp437ToUnicode(0xFB), U'\u221A');
  EXPECT_EQ(Cp437ToUnicode(0x82), U'\u00E9');
  EXPECT_EQ(Cp437ToUnicode(0x00), U' ');
  // Starts at 1 because code 0 is shown as a blank, and a blank maps back to 0x20.
  for (int c = 1; c < 256; ++c) EXPECT_EQ(UnicodeToCp437(Cp437ToUnicode(std::uint8_t(c))), c) << c;
  // The euro sign is not in code page 437; -1 says so.
  EXPECT_EQ(UnicodeToCp437(U'\u20AC'), -1);
}

// These codes have the key's scan code in the high byte and 0 in the low byte, so they cannot be
// mistaken for a typed character.
TEST(KeyCodes, AltLettersAndFunctionKeysAreThePcCodes) {
  const struct { char letter; int code; } alts[] = {
      {'A', 0x1E00}, {'B', 0x3000}, {'C', 0x2E00}, {'D', 0x2000}, {'E', 0x1200}, {'F', 0x2100},
      {'G', 0x2200}, {'H', 0x2300}, {'I', 0x1700}, {'K', 0x2500}, {'L', 0x2600}, {'M', 0x3200},
      {'N', 0x3100}, {'O', 0x1800}, {'P', 0x1900}, {'R', 0x1300}, {'S', 0x1F00}, {'T', 0x1400},
      {'W', 0x1100}, {'X', 0x2D00}, {'Y', 0x1500}, {'Z', 0x2C00},
  };
  for (const auto& alt : alts) {
    EXPECT_EQ(key::AltLetter(alt.letter), alt.code) << alt.letter;
    // Adding 32 gives the small letter, which must have the same code.
    EXPECT_EQ(key::AltLetter(char(alt.letter + 32)), alt.code) << alt.letter;
  }
  // 0 stands for no such key, here and for function keys past F12.
  EXPECT_EQ(key::AltLetter('1'), 0);
  EXPECT_EQ(key::FunctionKey(1), key::kF1);
  EXPECT_EQ(key::FunctionKey(2), key::kF2);
  EXPECT_EQ(key::FunctionKey(10), key::kF10);
  EXPECT_EQ(key::FunctionKey(12), key::kF12);
  EXPECT_EQ(key::FunctionKey(13), 0);
}

// ReadKey keeps a frame before it takes a key from the queue, so each frame shows what was printed
// up to that read.
TEST(HeadlessScreen, GivesScriptedKeysAndKeepsEachFrame) {
  HeadlessScreen screen(true);
  EXPECT_TRUE(screen.IsMonochrome());
  screen.QueueText("a");
  screen.QueueKeys({key::kF1});
  screen.Print("x");
  // A shape with 0x20 in its first value counts as hidden.
  screen.SetCursorShape({0x20, 0});
  EXPECT_EQ(screen.ReadKey(), 'a');
  screen.Print("y");
  EXPECT_EQ(screen.ReadKey(), key::kF1);
  EXPECT_THROW(screen.ReadKey(), KeyScriptExhausted);
  // Two keys but three frames: the read that found the queue empty kept one too before it threw.
  ASSERT_EQ(screen.Frames().size(), 3u);
  EXPECT_EQ(screen.Frames()[0].Text(1, 1, 2), "x ");
  EXPECT_EQ(screen.Frames()[0].cursorColumn, 2);
  EXPECT_TRUE(screen.Frames()[0].shape.Hidden());
  EXPECT_EQ(screen.Frames()[1].Text(1, 1, 2), "xy");
}

}  // namespace
}  // namespace platform
