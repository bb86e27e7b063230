// marlset's start-up and main menu: the command line, the screen, the
// palettes, the menu keys with PgUp/PgDn chaining, the leaving question and
// the session from the notice window to MARLOCK.NEW.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "editor/menu.h"
#include "tests/editor/editor_screen_fixture.h"
#include "tests/support/test_support.h"

namespace screen_testing {
namespace {

// The screen each menu item opens, told by its window.
struct ScreenWindow {
  // Rows and columns count from 1. Height and width are distances between opposite borders, so the
  // right border stands at left + width: the menu at column 2 with width 24 has its borders in
  // columns 2 and 26 and 23 columns between them.
  int top, left, height, width;
  std::string title;
};
// The order is that of the menu items, so an index here can be compared with SelectedItem. It is
// also the order in which PgDn goes through the screens.
const std::vector<ScreenWindow> kScreens = {
    {3, 2, 21, 77, " General information "},
    {6, 6, 13, 73, " Archivers "},
    {7, 7, 5, 70, " Aliases "},
    {3, 1, 11, 78, " Areas "},
    {3, 4, 9, 73, " Node declarations "},
    {3, 1, 18, 78, " Netmail routes "},
};

// The screen a frame shows on top, -1 for the menu or anything else.
int OpenScreen(const Frame& f) {
  // The search runs to the end, so the later entry would win if two windows matched.
  int found = -1;
  for (int i = 0; i < int(kScreens.size()); ++i) {
    const ScreenWindow& w = kScreens[std::size_t(i)];
    if (ShowsWindow(f, w.top, w.left, w.height, w.width, w.title)) found = i;
  }
  return found;
}

// Items stand on every second row: item 0 on row 6, item 5 on row 16.
int MenuRow(int item) { return 6 + 2 * item; }

// The item shown in menuSelected, -1 for none.
int SelectedItem(const Frame& f) {
  for (int i = 0; i < 6; ++i) {
    // Column 5 is the third of an item's 23 columns, and the selection colours the whole item. The
    // comparison uses the colour palette, so frames drawn in monochrome are not suited to this.
    if (f.CellAt(MenuRow(i), 5).attribute == tui::kColourPalette.menuSelected) return i;
  }
  return -1;
}

bool ShowsQuestion(const Frame& f) {
  // The question is split over two rows, and both must be there.
  return f.Text(11, 1, 80).find("Write changed configuration to") != std::string::npos &&
         f.Text(12, 1, 80).find("MARLOCK.NEW") != std::string::npos;
}

class MenuTest : public EditorScreenTest {
 protected:
  testing_support::TempDir dir;
};

TEST_F(MenuTest, ArgumentsTakeThePathAndMonochromeAnywhereAfterIt) {
  struct Case {
    std::vector<std::string> args;
    bool monochrome;
  };
  // The first argument is taken as the path whatever it looks like. After it /m counts in either
  // case and at any position, but only as the whole argument: /mono does not.
  const std::vector<Case> cases = {
      {{"c:/pcb/cnames.@@@"}, false},
      {{"c:/pcb/cnames.@@@", "/m"}, true},
      {{"c:/pcb/cnames.@@@", "other", "/M"}, true},
      {{"c:/pcb/cnames.@@@", "/mono"}, false},
      {{"/m"}, false},   // the first argument is the path
  };
  for (const Case& c : cases) {
    // A fresh Editor for each case, so that monochrome set by one cannot show up in the next.
    editor::Editor e;
    editor::ReadArguments(e, c.args);
    EXPECT_EQ(e.conferencePath, c.args[0]);
    EXPECT_EQ(e.monochrome, c.monochrome) << c.args.back();
  }
  editor::Editor e;
  try {
    editor::ReadArguments(e, {});
    // Reached only if nothing was thrown.
    ADD_FAILURE() << "no usage text";
  } catch (const tui::FatalError& error) {
    EXPECT_EQ(std::string(error.what()).rfind("MARLSET abnormal exit: Invalid argument\nUsage:", 0), 0u);
  }
}

TEST_F(MenuTest, MonochromeByOptionOrDisplay) {
  // The flag makes the headless screen report a monochrome display. Either that or the option is
  // enough to select the monochrome palette.
  platform::HeadlessScreen colour(false), mono(true);
  // Addresses are compared because the function returns a reference to one of the two palettes,
  // not a copy.
  EXPECT_EQ(&editor::ChoosePalette(false, colour), &tui::kColourPalette);
  EXPECT_EQ(&editor::ChoosePalette(true, colour), &tui::kMonochromePalette);
  EXPECT_EQ(&editor::ChoosePalette(false, mono), &tui::kMonochromePalette);
}

TEST_F(MenuTest, ScreenHasTitleShadeAndStatusLine) {
  editor::DrawEditorScreen(screen);
  const std::string title = " Marlset - Configuration editor for ";
  EXPECT_EQ(screen.Text(1, 1, 80), title + "Marlock v1.3" + std::string(80 - 48, ' '));
  for (int c = 1; c <= 80; ++c) {
    // The title has 36 characters and the version 12, so the version's colour covers columns 37 to
    // 48.
    const bool version = c > int(title.size()) && c <= 48;
    EXPECT_EQ(screen.CellAt(1, c).attribute, version ? 0x1E : 0x1A) << c;
  }
  for (int r = 2; r <= 24; ++r) {
    // 0xB1 is the medium shade of code page 437; 0x07 is light grey on black.
    for (int c = 1; c <= 80; ++c) ASSERT_EQ(screen.CellAt(r, c), (platform::Cell{0xB1, 0x07})) << r << "," << c;
  }
  EXPECT_EQ(screen.Text(25, 1, 80), "Press F1 for help" + std::string(63, ' '));
  for (int c = 1; c <= 80; ++c) EXPECT_EQ(screen.CellAt(25, c).attribute, 0x1F);
}

TEST_F(MenuTest, MenuShowsSixItemsWithHotLetters) {
  editor::DrawEditorScreen(screen);
  // Keys are queued before the call, since nobody can type while MainMenu runs. Frame i is the
  // screen as it stood when key i was asked for: At(0) is the menu before ESC, At(1) the question
  // before n.
  Keys({key::kEscape, 'n'});
  EXPECT_EQ(editor::MainMenu(editor, ui), editor::kAnswerNo);
  const Frame& f = At(0);
  EXPECT_TRUE(ShowsWindow(f, 4, 2, 14, 24));
  EXPECT_EQ(f.Text(4, 3, 23), std::string(23, '\xC4')) << "no title";
  const std::vector<std::string> items = {"  General information  ", "  Archivers            ",
                                          "  AKAs                 ", "  Areas                ",
                                          "  Nodes                ", "  Routes               "};
  // Offsets into the item texts, blanks included. Archivers is marked at its c and AKAs at its K,
  // because Areas uses the a.
  const std::vector<int> hot = {2, 4, 3, 2, 2, 2};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(f.Text(MenuRow(i), 3, 23), items[std::size_t(i)]);
    for (int c = 0; c < 23; ++c) {
      // The selected item is one colour throughout, with its hot letter not set apart.
      const std::uint8_t want = i == 0 ? 0x71 : c == hot[std::size_t(i)] ? 0x1E : 0x1F;
      EXPECT_EQ(f.CellAt(MenuRow(i), 3 + c).attribute, want) << items[std::size_t(i)] << c;
    }
  }
  EXPECT_TRUE(f.shape.Hidden());
  EXPECT_TRUE(ShowsQuestion(At(1)));
  EXPECT_EQ(screen.CellAt(4, 2), (platform::Cell{0xB1, 0x07})) << "the menu is closed";
  EXPECT_FALSE(std::filesystem::exists("MARLOCK.NEW")) << "No writes nothing";
}

TEST_F(MenuTest, CursorKeysMoveTheSelectionRoundTheItems) {
  struct Case {
    std::vector<int> keys;
    int item;
  };
  // Starting from item 0. The cursor keys wrap at both ends, PgUp and PgDn act like Home and End,
  // and keys without a meaning leave the selection alone.
  const std::vector<Case> cases = {
      {{key::kUp}, 5},
      {{key::kLeft, key::kLeft}, 4},
      {{key::kDown, key::kRight}, 2},
      {{key::kEnd, key::kDown}, 0},
      {{key::kEnd}, 5},
      {{key::kPgDn}, 5},
      {{key::kDown, key::kHome}, 0},
      {{key::kEnd, key::kPgUp}, 0},
      {{'x', key::kF2}, 0},
  };
  for (const Case& c : cases) {
    // Each case has its own screen, because frames and queued keys accumulate in it.
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    // ESC asks, ESC returns to the menu, ESC asks again and N leaves.
    s.QueueKeys({key::kEscape, key::kEscape, key::kEscape, 'N'});
    EXPECT_EQ(editor::MainMenu(editor, u), editor::kAnswerNo);
    const auto& frames = s.Frames();
    // After n keys the result is in frame n. For End and Down that is frame 2, followed by the
    // question in 3, the menu in 4 and the question in 5.
    EXPECT_EQ(SelectedItem(frames[c.keys.size()]), c.item) << c.keys.size() << " keys";
    // ESC in the question comes back to the menu, which asks again on ESC.
    EXPECT_TRUE(ShowsQuestion(frames[c.keys.size() + 1]));
    EXPECT_FALSE(ShowsQuestion(frames[c.keys.size() + 2]));
    EXPECT_EQ(SelectedItem(frames[c.keys.size() + 2]), c.item);
    EXPECT_TRUE(ShowsQuestion(frames[c.keys.size() + 3]));
  }
}

TEST_F(MenuTest, LettersInEitherCaseAndEnterOpenTheirScreens) {
  struct Case {
    std::vector<int> keys;
    int screen;
  };
  const std::vector<Case> cases = {
      {{'c'}, 1},
      {{'G'}, 0},
      {{'k'}, 2},
      {{'a'}, 3},
      {{'N'}, 4},
      {{'r'}, 5},
      {{key::kDown, key::kDown, key::kEnter}, 2},
      {{key::kEnter}, 0},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    // The first ESC closes the opened screen, the second brings up the question.
    s.QueueKeys({key::kEscape, key::kEscape, 'n'});
    editor::MainMenu(editor, u);
    const auto& frames = s.Frames();
    EXPECT_EQ(OpenScreen(frames[c.keys.size()]), c.screen) << c.keys.size() << " keys";
    EXPECT_EQ(OpenScreen(frames[c.keys.size() + 1]), -1) << "ESC in the screen returns to the menu";
    EXPECT_EQ(SelectedItem(frames[c.keys.size() + 1]), c.screen) << "the opened item is current";
  }
}

TEST_F(MenuTest, PgUpAndPgDnInAScreenOpenItsNeighbour) {
  Keys({'g', key::kPgDn,                  // General -> Archivers
        key::kPgDn,                       // -> AKAs
        key::kPgDn,                       // -> Areas
        key::kCtrlPgDn, key::kPgDn,       // on slot 1023 -> Nodes
        key::kPgDn,                       // -> Routes
        key::kPgDn,                       // on its last slot -> General
        key::kPgUp,                       // -> Routes
        key::kPgUp,                       // on its first slot -> Nodes
        key::kPgUp,                       // -> Areas, slot 0
        key::kPgUp,                       // -> AKAs
        key::kPgUp,                       // -> Archivers
        key::kEscape, key::kEscape, 'N'});
  editor::MainMenu(editor, ui);
  // One entry for each of the 16 keys, giving the screen that received it. Areas appears twice on
  // the way down because Ctrl-PgDn only moves within its list; the last two entries are the menu
  // and the question.
  const std::vector<int> shown = {-1, 0, 1, 2, 3, 3, 4, 5, 0, 5, 4, 3, 2, 1, -1, -1};
  ASSERT_EQ(FrameCount(), shown.size());
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(OpenScreen(At(i)), shown[i]) << "frame " << i;
  // The screen left last is the current item, not the one the chain was started from.
  EXPECT_EQ(SelectedItem(At(14)), 1);
}

TEST_F(MenuTest, MenuHelp) {
  Keys({key::kF1, key::kSpace, key::kEscape, 'N'});
  editor::MainMenu(editor, ui);
  const Frame& f = At(1);
  EXPECT_TRUE(ShowsWindow(f, 8, 30, 6, 40, " Help "));
  EXPECT_EQ(f.Text(10, 31, 38), " Select option with cursor keys or by ");
  EXPECT_EQ(f.Text(11, 31, 38), " pressing one of the highlighted keys.");
  EXPECT_EQ(f.Text(12, 31, 19), " Press ESC to exit.");
  // The key that closes the help does nothing to the menu.
  EXPECT_EQ(SelectedItem(At(2)), 0);
}

TEST_F(MenuTest, YesWritesMarlockNewWithTheStatusLineShowingIt) {
  editor::DrawEditorScreen(screen);
  editor.settings.originText.Set("2:250/5");
  editor.settings.pcboardPath.Set((dir.path() / "pcb").string());
  // The missing PCBoard directory is asked about while the file is written.
  Keys({key::kEscape, 'y', 'N'});
  EXPECT_EQ(editor::MainMenu(editor, ui), editor::kAnswerYes);
  const Frame& writing = At(2);
  EXPECT_NE(writing.Text(11, 1, 80).find("doesn't exist!"), std::string::npos) << writing.Text(11, 1, 80);
  EXPECT_EQ(writing.Text(25, 1, 80), "Writing configuration to MARLOCK.NEW" + std::string(44, ' '));
  EXPECT_FALSE(ShowsWindow(writing, 4, 2, 14, 24)) << "the menu is closed first";
  const std::string written = ReadFile("MARLOCK.NEW");
  EXPECT_NE(written.find("\r\nORIGIN      2:250/5"), std::string::npos) << written;
  // N declines creating the directory, yet the file is written all the same.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pcb"));
}

TEST_F(MenuTest, SessionReadsTheConfigurationAndClearsTheScreenAtTheEnd) {
  WriteFile("MARLOCK.CFG", "ORIGIN 2:250/5\r\nSYSOP John Smith\r\n");
  editor::DrawEditorScreen(screen);
  Keys({'g', key::kEscape, key::kEscape, 'N'});
  EXPECT_EQ(editor::RunEditorSession(editor, ui), editor::kAnswerNo);
  const Frame& menu = At(0);
  EXPECT_TRUE(ShowsWindow(menu, 4, 2, 14, 24));
  // This cell lies inside the area the notice covered, so the shade must be back.
  EXPECT_EQ(menu.CellAt(10, 40), (platform::Cell{0xB1, 0x07})) << "the notice is closed";
  EXPECT_EQ(At(1).Text(4, 14, 10), "John Smith");
  // The session also clears the title, the shade and the status line, leaving blanks in the plain
  // attribute on all 25 rows.
  for (int r = 1; r <= 25; ++r) {
    ASSERT_EQ(screen.Text(r, 1, 80), std::string(80, ' '));
    ASSERT_EQ(screen.CellAt(r, 80).attribute, 0x07);
  }
  EXPECT_FALSE(std::filesystem::exists("MARLOCK.NEW"));
}

TEST_F(MenuTest, MissingConfigurationIsAskedAboutOverTheNotice) {
  editor::DrawEditorScreen(screen);
  // The first y accepts an empty configuration, ESC leaves the menu and the second y writes it.
  Keys({'y', key::kEscape, 'y'});
  EXPECT_EQ(editor::RunEditorSession(editor, ui), editor::kAnswerYes);
  const Frame& question = At(0);
  // The question is drawn over rows 11 and 12 of the notice and may hide parts of its frame. The
  // two upper corners are then enough: 0xDA at column 25 and 0xBF at 25 + 30 = 55.
  EXPECT_TRUE(ShowsWindow(question, 7, 25, 6, 30) ||
              (question.CellAt(7, 25).character == 0xDA && question.CellAt(7, 55).character == 0xBF));
  EXPECT_EQ(question.CellAt(8, 30).attribute, tui::kColourPalette.messageBox);
  EXPECT_NE(question.Text(8, 26, 29).find("Marlset v1.3"), std::string::npos) << question.Text(8, 26, 29);
  EXPECT_NE(question.Text(11, 1, 80).find("Cannot open MARLOCK.CFG for input!"), std::string::npos);
  EXPECT_NE(question.Text(12, 1, 80).find("Continue with empty configuration?"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists("MARLOCK.NEW")) << "the empty configuration was written";
  EXPECT_FALSE(std::filesystem::exists("MARLOCK.CFG"));
}

TEST_F(MenuTest, RefusingTheEmptyConfigurationIsTheAbnormalExit) {
  editor::DrawEditorScreen(screen);
  Keys({'n'});
  try {
    editor::RunEditorSession(editor, ui);
    ADD_FAILURE() << "the session went on";
  } catch (const tui::FatalError& error) {
    // The whole text is compared, including the line end.
    EXPECT_STREQ(error.what(), "MARLSET abnormal exit: Cannot open cfg file\n");
  }
}

}  // namespace
}  // namespace screen_testing
