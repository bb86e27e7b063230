// The conference list of CNAMES.@@@ and the two pick lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "editor/pick_lists.h"
#include "platform/bytes.h"
#include "platform/files.h"
#include "tests/editor/data_fixture.h"
#include "tests/support/test_support.h"

namespace {

using editor_testing::EditorRig;

// Checks how a CNAMES.@@@ image becomes the editor's conference list, and how the two pick lists
// draw themselves and hand a choice back. The conference tests build records in memory, write them
// to disk through ReadList and then inspect the editor, or run a pick on it. A pick test queues
// its keys first, because the call reads them until it returns. The captured frames and the
// changed area fields are examined afterwards. The AKA tests fill the editor's slots directly and
// need no file.
struct Conference {
  std::string name;
  std::string basePath;
};

// A CNAMES.@@@ image: the 2-byte header, then 548-byte records with the
// name at 0 (16 bytes) and the base path at 27 (64 bytes); the other bytes
// hold a filler that the reader must not take for text.
std::string ConferenceFile(const std::vector<Conference>& conferences, std::size_t tail = 0) {
  // The tail adds bytes too few for a record. Five conferences and a tail of 100 give 2 + 2740 +
  // 100 = 2842 bytes.
  std::vector<std::uint8_t> bytes(2 + 548 * conferences.size() + tail, 0xEE);
  platform::PutLe16(bytes.data(), 0x0102);
  for (std::size_t k = 0; k < conferences.size(); ++k) {
    std::uint8_t* record = bytes.data() + 2 + 548 * k;
    // The last argument is true only when the name leaves a spare byte in its field. A
    // 16-character name fills the field and gets false.
    platform::PutText(record, 16, conferences[k].name, conferences[k].name.size() < 16);
    // The same rule holds for a path of exactly 64 bytes, which LongBasePathStaysOnItsRow uses.
    platform::PutText(record + 27, 64, conferences[k].basePath, conferences[k].basePath.size() < 64);
  }
  return std::string(bytes.begin(), bytes.end());
}

// The file name is relative, so callers create their TempDir first. A failed ASSERT leaves only
// this helper, and the calling test runs on.
void ReadList(editor::Editor& editor, const std::string& bytes) {
  ASSERT_TRUE(platform::WriteWholeFile("CNAMES.@@@", bytes));
  editor::ReadConferenceList(editor, "CNAMES.@@@");
}

TEST(ConferenceList, RecordsNamesAndPaths) {
  testing_support::TempDir dir;
  editor::Editor e;
  // The second record has a path but no name and must be dropped, so five records give four
  // entries and the later ones move up by one. The tail of 100 bytes must add nothing.
  ReadList(e, ConferenceFile({{"SYSOP", "C:\\PCB\\SYSOP\\MSGS"},
                              {"", "C:\\PCB\\SKIPPED\\MSGS"},
                              {"ABCDEFGHIJKLMNOP", "D:\\ECHO\\C_ECHO.MSG"},
                              {"Plain", "LOCAL"},
                              {"Rooted", "\\ROOT.DAT"}},
                             100));
  // An ASSERT, because the checks below index entries 0 to 3 and would run past a shorter list.
  ASSERT_EQ(e.conferences.size(), 4u);
  const auto& c = e.conferences;
  EXPECT_EQ(c[0].name, "SYSOP          ");   // padded to the longest name
  // The base path is split at its last backslash, and the part behind it becomes the file name.
  EXPECT_EQ(c[0].directory, "C:\\PCB\\SYSOP");
  EXPECT_EQ(c[0].fileName, "MSGS");
  EXPECT_EQ(c[1].name, "ABCDEFGHIJKLMNO");   // 15 of its 16 characters
  EXPECT_EQ(c[1].directory, "D:\\ECHO");
  // The extension is dropped: C_ECHO.MSG becomes C_ECHO.
  EXPECT_EQ(c[1].fileName, "C_ECHO");
  // A path without a backslash is all file name and leaves the directory empty.
  EXPECT_EQ(c[2].directory, "");
  EXPECT_EQ(c[2].fileName, "LOCAL");
  EXPECT_EQ(c[3].directory, "");             // the root's backslash removed
  EXPECT_EQ(c[3].fileName, "ROOT");
  EXPECT_EQ(e.conferencePath, "CNAMES.@@@");
}

TEST(ConferenceList, OddSizesAndEmptyFiles) {
  testing_support::TempDir dir;
  {
    editor::Editor e;   // the last 100 bytes are no record
    // The image has 2 + 3 * 548 + 100 = 1746 bytes, and the remainder must not be rounded up to a
    // fourth entry.
    ReadList(e, ConferenceFile({{"A", "X\\A"}, {"B", "X\\B"}, {"C", "X\\C"}}, 100));
    EXPECT_EQ(e.conferences.size(), 3u);
  }
  // No bytes at all, less than the header, and the header with 547 bytes, one short of a record.
  // Each must give an empty list and no abnormal exit, unlike a file that cannot be opened.
  for (const std::string& bytes : {std::string(), std::string(1, 'x'), std::string(549, '\0')}) {
    editor::Editor e;
    ReadList(e, bytes);
    EXPECT_TRUE(e.conferences.empty()) << bytes.size();
  }
}

TEST(ConferenceList, MissingFileIsAnAbnormalExit) {
  testing_support::TempDir dir;
  editor::Editor e;
  try {
    // The directory does not exist in the fresh TempDir, so opening must fail.
    editor::ReadConferenceList(e, "nowhere/CNAMES.@@@");
    ADD_FAILURE() << "no abnormal exit";
  } catch (const tui::FatalError& error) {
    // The message gives the plain file name, without the directory that was passed.
    EXPECT_STREQ(error.what(), "MARLSET abnormal exit: Cannot open CNAMES.@@@\n");
  }
}

// Five conferences of at most 10 characters: 6 columns of 11, one row.
std::vector<Conference> FiveConferences() {
  // The paths differ in shape: one has an extension, and E:\LAST lies directly in a root.
  return {{"SYSOP", "C:\\PCB\\SYSOP\\MSGS"},
          {"C_ECHO", "C:\\PCB\\CECHO\\CECHO.MSG"},
          {"D_ECHO", "C:\\PCB\\DECHO\\MSGS"},
          {"LONGNAME10", "C:\\PCB\\LONG\\MSGS"},
          {"LAST", "E:\\LAST"}};
}

TEST(ConferencePick, LayoutAndStartingConference) {
  testing_support::TempDir dir;
  EditorRig rig;
  ReadList(rig.editor, ConferenceFile(FiveConferences()));
  editor::EditorArea area;
  // The tag is in lower case and the conference is D_ECHO, so the match must ignore case.
  area.echoTag.Set("d_echo");
  rig.screen.QueueKey(tui::key::kEscape);
  editor::PickConference(rig.editor, rig.ui, editor::PickField::kName, area);
  // The first frame shows the list as drawn before any key takes effect.
  const auto& frame = rig.screen.Frames().at(0);
  // OpenWindow(2, 2, 1 + 3, 6 * 11 + 2): rows 2..6, columns 2..70.
  EXPECT_EQ(frame.Text(2, 2, 16), "\xDA PCBoard areas ");
  // The right border is at column 2 + 6 * 11 + 2 = 70.
  EXPECT_EQ(frame.CellAt(2, 70).character, 0xBF);
  EXPECT_EQ(frame.CellAt(6, 2).character, 0xC0);
  EXPECT_EQ(frame.Text(3, 4, 55), "SYSOP      C_ECHO     D_ECHO     LONGNAME10 LAST       ");
  EXPECT_EQ(frame.Text(4, 3, 66), std::string(66, '\xC4'));
  EXPECT_EQ(frame.Text(5, 4, 4), "Path");
  // The path starts at column 9 and is padded to 59 places, the row's 66 less 7 for the label
  // part.
  EXPECT_EQ(frame.Text(5, 9, 59), "C:\\PCB\\DECHO\\MSGS" + std::string(59 - 17, ' '));
  // The conference that the tag names is current.
  const tui::Palette& p = rig.ui.palette;
  // D_ECHO is the third name, so its column is 4 + 2 * 11 = 26.
  EXPECT_EQ(frame.CellAt(3, 26).attribute, p.listSelected);
  EXPECT_EQ(frame.CellAt(3, 4).attribute, p.listItem);
  // The page's free places: blanks in the window's colour.
  EXPECT_EQ(frame.CellAt(3, 59).attribute, p.listWindow);
  EXPECT_EQ(area.echoTag.Trimmed(), "d_echo");   // ESC changes nothing
}

TEST(ConferencePick, EnterCopiesByField) {
  testing_support::TempDir dir;
  EditorRig rig;
  ReadList(rig.editor, ConferenceFile(FiveConferences()));
  {
    editor::EditorArea area;   // no match: the first conference; Right moves on
    rig.screen.QueueKeys({tui::key::kRight, tui::key::kEnter});
    editor::PickConference(rig.editor, rig.ui, editor::PickField::kName, area);
    // kName fills all three fields, while kFile and kPath below each fill one and leave the others
    // alone.
    EXPECT_EQ(area.echoTag.View(), editor_testing::Padded("C_ECHO", 30));
    EXPECT_EQ(area.basePath.View(), editor_testing::Padded("C:\\PCB\\CECHO", editor::kPathWidth));
    EXPECT_EQ(area.msgsName.View(), editor_testing::Padded("CECHO", 12));
  }
  {
    editor::EditorArea area;
    area.echoTag.Set("MINE");
    area.basePath.Set("keep");
    // Ctrl-PgDn goes straight to the last conference.
    rig.screen.QueueKeys({tui::key::kCtrlPgDn, tui::key::kEnter});
    editor::PickConference(rig.editor, rig.ui, editor::PickField::kFile, area);
    EXPECT_EQ(area.msgsName.Trimmed(), "LAST");
    EXPECT_EQ(area.echoTag.Trimmed(), "MINE");
    EXPECT_EQ(area.basePath.Trimmed(), "keep");
  }
  {
    editor::EditorArea area;
    area.msgsName.Set("keep");
    // There is only one page, so PgDn stops on the last entry, LAST, and Left steps back to
    // LONGNAME10.
    rig.screen.QueueKeys({tui::key::kPgDn, tui::key::kLeft, tui::key::kEnter});
    editor::PickConference(rig.editor, rig.ui, editor::PickField::kPath, area);
    EXPECT_EQ(area.basePath.Trimmed(), "C:\\PCB\\LONG");
    EXPECT_EQ(area.msgsName.Trimmed(), "keep");
    EXPECT_TRUE(area.echoTag.Blank());
  }
  // The screen under the pick list is as it was.
  EXPECT_EQ(rig.screen.Text(2, 2, 16), std::string(16, ' '));
}

TEST(ConferencePick, PagesOfManyConferences) {
  testing_support::TempDir dir;
  EditorRig rig;
  // 15-character names: 4 columns of 16, 18 rows, 72 to a page.
  std::vector<Conference> many;
  for (int k = 0; k < 100; ++k) {
    // The underscores pad every name to 4 + 11 = 15 characters, so 7 gets ten of them and 72 gets
    // nine.
    many.push_back({"CONF" + std::string(11 - std::to_string(k).size(), '_') + std::to_string(k),
                    "C:\\B\\M" + std::to_string(k)});
  }
  ReadList(rig.editor, ConferenceFile(many));
  editor::EditorArea area;
  // The current entry goes from 0 to 4, 76, 4, 99 and 95, and Enter then takes entry 95.
  rig.screen.QueueKeys({tui::key::kDown, tui::key::kPgDn, tui::key::kPgUp, tui::key::kCtrlPgDn,
                        tui::key::kUp, tui::key::kEnter});
  editor::PickConference(rig.editor, rig.ui, editor::PickField::kFile, area);
  const auto& frames = rig.screen.Frames();
  // One frame for each key: frame k shows the screen before key k, counted from 0, takes effect.
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[0].Text(3, 4, 15), "CONF__________0");
  // The names take rows 3 to 20 and the divider row 21, which puts the path on row 22. The blank
  // after M4 tells it from M40 to M49.
  EXPECT_EQ(frames[1].Text(22, 9, 8), "C:\\B\\M4 ");   // Down: one row, 4 on
  EXPECT_EQ(frames[2].Text(3, 4, 15), "CONF_________72");   // PgDn: the second page
  EXPECT_EQ(frames[2].Text(22, 9, 8), "C:\\B\\M76");
  // The second page holds entries 72 to 99, which is 28 names or 7 rows, so row 10 is the first
  // empty one.
  EXPECT_EQ(frames[2].Text(10, 4, 15), std::string(15, ' '));   // past the last one
  EXPECT_EQ(frames[3].Text(22, 9, 8), "C:\\B\\M4 ");
  EXPECT_EQ(frames[4].Text(22, 9, 8), "C:\\B\\M99");
  EXPECT_EQ(area.msgsName.Trimmed(), "M95");
}

TEST(ConferencePick, LongBasePathStaysOnItsRow) {
  testing_support::TempDir dir;
  EditorRig rig;
  // 3 + 52 = 55 characters, and the 9 of \LONGNAME bring the path to the full 64.
  const std::string directory = "C:\\" + std::string(52, 'D');
  ReadList(rig.editor, ConferenceFile({{"FIFTEEN_CHARS__", directory + "\\LONGNAME"}}));   // 64 bytes
  editor::EditorArea area;
  rig.screen.QueueKey(tui::key::kEnter);
  editor::PickConference(rig.editor, rig.ui, editor::PickField::kName, area);
  // Four columns of 16: the path gets 57 places and does not wrap over "Path".
  const auto& frame = rig.screen.Frames().at(0);
  EXPECT_EQ(frame.Text(5, 4, 4), "Path");
  // Only the display is cut: 57 places hold the directory and "\L". The fields checked below still
  // get the whole values.
  EXPECT_EQ(frame.Text(5, 9, 57), (directory + "\\LONGNAME").substr(0, 57));
  EXPECT_EQ(area.basePath.Trimmed(), directory);
  EXPECT_EQ(area.msgsName.Trimmed(), "LONGNAME");
}

TEST(ConferencePick, NoNamedConferences) {
  testing_support::TempDir dir;
  EditorRig rig;
  // The only record is nameless and is skipped, so the list is empty although the file was read.
  ReadList(rig.editor, ConferenceFile({{"", "C:\\X\\MSGS"}}));
  editor::EditorArea area;
  area.echoTag.Set("KEEP");
  // This Enter answers the message and must not be taken as a choice.
  rig.screen.QueueKey(tui::key::kEnter);
  editor::PickConference(rig.editor, rig.ui, editor::PickField::kName, area);
  EXPECT_TRUE(rig.EverShown("No PCBoard conferences with a name in"));
  EXPECT_EQ(area.echoTag.Trimmed(), "KEEP");
  EXPECT_TRUE(area.basePath.Blank());
}

TEST(AkaPick, LinesOfTheAkasInUse) {
  EditorRig rig;
  rig.editor.akas[0].numberText.Set(" 1");
  rig.editor.akas[0].addressText.Set("2:6/1");
  rig.editor.akas[2].numberText.Set(" 3");
  rig.editor.akas[2].addressText.Set("21:1/100");
  // The three calls share this queue: the first takes Escape, the second the two Downs and Enter,
  // the third Up and Enter.
  rig.screen.QueueKeys({tui::key::kEscape, tui::key::kDown, tui::key::kDown, tui::key::kEnter,
                        tui::key::kUp, tui::key::kEnter});
  // Escape gives -1, which cannot be mistaken for a slot.
  EXPECT_EQ(editor::PickAka(rig.editor, rig.ui, "  "), -1);
  // Two lines for slots 0 and 2: OpenWindow(16, 15, 3, 22).
  const auto& first = rig.screen.Frames().at(0);
  EXPECT_EQ(first.Text(16, 15, 13), "\xDA Select AKA ");
  // Two places for the number, a blank and 16 for the address make the 19 characters.
  EXPECT_EQ(first.Text(17, 17, 19), " 1 2:6/1           ");
  EXPECT_EQ(first.Text(18, 17, 19), " 3 21:1/100        ");
  EXPECT_EQ(first.CellAt(17, 17).attribute, rig.ui.palette.listSelected);
  EXPECT_EQ(first.CellAt(18, 17).attribute, rig.ui.palette.listItem);
  // Down twice wraps round to the first line.
  EXPECT_EQ(editor::PickAka(rig.editor, rig.ui, " 1"), 0);
  // Starting on the current AKA, Up goes to the first line.
  EXPECT_EQ(editor::PickAka(rig.editor, rig.ui, " 3"), 0);
  // Frames 0 to 3 belong to the first two calls, so frame 4 is the third call's first and shows
  // AKA 3 highlighted before Up.
  EXPECT_EQ(rig.screen.Frames().at(4).CellAt(18, 17).attribute, rig.ui.palette.listSelected);
}

TEST(AkaPick, NoAkasDefined) {
  EditorRig rig;
  rig.editor.akas[1].addressText.Set("2:9/9");   // no number: not in use
  rig.screen.QueueKey(tui::key::kEnter);
  // With no line to choose, even Enter gives -1.
  EXPECT_EQ(editor::PickAka(rig.editor, rig.ui, " 1"), -1);
  EXPECT_TRUE(rig.EverShown("No AKAs defined yet!"));
}

}  // namespace
