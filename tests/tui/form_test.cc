// Forms: text fields with masks, insert and overwrite, choice lists, check
// boxes, moving between fields and writing the values back.
#include "tui/form.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tui/tui_fixture.h"
#include "tui/message_box.h"

namespace tui {
namespace {

using platform::CursorShape;

// One text field in a window, ended with ENTER (its only field is the last).
struct TextCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  // Its length is the length of the field, so trailing blanks count.
  std::string value;
  // One mask character per position; an empty mask takes any printable character.
  std::string mask;
  bool insert;
  // Pressed before the ENTER that the test adds itself.
  std::vector<int> keys;
  // The whole value after the form, with the blanks that fill it up.
  std::string expected;
};

class TextFieldTest : public ::testing::TestWithParam<TextCase> {};

// Queues the case's keys and an ENTER, runs a form of one field, and checks both the stored value
// and what stands on the screen.
TEST_P(TextFieldTest, Edits) {
  const TextCase& c = GetParam();
  tui_testing::TuiTest t;
  ASSERT_NE(OpenWindow(t.ui, 5, 5, 5, 40, t.ui.palette.formWindow), nullptr);
  std::string value = c.value;
  std::optional<Form> form = AllocateForm(1);
  ASSERT_TRUE(form);
  // The window's frame is at row 5, column 5, so its inside starts at (6, 6). Column 3, row 2 of
  // the window is therefore screen row 7, column 8, where the text is read back below.
  DefineTextField(*form, 0, 3, 2, value, c.mask, 0, nullptr);
  for (int k : c.keys) t.screen.QueueKey(k);
  t.screen.QueueKey(key::kEnter);
  // A copy, because RunForm takes the mode by reference and INS changes it.
  bool insertMode = c.insert;
  EXPECT_EQ(RunForm(t.ui, *form, 1, insertMode, 0), key::kEnter);
  EXPECT_EQ(value, c.expected);
  EXPECT_EQ(t.screen.Text(7, 8, int(value.size())), c.expected) << "shown as stored";
  // A form that ended before the added ENTER would leave keys in the queue.
  EXPECT_EQ(t.screen.PendingKeys(), 0u);
}

using key::kBackspace, key::kCtrlLeft, key::kCtrlRight, key::kCtrlU, key::kCtrlY, key::kDel,
    key::kEnd, key::kHome, key::kIns, key::kLeft, key::kRight;

// With N in the mask the first accepted character blanks the whole field: '5' turns " 200" into "5
// ". A refused character or a LEFT that cannot move keeps this state; RIGHT or HOME ends it, so
// RIGHT and '5' give " 500". With 9 in the mask nothing is blanked. In overwrite mode the cursor
// stays on the last character of a full field, and x, y, z after END on "abcd" leave "abcz".
// Insert mode can go one position past the end, where a further character is refused. Ctrl-U
// restores the value but not the position: after x and y, 'z' lands on the third character.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextFieldTest,
    ::testing::Values(
        TextCase{"FreshNumberBlanksField", " 200", "NNNN", false, {'5'}, "5   "},
        TextCase{"MovedNumberReplacesOne", " 200", "NNNN", false, {kRight, '5'}, " 500"},
        TextCase{"LeftAtStartKeepsFresh", " 200", "NNNN", false, {kLeft, '5'}, "5   "},
        TextCase{"HomeEndsFresh", " 200", "NNNN", false, {kHome, '5'}, "5200"},
        TextCase{"RefusedDigitKeepsFresh", " 200", "NNNN", false, {'x', '7', '3'}, "73  "},
        TextCase{"NineDoesNotBlank", " 200", "9999", false, {'5'}, "5200"},
        TextCase{"FreshInsertBlanksToo", " 200", "NNNN", true, {'5', '1'}, "51  "},
        TextCase{"OverwritePastEndKeepsReplacingLast", "abcd", "", false, {kEnd, 'x', 'y', 'z'},
                 "abcz"},
        TextCase{"InsertIntoFullFieldRefused", "abcd", "", true, {kHome, 'x'}, "abcd"},
        TextCase{"InsertShiftsRight", "ab  ", "", true, {'x'}, "xab "},
        TextCase{"InsertReachesPastTheEnd", "abc ", "", true, {kEnd, 'd', 'e'}, "abcd"},
        TextCase{"BackspacePastTheEnd", "abc ", "", true, {kEnd, 'd', kBackspace}, "abc "},
        TextCase{"DeletePastTheEndDoesNothing", "abc ", "", true, {kEnd, 'd', kDel}, "abcd"},
        TextCase{"BackspaceAtStartDoesNothing", "abcd", "", false, {kBackspace}, "abcd"},
        TextCase{"DeleteMovesTheRestLeft", "abcd", "", false, {kRight, kDel}, "acd "},
        TextCase{"EndOnBlankFieldIsStart", "    ", "", false, {kEnd, 'a'}, "a   "},
        TextCase{"EndAfterLastCharacter", "ab  ", "", false, {kEnd, 'c'}, "abc "},
        TextCase{"CtrlYBlanks", "abcd", "", false, {kRight, kCtrlY, 'x'}, "x   "},
        TextCase{"CtrlURestores", "abcd", "", false, {'x', 'y', kCtrlU}, "abcd"},
        TextCase{"CtrlURestoresAndKeepsPosition", "abcd", "", false, {'x', 'y', kCtrlU, 'z'},
                 "abzd"},
        TextCase{"CtrlRightToNextWord", "ab cd   ", "", false, {kCtrlRight, 'x'}, "ab xd   "},
        TextCase{"CtrlRightAtLastWordToEnd", "ab cd", "", false, {kCtrlRight, kCtrlRight, 'x'},
                 "ab cx"},
        TextCase{"CtrlLeftToWordStart", "ab cd   ", "", false, {kEnd, kCtrlLeft, 'y'},
                 "ab yd   "},
        TextCase{"CtrlLeftOverBlanks", "ab cd   ", "", false, {kCtrlRight, kCtrlLeft, 'y'},
                 "yb cd   "},
        TextCase{"UpperCaseMask", "    ", "!!!!", false, {'a', '1', 'b'}, "A1B "},
        TextCase{"YesNoMask", " ", "Q", false, {'x', 'n'}, "n"},
        TextCase{"MaskShorterThanField", "    ", "N", false, {kHome, 'x'}, "    "},
        TextCase{"MaskShorterThanFieldTakesAnyAfter", "    ", "N", false, {'1', 'x'}, "1x  "},
        TextCase{"InsToggles", "ab  ", "", false, {kIns, 'x', kIns, 'y'}, "xyb "},
        TextCase{"ControlAndExtendedKeysIgnored", "ab", "", false, {1, 0x7F, 0x4C00, 0xFF00},
                 "ab"}),
    [](const auto& info) { return info.param.name; });

// A form like the General information screen: a number, a name, a choice
// list and two check boxes.
// A value wider than its field's columns scrolls under the cursor, shows
// its start again once the field is left, and is kept whole.
TEST(ScrollingTextField, ShowsThePartAtTheCursorAndKeepsTheWholeValue) {
  tui_testing::TuiTest t;
  ASSERT_NE(OpenWindow(t.ui, 5, 5, 5, 40, t.ui.palette.formWindow), nullptr);
  const std::string path = "/srv/" + std::string(140, 'p') + "/light";   // 151 characters
  // 151 + 49 makes a field of 200 characters.
  std::string value = path + std::string(49, ' ');
  std::optional<Form> form = AllocateForm(1);
  ASSERT_TRUE(form);
  // The last argument is the number of columns shown, 10 of the value's 200 characters.
  DefineTextField(*form, 0, 3, 2, value, "", 0, nullptr, 10);
  t.screen.QueueKeys({key::kEnd, 'Z', key::kLeft, key::kHome, key::kEnter});
  bool insertMode = false;
  EXPECT_EQ(RunForm(t.ui, *form, 1, insertMode, 0), key::kEnter);
  // The Z takes the first of the 49 blanks, so 48 remain and the length is still 200.
  EXPECT_EQ(value, path + "Z" + std::string(48, ' '));

  // The headless screen keeps a frame at each key read, so frame k shows the screen before key k
  // takes effect.
  const auto& frames = t.screen.Frames();
  ASSERT_EQ(frames.size(), 5u);
  // The cursor's column is 8 plus its distance from the first character shown. After END it is at
  // position 151 with 142 shown first: 8 + 9 = 17. Typing Z moves both on by one, so the column
  // stays 17; LEFT then moves only the cursor, to 16.
  const struct {
    std::string shown;
    int cursor;   // screen column
  } expected[] = {
      {path.substr(0, 10), 8},                  // the start
      {path.substr(142) + " ", 17},             // End: after the last character
      {path.substr(143) + "Z ", 17},            // typed there, and on
      {path.substr(143) + "Z ", 16},            // LEFT within the columns shown
      {path.substr(0, 10), 8},                  // HOME
  };
  for (std::size_t k = 0; k < frames.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(frames[k].Text(7, 8, 10), expected[k].shown);
    EXPECT_EQ(frames[k].Text(7, 18, 5), "     ") << "nothing past the field's columns";
    EXPECT_EQ(frames[k].cursorColumn, expected[k].cursor);
  }
  // Leaving the field draws its start again and still writes nothing beyond its ten columns.
  EXPECT_EQ(t.screen.Text(7, 8, 15), path.substr(0, 10) + "     ");
}

// Gives each test a screen, a window and a form with one of each kind of field, bound to the
// member variables below.
class FormTest : public tui_testing::TuiTest, public ::testing::Test {
 protected:
  // The frame starts at row 3, column 2, so a field at column x, row y of the window is at screen
  // column x + 2, row y + 3. The number at (21, 20), for example, is at column 23, row 23.
  void SetUp() override {
    window = OpenWindow(ui, 3, 2, 21, 77, ui.palette.formWindow, " General information ");
    ASSERT_NE(window, nullptr);
    form = AllocateForm(5);
    ASSERT_TRUE(form);
    Define();
  }

  // Kept apart from SetUp so that a test can set the variables directly and then define the fields
  // again from them.
  void Define() {
    DefineTextField(*form, 0, 21, 20, number, "NNNN", key::AltLetter('C'), [this] { ++helps; });
    DefineTextField(*form, 1, 12, 1, name, "", key::AltLetter('Y'), nullptr);
    // The list's entries are separated by semicolons and take one row each, window rows 6 to 9.
    // The variable holds the entry's number counted from 1.
    DefineChoiceField(*form, 2, 2, 6, &interface, "None      ;Binkley   ;FrontDoor ;InterMail ",
                      key::AltLetter('I'), [this] { ++helps; });
    DefineCheckField(*form, 3, 59, 7, &bell, "Be@ll        ", key::AltLetter('L'),
                     [this] { ++helps; });
    DefineCheckField(*form, 4, 59, 8, &ignoreEcho, "I@gnore echo ", key::AltLetter('G'), nullptr);
  }

  // Returns the key that ended the form. Keys left over fail the test, and a form that wants more
  // than the given keys makes the headless screen throw. Frames of several runs in one test add up
  // on the same screen.
  int Run(std::vector<int> keys, int start = 0) {
    for (int k : keys) screen.QueueKey(k);
    const int key = RunForm(ui, *form, 5, insertMode, start);
    EXPECT_EQ(screen.PendingKeys(), 0u);
    return key;
  }

  TextWindow* window = nullptr;
  std::optional<Form> form;
  std::string number = " 200";
  std::string name = "Sysop     ";
  // Counted from 1, so 3 is FrontDoor.
  std::int16_t interface = 3;
  std::int16_t bell = 1;
  std::int16_t ignoreEcho = 0;
  // Passed to RunForm by reference, so a change made in one run is still there in the next.
  bool insertMode = false;
  // Counts the help calls of fields 0, 2 and 3; the other two have no help.
  int helps = 0;
};

// TAB writes a field back when it leaves it, so "5   " and "Josop" stay. The list moved from 3 to
// 4 but was still being edited at ESC, so its variable keeps 3.
TEST_F(FormTest, EscapeDropsOnlyTheChangeInItsField) {
  EXPECT_EQ(Run({'5', key::kTab, 'J', 'o', key::kTab, key::kDown, key::kEscape}), key::kEscape);
  EXPECT_EQ(number, "5   ");
  EXPECT_EQ(name, "Josop     ");
  EXPECT_EQ(interface, 3);
  EXPECT_EQ(LastFormField(*form), 2);
}

// The ending key is pressed in the last field, after TAB has left the other four. That is why ESC
// gives the same values as the page keys here.
TEST_F(FormTest, EveryEndingKeyWritesBack) {
  for (int end : {key::kPgUp, key::kPgDn, key::kEscape}) {
    number = " 200";
    interface = 3;
    bell = 1;
    // The form has to take up the values just reset before the next run.
    Define();
    EXPECT_EQ(Run({'7', key::kTab, key::kTab, key::kDown, key::kTab, key::kSpace, key::kTab, end}),
              end);
    EXPECT_EQ(number, "7   ");
    EXPECT_EQ(interface, 4);
    EXPECT_EQ(bell, 0);
    EXPECT_EQ(LastFormField(*form), 4);
  }
}

// The cases run one after another on the same form, so a value changed by one is the starting
// value of the next. The checks after the loop depend on this.
TEST_F(FormTest, MovingBetweenFields) {
  const struct { std::vector<int> keys; int start; int ending; int last; } cases[] = {
      // TAB in the last field goes to the first; ENTER in the last ends.
      {{key::kTab, key::kEscape}, 4, key::kEscape, 0},
      {{key::kEnter, key::kEnter, key::kEnter, key::kEnter, key::kEnter}, 0, key::kEnter, 4},
      {{key::kShiftTab, key::kEscape}, 0, key::kEscape, 4},
      {{key::kCtrlPgDn, key::kCtrlPgUp, key::kPgDn}, 1, key::kPgDn, 0},
      // Up and Down stay in a choice list; Up in a check box leaves it.
      {{key::kUp, key::kUp, key::kTab, key::kUp, key::kPgDn}, 2, key::kPgDn, 2},
      {{key::kDown, key::kEscape}, 3, key::kEscape, 4},
      {{key::kUp, key::kEscape}, 0, key::kEscape, 4},
      // Hot keys from any kind of field.
      {{key::AltLetter('G'), key::kEscape}, 0, key::kEscape, 4},
      {{key::AltLetter('Y'), key::kEscape}, 2, key::kEscape, 1},
      {{key::AltLetter('I'), key::kEscape}, 3, key::kEscape, 2},
      // A letter that is nobody's hot key leaves the check box current.
      {{'q', key::kEscape}, 3, key::kEscape, 3},
      // A hot key nobody has is ignored in a text field and a choice list.
      {{key::AltLetter('Z'), key::kEscape}, 1, key::kEscape, 1},
      {{key::AltLetter('Z'), key::kEscape}, 2, key::kEscape, 2},
      // F2 without the pick key changes nothing.
      {{key::kF2, key::kEscape}, 0, key::kEscape, 0},
      {{key::kF2, key::kEscape}, 2, key::kEscape, 2},
      {{key::kF2, key::kEscape}, 3, key::kEscape, 3},
      // A start field outside the form starts at the first.
      {{key::kEscape}, 9, key::kEscape, 0},
  };
  for (const auto& c : cases) {
    const int result = Run(c.keys, c.start);
    EXPECT_EQ(result, c.ending) << "from " << c.start << ", key " << c.keys[0];
    EXPECT_EQ(LastFormField(*form), c.last) << "from " << c.start << ", key " << c.keys[0];
  }
  // Only the case that starts in the list with two Ups changes it, from 3 to 1; TAB then writes
  // that back.
  EXPECT_EQ(interface, 1) << "two Ups from FrontDoor";
  // No case presses SPACE, so the check box keeps its value.
  EXPECT_EQ(bell, 1);
  EXPECT_EQ(number, " 200");
}

// F2 ends the form only in fields where the pick key was enabled. The three fields are a text
// field, a choice list and a check box, so each kind is covered.
TEST_F(FormTest, PickKeyEndsTheFormWithF2) {
  EnablePickKey(*form, 1);
  EnablePickKey(*form, 2);
  EnablePickKey(*form, 3);
  for (int field : {1, 2, 3}) {
    EXPECT_EQ(Run({key::kF2}, field), key::kF2);
    EXPECT_EQ(LastFormField(*form), field);
  }
  Define();   // defining a field again keeps its pick key
  EXPECT_EQ(Run({key::kF2}, 1), key::kF2);
}

// Starts in the list. Ctrl-U is pressed before each field is left, so what TAB and PgDn write back
// are the values from before the edits.
TEST_F(FormTest, CtrlURestoresChoiceAndCheck) {
  EXPECT_EQ(Run({key::kDown, key::kDown, key::kCtrlU, key::kTab, key::kSpace, key::kCtrlU,
                 key::kPgDn}, 2),
            key::kPgDn);
  EXPECT_EQ(interface, 3);
  EXPECT_EQ(bell, 1);
}

// An entry number of 0 becomes 1 as soon as the field is defined. A check box value other than 0
// or 1 is shown as unchecked and is 0 after the form.
TEST_F(FormTest, OutOfRangeValuesBecomeValid) {
  interface = 0;
  bell = 5;
  Define();
  EXPECT_EQ(interface, 1) << "set at once";
  // ESC comes in the first field, so neither the list nor the check box was ever current; they are
  // corrected all the same.
  EXPECT_EQ(Run({key::kEscape}), key::kEscape);
  EXPECT_EQ(screen.Text(9, 4, 15), " (*) None      ");
  EXPECT_EQ(screen.Text(10, 4, 15), " ( ) Binkley   ");
  EXPECT_EQ(screen.Text(10, 61, 17), " < > Bell        ");
  EXPECT_EQ(interface, 1);
  EXPECT_EQ(bell, 0);
}

// The frames are, in order: the number, the name, the list, the list after Down, and the check box
// being edited.
TEST_F(FormTest, ShowsFieldsInTheirAttributes) {
  // An attribute the form itself does not use in the cells checked here, so that the last check
  // can tell whether it was restored.
  screen.SetAttribute(0x7F);
  Run({key::kTab, key::kTab, key::kDown, key::kTab, key::kEscape});
  const auto& frames = screen.Frames();
  ASSERT_EQ(frames.size(), 5u);
  // While the number is edited: the number in fieldEditing, the name idle.
  EXPECT_EQ(frames[0].Text(23, 23, 4), " 200");
  EXPECT_EQ(Attributes(frames[0], 23, 23, 4), std::vector<std::uint8_t>(4, 0x1F));
  EXPECT_EQ(Attributes(frames[0], 4, 14, 10), std::vector<std::uint8_t>(10, 0x30));
  EXPECT_EQ(frames[0].cursorRow, 23);
  EXPECT_EQ(frames[0].cursorColumn, 23);
  // The underline cursor of overwrite mode; insert mode shows {3, 7}.
  EXPECT_EQ(frames[0].shape, (CursorShape{6, 7}));
  // The choice list while edited, its mark on FrontDoor, the cursor on it.
  EXPECT_EQ(frames[2].Text(11, 4, 15), " (*) FrontDoor ");
  EXPECT_EQ(frames[2].CellAt(11, 4).attribute, 0x1F);
  EXPECT_EQ(frames[2].CellAt(10, 4).attribute, 0x1F);
  EXPECT_EQ(frames[2].cursorRow, 11);
  // The entry starts at column 4 with a blank and a bracket, so column 6 is its mark.
  EXPECT_EQ(frames[2].cursorColumn, 6);
  EXPECT_EQ(frames[3].Text(11, 4, 15), " ( ) FrontDoor ");
  EXPECT_EQ(frames[3].Text(12, 4, 15), " (*) InterMail ");
  // The check box while edited, with its hot letter.
  EXPECT_EQ(frames[4].Text(10, 61, 17), " <X> Bell        ");
  EXPECT_EQ(frames[4].CellAt(10, 61).attribute, 0x1F);
  // Column 68 is the first l of "Bell", the letter after the @ in the label.
  EXPECT_EQ(frames[4].CellAt(10, 68).attribute, 0x1E);
  EXPECT_EQ(frames[4].cursorColumn, 63);
  EXPECT_EQ(Attributes(frames[4], 23, 23, 4), std::vector<std::uint8_t>(4, 0x30));
  // After the form: all idle, the attribute as before.
  EXPECT_EQ(screen.CellAt(12, 4).attribute, 0x3E);
  EXPECT_EQ(screen.CellAt(11, 4).attribute, 0x30);
  EXPECT_EQ(screen.CellAt(10, 61).attribute, 0x30);
  EXPECT_EQ(screen.CellAt(10, 68).attribute, 0x3E);
  EXPECT_EQ(screen.Attribute(), 0x7F);
}

TEST_F(FormTest, InsertModeIsSharedAndShownByTheCursor) {
  // Hidden beforehand, so that the check after the run can tell a restored cursor from the form's
  // own.
  SetCursorShape(ui, kCursorHidden);
  Run({key::kIns, key::kTab, key::kEscape});
  EXPECT_TRUE(insertMode);
  const auto& frames = screen.Frames();
  EXPECT_EQ(frames[0].shape, (CursorShape{6, 7}));
  EXPECT_EQ(frames[1].shape, (CursorShape{3, 7}));
  EXPECT_EQ(frames[2].shape, (CursorShape{3, 7})) << "the next field starts in insert mode";
  EXPECT_TRUE(GetCursorShape(ui).Hidden()) << "restored after the form";
  // A second run with no INS: the mode comes from the variable the first run changed.
  Run({key::kEscape});
  EXPECT_EQ(screen.Frames().back().shape, (CursorShape{3, 7}));
}

// These help functions only count and read no key, so no keys to close a window are needed in the
// list.
TEST_F(FormTest, HelpOnF1InEveryKindOfField) {
  Run({key::kF1, key::kTab, key::kTab, key::kF1, key::kTab, key::kF1, key::kEscape});
  EXPECT_EQ(helps, 3);
}

// The first ESC closes the help window and does not reach the form. 'X' then replaces the first
// letter, ENTER goes on to the list, and the second ESC ends the form there.
TEST_F(FormTest, HelpWindowOverAFieldBeingEdited) {
  DefineTextField(*form, 1, 12, 1, name, "", key::AltLetter('Y'),
                  [this] { ShowHelp(ui, 6, 25, 6, 51, "\r\n Sysop of this node."); });
  Run({key::kTab, key::kF1, key::kEscape, 'X', key::kEnter, key::kEscape});
  EXPECT_EQ(name, "Xysop     ");
  // Frame 2 is taken while the help window waits for its key, frame 3 back in the field and frame
  // 4 after the X.
  const auto& frames = screen.Frames();
  EXPECT_EQ(frames[2].Text(6, 25, 8), "\xDA Help \xC4");
  // After the help window: the field as it was, edited in fieldEditing.
  EXPECT_EQ(frames[3].Text(4, 14, 10), "Sysop     ");
  EXPECT_EQ(frames[4].CellAt(4, 14), (platform::Cell{'X', 0x1F}));
}

// TAB writes the number back before the form reaches field 1, which was never defined. The form
// then ends without reading another key, and field 1 counts as the last one.
TEST_F(FormTest, UndefinedFieldEndsTheFormLikeEscape) {
  std::optional<Form> partial = AllocateForm(2);
  ASSERT_TRUE(partial);
  DefineTextField(*partial, 0, 21, 20, number, "NNNN", 0, nullptr);
  screen.QueueKeys({'9', key::kTab});
  EXPECT_EQ(RunForm(ui, *partial, 2, insertMode, 0), key::kEscape);
  EXPECT_EQ(LastFormField(*partial), 1);
  EXPECT_EQ(number, "9   ");
  // Freeing empties the caller's optional, and a form of no fields is not allocated at all.
  FreeForm(partial);
  EXPECT_FALSE(partial);
  EXPECT_FALSE(AllocateForm(0));
}

}  // namespace
}  // namespace tui
