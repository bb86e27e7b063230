// General information, Archivers and the AKA list with Edit AKA, driven by
// scripted keys on a headless screen.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "editor/screens.h"
#include "platform/files.h"
#include "tests/editor/editor_screen_fixture.h"

namespace screen_testing {
namespace {

using editor::EditorSettings;

// A help window as the screen shows it: its frame and one line of its text
// (row counted inside the window).
struct HelpCase {
  std::vector<int> keys;   // from the start of the screen to the field, then F1
  int top, left, height, width;
  int row;
  std::string line;
};

// Checks one help window in a captured frame. Positions are taken from the frame's corner: a case
// with top 6, left 25, row 2 has its line read from screen row 8, column 26.
void ExpectHelp(const Frame& frame, const HelpCase& c) {
  // The expected width is the distance from the left frame line to the right one, so a window of
  // width 51 at column 25 ends in column 76 and covers 52 cells. That is why the failure text
  // prints width + 1 characters.
  EXPECT_TRUE(ShowsWindow(frame, c.top, c.left, c.height, c.width, " Help "))
      << frame.Text(c.top, c.left, c.width + 1);
  EXPECT_EQ(frame.CellAt(c.top, c.left).attribute, tui::kColourPalette.helpWindow);
  // Reads just as many characters as the expected line has, so a case may give the beginning of a
  // line. " Example: " passes whatever follows it on the screen.
  EXPECT_EQ(frame.Text(c.top + c.row, c.left + 1, int(c.line.size())), c.line);
  // Nothing runs past the right frame line.
  EXPECT_EQ(frame.CellAt(c.top + c.row, c.left + c.width).character, 0xB3);
}

// Prepares the settings EditGeneral shows. Paths other than mailPath and mailerPath, and the
// switches other than useNetmailFlags, are not set here, so expectations about those rest on the
// values the editor starts with.
class GeneralTest : public EditorScreenTest {
 protected:
  GeneralTest() {
    EditorSettings& s = editor.settings;
    s.sysopName.Set("John Smith");
    s.originText.Set("2:250/5");
    s.domain.Set("fidonet");
    s.tagLine.Set("Best BBS in town");
    s.interfaceChoice = editor::kInterfaceBinkley;
    s.netTossChoice = editor::kNetTossBoth;
    s.useNetmailFlags = 0;
    s.mailPath.Set("/fd/mail");
    s.mailerPath.Set("/fd");
    // The leading blank is part of the value: the field is four characters wide and a number sits
    // at its right end. The hot key test relies on View() keeping such blanks, where Trimmed()
    // would lose them.
    s.dupeCheckText.Set(" 200");
    s.maxMsgsText.Set("9999");
  }
  // The screen position of a position inside the window.
  static int Row(int r) { return 3 + r; }
  // Row and Col count from the frame's corner at screen row 3, column 2, so Row(1), Col(12) is
  // screen row 4, column 14. If the window moves, these two and the ShowsWindow call must change
  // together.
  static int Col(int c) { return 2 + c; }
};

// ESC is the one key queued, and frame k is the screen as it stood when key k was read. At(0) is
// therefore the form as first drawn, before any key could change it.
TEST_F(GeneralTest, ShowsLabelsFieldsAndSwitchesInPlace) {
  Keys({key::kEscape});
  EXPECT_EQ(editor::EditGeneral(editor, ui), key::kEscape);
  const Frame& f = At(0);
  EXPECT_TRUE(ShowsWindow(f, 3, 2, 21, 77, " General information "));
  EXPECT_EQ(f.CellAt(3, 2).attribute, tui::kColourPalette.formWindow);

  struct Label {
    std::string shown;
    int column, row;
    int hot;   // index of the hot letter, -1 for none
  };
  // The hot letter is given by its index, counted from 0 with blanks included: index 8 of "Netmail
  // handling" is the h, and index 10 of "Duplicate checking" is the c. The same letters are
  // pressed with Alt in EveryHotKeyReachesItsField, so both tables change together.
  const std::vector<Label> labels = {
      {"Sysop", 2, 1, 1},           {"Origin", 2, 2, 0},    {"Domain", 49, 2, 0},
      {"Tagline", 2, 3, 0},         {"Interface", 2, 5, 0}, {"Netmail handling", 30, 5, 8},
      {"Switches", 59, 5, -1},      {"Mail", 2, 11, 0},     {"Packet", 2, 12, 3},
      {"File", 2, 13, 0},           {"Bad", 2, 14, 0},      {"Work", 2, 15, 0},
      {"Lost mail", 2, 16, 2},      {"Netmail", 2, 17, 0},  {"PCBoard", 2, 18, 0},
      {"FrontDoor", 2, 19, 1},      {"Duplicate checking", 2, 20, 10},
      {"Maximum export", 57, 20, 9},
  };
  for (const Label& l : labels) {
    EXPECT_EQ(f.Text(Row(l.row), Col(l.column), int(l.shown.size())), l.shown);
    for (int i = 0; i < int(l.shown.size()); ++i) {
      // Compares the colour of every character, so a second highlighted letter fails as surely as
      // a missing one. With hot at -1 no index matches and the whole label must be 0x70.
      EXPECT_EQ(f.CellAt(Row(l.row), Col(l.column) + i).attribute, i == l.hot ? 0x7E : 0x70)
          << l.shown << " character " << i;
    }
  }

  // Text fields: their values at their columns, the first one being edited.
  EXPECT_EQ(f.Text(Row(1), Col(12), 35), "John Smith" + std::string(25, ' '));
  EXPECT_EQ(Attributes(f, Row(1), Col(12), 35), std::vector<std::uint8_t>(35, 0x1F));
  EXPECT_EQ(f.Text(Row(2), Col(12), 16), "2:250/5         ");
  EXPECT_EQ(f.Text(Row(2), Col(56), 20), "fidonet             ");
  EXPECT_EQ(f.Text(Row(3), Col(12), 64), "Best BBS in town" + std::string(48, ' '));
  // The colour of an idle field covers its full width, the blanks after the text included.
  EXPECT_EQ(Attributes(f, Row(3), Col(12), 64), std::vector<std::uint8_t>(64, 0x30));
  EXPECT_EQ(f.Text(Row(11), Col(12), 10), "/fd/mail  ");
  EXPECT_EQ(f.Text(Row(19), Col(12), 4), "/fd ");
  EXPECT_EQ(f.Text(Row(20), Col(21), 4), " 200");
  EXPECT_EQ(f.Text(Row(20), Col(72), 4), "9999");

  // Choice lists one option a row, check boxes below "Switches".
  EXPECT_EQ(f.Text(Row(6), Col(2), 15), " ( ) None      ");
  // The label stands on row 5 and the options start on row 6, so the second option, Binkley, is on
  // row 7 and carries the mark.
  EXPECT_EQ(f.Text(Row(7), Col(2), 15), " (*) Binkley   ");
  EXPECT_EQ(f.Text(Row(9), Col(2), 15), " ( ) InterMail ");
  EXPECT_EQ(f.Text(Row(6), Col(30), 15), " (*) Both      ");
  EXPECT_EQ(f.Text(Row(8), Col(30), 15), " ( ) FrontDoor ");
  // Of these four boxes the fixture sets just Flags, to 0. The marks on Bell and Ignore echo show
  // that those two start switched on, and Network starts off.
  EXPECT_EQ(f.Text(Row(6), Col(59), 17), " < > Network     ");
  EXPECT_EQ(f.Text(Row(7), Col(59), 17), " <X> Bell        ");
  EXPECT_EQ(f.Text(Row(8), Col(59), 17), " <X> Ignore echo ");
  EXPECT_EQ(f.Text(Row(9), Col(59), 17), " < > Flags       ");
  EXPECT_EQ(f.CellAt(Row(7), Col(59) + 7).attribute, tui::kColourPalette.checkIdleHot)
      << "the second l of Bell is its hot letter";
}

// Jumps to a field with Alt and its hot letter, changes it there, and looks at the one setting
// that should have changed. A hot key leading to another field leaves the expected setting at its
// old value, which fails the case.
TEST_F(GeneralTest, EveryHotKeyReachesItsField) {
  struct Case {
    char hot;
    std::vector<int> change;   // keys typed in the field
    std::function<std::string(const EditorSettings&)> value;
    std::string expected;
  };
  // Ctrl-Y empties the field first, so the result is exactly "Q" and not a mix with the old text,
  // such as "John Smith".
  const std::vector<int> typeQ = {key::kCtrlY, 'Q'};
  // Choices are numbered from 1 in the order shown: Down from Binkley, the second, gives 3, and Up
  // from Both, the first, wraps round to 3 as well. Each switch is expected to be the opposite of
  // its starting value.
  const std::vector<Case> cases = {
      {'Y', typeQ, [](const EditorSettings& s) { return s.sysopName.Trimmed(); }, "Q"},
      {'O', typeQ, [](const EditorSettings& s) { return s.originText.Trimmed(); }, "Q"},
      {'D', typeQ, [](const EditorSettings& s) { return s.domain.Trimmed(); }, "Q"},
      {'T', typeQ, [](const EditorSettings& s) { return s.tagLine.Trimmed(); }, "Q"},
      {'I', {key::kDown}, [](const EditorSettings& s) { return std::to_string(s.interfaceChoice); }, "3"},
      {'H', {key::kUp}, [](const EditorSettings& s) { return std::to_string(s.netTossChoice); }, "3"},
      {'E', {key::kSpace}, [](const EditorSettings& s) { return std::to_string(s.networkMode); }, "1"},
      {'L', {key::kSpace}, [](const EditorSettings& s) { return std::to_string(s.bell); }, "0"},
      {'G', {key::kSpace}, [](const EditorSettings& s) { return std::to_string(s.ignoreEcho); }, "0"},
      {'A', {key::kSpace}, [](const EditorSettings& s) { return std::to_string(s.useNetmailFlags); }, "1"},
      {'M', typeQ, [](const EditorSettings& s) { return s.mailPath.Trimmed(); }, "Q"},
      {'K', typeQ, [](const EditorSettings& s) { return s.outboundPath.Trimmed(); }, "Q"},
      {'F', typeQ, [](const EditorSettings& s) { return s.inboundPath.Trimmed(); }, "Q"},
      {'B', typeQ, [](const EditorSettings& s) { return s.badPath.Trimmed(); }, "Q"},
      {'W', typeQ, [](const EditorSettings& s) { return s.workPath.Trimmed(); }, "Q"},
      {'S', typeQ, [](const EditorSettings& s) { return s.lostMailPath.Trimmed(); }, "Q"},
      {'N', typeQ, [](const EditorSettings& s) { return s.netMailPath.Trimmed(); }, "Q"},
      {'P', typeQ, [](const EditorSettings& s) { return s.pcboardPath.Trimmed(); }, "Q"},
      {'R', typeQ, [](const EditorSettings& s) { return s.mailerPath.Trimmed(); }, "Q"},
      // A digit typed at once into a number field replaces it; it stays as typed.
      {'C', {'5'}, [](const EditorSettings& s) { return std::string(s.dupeCheckText.View()); }, "5   "},
      {'X', {'7', '0'}, [](const EditorSettings& s) { return std::string(s.maxMsgsText.View()); }, "70  "},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    // A new editor for each case, filled from the fixture's settings, keeps a change made in one
    // case out of the next.
    editor::Editor e;
    e.insertMode = false;
    e.settings = editor.settings;
    s.QueueKey(Alt(c.hot));
    for (int k : c.change) s.QueueKey(k);
    // TAB leaves the field and so stores what was typed. ESC straight away would drop the change
    // of the field it is pressed in, as the AKA form test shows for its tagline.
    s.QueueKeys({key::kTab, key::kEscape});
    EXPECT_EQ(editor::EditGeneral(e, u), key::kEscape);
    EXPECT_EQ(c.value(e.settings), c.expected) << "Alt-" << c.hot;
  }
}

TEST_F(GeneralTest, EndsWithTheKeyThatClosedIt) {
  struct Case {
    std::vector<int> keys;
    int expected;
  };
  // Ctrl-PgDn goes to the last field, where ENTER closes the form. In the last case the two ENTERs
  // come in the first and second fields and just move on, so it takes ESC to end the screen.
  const std::vector<Case> cases = {
      {{key::kPgDn}, key::kPgDn},
      {{key::kTab, key::kPgUp}, key::kPgUp},
      // ENTER in the last field (Maximum export) closes the screen.
      {{key::kCtrlPgDn, key::kEnter}, key::kEnter},
      {{key::kEnter, key::kEnter, key::kEscape}, key::kEscape},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    editor::Editor e;
    for (int k : c.keys) s.QueueKey(k);
    EXPECT_EQ(editor::EditGeneral(e, u), c.expected);
    // The return value alone would not show a screen that closed too early or read too far; an
    // empty queue shows that the last key was the one that ended it.
    EXPECT_EQ(s.PendingKeys(), 0u);
    // Row 3, column 2 is the corner of the form's frame. A default cell there means the window was
    // taken off the screen before EditGeneral returned.
    EXPECT_EQ(s.CellAt(3, 2), platform::Cell{}) << "the window is closed";
  }
}

// A directory typed with a drive letter MARLOCK_DRIVES does not map is
// one marlock cannot open: the status line says so when the screen closes.
TEST_F(GeneralTest, UnmappedDosDirectoryIsWarnedOfOnTheStatusLine) {
  ::unsetenv(platform::kDriveMapVariable);
  // The message is 69 characters long, so it fits whole in the 80 columns read back below.
  // Unsetting the variable first makes the result independent of the environment the test runs in.
  const std::string warning = "c:\\fd\\in is a DOS path: marlock cannot open it without MARLOCK_DRIVES";
  // The same steps run with a Unix path and then with a DOS path, so the empty status line of the
  // first run shows that the warning depends on the path.
  for (const bool dos : {false, true}) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    editor::Editor e;
    e.settings.mailPath.Set("/fd/mail");
    e.settings.inboundPath.Set(dos ? "c:\\fd\\in" : "/fd/in");
    s.QueueKey(key::kEscape);
    editor::EditGeneral(e, u);
    // Read from the live screen and not from a frame: the last frame was taken when ESC was read,
    // before the closing screen wrote its warning.
    std::string line = s.Text(25, 1, 80);
    // Cuts the padding to column 80. On an entirely blank row find_last_not_of gives npos, and
    // npos + 1 wraps to 0, so the whole string is erased and compares equal to "".
    line.erase(line.find_last_not_of(' ') + 1);
    EXPECT_EQ(line, dos ? warning : "") << dos;
  }
}

TEST_F(GeneralTest, EveryFieldHasItsHelpWindow) {
  // A field may have several cases with the same window position, each checking another line of
  // the same text. Resizing a help window means changing every case of its field.
  const std::vector<HelpCase> cases = {
      {{Alt('Y')}, 6, 25, 6, 51, 2, " Sysop of this node."},
      {{Alt('Y')}, 6, 25, 6, 51, 4, " Example: "},
      {{Alt('O')}, 5, 24, 11, 51, 2, " Fidonet (or any other net) address of this node"},
      {{Alt('O')}, 5, 24, 11, 51, 7, "         PPPP = (optional) Point"},
      {{Alt('O')}, 5, 24, 11, 51, 9, " Example: "},
      {{Alt('D')}, 7, 25, 7, 50, 2, " String of up to 20 chars. that will be appended"},
      {{Alt('D')}, 7, 25, 7, 50, 4, " Default: fidonet.org"},
      {{Alt('D')}, 7, 25, 7, 50, 6, " Example: "},
      {{Alt('T')}, 7, 28, 5, 48, 2, " Default tagline of up to 64 chars. in length."},
      {{Alt('T')}, 7, 28, 5, 48, 4, " Example: "},
      {{Alt('I')}, 8, 25, 5, 39, 4, " Default: FrontDoor"},
      {{Alt('H')}, 12, 25, 8, 53, 2, " How NetMail is handled. The PCBOARD option imports"},
      {{Alt('H')}, 12, 25, 8, 53, 7, " Default: Both "},
      {{Alt('E')}, 12, 20, 8, 51, 5, " SHARE must be loaded if using a Multitasker!"},
      {{Alt('E')}, 12, 20, 8, 51, 7, " Default: OFF"},
      {{Alt('L')}, 12, 28, 7, 49, 3, " WARNING: On some systems (LANTastic, NOS 4.0),"},
      {{Alt('G')}, 12, 30, 7, 38, 2, " Only exports messages that have the"},
      {{Alt('A')}, 12, 30, 7, 41, 3, " (Crash, Immediate,...) in PCBoard's"},
      {{Alt('M')}, 15, 15, 5, 35, 4, " Example: M:\\PCB\\FRONT\\MAIL"},
      {{Alt('K')}, 16, 15, 5, 31, 4, " Example: M:\\PCB\\FRONT\\PACKET"},
      {{Alt('F')}, 9, 15, 5, 32, 2, " Path to inbound packets."},
      {{Alt('B')}, 7, 15, 8, 47, 3, " moved if an error occurs during extraction."},
      {{Alt('W')}, 10, 15, 6, 40, 5, " Example: E:\\"},
      {{Alt('S')}, 9, 15, 8, 40, 3, " as defined in PCBSetup. Lost messages"},
      {{Alt('N')}, 11, 15, 7, 43, 3, " as defined in PCBsetup. NetMail messages"},
      {{Alt('P')}, 14, 15, 5, 28, 2, " Path to PCBOARD.SYS."},
      {{Alt('R')}, 15, 15, 5, 31, 2, " Path to mailer's .EXE files."},
      {{Alt('C')}, 12, 15, 9, 46, 6, " Range: 1-9999, default is 200."},
      {{Alt('X')}, 15, 30, 6, 48, 3, " Range: 1-9999, default is 9999."},
  };
  for (const HelpCase& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    editor::Editor e;
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKeys({key::kF1, key::kSpace, key::kEscape});
    editor::EditGeneral(e, u);
    SCOPED_TRACE(c.line);
    // One frame is taken per key read. With one key to reach the field, frame 0 precedes it, frame
    // 1 is the field when F1 is read, and frame 2, at keys.size() + 1, shows the help while it
    // waits for SPACE.
    ExpectHelp(s.Frames()[c.keys.size() + 1], c);
    // The help window is gone again after one key.
    EXPECT_FALSE(ShowsWindow(s.Frames().back(), c.top, c.left, c.height, c.width, " Help "));
  }
}

// One run of keys goes through four packers and two unpackers, then compares both the first frame
// and the stored settings. Arj starts with a command and gets a character added at its end; Unlzh
// starts with one and has it replaced.
TEST_F(EditorScreenTest, ArchiversPairEveryPackerWithItsUnpacker) {
  editor.settings.packers[editor::kPackArj].Set("ARJ a");
  editor.settings.unpackers[editor::kPackLzh].Set("LHA x");
  // Alt-Z, Alt-A, Alt-R and Alt-L reach the packers; TAB the unpacker below.
  Keys({Alt('Z'), 'z', key::kTab, 'u', Alt('A'), 'a', Alt('R'), key::kEnd, '1', Alt('L'), key::kTab,
        key::kCtrlY, 'x', key::kF1, key::kSpace, key::kPgDn});
  // F1 is pressed in the Unlzh field after x was typed, and PgDn ends the screen from there. The
  // stored "x" below shows that the text being edited outlives the help window and that PgDn saves
  // it.
  EXPECT_EQ(editor::EditArchivers(editor, ui), key::kPgDn);
  const Frame& f = At(0);
  EXPECT_TRUE(ShowsWindow(f, 6, 6, 13, 73, " Archivers "));
  const std::vector<std::pair<std::string, int>> labels = {
      {"Zip", 2}, {"Unzip", 3}, {"Arc", 5}, {"Unarc", 6}, {"Arj", 8}, {"Unarj", 9}, {"Lzh", 11}, {"Unlzh", 12}};
  // Rows are relative to the window's top line, 6. Each packer has its unpacker on the next row
  // and a blank row follows the pair, so Unlzh at 12 is on screen row 18.
  for (const auto& [label, row] : labels) EXPECT_EQ(f.Text(6 + row, 8, int(label.size())), label);
  EXPECT_EQ(f.CellAt(8, 8).attribute, 0x7E) << "Z";
  EXPECT_EQ(f.CellAt(14, 9).attribute, 0x7E) << "the r of Arj";
  EXPECT_EQ(f.CellAt(9, 8).attribute, 0x70) << "unpackers have no hot letter";
  EXPECT_EQ(f.Text(14, 14, 6), "ARJ a ");
  EXPECT_EQ(f.Text(18, 14, 6), "LHA x ");

  const EditorSettings& s = editor.settings;
  EXPECT_EQ(s.packers[editor::kPackZip].Trimmed(), "z");
  EXPECT_EQ(s.unpackers[editor::kPackZip].Trimmed(), "u");
  EXPECT_EQ(s.packers[editor::kPackArc].Trimmed(), "a");
  EXPECT_EQ(s.packers[editor::kPackArj].Trimmed(), "ARJ a1");
  EXPECT_EQ(s.unpackers[editor::kPackLzh].Trimmed(), "x");
  // The last frame belongs to PgDn and the one before it to SPACE, which is when the help was up.
  // The key list of the case stays empty because ExpectHelp does not use it.
  ExpectHelp(At(FrameCount() - 2), {{}, 12, 28, 8, 48, 2, " Enter path & name of the packing/unpacking"});
  ExpectHelp(At(FrameCount() - 2), {{}, 12, 28, 8, 48, 7, " Example: C:\\UTIL\\PKZIP.EXE"});
}

// ---- AKAs ---------------------------------------------------------------------

class AkaTest : public EditorScreenTest {
 protected:
  // SetAka takes the slot, the AKA number and the address. Slots count from 0 and numbers are
  // free: slot 0 holds number 1, while slot 9 holds number 9. Slots 2 to 8 are not filled here.
  AkaTest() {
    SetAka(0, 1, "2:250/9");
    SetAka(1, 2, "2:251/1").tagLine.Set("Second tag");
    SetAka(9, 9, "9:9/9");
  }
  // The screen position of AKA slot i in the list.
  static int SlotRow(int i) { return 8 + i / 3; }
  // Slots run left to right, three to a row, 23 columns apart. Slot 5 is on row 9 at column 8 + 2
  // * 23 + 1 = 55, and slot 9 stands alone on row 11 at column 9.
  static int SlotColumn(int i) { return 8 + (i % 3) * 23 + 1; }
  // The slot shown in listSelected, -1 for none.
  static int Selected(const Frame& f) {
    int found = -1;
    for (int i = 0; i < editor::kAkaSlots; ++i) {
      // The first cell stands for the whole slot here; ListShowsTenSlotsInThreeColumns checks that
      // the colour covers all 21 cells.
      if (f.CellAt(SlotRow(i), SlotColumn(i)).attribute == tui::kColourPalette.listSelected) {
        // A failed EXPECT does not stop the loop, so with two selected slots the test fails and
        // the later one is returned.
        EXPECT_EQ(found, -1) << "two slots selected";
        found = i;
      }
    }
    return found;
  }
};

TEST_F(AkaTest, ListShowsTenSlotsInThreeColumns) {
  Keys({key::kEscape});
  EXPECT_EQ(editor::AkaList(editor, ui), key::kEscape);
  const Frame& f = At(0);
  EXPECT_TRUE(ShowsWindow(f, 7, 7, 5, 70, " Aliases "));
  // A slot is 21 characters: a blank, the number right-aligned in two, a blank, then the address
  // padded with blanks. A free slot with no address is all blanks.
  EXPECT_EQ(f.Text(SlotRow(0), SlotColumn(0), 21), "  1 2:250/9          ");
  EXPECT_EQ(f.Text(SlotRow(1), SlotColumn(1), 21), "  2 2:251/1          ");
  EXPECT_EQ(f.Text(SlotRow(5), SlotColumn(5), 21), std::string(21, ' '));
  EXPECT_EQ(SlotRow(9), 11);
  EXPECT_EQ(SlotColumn(9), 9);
  EXPECT_EQ(f.Text(SlotRow(9), SlotColumn(9), 21), "  9 9:9/9            ");
  EXPECT_EQ(Attributes(f, SlotRow(0), SlotColumn(0), 21), std::vector<std::uint8_t>(21, 0x1F));
  EXPECT_EQ(Attributes(f, SlotRow(9), SlotColumn(9), 21), std::vector<std::uint8_t>(21, 0x30));
}

TEST_F(AkaTest, CursorKeysMoveWithinTheTenSlots) {
  struct Case {
    std::vector<int> keys;
    int slot;
  };
  // Down adds 3 and Up takes 3 away, and a move that would leave 0 to 9 is ignored. From slot 7
  // Down would give 10, so it stays; from slot 6 it gives 9. Left on slot 0 and Right on slot 9 do
  // not wrap either.
  const std::vector<Case> cases = {
      {{key::kRight, key::kUp}, 1},                       // Up on slot 1 does nothing
      {{key::kDown, key::kDown, key::kRight, key::kDown}, 7},   // Down on slot 7 does nothing
      {{key::kDown, key::kDown, key::kDown}, 9},          // from 6 Down reaches the tenth slot
      {{key::kDown, key::kDown, key::kDown, key::kUp}, 6},
      {{key::kLeft}, 0},
      {{key::kCtrlPgDn, key::kRight}, 9},
      {{key::kCtrlPgDn, key::kLeft, key::kCtrlPgUp}, 0},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKey(key::kEscape);
    editor::AkaList(editor, u);
    // The last frame was taken when ESC was read, so it shows the selection after every key of the
    // case.
    EXPECT_EQ(Selected(s.Frames().back()), c.slot) << c.keys.size() << " keys";
  }
  // PgUp and PgDn do not move in this list; they end it, here from slot 1, and are returned so
  // that the caller can tell which was pressed.
  for (int ending : {key::kPgUp, key::kPgDn}) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    s.QueueKeys({key::kRight, ending});
    EXPECT_EQ(editor::AkaList(editor, u), ending);
  }
}

TEST_F(AkaTest, ListHelp) {
  // ENTER closes the help because it is a key the list would act on. Had it been passed on, the
  // Edit AKA form would have opened and ESC would have closed that instead of the list.
  Keys({key::kF1, key::kEnter, key::kEscape});
  editor::AkaList(editor, ui);
  ExpectHelp(At(1), {{}, 11, 15, 4, 38, 2, " Select AKA and press ENTER to edit."});
  EXPECT_EQ(FrameCount(), 3u) << "the key that closes the help does nothing else";
}

TEST_F(AkaTest, EditFormRealignsTheNumberAndRefreshesTheList) {
  // A digit typed at once replaces the number; the form ends with ENTER in
  // its last field.
  Keys({key::kEnter, '3', key::kEnter, key::kEnter, key::kEnter, key::kEnter, key::kEscape});
  editor::AkaList(editor, ui);
  const Frame& form = At(1);
  EXPECT_TRUE(ShowsWindow(form, 15, 5, 7, 75, " Edit AKA "));
  EXPECT_EQ(form.Text(17, 7, 3), "AKA");
  EXPECT_EQ(form.Text(17, 25, 7), "Address");
  EXPECT_EQ(form.CellAt(17, 26).attribute, 0x7E);
  EXPECT_EQ(form.Text(19, 7, 3), "Tag");
  EXPECT_EQ(form.Text(20, 7, 6), "Domain");
  EXPECT_EQ(form.CellAt(20, 8).attribute, 0x7E);
  EXPECT_EQ(form.Text(17, 15, 2), " 1");
  EXPECT_EQ(form.Text(17, 33, 16), "2:250/9         ");
  // Frame 1 is the form before the digit and frame 2 the form after it. The digit stands at the
  // left while typed, and becomes " 3" when the form ends with ENTER.
  EXPECT_EQ(At(2).Text(17, 15, 2), "3 ") << "as typed while the form runs";
  EXPECT_EQ(std::string(editor.akas[0].numberText.View()), " 3");
  EXPECT_EQ(Last().Text(SlotRow(0), SlotColumn(0), 21), "  3 2:250/9          ");
  EXPECT_FALSE(ShowsWindow(Last(), 15, 5, 7, 75, " Edit AKA "));
}

// An emptied number alone makes the slot count as free. The address stays stored and is still
// shown in the list, after a blank number column.
TEST_F(AkaTest, ClearingTheNumberFreesTheSlot) {
  Keys({key::kRight, key::kEnter, key::kCtrlY, key::kCtrlPgDn, key::kEnter, key::kEscape});
  editor::AkaList(editor, ui);
  EXPECT_FALSE(editor.akas[1].InUse());
  EXPECT_EQ(Last().Text(SlotRow(1), SlotColumn(1), 21), "    2:251/1          ");
}

// Leaving a field with TAB stores it at once, so ESC cannot take back the number and address. What
// ESC skips is the work done at the end of the form: aligning the number and redrawing the slot.
TEST_F(AkaTest, EscKeepsOtherFieldsButNeitherRealignsNorRefreshes) {
  Keys({key::kEnter, '4', key::kTab, key::kCtrlY, '1', ':', '1', '/', '1', key::kTab, 'x',
        key::kEscape, key::kEscape});
  editor::AkaList(editor, ui);
  EXPECT_EQ(std::string(editor.akas[0].numberText.View()), "4 ");
  EXPECT_EQ(editor.akas[0].addressText.Trimmed(), "1:1/1");
  EXPECT_TRUE(editor.akas[0].tagLine.Blank()) << "the field where ESC came drops its change";
  // The list still shows the old number and address although the stored ones are now "4 " and
  // "1:1/1", so here the screen and the data differ.
  EXPECT_EQ(Last().Text(SlotRow(0), SlotColumn(0), 21), "  1 2:250/9          ");
}

TEST_F(AkaTest, PgDnAndPgUpMoveTheFormToTheNextSlot) {
  // From slot 9 PgDn goes on with slot 0 in the same window, in the field
  // where slot 9 was left.
  Keys({key::kCtrlPgDn, key::kEnter, Alt('O'), 'n', 'e', 't', key::kPgDn, key::kPgUp, key::kPgUp,
        key::kEscape, key::kEscape});
  editor::AkaList(editor, ui);
  EXPECT_EQ(editor.akas[9].domain.Trimmed(), "net");
  // Keys 0 to 5 open the form on slot 9 and type "net", and key 6 is PgDn, so frame 7 is the first
  // one on slot 0. The two PgUps then lead back to slot 9 and on to slot 8 in frame 9.
  const Frame& onSlot0 = At(7);
  EXPECT_TRUE(ShowsWindow(onSlot0, 15, 5, 7, 75, " Edit AKA "));
  EXPECT_EQ(onSlot0.Text(17, 15, 2), " 1");
  EXPECT_EQ(onSlot0.cursorRow, 20) << "the Domain field";
  EXPECT_EQ(onSlot0.cursorColumn, 15);
  // The list behind the form follows it: its selection moves with each change of slot, not just
  // when the form closes.
  EXPECT_EQ(Selected(onSlot0), 0);
  const Frame& onSlot8 = At(9);
  EXPECT_EQ(Selected(onSlot8), 8);
  EXPECT_EQ(onSlot8.Text(17, 15, 2), "  ");
  EXPECT_EQ(Selected(Last()), 8) << "the list goes on with the slot the form ended on";
}

TEST_F(AkaTest, EditFormHelp) {
  const std::vector<HelpCase> cases = {
      {{}, 11, 20, 7, 35, 2, " AKA (alias) declaration number."},
      {{}, 11, 20, 7, 35, 6, " Example: 1, 2, 10"},
      {{key::kTab}, 11, 40, 5, 34, 2, " Address you're using as an AKA."},
      {{key::kTab}, 11, 40, 5, 34, 4, " Example: "},
      {{Alt('T')}, 11, 30, 5, 45, 2, " AKA tag of up to 64 chars. in length."},
      {{Alt('O')}, 11, 30, 6, 50, 3, " to the MSGID flag. Default 'fidonet.org'."},
      {{Alt('O')}, 11, 30, 6, 50, 5, " Example: "},
  };
  for (const HelpCase& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    s.QueueKey(key::kEnter);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKeys({key::kF1, key::kSpace, key::kEscape, key::kEscape});
    editor::AkaList(editor, u);
    SCOPED_TRACE(c.line);
    // One frame later than in the General help test, because ENTER must open the form first. The
    // case without keys is at frame 2: list, form, then help. The two ESCs queued above close the
    // form and then the list.
    ExpectHelp(s.Frames()[c.keys.size() + 2], c);
  }
}

}  // namespace
}  // namespace screen_testing
