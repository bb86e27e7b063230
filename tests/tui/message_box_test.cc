// Message boxes (layout, buttons, hot keys) and help windows.
#include "tui/message_box.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/tui/tui_fixture.h"

namespace tui {
namespace {

using platform::CursorShape;
using platform::ScreenRect;

// Semicolons separate the lines. The longest has 30 characters, which gives the W = 31 used below:
// one more than the longest line.
constexpr const char* kLeaveText = "Write changed configuration to;MARLOCK.NEW;before leaving the program?";

class MessageBoxTest : public tui_testing::TuiTest, public ::testing::Test {};

// The frame is W + 3 = 34 columns wide and centred on 80, so it starts at column 24. A button
// takes its text plus three columns, 6 + 5 = 11 here, and the row is moved right by (31 - 11) / 2
// = 10 from interior column 2 to 12.
TEST_F(MessageBoxTest, CentresLinesAndButtons) {
  screen.QueueKeys({key::kEscape});
  EXPECT_EQ(MessageBox(ui, kLeaveText, "Yes;No"), 0);
  ASSERT_EQ(screen.Frames().size(), 1u);
  const auto& f = screen.Frames()[0];
  // W = 31: frame rows 10..16, columns 24..57; interior from (11, 25).
  EXPECT_EQ(f.Text(10, 24, 34), "\xDA" + std::string(32, '\xC4') + "\xBF");
  EXPECT_EQ(f.Text(16, 24, 34), "\xC0" + std::string(32, '\xC4') + "\xD9");
  EXPECT_EQ(f.Text(11, 24, 34), "\xB3 Write changed configuration to \xB3");
  // 32 - 11 leaves 21 blanks; the odd one goes to the left.
  EXPECT_EQ(f.Text(12, 24, 34), "\xB3           MARLOCK.NEW          \xB3");
  EXPECT_EQ(f.Text(13, 24, 34), "\xB3   before leaving the program?  \xB3");
  EXPECT_EQ(f.Text(14, 25, 32), std::string(32, ' '));
  // The fifth row of the box: " Yes " from interior column 12, " No " from 18.
  EXPECT_EQ(f.Text(15, 24, 34), "\xB3" + std::string(11, ' ') + " Yes   No " + std::string(11, ' ') + "\xB3");
  EXPECT_EQ(Attributes(f, 15, 36, 5), std::vector<std::uint8_t>(5, 0x1F)) << "Yes is current";
  // Columns 41 to 45 are the gap between the buttons and all of " No ".
  EXPECT_EQ(Attributes(f, 15, 41, 5), std::vector<std::uint8_t>(5, 0x4F));
  EXPECT_EQ(f.CellAt(11, 30).attribute, 0x4F);
  EXPECT_TRUE(f.shape.Hidden());
}

// Buttons count from 1 and ESC gives 0. A button's first letter chooses it in either case and
// needs no ENTER.
TEST_F(MessageBoxTest, KeysChooseButtons) {
  const struct { std::vector<int> keys; int result; } cases[] = {
      {{'N'}, 2},
      {{'n'}, 2},
      {{'y'}, 1},
      {{key::kEscape}, 0},
      {{key::kEnter}, 1},
      {{key::kLeft, key::kEnter}, 2},               // from the first to the last
      {{key::kRight, key::kRight, key::kEnter}, 1}, // from the last to the first
      {{'x', key::kF1, key::AltLetter('N'), 'N'}, 2},   // others are ignored
  };
  for (const auto& c : cases) {
    // A new screen for each case, so that keys left by a failing case cannot reach the next.
    tui_testing::TuiTest t;
    for (int k : c.keys) t.screen.QueueKey(k);
    EXPECT_EQ(MessageBox(t.ui, kLeaveText, "Yes;No"), c.result) << c.keys[0];
    EXPECT_EQ(t.screen.PendingKeys(), 0u);
  }
}

TEST_F(MessageBoxTest, CurrentButtonMovesWithLeftAndRight) {
  screen.QueueKeys({key::kLeft, key::kRight, key::kEscape});
  MessageBox(ui, kLeaveText, "Yes;No");
  const auto& frames = screen.Frames();
  ASSERT_EQ(frames.size(), 3u);
  // Column 37 is the Y of Yes and column 43 the N of No. LEFT goes round from the first button to
  // the last, and RIGHT goes back round to the first.
  EXPECT_EQ(frames[1].CellAt(15, 37).attribute, 0x4F);
  EXPECT_EQ(frames[1].CellAt(15, 43).attribute, 0x1F) << "Left on the first: No is current";
  EXPECT_EQ(frames[2].CellAt(15, 37).attribute, 0x1F);
}

// Sets each piece of state to something recognisable after opening a window, so that the box has
// more than an empty screen to put back.
TEST_F(MessageBoxTest, RestoresScreenWindowCursorAndAttribute) {
  TextWindow* w = OpenWindow(ui, 3, 2, 21, 77, ui.palette.formWindow, " General information ");
  ASSERT_NE(w, nullptr);
  screen.MoveCursor(12, 3);
  screen.SetAttribute(0x1F);
  SetCursorShape(ui, kCursorHalfBlock);
  const auto before = Cells();
  screen.QueueKeys({key::kEnter});
  // Without a button list there is one OK button, and ENTER on it gives 1.
  EXPECT_EQ(MessageBox(ui, "Area 7 does not exist and is ignored!"), 1);
  EXPECT_EQ(Cells(), before);
  // The inside of the window opened above, not the whole screen.
  EXPECT_EQ(screen.Window(), (ScreenRect{4, 3, 23, 78}));
  EXPECT_EQ(screen.CursorColumn(), 12);
  EXPECT_EQ(screen.CursorRow(), 3);
  EXPECT_EQ(screen.Attribute(), 0x1F);
  EXPECT_EQ(GetCursorShape(ui), (CursorShape{3, 7}));
  EXPECT_EQ(ui.current, w);
}

// The box takes the wider of text and buttons. In the first box the buttons decide, in the second
// the text does.
TEST_F(MessageBoxTest, WideButtonsWidenTheBoxAndNoButtonsMeanOk) {
  screen.QueueKeys({'i'});
  EXPECT_EQ(MessageBox(ui, "Hi", "Retry;Abort;Ignore"), 3);
  // B = 8 + 8 + 9 = 25 = W: box columns 27..54, buttons from interior column 2.
  const auto& f = screen.Frames()[0];
  EXPECT_EQ(f.Text(12, 27, 28), "\xB3" + std::string(12, ' ') + "Hi" + std::string(12, ' ') + "\xB3");
  EXPECT_EQ(f.Text(14, 27, 28), "\xB3  Retry   Abort   Ignore  \xB3");

  screen.QueueKeys({'o'});
  EXPECT_EQ(MessageBox(ui, "There are no areas defined yet!"), 1);
  // W = 32: the OK button (5 columns) is moved right by (32 - 5) / 2.
  const auto& g = screen.Frames()[1];
  EXPECT_EQ(g.Text(12, 23, 35), "\xB3 There are no areas defined yet! \xB3");
  EXPECT_EQ(g.Text(14, 24, 33), std::string(14, ' ') + " OK " + std::string(15, ' '));
}

// With no text the call returns 0 at once: the ENTER is still in the queue and no window was left
// open.
TEST_F(MessageBoxTest, EmptyTextReadsNoKey) {
  screen.QueueKeys({key::kEnter});
  EXPECT_EQ(MessageBox(ui, "", "Yes;No"), 0);
  EXPECT_EQ(screen.PendingKeys(), 1u);
  EXPECT_TRUE(ui.open.empty());
}

// Any key closes the window, even F1, and only that one is taken; the 'x' stays queued.
TEST_F(MessageBoxTest, HelpWindowShowsTextAndTakesOneKey) {
  const auto before = Cells();
  // Made visible first, since the window hides it and has to bring it back.
  SetCursorShape(ui, kCursorNormal);
  screen.QueueKeys({key::kF1, 'x'});
  ASSERT_EQ(ShowHelp(ui, 8, 30, 6, 40,
                     "\r\n Select option with cursor keys or by\r\n pressing one of the highlighted "
                     "keys.\r\n Press ESC to exit."),
            0);
  EXPECT_EQ(screen.PendingKeys(), 1u);
  const auto& f = screen.Frames()[0];
  // The last two arguments are one less than the frame's size: 40 gives 41 columns, 30 to 70.
  EXPECT_EQ(f.Text(8, 30, 41), "\xDA Help " + std::string(33, '\xC4') + "\xBF");
  // The text starts with CR LF, which leaves the first row blank.
  EXPECT_EQ(f.Text(9, 31, 39), std::string(39, ' '));
  EXPECT_EQ(f.Text(10, 31, 39), " Select option with cursor keys or by  ");
  EXPECT_EQ(f.Text(11, 31, 39), " pressing one of the highlighted keys. ");
  EXPECT_EQ(f.Text(12, 31, 39), " Press ESC to exit.                    ");
  EXPECT_EQ(f.CellAt(10, 35).attribute, 0x5F);
  EXPECT_TRUE(f.shape.Hidden());
  EXPECT_EQ(Cells(), before);
  EXPECT_EQ(GetCursorShape(ui), (CursorShape{6, 7}));
}

}  // namespace
}  // namespace tui
