// Windows and their stack, cursor shapes, palettes and hot-letter labels.
#include <gtest/gtest.h>

#include "tests/tui/tui_fixture.h"
#include "tui/ui.h"

namespace tui {
namespace {

using platform::Cell;
using platform::CursorShape;
using platform::ScreenRect;

// GoogleTest builds a new object of this class for each TEST_F, so a test starts on its own colour
// screen, filled with the pattern.
class WindowTest : public tui_testing::TuiTest, public ::testing::Test {};

// The size arguments count from the frame's first line: 5 and 20 put the frame on rows 4 to 9 and
// columns 10 to 30, which leaves rows 5 to 8 and columns 11 to 29 for the interior.
TEST_F(WindowTest, OpenDrawsTheFrameAndCloseRestoresEveryCell) {
  const auto before = Cells();
  TextWindow* w = OpenWindow(ui, 4, 10, 5, 20, 0x17, " Title ");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(ui.current, w);
  // The 21 columns are a corner, the 7 characters of the title, 12 line characters and the other
  // corner.
  EXPECT_EQ(screen.Text(4, 10, 21), "\xDA Title \xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xBF");
  for (int r = 5; r <= 8; ++r) {
    EXPECT_EQ(screen.Text(r, 10, 21), "\xB3" + std::string(19, ' ') + "\xB3") << r;
  }
  EXPECT_EQ(screen.Text(9, 10, 21), "\xC0" + std::string(19, '\xC4') + "\xD9");
  EXPECT_EQ(screen.CellAt(9, 30).attribute, 0x17);
  EXPECT_EQ(screen.CellAt(6, 15).attribute, 0x17);
  EXPECT_EQ(screen.Window(), (ScreenRect{5, 11, 8, 29}));
  EXPECT_EQ(screen.CursorColumn(), 1);
  EXPECT_EQ(screen.CursorRow(), 1);
  EXPECT_EQ(screen.Attribute(), 0x17);

  // Text inside makes sure that closing puts back the interior as well as the frame.
  screen.Print("written inside");
  CloseWindow(ui, w, 0x0F);
  EXPECT_EQ(Cells(), before);
}

TEST_F(WindowTest, ClosingTheOnlyWindowLeavesTheWholeScreenAndTheGivenAttribute) {
  TextWindow* w = OpenWindow(ui, 2, 2, 3, 3, 0x70);
  ASSERT_NE(w, nullptr);
  // With no previous window to return to, the last argument becomes the attribute; in the next
  // test the previous window's own attribute comes back instead.
  CloseWindow(ui, w, 0x0F);
  EXPECT_EQ(ui.current, nullptr);
  EXPECT_TRUE(ui.open.empty());
  EXPECT_EQ(screen.Window(), (ScreenRect{1, 1, 25, 80}));
  EXPECT_EQ(screen.Attribute(), 0x0F);
}

TEST_F(WindowTest, StackSavesTheCursorAndAttributeOfThePreviousWindow) {
  TextWindow* list = OpenWindow(ui, 3, 1, 11, 78, 0x7F, " Areas ");
  ASSERT_NE(list, nullptr);
  // Both are set after the list was opened, so they can come back later only if opening the second
  // window stores them in the list.
  screen.MoveCursor(5, 3);
  screen.SetAttribute(0x30);
  TextWindow* edit = OpenWindow(ui, 16, 3, 7, 75, 0x7F, " Edit AREA ");
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->previous, list);
  EXPECT_EQ(list->cursorColumn, 5);
  EXPECT_EQ(list->cursorRow, 3);

  // Drawing into the list while the edit window stays current.
  SelectWindow(ui, list);
  // Selecting a window changes where output goes, not which window is on top of the stack.
  EXPECT_EQ(ui.current, edit);
  EXPECT_EQ(screen.Window(), (ScreenRect{4, 2, 13, 78}));
  EXPECT_EQ(screen.CursorColumn(), 5);
  EXPECT_EQ(screen.CursorRow(), 3);
  EXPECT_EQ(screen.Attribute(), 0x30);
  SelectWindow(ui, edit);
  EXPECT_EQ(screen.Window(), (ScreenRect{17, 4, 22, 77}));

  CloseWindow(ui, edit, 0x0F);
  EXPECT_EQ(ui.current, list);
  EXPECT_EQ(screen.Window(), (ScreenRect{4, 2, 13, 78}));
  EXPECT_EQ(screen.CursorColumn(), 5);
  EXPECT_EQ(screen.CursorRow(), 3);
  EXPECT_EQ(screen.Attribute(), 0x30);
  CloseWindow(ui, list, 0x0F);
}

TEST_F(WindowTest, FrameStaysOffTheStatusRowAndTitleInsideTheFrame) {
  const auto before = Cells();
  // Rows 20 to 25: the bottom frame line would be row 25.
  TextWindow* w = OpenWindow(ui, 20, 70, 5, 6, 0x4F, " A long title ");
  ASSERT_NE(w, nullptr);
  // Columns 69 to 76 hold one untouched cell, a corner, the 5 title characters that fit, and the
  // other corner. Cells() runs row by row, so row r, column c is at index (r - 1) * 80 + c - 1.
  EXPECT_EQ(screen.Text(20, 69, 8), std::string(1, char(before[19 * 80 + 68].character)) +
                                       "\xDA A lo\xBF");
  EXPECT_EQ(screen.CellAt(25, 70), before[24 * 80 + 69]);
  EXPECT_EQ(screen.CellAt(25, 73), before[24 * 80 + 72]);
  EXPECT_EQ(screen.Window(), (ScreenRect{21, 71, 24, 75}));
  CloseWindow(ui, w, 0x0F);
  EXPECT_EQ(Cells(), before);
}

// A size of 1 leaves no line between the two frame lines, and the refusal must not put anything on
// the stack.
TEST_F(WindowTest, WindowWithoutInteriorIsRefused) {
  EXPECT_EQ(OpenWindow(ui, 5, 5, 1, 10, 0x07), nullptr);
  EXPECT_EQ(OpenWindow(ui, 5, 5, 10, 0, 0x07), nullptr);
  EXPECT_EQ(ui.current, nullptr);
}

TEST_F(WindowTest, ClosingAWindowBelowTheTopKeepsTheStackSound) {
  TextWindow* a = OpenWindow(ui, 2, 2, 5, 20, 0x17);
  TextWindow* b = OpenWindow(ui, 4, 4, 5, 20, 0x30);
  TextWindow* c = OpenWindow(ui, 6, 6, 5, 20, 0x4F);
  ASSERT_TRUE(a && b && c);
  CloseWindow(ui, b, 0x0F);
  // Taking b out has to link c to a, or closing c would lead back to a closed window.
  EXPECT_EQ(c->previous, a);
  CloseWindow(ui, c, 0x0F);
  EXPECT_EQ(ui.current, a);
  EXPECT_EQ(screen.Window(), (ScreenRect{3, 3, 6, 21}));
  CloseWindow(ui, a, 0x0F);
  EXPECT_EQ(ui.current, nullptr);
  EXPECT_TRUE(ui.open.empty());
}

TEST(CursorShapeTest, KindsGiveThePcScanLines) {
  const struct { bool mono; int kind; CursorShape shape; } cases[] = {
      {false, kCursorHidden, {0x20, 0}}, {false, kCursorNormal, {6, 7}},
      {false, kCursorHalfBlock, {3, 7}}, {true, kCursorHidden, {0x20, 0}},
      {true, kCursorNormal, {11, 12}},   {true, kCursorHalfBlock, {6, 12}},
  };
  for (const auto& c : cases) {
    tui_testing::TuiTest t(c.mono);
    EXPECT_EQ(IsMonochrome(t.ui), c.mono);
    SetCursorShape(t.ui, c.kind);
    EXPECT_EQ(GetCursorShape(t.ui), c.shape) << c.mono << " " << c.kind;
    EXPECT_EQ(GetCursorShape(t.ui).Hidden(), c.kind == kCursorHidden);
  }
  tui_testing::TuiTest t;
  SetCursorShape(t.ui, kCursorHalfBlock);
  const CursorShape saved = GetCursorShape(t.ui);
  SetCursorShape(t.ui, kCursorHidden);
  RestoreCursorShape(t.ui, saved);
  EXPECT_EQ(GetCursorShape(t.ui), (CursorShape{3, 7}));
}

// The interior begins at row 4, column 3, so label column 59, row 7 is screen column 61, row 10.
// The '@' takes no cell: "Bell" fills columns 61 to 64 and its hot letter is at 63.
TEST_F(WindowTest, HotLabelHighlightsTheLetterAfterTheAtSign) {
  ASSERT_NE(OpenWindow(ui, 3, 2, 21, 77, ui.palette.formWindow), nullptr);
  screen.SetAttribute(0x1F);
  PutHotLabel(ui, "Be@ll", 59, 7, ui.palette.label, ui.palette.labelHot);
  EXPECT_EQ(screen.Text(10, 61, 5), "Bell ");
  EXPECT_EQ(screen.CellAt(10, 61).attribute, 0x70);
  EXPECT_EQ(screen.CellAt(10, 62).attribute, 0x70);
  EXPECT_EQ(screen.CellAt(10, 63).attribute, 0x7E) << "the l after the '@'";
  EXPECT_EQ(screen.CellAt(10, 64).attribute, 0x70);
  EXPECT_EQ(screen.Attribute(), 0x1F);
  PutHotLabel(ui, "Switches@", 59, 5, ui.palette.label, ui.palette.labelHot);
  EXPECT_EQ(screen.Text(8, 61, 9), "Switches ");
}

TEST(PaletteTest, MonochromeSetHasNoColour) {
  // Every monochrome role is black, grey or white, bright or not.
  const auto* roles = reinterpret_cast<const std::uint8_t*>(&kMonochromePalette);
  // The struct is read byte by byte, so each role has to be a single attribute byte. The masks
  // drop the brightness bit and the top bit: 0x70 gives 0 and 7, 0x0F gives 7 and 0.
  for (std::size_t i = 0; i < sizeof(Palette); ++i) {
    const int fg = roles[i] & 7;
    const int bg = (roles[i] >> 4) & 7;
    EXPECT_TRUE(fg == 0 || fg == 7) << i;
    EXPECT_TRUE(bg == 0 || bg == 7) << i;
  }
}

}  // namespace
}  // namespace tui
