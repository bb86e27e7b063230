// The Areas list with Edit AREA and the conference pick list, the Node
// declarations list with Edit Node, the AKA pick list and the area
// selection, driven by scripted keys on a headless screen.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/area_node_screens.h"
#include "editor/config_file.h"
#include "platform/files.h"
#include "tests/editor/editor_screen_fixture.h"

namespace screen_testing {
namespace {

std::string TrimRightOf(std::string text) {
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Where the Areas list shows position k of its page.
int AreaRow(int k) { return 4 + k / 2; }
int AreaColumn(int k) { return 3 + (k % 2) * 38; }

// The text of the entry shown in listSelected in the Areas list.
std::string SelectedArea(const Frame& f) {
  for (int k = 0; k < 20; ++k) {
    if (f.CellAt(AreaRow(k), AreaColumn(k)).attribute == tui::kColourPalette.listSelected) {
      return f.Text(AreaRow(k), AreaColumn(k), 37);
    }
  }
  return "(none)";
}

// The number of the selected area, with FillAreas numbering slot i as i + 1.
int SelectedSlot(const Frame& f) { return std::stoi(SelectedArea(f).substr(1, 5)) - 1; }

std::string AreaText(int number, const std::string& tag) {
  std::string text = " " + editor::RightAligned(number, 5) + " " + tag;
  text.resize(37, ' ');
  return text;
}

struct HelpCase {
  std::vector<int> keys;   // in the form, to the field
  int top, left, height, width;
  int row;
  std::string line;
};

void ExpectHelp(const Frame& frame, const HelpCase& c) {
  EXPECT_TRUE(ShowsWindow(frame, c.top, c.left, c.height, c.width, " Help "));
  EXPECT_EQ(frame.Text(c.top + c.row, c.left + 1, int(c.line.size())), c.line);
}

// ---- Areas -----------------------------------------------------------------

TEST_F(EditorScreenTest, AreaListShowsTwentySlotsAPageInTwoColumns) {
  FillAreas(3);
  Keys({key::kCtrlPgDn, key::kEscape});
  EXPECT_EQ(editor::AreaList(editor, ui), key::kEscape);
  const Frame& f = At(0);
  EXPECT_TRUE(ShowsWindow(f, 3, 1, 11, 78, " Areas "));
  EXPECT_EQ(f.Text(AreaRow(0), AreaColumn(0), 37), AreaText(1, "T1"));
  EXPECT_EQ(f.Text(AreaRow(1), AreaColumn(1), 37), AreaText(2, "T2"));
  EXPECT_EQ(f.Text(AreaRow(2), AreaColumn(2), 37), AreaText(3, "T3"));
  EXPECT_EQ(f.Text(AreaRow(19), AreaColumn(19), 37), std::string(37, ' '));
  EXPECT_EQ(Attributes(f, AreaRow(0), AreaColumn(0), 37), std::vector<std::uint8_t>(37, 0x1F));
  EXPECT_EQ(Attributes(f, AreaRow(19), AreaColumn(19), 37), std::vector<std::uint8_t>(37, 0x30));
  // The last page holds slots 1020 to 1023; its other places are empty cells.
  const Frame& last = At(1);
  EXPECT_EQ(Attributes(last, AreaRow(3), AreaColumn(3), 37), std::vector<std::uint8_t>(37, 0x1F));
  EXPECT_EQ(Attributes(last, AreaRow(4), AreaColumn(4), 37), std::vector<std::uint8_t>(37, 0x7F));
  EXPECT_EQ(Attributes(last, AreaRow(2), AreaColumn(2), 37), std::vector<std::uint8_t>(37, 0x30));
}

TEST_F(EditorScreenTest, AreaListKeysMoveByRowAndPage) {
  FillAreas(editor::kAreaSlots);
  struct Case {
    std::vector<int> keys;
    int slot;
  };
  std::vector<int> to1004 = {key::kCtrlPgDn};
  for (int i = 0; i < 19; ++i) to1004.push_back(key::kLeft);
  const auto from = [](std::vector<int> keys, std::initializer_list<int> more) {
    keys.insert(keys.end(), more);
    return keys;
  };
  const std::vector<Case> cases = {
      {{key::kPgDn}, 20},
      {{key::kRight, key::kPgDn}, 21},
      {{key::kPgDn, key::kPgDn, key::kRight, key::kPgUp}, 21},
      {{key::kRight, key::kPgUp}, 0},
      {{key::kDown, key::kDown, key::kRight, key::kPgUp}, 1},
      {{key::kDown, key::kDown, key::kPgUp}, 0},
      {{key::kUp, key::kLeft}, 0},
      {{key::kRight, key::kUp}, 1},
      {{key::kDown, key::kDown}, 4},
      {from(to1004, {key::kPgDn}), 1022},
      {from(to1004, {key::kLeft, key::kPgDn}), 1023},             // 1003, odd
      {from(to1004, {key::kLeft, key::kLeft, key::kPgDn}), 1022},  // 1002 + 20
      {from(to1004, {key::kRight, key::kRight, key::kPgDn}), 1022},  // 1006
      {{key::kCtrlPgDn, key::kLeft, key::kPgDn}, 1023},
      {{key::kCtrlPgDn, key::kLeft, key::kLeft, key::kDown}, 1023},
      {{key::kCtrlPgDn, key::kDown, key::kRight}, 1023},
      {{key::kCtrlPgDn, key::kCtrlPgUp}, 0},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKey(key::kEscape);
    EXPECT_EQ(editor::AreaList(editor, u), key::kEscape);
    EXPECT_EQ(SelectedSlot(s.Frames().back()), c.slot) << c.keys.size() << " keys";
  }
  // PgUp in slot 0 and PgDn in slot 1023 end the screen.
  struct Ending {
    std::vector<int> keys;
    int key;
  };
  for (const Ending& e : std::vector<Ending>{{{key::kPgUp}, key::kPgUp},
                                            {{key::kCtrlPgDn, key::kPgDn}, key::kPgDn},
                                            {{key::kF1, key::kSpace, key::kEscape}, key::kEscape}}) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : e.keys) s.QueueKey(k);
    EXPECT_EQ(editor::AreaList(editor, u), e.key);
    EXPECT_EQ(s.PendingKeys(), 0u);
  }
}

TEST_F(EditorScreenTest, AreaListHelp) {
  Keys({key::kF1, key::kSpace, key::kEscape});
  editor::AreaList(editor, ui);
  ExpectHelp(At(1), {{}, 12, 10, 4, 39, 2, " Select area and press ENTER to edit."});
}

TEST_F(EditorScreenTest, EditAreaFormAlignsNumbersWhenItEnds) {
  Keys({key::kEnter, '7', Alt('A'), 'n', 'e', 'w', '_', 'e', 'c', 'h', 'o', Alt('S'), '1', '5',
        Alt('P'), 'x', key::kEscape, key::kEscape});
  editor::AreaList(editor, ui);
  const Frame& f = At(1);
  EXPECT_TRUE(ShowsWindow(f, 16, 3, 7, 75, " Edit AREA "));
  struct Label {
    std::string shown;
    int row, column, hot;
  };
  for (const Label& l : std::vector<Label>{{"Number", 17, 5, 0},
                                           {"Name", 18, 5, 1},
                                           {"Area type", 17, 48, 5},
                                           {"File", 20, 5, 0},
                                           {"Security level", 21, 5, 0},
                                           {"Path", 22, 5, 0}}) {
    EXPECT_EQ(f.Text(l.row, l.column, int(l.shown.size())), l.shown);
    EXPECT_EQ(f.CellAt(l.row, l.column + l.hot).attribute, 0x7E) << l.shown;
  }
  EXPECT_EQ(f.Text(18, 48, 15), " (*) Normal    ");
  EXPECT_EQ(f.Text(19, 48, 16), " ( ) Dupe check ");
  EXPECT_EQ(f.Text(20, 48, 16), " ( ) No MSGS    ");
  EXPECT_EQ(Attributes(f, 17, 13, 5), std::vector<std::uint8_t>(5, 0x1F)) << "number being edited";
  EXPECT_EQ(Attributes(f, 22, 13, 64), std::vector<std::uint8_t>(64, 0x30)) << "path field";
  EXPECT_EQ(Attributes(f, 21, 20, 5), std::vector<std::uint8_t>(5, 0x30)) << "level field";
  EXPECT_EQ(At(2).Text(17, 13, 5), "7    ") << "as typed while the form runs";

  const editor::EditorArea& area = editor.areas[0];
  EXPECT_EQ(area.number, 7);
  EXPECT_EQ(std::string(area.numberText.View()), "    7");
  EXPECT_EQ(area.mark, 1);
  EXPECT_EQ(area.echoTag.Trimmed(), "new_echo") << "the case is kept";
  EXPECT_EQ(std::string(area.levelText.View()), "   15");
  EXPECT_TRUE(area.basePath.Blank()) << "ESC drops the change of its field";
  EXPECT_EQ(editor.areaCount, 1);
}

// A path longer than the form's 64 columns: the field scrolls along it
// inside the window, and MARLOCK.NEW gets it whole.
TEST_F(EditorScreenTest, LongPathScrollsInTheAreaFormAndIsWrittenWhole) {
  const std::string deep = "/srv/" + std::string(190, 'd') + "/light";   // 201 characters
  SetArea(0, 1, "LIGHT", deep);
  editor.areaCount = 1;
  Keys({key::kEnter, Alt('P'), key::kEnd, '2', key::kEnter, key::kEscape});
  editor::AreaList(editor, ui);
  EXPECT_EQ(At(2).Text(22, 13, 64), deep.substr(0, 64)) << "the start, when the field is entered";
  EXPECT_EQ(At(3).Text(22, 13, 64), deep.substr(138) + " ") << "END: the end in sight";
  EXPECT_EQ(At(3).cursorColumn, 13 + 63);
  for (std::size_t k : {2, 3, 4}) EXPECT_EQ(At(k).Text(22, 77, 1), At(0).Text(22, 77, 1)) << "the frame stays";
  EXPECT_EQ(editor.areas[0].basePath.Trimmed(), deep + "2");
  const std::string written = editor::FormatEditorConfiguration(editor);
  EXPECT_NE(written.find("\r\nAREA      1 LIGHT   " + deep + "2  \r\n"), std::string::npos) << written;
}

TEST_F(EditorScreenTest, ClearingTheNumberDeletesTheArea) {
  // Cleared and left; or cleared, then a pick list used before leaving.
  const std::vector<std::vector<int>> ways = {
      {key::kEnter, key::kCtrlY, key::kTab, key::kEscape},
      {key::kEnter, key::kCtrlY, Alt('A'), key::kF2, key::kEscape, key::kEscape},
  };
  for (const std::vector<int>& way : ways) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    editor::Editor& e = editor;
    e = editor::Editor();
    e.conferences = {{"C_ECHO", "/pcb/cecho", "MSGS"}};
    SetArea(0, 100, "C_ECHO");
    SetArea(1, 200, "SYSOP");
    e.areaCount = 2;
    for (int k : way) s.QueueKey(k);
    s.QueueKey(key::kEscape);
    editor::AreaList(e, u);
    EXPECT_EQ(s.Frames().back().Text(AreaRow(0), AreaColumn(0), 37),
              "       C_ECHO               Deleted! ");
    EXPECT_EQ(e.areaCount, 1);
    EXPECT_EQ(e.areas[0].number, 200) << "gone once the screen is left";
    EXPECT_FALSE(e.areas[1].Used());
  }
}

TEST_F(EditorScreenTest, NewAreaMovesToItsPlaceInNumberOrder) {
  SetArea(0, 10, "TEN");
  SetArea(1, 100, "HUNDRED");
  editor.areaCount = 2;
  Keys({key::kDown, key::kDown, key::kRight, key::kEnter, '5', '0', key::kTab, 'F', 'I', 'F', 'T', 'Y',
        key::kTab, key::kEscape, key::kEscape});
  editor::AreaList(editor, ui);
  // While the list is open the new area stays in its slot.
  EXPECT_EQ(Last().Text(AreaRow(5), AreaColumn(5), 37), AreaText(50, "FIFTY"));
  ASSERT_EQ(editor.areaCount, 3);
  EXPECT_EQ(editor.areas[0].number, 10);
  EXPECT_EQ(editor.areas[1].number, 50);
  EXPECT_EQ(editor.areas[1].echoTag.Trimmed(), "FIFTY");
  EXPECT_EQ(editor.areas[2].number, 100);
}

TEST_F(EditorScreenTest, UnknownAreaTypeIsShownAndKeptAsNormal) {
  SetArea(0, 100, "C_ECHO").areaType = editor::kAreaTypeUnknown;
  editor.areaCount = 1;
  Keys({key::kEnter, key::kEscape, key::kEscape});
  editor::AreaList(editor, ui);
  EXPECT_EQ(At(1).Text(18, 48, 15), " (*) Normal    ");
  EXPECT_EQ(editor.areas[0].areaType, editor::kAreaTypeNormal);
}

TEST_F(EditorScreenTest, EditAreaPgDnAndPgUpWrapAroundTheTable) {
  FillAreas(editor::kAreaSlots);
  Keys({key::kCtrlPgDn, key::kEnter, key::kPgDn, key::kPgUp, key::kPgUp, key::kEscape, key::kEscape});
  editor::AreaList(editor, ui);
  const Frame& onSlot0 = At(3);
  EXPECT_TRUE(ShowsWindow(onSlot0, 16, 3, 7, 75, " Edit AREA "));
  EXPECT_EQ(onSlot0.Text(17, 13, 5), "    1");
  EXPECT_EQ(SelectedSlot(onSlot0), 0) << "the list behind shows the first page";
  EXPECT_EQ(onSlot0.Text(AreaRow(1), AreaColumn(1), 37), AreaText(2, "T2"));
  EXPECT_EQ(At(4).Text(17, 13, 5), " 1024");
  EXPECT_EQ(At(5).Text(17, 13, 5), " 1023");
  EXPECT_EQ(SelectedSlot(Last()), 1022);
}

TEST_F(EditorScreenTest, F2CopiesTheConferenceIntoTheFieldsOfItsField) {
  struct Case {
    char hot;   // the field F2 comes from
    std::string tag, path, msgs;
  };
  const std::vector<Case> cases = {
      {'A', "SYSOP", "/pcb/sysop", "SYSMSG"},
      {'F', "C_ECHO", "", "SYSMSG"},
      {'P', "C_ECHO", "/pcb/sysop", ""},
      {'N', "C_ECHO", "", ""},   // no pick list from the number
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    editor::Editor& e = editor;
    e = editor::Editor();
    e.conferences = {{"C_ECHO", "/pcb/cecho", "MSGS"}, {"SYSOP ", "/pcb/sysop", "SYSMSG"}};
    SetArea(0, 100, "C_ECHO");
    e.areaCount = 1;
    // Two names of 6 characters: ten columns of 7 in one row. The list
    // starts on the area's own conference; Right picks the next.
    s.QueueKeys({key::kEnter, Alt(c.hot), key::kF2});
    if (c.hot != 'N') s.QueueKeys({key::kRight, key::kEnter});
    s.QueueKeys({key::kTab, key::kEscape, key::kEscape});
    editor::AreaList(e, u);
    SCOPED_TRACE(c.hot);
    const editor::EditorArea& area = e.areas[0];
    EXPECT_EQ(area.echoTag.Trimmed(), c.tag);
    EXPECT_EQ(area.basePath.Trimmed(), c.path);
    EXPECT_EQ(area.msgsName.Trimmed(), c.msgs);
    bool listShown = false;
    for (const Frame& f : s.Frames()) listShown = listShown || ShowsWindow(f, 2, 2, 4, 72, " PCBoard areas ");
    EXPECT_EQ(listShown, c.hot != 'N');
  }
}

// PCBoard names its bases by DOS paths. Picked with MARLOCK_DRIVES mapping
// the drive, the path is the Linux one marlock opens; with the drive not
// mapped it stays, and the status line says marlock cannot open it.
TEST_F(EditorScreenTest, PickedDosPathsBecomeLinuxPathsWhereTheDriveIsMapped) {
  ::setenv(platform::kDriveMapVariable, "C=/srv/pcb", 1);
  const std::string warning = "d:\\bbs\\dark is a DOS path: marlock cannot open it without MARLOCK_DRIVES";
  const struct {
    int right;   // presses of RIGHT in the list
    std::string path;
    bool warned;
  } cases[] = {{0, "/srv/pcb/pcb/light", false}, {1, "d:\\bbs\\dark", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    editor = editor::Editor();
    editor.conferences = {{"LIGHT", "c:\\pcb\\light", "MSGS"}, {"DARK ", "d:\\bbs\\dark", "MSGS"}};
    SetArea(0, 1, "LIGHT");
    editor.areaCount = 1;
    s.QueueKeys({key::kEnter, Alt('A'), key::kF2});
    for (int k = 0; k < c.right; ++k) s.QueueKey(key::kRight);
    s.QueueKeys({key::kEnter, key::kTab, key::kEscape, key::kEscape});
    editor::AreaList(editor, u);
    EXPECT_EQ(editor.areas[0].basePath.Trimmed(), c.path);
    // The form again after the pick list, with the status line below it.
    const Frame& form = s.Frames()[std::size_t(4 + c.right)];
    EXPECT_EQ(TrimRightOf(form.Text(25, 1, 80)), c.warned ? warning : "");
    const std::string written = editor::FormatEditorConfiguration(editor);
    EXPECT_NE(written.find("   " + c.path + "  \r\n"), std::string::npos) << written;
  }
  ::unsetenv(platform::kDriveMapVariable);
}

TEST_F(EditorScreenTest, EditAreaHelp) {
  const std::vector<HelpCase> cases = {
      {{}, 11, 30, 7, 38, 2, " Area number must be a unique number"},
      {{key::kTab}, 10, 30, 7, 40, 4, " Press F2 for picklist."},   // one row up: it scrolls
      {{Alt('T')}, 7, 7, 11, 44, 7, " No MSGS identifies a passthru area - mail"},
      {{Alt('F')}, 10, 30, 7, 36, 1, " Message area filename to be used."},
      {{Alt('S')}, 10, 30, 8, 45, 4, " AreaFix and is connected to the NODE LEVEL"},
      {{Alt('P')}, 11, 30, 7, 40, 6, " Example: C:\\PCB\\C_ECHO"},
  };
  for (const HelpCase& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    s.QueueKey(key::kEnter);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKeys({key::kF1, key::kSpace, key::kEscape, key::kEscape});
    editor::AreaList(editor, u);
    SCOPED_TRACE(c.line);
    ExpectHelp(s.Frames()[c.keys.size() + 2], c);
  }
}

// ---- Nodes -----------------------------------------------------------------

int NodeRow(int slot) { return 4 + slot / 4; }
int NodeColumn(int slot) { return 6 + (slot % 4) * 18; }

int SelectedNode(const Frame& f) {
  for (int i = 0; i < editor::kNodeSlots; ++i) {
    if (f.CellAt(NodeRow(i), NodeColumn(i)).attribute == tui::kColourPalette.listSelected) return i;
  }
  return -1;
}

class NodeTest : public EditorScreenTest {
 protected:
  NodeTest() {
    SetNode(0, "2:250/7");
    SetNode(5, "2:250/8");
  }
  editor::EditorNode& SetNode(int slot, std::string_view address) {
    editor::EditorNode& node = editor.nodes[std::size_t(slot)];
    node.addressText.Set(address);
    node.declared = 1;
    return node;
  }
};

TEST_F(NodeTest, ListShowsThirtySlotsInFourColumns) {
  Keys({key::kEscape});
  EXPECT_EQ(editor::NodeList(editor, ui), key::kEscape);
  const Frame& f = At(0);
  EXPECT_TRUE(ShowsWindow(f, 3, 4, 9, 73, " Node declarations "));
  EXPECT_EQ(f.Text(NodeRow(0), NodeColumn(0), 16), "2:250/7         ");
  EXPECT_EQ(f.Text(NodeRow(5), NodeColumn(5), 16), "2:250/8         ");
  EXPECT_EQ(NodeRow(29), 11);
  EXPECT_EQ(NodeColumn(5), 24);
  EXPECT_EQ(Attributes(f, NodeRow(0), NodeColumn(0), 16), std::vector<std::uint8_t>(16, 0x1F));
  EXPECT_EQ(Attributes(f, NodeRow(29), NodeColumn(29), 16), std::vector<std::uint8_t>(16, 0x30));
}

TEST_F(NodeTest, ListKeys) {
  struct Case {
    std::vector<int> keys;
    int slot;
  };
  const std::vector<Case> cases = {
      {{key::kRight, key::kRight, key::kRight, key::kUp}, 3},
      {{key::kDown, key::kUp}, 0},
      {{key::kCtrlPgDn, key::kLeft, key::kLeft, key::kLeft, key::kLeft, key::kDown}, 29},   // 25
      {{key::kCtrlPgDn, key::kLeft, key::kLeft, key::kLeft, key::kDown}, 26},
      {{key::kCtrlPgDn, key::kRight}, 29},
      {{key::kLeft}, 0},
      {{key::kCtrlPgDn, key::kCtrlPgUp}, 0},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKey(key::kEscape);
    editor::NodeList(editor, u);
    EXPECT_EQ(SelectedNode(s.Frames().back()), c.slot) << c.keys.size() << " keys";
  }
  for (int ending : {key::kPgUp, key::kPgDn}) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    s.QueueKeys({key::kF1, key::kEnter, ending});
    EXPECT_EQ(editor::NodeList(editor, u), ending);
    ExpectHelp(s.Frames()[1], {{}, 10, 30, 7, 40, 4, " or F2 to select/unselect areas."});
  }
}

TEST_F(NodeTest, EditNodeFormWritesEveryField) {
  SetNode(0, "2:250/7").flowChoice = editor::kFlowImmediate;
  Keys({key::kEnter, Alt('S'), 'B', 'o', 'b', Alt('A'), '5', Alt('L'), '7', Alt('P'), 'p', 'w', Alt('K'), 'k',
        'P', Alt('R'), key::kDown, Alt('M'), key::kUp, key::kEnter, key::kEscape});
  editor::NodeList(editor, ui);
  const Frame& f = At(1);
  EXPECT_TRUE(ShowsWindow(f, 14, 5, 9, 65, " Edit Node "));
  struct Label {
    std::string shown;
    int row, column, hot;
  };
  for (const Label& l : std::vector<Label>{{"Node", 16, 7, 0},
                                           {"Sysop", 16, 33, 0},
                                           {"AKA", 18, 7, 0},
                                           {"Archiver", 18, 39, 1},
                                           {"Mail flow", 18, 53, 0},
                                           {"Node level", 20, 7, 5},
                                           {"Packet password", 21, 7, 3},
                                           {"Password", 22, 7, 0}}) {
    EXPECT_EQ(f.Text(l.row, l.column, int(l.shown.size())), l.shown);
    EXPECT_EQ(f.CellAt(l.row, l.column + l.hot).attribute, 0x7E) << l.shown;
  }
  EXPECT_EQ(f.Text(16, 12, 16), "2:250/7         ");
  EXPECT_EQ(Attributes(f, 16, 12, 16), std::vector<std::uint8_t>(16, 0x1F));
  EXPECT_EQ(Attributes(f, 16, 39, 29), std::vector<std::uint8_t>(29, 0x30)) << "sysop";
  EXPECT_EQ(Attributes(f, 18, 12, 2), std::vector<std::uint8_t>(2, 0x30)) << "AKA";
  EXPECT_EQ(Attributes(f, 20, 18, 5), std::vector<std::uint8_t>(5, 0x30)) << "level";
  EXPECT_EQ(Attributes(f, 22, 16, 20), std::vector<std::uint8_t>(20, 0x30)) << "password";
  EXPECT_EQ(Attributes(f, 21, 24, 8), std::vector<std::uint8_t>(8, 0x30)) << "packet password";
  EXPECT_EQ(f.Text(19, 39, 9), " (*) Zip ");
  EXPECT_EQ(f.Text(22, 39, 9), " ( ) Lzh ");
  EXPECT_EQ(f.Text(19, 53, 15), " ( ) Normal    ");
  EXPECT_EQ(f.Text(21, 53, 15), " ( ) Crash     ");
  EXPECT_EQ(f.Text(22, 53, 15), " (*) Immediate ");

  const editor::EditorNode& node = editor.nodes[0];
  EXPECT_EQ(node.sysopName.Trimmed(), "Bob");
  EXPECT_EQ(std::string(node.useAkaText.View()), " 5");
  EXPECT_EQ(std::string(node.levelText.View()), "    7");
  EXPECT_EQ(node.password.Trimmed(), "pw");
  EXPECT_EQ(node.packetPassword.Trimmed(), "kP");
  EXPECT_EQ(node.archiverChoice, editor::kArchiverArc);
  EXPECT_EQ(node.flowChoice, editor::kFlowCrash);
  EXPECT_EQ(node.declared, 1);
}

// TAB goes down the form as the screen shows it: level, packet password,
// password, then the archiver.
TEST_F(NodeTest, TabFollowsTheRowsOfTheScreen) {
  SetNode(0, "2:250/7");
  Keys({key::kEnter, Alt('L'), '3', key::kTab, 'k', key::kTab, 'p', key::kTab, key::kDown, key::kEnter,
        key::kEnter, key::kEscape});
  editor::NodeList(editor, ui);
  const editor::EditorNode& node = editor.nodes[0];
  EXPECT_EQ(node.levelText.Trimmed(), "3");
  EXPECT_EQ(node.packetPassword.Trimmed(), "k");
  EXPECT_EQ(node.password.Trimmed(), "p");
  EXPECT_EQ(node.archiverChoice, editor::kArchiverArc);
}

TEST_F(NodeTest, ClearingTheAddressUndeclaresTheNodeAndTypingOneDeclaresIt) {
  Keys({key::kEnter, key::kCtrlY, key::kTab, key::kEscape, key::kRight, key::kEnter, '1', ':', '1',
        '/', '1', key::kTab, key::kEscape, key::kEscape});
  editor::NodeList(editor, ui);
  EXPECT_EQ(editor.nodes[0].declared, 0);
  EXPECT_TRUE(editor.nodes[0].addressText.Blank());
  EXPECT_EQ(editor.nodes[1].declared, 1);
  EXPECT_EQ(editor.nodes[1].addressText.Trimmed(), "1:1/1");
  EXPECT_EQ(Last().Text(NodeRow(1), NodeColumn(1), 16), "1:1/1           ");
}

TEST_F(NodeTest, F2OnTheAkaFieldOffersTheAkasInUse) {
  SetAka(0, 1, "2:250/9");
  SetAka(2, 3, "2:250/10");
  struct Case {
    std::vector<int> keys;   // in the pick list
    std::string useAka;
  };
  const std::vector<Case> cases = {
      {{key::kEnter}, " 1"},              // a blank AKA starts on the first line
      {{key::kDown, key::kEnter}, " 3"},  // slot 1 is empty: the next line is slot 2
      {{key::kDown, key::kEscape}, "  "},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    editor.nodes[0].useAkaText.Clear();
    s.QueueKeys({key::kEnter, Alt('A'), key::kF2});
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKeys({key::kEscape, key::kEscape});
    editor::NodeList(editor, u);
    EXPECT_EQ(std::string(editor.nodes[0].useAkaText.View()), c.useAka);
    EXPECT_TRUE(ShowsWindow(s.Frames()[3], 16, 15, 3, 22, " Select AKA "));
    EXPECT_EQ(s.Frames()[3].Text(17, 17, 19), " 1 2:250/9         ");
    EXPECT_EQ(s.Frames()[3].Text(18, 17, 19), " 3 2:250/10        ");
  }
}

TEST_F(NodeTest, EditNodePgDnAndPgUpWrapAroundTheThirtySlots) {
  Keys({key::kCtrlPgDn, key::kEnter, Alt('P'), key::kPgDn, key::kPgUp, key::kPgUp, key::kEscape,
        key::kEscape});
  editor::NodeList(editor, ui);
  const Frame& onSlot0 = At(4);
  EXPECT_TRUE(ShowsWindow(onSlot0, 14, 5, 9, 65, " Edit Node "));
  EXPECT_EQ(onSlot0.Text(16, 12, 16), "2:250/7         ");
  EXPECT_EQ(SelectedNode(onSlot0), 0);
  EXPECT_EQ(onSlot0.cursorRow, 22) << "in the Password field, where slot 29 was left";
  EXPECT_EQ(SelectedNode(At(6)), 28);
  EXPECT_EQ(SelectedNode(Last()), 28);
}

TEST_F(NodeTest, EditNodeHelp) {
  const std::vector<HelpCase> cases = {
      {{}, 9, 32, 9, 43, 2, " Node address in ZZ:NNNN/SSSS.PPPP format"},
      {{}, 9, 32, 9, 43, 8, " Example: "},
      {{Alt('S')}, 7, 27, 7, 49, 4, " Used in conjunction with the Node address when"},
      {{Alt('S')}, 7, 27, 7, 49, 5, " creating address for file attach messages."},
      {{Alt('A')}, 8, 10, 7, 56, 2, " Alias you're using when communicating with this node."},
      {{Alt('L')}, 8, 10, 10, 40, 9, " Example: 100, 200"},
      {{Alt('P')}, 11, 10, 6, 35, 5, " Example: "},
      {{Alt('K')}, 11, 10, 7, 42, 4, " Leave it empty when the node uses none."},
      {{Alt('R')}, 11, 9, 5, 34, 3, " and unpack mail packets."},
      {{Alt('M')}, 7, 10, 10, 53, 8, " deliver the packets as soon as possible."},
  };
  for (const HelpCase& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    s.QueueKey(key::kEnter);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKeys({key::kF1, key::kSpace, key::kEscape, key::kEscape});
    editor::NodeList(editor, u);
    SCOPED_TRACE(c.line);
    ExpectHelp(s.Frames()[c.keys.size() + 2], c);
  }
}

// ---- Area selection --------------------------------------------------------

int SelectionRow(int k) { return 3 + k; }
constexpr int kSelectionColumn = 4;

int SelectedRow(const Frame& f) {
  for (int k = 0; k < 20; ++k) {
    if (f.CellAt(SelectionRow(k), kSelectionColumn).attribute == tui::kColourPalette.listSelected) return k;
  }
  return -1;
}

TEST_F(NodeTest, AreaSelectionMarksTheLinkedAreasAndKeepsTheMarkedOnes) {
  SetArea(0, 100, "C_ECHO");
  SetArea(1, 200, "SYSOP");
  SetArea(2, 300, "NET");
  editor.areaCount = 3;
  editor.nodes[0].areaList = {100, 250, 300};
  Keys({key::kF2, key::kEnter,            // the unknown area 250
        key::kDown, key::kSpace,          // marks 200, moves to 300
        key::kSpace,                      // unmarks 300 and stays on the last slot
        key::kF1, key::kSpace, key::kEscape, key::kEscape});
  editor::NodeList(editor, ui);

  const Frame& question = At(1);
  EXPECT_NE(question.Text(12, 1, 80).find("Area 250 does not exist and is ignored!"), std::string::npos)
      << question.Text(12, 1, 80);
  const Frame& f = At(2);
  EXPECT_TRUE(ShowsWindow(f, 2, 2, 21, 41, " Areas for node 2:250/7 "));
  EXPECT_EQ(f.Text(SelectionRow(0), kSelectionColumn, 38), "   100 C_ECHO                        \xFB");
  EXPECT_EQ(f.Text(SelectionRow(1), kSelectionColumn, 38), "   200 SYSOP                          ");
  EXPECT_EQ(f.Text(SelectionRow(2), kSelectionColumn, 38), "   300 NET                           \xFB");
  EXPECT_EQ(Attributes(f, SelectionRow(3), kSelectionColumn, 38), std::vector<std::uint8_t>(38, 0x7F));
  EXPECT_EQ(SelectedRow(f), 0);

  const Frame& afterToggles = At(5);
  EXPECT_EQ(SelectedRow(afterToggles), 2);
  EXPECT_EQ(afterToggles.Text(SelectionRow(1), kSelectionColumn, 38).back(), '\xFB');
  EXPECT_EQ(afterToggles.Text(SelectionRow(2), kSelectionColumn, 38).back(), ' ');
  ExpectHelp(At(6), {{}, 7, 45, 8, 30, 3, " with \xFB. Use SPACE to select"});
  EXPECT_EQ(editor.nodes[0].areaList, (std::vector<std::int16_t>{100, 200}));
  int reports = 0;
  for (const Frame& frame : screen.Frames()) {
    reports += frame.Text(12, 1, 80).find("does not exist") != std::string::npos;
  }
  EXPECT_EQ(reports, 1);
}

TEST_F(NodeTest, AreaSelectionPagesByTwenty) {
  FillAreas(45);
  struct Case {
    std::vector<int> keys;
    int slot;
  };
  const std::vector<Case> cases = {
      {{key::kPgDn}, 20},
      {{key::kPgDn, key::kPgDn}, 40},
      {{key::kPgDn, key::kPgDn, key::kPgDn}, 44},
      {{key::kPgDn, key::kDown, key::kDown, key::kDown, key::kPgDn}, 43},
      {{key::kPgDn, key::kDown, key::kDown, key::kDown, key::kDown, key::kPgDn}, 44},
      {{key::kCtrlPgDn, key::kPgUp}, 24},
      {{key::kCtrlPgDn, key::kRight}, 44},
      {{key::kDown, key::kPgUp}, 0},
      {{key::kUp, key::kLeft}, 0},
      {{key::kCtrlPgDn, key::kSpace}, 44},
      {{key::kCtrlPgDn, key::kCtrlPgUp}, 0},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKey(key::kEscape);
    editor::SelectNodeAreas(editor, u, editor.nodes[0]);
    const Frame& f = s.Frames().back();
    const int row = SelectedRow(f);
    ASSERT_GE(row, 0);
    EXPECT_EQ(std::stoi(f.Text(SelectionRow(row), kSelectionColumn, 7)) - 1, c.slot);
    if (c.slot >= 40) {
      EXPECT_EQ(Attributes(f, SelectionRow(5), kSelectionColumn, 38), std::vector<std::uint8_t>(38, 0x7F));
    }
  }
}

TEST_F(NodeTest, AreaSelectionWithoutAreasSaysSo) {
  editor.nodes[0].areaList = {100};
  Keys({key::kF2, key::kEnter, key::kEscape});
  editor::NodeList(editor, ui);
  EXPECT_NE(At(1).Text(12, 1, 80).find("There are no areas defined yet!"), std::string::npos);
  EXPECT_EQ(editor.nodes[0].areaList, (std::vector<std::int16_t>{100})) << "unchanged";
}

}  // namespace
}  // namespace screen_testing
