// Reading MARLOCK.CFG into the editor's tables.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "editor/config_file.h"
#include "editor/tables.h"
#include "platform/files.h"
#include "tests/editor/data_fixture.h"
#include "tests/support/test_support.h"

namespace {

using editor::Editor;
using editor::ParseEditorConfiguration;
using editor_testing::Lines;
using editor_testing::Padded;

// Checks how configuration text turns into the editor's settings, AKAs, areas and nodes. Most
// tests pass text straight to the parser, either through Parsed, which returns a freshly filled
// Editor, or through FatalText, which returns the message of an abnormal exit. Tables of cases
// pair input with the expected state. The last two tests go through ReadEditorConfiguration
// instead, with a real file or none, a screen and queued keys. Line order matters in the input,
// since several keywords apply to the AKA, area or node declared before them.
Editor Parsed(const std::string& text) {
  Editor e;
  ParseEditorConfiguration(e, text);
  return e;
}

// The text of the FatalError that parsing text throws; empty when none.
std::string FatalText(const std::string& text) {
  Editor e;
  try {
    // Only FatalError is turned into text. Another exception would escape and fail the test.
    ParseEditorConfiguration(e, text);
  } catch (const tui::FatalError& error) {
    return error.what();
  }
  return {};
}

TEST(TextOperations, BehaveAsFieldsNeed) {
  std::string padded = "ab";
  // PadField works in place and only lengthens: the six characters below stay whole although the
  // width is 4.
  editor::PadField(padded, 4);
  EXPECT_EQ(padded, "ab  ");
  std::string longer = "abcdef";
  editor::PadField(longer, 4);
  EXPECT_EQ(longer, "abcdef");

  EXPECT_TRUE(editor::IsBlank(""));
  EXPECT_TRUE(editor::IsBlank("   "));
  EXPECT_FALSE(editor::IsBlank("  x"));
  EXPECT_EQ(editor::TrimValue("  a b  "), "a b");
  EXPECT_EQ(editor::TrimValue("   "), "");

  std::string word = "  MSGS  rest";
  // FirstWord also works in place. It drops leading blanks and all that follows the first word.
  editor::FirstWord(word);
  EXPECT_EQ(word, "MSGS");
  std::string blank = "    ";
  editor::FirstWord(blank);
  EXPECT_EQ(blank, "");

  // TakeValue skips leading blanks and tabs, then gives exactly the width asked for: "a  b" is
  // filled to 6, and longer text is cut.
  EXPECT_EQ(editor::TakeValue(" \t a  b", 6), "a  b  ");
  EXPECT_EQ(editor::TakeValue("abcdefgh", 4), "abcd");
  EXPECT_EQ(editor::TakeValue("", 3), "   ");
}

// One row of the table: the lines are joined into a single text, and check looks at the Editor
// parsed from it.
struct KeywordCase {
  const char* name;
  std::vector<std::string> lines;
  // A std::function, because one of the lambdas captures long_path.
  std::function<void(const Editor&)> check;
};

TEST(ReadConfiguration, KeywordTable) {
  const std::string long_path(70, 'p');
  const std::vector<KeywordCase> cases = {
      {"keywords ignore case; value after a tab",
       {"origin 2:250/5", "MAIL\tC:\\FD\\MAIL", "Tag   The  Sample BBS  "},
       [](const Editor& e) {
         // View gives the field at its full width with padding, Trimmed gives it without.
         EXPECT_EQ(e.settings.originText.View(), Padded("2:250/5", 16));
         EXPECT_EQ(e.settings.mailPath.View(), Padded("C:\\FD\\MAIL", editor::kPathWidth));
         // Blanks inside the value are kept, and only those in front of it are dropped.
         EXPECT_EQ(e.settings.tagLine.View(), Padded("The  Sample BBS  ", 64));
       }},
      {"every path keyword, taken whole",
       {"MAIL m", "PACKET o", "WORK w", "FILE i", "LOST_MAIL l", "NET_MAIL n", "BAD b", "PCBOARD p",
        "FRONTDOOR " + long_path},
       [&long_path](const Editor& e) {
         const auto& s = e.settings;
         EXPECT_EQ(s.mailPath.Trimmed(), "m");
         EXPECT_EQ(s.outboundPath.Trimmed(), "o");
         EXPECT_EQ(s.workPath.Trimmed(), "w");
         EXPECT_EQ(s.inboundPath.Trimmed(), "i");
         EXPECT_EQ(s.lostMailPath.Trimmed(), "l");
         EXPECT_EQ(s.netMailPath.Trimmed(), "n");
         EXPECT_EQ(s.badPath.Trimmed(), "b");
         EXPECT_EQ(s.pcboardPath.Trimmed(), "p");
         EXPECT_EQ(s.mailerPath.Trimmed(), long_path);
       }},
      {"archivers in the order ZIP ARC ARJ LZH",
       {"ZIP pkzip -a", "UNARC pkunpak", "ARJ arj a", "UNLZH lha e", "unzip pkunzip"},
       [](const Editor& e) {
         const auto& s = e.settings;
         // Packers and unpackers share one index: 0 ZIP, 1 ARC, 2 ARJ, 3 LZH.
         EXPECT_EQ(s.packers[0].Trimmed(), "pkzip -a");
         EXPECT_EQ(s.unpackers[0].Trimmed(), "pkunzip");
         EXPECT_EQ(s.unpackers[1].Trimmed(), "pkunpak");
         EXPECT_EQ(s.packers[2].Trimmed(), "arj a");
         EXPECT_EQ(s.unpackers[3].Trimmed(), "lha e");
         // UNARC fills only the unpacker, so the ARC packer stays blank.
         EXPECT_TRUE(s.packers[1].Blank());
       }},
      {"choice words and their defaults",
       {"INTERFACE intermail", "NET_TOSS pcboard"},
       [](const Editor& e) {
         EXPECT_EQ(e.settings.interfaceChoice, editor::kInterfaceInterMail);
         EXPECT_EQ(e.settings.netTossChoice, editor::kNetTossPcboard);
       }},
      {"unknown choice words give FrontDoor",
       {"INTERFACE Telix", "NET_TOSS none"},
       [](const Editor& e) {
         EXPECT_EQ(e.settings.interfaceChoice, editor::kInterfaceFrontDoor);
         // An unknown word gives FrontDoor, but a missing NET_TOSS line gives PCBoard, as the case
         // on defaults shows.
         EXPECT_EQ(e.settings.netTossChoice, editor::kNetTossFrontDoor);
       }},
      {"more choice words",
       {"INTERFACE  Binkley", "NET_TOSS BOTH"},
       [](const Editor& e) {
         EXPECT_EQ(e.settings.interfaceChoice, editor::kInterfaceBinkley);
         EXPECT_EQ(e.settings.netTossChoice, editor::kNetTossBoth);
       }},
      {"switches: ON is 1, anything else 0",
       {"NETWORK on", "BELL OFF", "IGNORE_ECHO maybe", "FLAGS ON extra"},
       [](const Editor& e) {
         EXPECT_EQ(e.settings.networkMode, 1);
         // Bell and ignoreEcho are 1 by default, so these zeros show that the lines were applied.
         EXPECT_EQ(e.settings.bell, 0);
         EXPECT_EQ(e.settings.ignoreEcho, 0);
         // Only the first word of the value counts, so "ON extra" is still ON.
         EXPECT_EQ(e.settings.useNetmailFlags, 1);
       }},
      {"numbers right-aligned from the first characters",
       {"MAX_MSGS 12ab", "DUPE_CHECK 123456"},
       [](const Editor& e) {
         // The first four characters are "12ab", and the digits at their start give 12,
         // right-aligned in four places.
         EXPECT_EQ(e.settings.maxMsgsText.View(), "  12");
         // The field takes four characters, so 123456 becomes 1234 without an error.
         EXPECT_EQ(e.settings.dupeCheckText.View(), "1234");
       }},
      {"a number without digits is 0",
       {"MAX_MSGS abc"},
       [](const Editor& e) { EXPECT_EQ(e.settings.maxMsgsText.View(), "   0"); }},
      {"SYSOP before and after the first NODE",
       {"SYSOP Sam Sysop", "NODE 2:250/7", "SYSOP Bob Boss"},
       [](const Editor& e) {
         // Before the first NODE the name goes to the settings, and after it to the current node,
         // whose field is narrower: 29 places instead of 35.
         EXPECT_EQ(e.settings.sysopName.View(), Padded("Sam Sysop", 35));
         EXPECT_EQ(e.nodes[0].sysopName.View(), Padded("Bob Boss", 29));
       }},
      {"AKA lines: one-character numbers only",
       {"DOMAIN fidonet", "AKA 1 2:6/1", "AKA_TAG Second net", "AKA_DOMAIN othernet", "AKA 10 2:250/9",
        "AKA_TAG lost", "AKA\t2\t9:9/9"},
       [](const Editor& e) {
         EXPECT_EQ(e.settings.domain.Trimmed(), "fidonet");
         // The number is right-aligned in two places, the form in which the AKA pick list compares
         // it.
         EXPECT_EQ(e.akas[0].numberText.View(), " 1");
         EXPECT_EQ(e.akas[0].addressText.View(), Padded("2:6/1", 16));
         EXPECT_EQ(e.akas[0].tagLine.Trimmed(), "Second net");
         EXPECT_EQ(e.akas[0].domain.Trimmed(), "othernet");
         EXPECT_FALSE(e.akas[1].InUse());
         // AKA 10 is refused for its two-character number but still uses up slot 1, so the tag
         // after it lands there and not on AKA 1.
         EXPECT_EQ(e.akas[1].tagLine.Trimmed(), "lost");
         // Only a blank ends the number: "2\t" is two characters.
         EXPECT_FALSE(e.akas[2].InUse());
         EXPECT_FALSE(e.akas[3].InUse());
       }},
      {"AREA lines",
       {"AREA 100 c_echo C:\\PCB\\CECHO", "AREA_MSGS C_ECHO", "AREA_LEVEL 20", "AREA 200 d_echo pcb/d dupe",
        "AREA 300 pass none NOBASE", "AREA 400 odd pcb/o SOMETHING", "AREA 500 short"},
       [](const Editor& e) {
         // A failed ASSERT here returns from the lambda only, which is enough to keep the checks
         // below off missing areas.
         ASSERT_EQ(e.areaCount, 5);
         const auto& a = e.areas;
         EXPECT_EQ(a[0].number, 100);
         EXPECT_EQ(a[0].numberText.View(), "  100");
         EXPECT_EQ(a[0].echoTag.View(), Padded("c_echo", 30));
         EXPECT_EQ(a[0].basePath.View(), Padded("C:\\PCB\\CECHO", editor::kPathWidth));
         // A line with a path but no type word is a normal area.
         EXPECT_EQ(a[0].areaType, editor::kAreaTypeNormal);
         EXPECT_EQ(a[0].mark, 1);
         // AREA_MSGS and AREA_LEVEL apply to the AREA line before them, here number 100.
         EXPECT_EQ(a[0].msgsName.View(), Padded("C_ECHO", 12));
         EXPECT_EQ(a[0].levelText.View(), "   20");
         EXPECT_EQ(a[1].areaType, editor::kAreaTypeDupe);
         EXPECT_EQ(a[2].areaType, editor::kAreaTypeNoBase);
         // An unknown type word is recorded as such, but the area is kept and marked like the
         // others that have a path.
         EXPECT_EQ(a[3].areaType, editor::kAreaTypeUnknown);
         EXPECT_EQ(a[3].mark, 1);
         // Ends after the tag: number and tag only.
         EXPECT_EQ(a[4].number, 500);
         EXPECT_EQ(a[4].echoTag.Trimmed(), "short");
         EXPECT_TRUE(a[4].basePath.Blank());
         EXPECT_EQ(a[4].areaType, editor::kAreaTypeUnknown);
         EXPECT_EQ(a[4].mark, 0);
       }},
      {"AREA lines that fill nothing",
       {"AREA 100,c_echo pcb/c", "AREA x_echo pcb/x", "AREA 123456 t p", "AREA 7"},
       [](const Editor& e) { EXPECT_EQ(e.areaCount, 0); }},
      {"an echo tag keeps its first 20 characters",
       {"AREA 1 ABCDEFGHIJKLMNOPQRSTUVWXY pcb/a DUPE"},
       [](const Editor& e) {
         // The 25 letters are cut after T. The rest of the word is skipped and not read as the
         // path, as the next check shows.
         EXPECT_EQ(e.areas[0].echoTag.Trimmed(), "ABCDEFGHIJKLMNOPQRST");
         EXPECT_EQ(e.areas[0].basePath.Trimmed(), "pcb/a");
         EXPECT_EQ(e.areas[0].areaType, editor::kAreaTypeDupe);
       }},
      {"node keywords",
       {"NODE 2:250/7 1", "PASSWORD Secret", "PKT_PWD  PktPass9", "NODE_LEVEL 100", "COMPRESS arj", "FLOW_TYPE Immediate",
        "USE_AKA 1", "NODE 2:250/8", "COMPRESS RAR", "FLOW_TYPE fast"},
       [](const Editor& e) {
         const auto& n = e.nodes[0];
         EXPECT_EQ(n.declared, 1);
         EXPECT_EQ(n.addressText.View(), Padded("2:250/7", 16));
         EXPECT_EQ(n.password.View(), Padded("Secret", 20));
         EXPECT_EQ(n.packetPassword.View(), "PktPass9");
         // PKT_PWD came before the second NODE and must not carry over to it.
         EXPECT_TRUE(e.nodes[1].packetPassword.Blank());
         EXPECT_EQ(n.levelText.View(), "  100");
         EXPECT_EQ(n.archiverChoice, editor::kArchiverArj);
         EXPECT_EQ(n.flowChoice, editor::kFlowImmediate);
         EXPECT_EQ(n.useAkaText.View(), " 1");
         // RAR and "fast" are unknown words and store 0. Slot 2 below was never declared and keeps
         // its defaults.
         EXPECT_EQ(e.nodes[1].archiverChoice, 0);
         EXPECT_EQ(e.nodes[1].flowChoice, 0);
         EXPECT_EQ(e.nodes[2].declared, 0);
         EXPECT_EQ(e.nodes[2].archiverChoice, editor::kArchiverZip);
         EXPECT_EQ(e.nodes[2].flowChoice, editor::kFlowNormal);
       }},
      {"lines that need a current slot, before there is one",
       {"AKA_TAG t", "AKA_DOMAIN d", "AREA_MSGS m", "AREA_LEVEL 5", "PASSWORD p", "COMPRESS ARC", "USE_AKA 1"},
       [](const Editor& e) {
         // With no current slot these lines have no target, and they must not fall into slot 0.
         EXPECT_TRUE(e.akas[0].tagLine.Blank());
         EXPECT_TRUE(e.areas[0].msgsName.Blank());
         EXPECT_TRUE(e.nodes[0].password.Blank());
         EXPECT_EQ(e.nodes[0].archiverChoice, editor::kArchiverZip);
       }},
      {"comments, unknown keywords and keywords alone are passed over",
       {"; TAG commented", "TAG", "COLOUR blue", "ORIGIN"},
       [](const Editor& e) {
         // Neither the commented TAG nor the one without a value may set the tag line.
         EXPECT_TRUE(e.settings.tagLine.Blank());
         EXPECT_TRUE(e.settings.originText.Blank());
       }},
      {"defaults without the switches",
       {"ORIGIN 2:5/2"},
       [](const Editor& e) {
         EXPECT_EQ(e.settings.interfaceChoice, editor::kInterfaceFrontDoor);
         // What marlock does with a file that has no NET_TOSS.
         EXPECT_EQ(e.settings.netTossChoice, editor::kNetTossPcboard);
         // The network switch is off by default, and the other three are on.
         EXPECT_EQ(e.settings.networkMode, 0);
         EXPECT_EQ(e.settings.bell, 1);
         EXPECT_EQ(e.settings.ignoreEcho, 1);
         EXPECT_EQ(e.settings.useNetmailFlags, 1);
       }},
  };
  for (const KeywordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Editor, so nothing carries over. The temporary lives until check has
    // returned.
    c.check(Parsed(Lines(c.lines)));
  }
}

TEST(ReadConfiguration, LineStartsAndEmptyLines) {
  // An empty first line ends the reading at once.
  EXPECT_TRUE(Parsed("\nORIGIN 2:5/2\n").settings.originText.Blank());
  // A line holding only a carriage return counts as empty too, so CR LF files end the same way.
  EXPECT_TRUE(Parsed("\r\nORIGIN 2:5/2\r\n").settings.originText.Blank());
  // An indented first line has an empty keyword; later lines lose their
  // indentation, and blank lines in between are skipped.
  Editor e = Parsed("  TAG first\n\n\n   \tORIGIN 2:5/2\n \n  SYSOP Sam");
  // The tag is lost because only later lines have their indentation removed before the keyword is
  // read.
  EXPECT_TRUE(e.settings.tagLine.Blank());
  EXPECT_EQ(e.settings.originText.Trimmed(), "2:5/2");
  // The last line has no newline and must still be read.
  EXPECT_EQ(e.settings.sysopName.Trimmed(), "Sam");
}

TEST(ReadConfiguration, AreasAreCompactedAndSorted) {
  // The numbers are out of order and the second line is unusable, so the result needs both closing
  // up and sorting.
  Editor e = Parsed(Lines({"AREA 300 C pcb/c", "AREA bad", "AREA 100 A pcb/a", "AREA 200 B pcb/b"}));
  ASSERT_EQ(e.areaCount, 3);
  EXPECT_EQ(e.areas[0].number, 100);
  EXPECT_EQ(e.areas[1].number, 200);
  EXPECT_EQ(e.areas[2].number, 300);
  EXPECT_EQ(e.areas[0].echoTag.Trimmed(), "A");
  // The slot behind the last area must be free, since the bad line may not leave an entry there.
  EXPECT_FALSE(e.areas[3].Used());
}

TEST(ReadConfiguration, CompactAreasClosesGapsLeftByTheScreens) {
  Editor e;
  // Number 0 marks a free slot, so three of the seven are in use, and they are not in order.
  const int numbers[] = {0, 50, 0, 0, 20, 0, 70};
  for (int slot = 0; slot < 7; ++slot) {
    e.areas[slot].number = static_cast<std::uint16_t>(numbers[slot]);
    // The tag repeats the number to show that whole entries move together. Free slots get "T0", so
    // a tag alone must not count as use.
    e.areas[slot].echoTag.Set("T" + std::to_string(numbers[slot]));
  }
  // The return value is the number of areas in use, here 20, 50 and 70.
  EXPECT_EQ(editor::CompactAreas(e), 3);
  EXPECT_EQ(e.areas[0].echoTag.Trimmed(), "T20");
  EXPECT_EQ(e.areas[1].echoTag.Trimmed(), "T50");
  EXPECT_EQ(e.areas[2].echoTag.Trimmed(), "T70");
  // Slots that were emptied by the move must be cleared, or an area would appear twice.
  for (int i = 3; i < editor::kAreaSlots; ++i) ASSERT_FALSE(e.areas[i].Used()) << i;
}

TEST(ReadConfiguration, CapacitiesOfTheTables) {
  std::vector<std::string> lines;
  // Numbers 0 to 9 have one character each and fill all ten slots.
  for (int i = 0; i < 10; ++i) lines.push_back("AKA " + std::to_string(i) + " 2:1/" + std::to_string(i));
  lines.push_back("AKA_TAG tenth");          // still the tenth AKA
  lines.push_back("AKA 5 2:9/9");            // the table is full: passed over
  lines.push_back("AKA_TAG eleventh");       // and so is what belongs to it
  // One line more than the 1024 areas that fit.
  for (int i = 1; i <= 1025; ++i) lines.push_back("AREA " + std::to_string(i) + " T" + std::to_string(i) + " p");
  lines.push_back("AREA_MSGS after");
  // One line more than the 30 nodes that fit.
  for (int i = 0; i < 31; ++i) lines.push_back("NODE 2:2/" + std::to_string(i) + " 1");
  lines.push_back("PASSWORD after");
  lines.push_back("SYSOP after");
  lines.push_back("NODE 2:250/7 -1");   // past the capacity: not even read
  Editor e = Parsed(Lines(lines));
  EXPECT_EQ(e.akas[9].tagLine.Trimmed(), "tenth");
  EXPECT_EQ(e.akas[9].addressText.Trimmed(), "2:1/9");
  EXPECT_EQ(e.areaCount, 1024);
  EXPECT_EQ(e.areas[1023].number, 1024);
  // AREA_MSGS belongs to area 1025, which was passed over, and must not change the last area that
  // was stored.
  EXPECT_TRUE(e.areas[1023].msgsName.Blank());
  EXPECT_EQ(e.nodes[29].addressText.Trimmed(), "2:2/29");
  EXPECT_TRUE(e.nodes[29].password.Blank());
  // SYSOP after a passed-over NODE is dropped: it goes neither to the last node nor back to the
  // settings.
  EXPECT_TRUE(e.nodes[29].sysopName.Blank());
  EXPECT_TRUE(e.settings.sysopName.Blank());
}

// The value is the text after "NODE ", and the list is what the node must hold, in ascending
// order.
struct NodeListCase {
  const char* value;
  std::vector<std::int16_t> list;
};

TEST(ReadConfiguration, NodeAreaLists) {
  const std::vector<NodeListCase> cases = {
      {"2:250/7", {}},
      {"2:250/7 1,2,5-9", {1, 2, 5, 6, 7, 8, 9}},
      {"2:250/7 5 1 -3 9", {1, 2, 3, 5, 9}},
      {"2:250/7 5,1,-3,9", {1, 2, 3, 5, 9}},
      {"2:250/7 1,-3,-5", {1, 2, 3, 4, 5}},
      {"2:250/7 ,, 4 \t, 3-3 , 10-8", {3, 4, 10}},
      {"2:250/7 1,1", {1, 1}},
  };
  for (const NodeListCase& c : cases) {
    SCOPED_TRACE(c.value);
    Editor e = Parsed(std::string("NODE ") + c.value + "\n");
    // In "5 1 -3 9" the -3 extends the 1 to 1, 2, 3, and sorting gives 1, 2, 3, 5, 9. In "1,-3,-5"
    // the second range goes on from 3 without repeating it. "10-8" adds only 10, and a number
    // given twice is kept twice.
    EXPECT_EQ(e.nodes[0].areaList, c.list);
    EXPECT_EQ(e.nodes[0].areaListCount(), static_cast<std::int16_t>(c.list.size()));
    // A node without a list is still declared.
    EXPECT_EQ(e.nodes[0].declared, 1);
  }
}

TEST(ReadConfiguration, NodeListStopsWhenFull) {
  // The list holds 1024 numbers; the rest of the line, bad or not, is not read.
  Editor e = Parsed("NODE 2:250/7 2000 1-5000 x\n");
  // 2000 is taken first and 1 to 1023 fill the rest. The x behind them would end the editor if it
  // were read.
  ASSERT_EQ(e.nodes[0].areaListCount(), 1024);
  EXPECT_EQ(e.nodes[0].areaList.front(), 1);
  // Sorting puts 2000 last although it was read first.
  EXPECT_EQ(e.nodes[0].areaList.back(), 2000);
}

TEST(ReadConfiguration, BadNodeLinesEndTheEditor) {
  // The message shows the address as stored, padded to its 16 places.
  const std::string address = Padded("2:250/7", 16);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NODE 2:250/7 -5", address},
      {"NODE 2:250/7 1a", address},
      {"NODE 2:250/7 1\t2", address},
      {"NODE 2:250/7 1-3-5", address},
      {"NODE 2:250/7 1-3x", address},
      {"NODE 2:250/7 1;2", address},
      // Too long an address: reported before the address is stored.
      {"NODE " + std::string(16, '1') + " 1", Padded("", 16)},
  };
  // A range end without a start, a letter after a number, a tab straight after a digit, a double
  // range and a wrong separator all end in the same message. A tab that follows a blank is
  // accepted, as NodeAreaLists shows.
  for (const auto& [line, shown] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(FatalText("ORIGIN 2:5/2\n" + line + "\n"), "Invalid conf. declaration for node " + shown + "\n");
  }
  // Together with the 16-character case above, this fixes the limit: 15 pass, 16 do not.
  EXPECT_EQ(FatalText("NODE " + std::string(15, '1') + " 1\n"), "");   // 15 characters are fine
}

TEST(ReadConfiguration, OverlongLinesEndTheEditor) {
  // A path of the system's limit and 1024 characters besides, as marlock
  // takes it.
  const std::string fits = "TAG " + std::string(5116, 'x');
  // 4 for "TAG " and 5116 make 5120, so the text is exactly at the limit. The newline does not
  // count.
  ASSERT_EQ(fits.size(), 5120u);
  EXPECT_EQ(FatalText(fits + "\n"), "");
  // One character more makes 5121. The line is the fourth in the text but is reported as 3,
  // because the empty line is not counted.
  EXPECT_EQ(FatalText("; one\n\n; two\n" + fits + "y\nORIGIN 2:5/2\n"), "Line 3 too long, max length is 5120\n");
}

TEST(ReadConfiguration, FileWithCrLfAndEndMark) {
  testing_support::TempDir dir;
  // The escape ends after 1A because S is no hex digit. SYSOP behind the end mark must not be
  // read.
  const std::string cfg = "ORIGIN 2:5/2\r\nTAG The BBS\r\n\r\nAREA 1 C_ECHO pcb/c DUPE\r\n\x1ASYSOP Ghost\r\n";
  ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG", cfg));
  editor_testing::EditorRig rig;
  // The name MARLOCK.CFG is built into the reader, so the file has to be in the current directory.
  EXPECT_EQ(editor::ReadEditorConfiguration(rig.editor, rig.ui), editor::ReadStatus::kRead);
  EXPECT_EQ(rig.screen.Text(1, 1, 26), "  Reading configuration...");
  const Editor& e = rig.editor;
  // The carriage return must not become part of the value.
  EXPECT_EQ(e.settings.tagLine.View(), Padded("The BBS", 64));
  EXPECT_EQ(e.areaCount, 1);
  EXPECT_EQ(e.areas[0].areaType, editor::kAreaTypeDupe);
  EXPECT_TRUE(e.settings.sysopName.Blank());
  // Reading must leave the file as it was, including what follows the end mark.
  EXPECT_EQ(platform::ReadWholeFile("MARLOCK.CFG"), cfg);
}

TEST(ReadConfiguration, MissingFileAsksWhetherToContinue) {
  testing_support::TempDir dir;
  {
    editor_testing::EditorRig rig;
    // The answer is queued beforehand, because the call waits for it. A small y is accepted.
    rig.screen.QueueKey('y');
    EXPECT_EQ(editor::ReadEditorConfiguration(rig.editor, rig.ui), editor::ReadStatus::kEmptyConfiguration);
    EXPECT_TRUE(rig.EverShown("Cannot open MARLOCK.CFG for input!"));
    EXPECT_TRUE(rig.EverShown("Continue with empty configuration?"));
    EXPECT_EQ(rig.editor.areaCount, 0);
    // The progress line may appear only once the file is open.
    EXPECT_FALSE(rig.EverShown("Reading configuration"));
  }
  // N and Escape both refuse. The cast gives the list a single element type, as the loop needs.
  for (int key : {int('N'), tui::key::kEscape}) {
    editor_testing::EditorRig rig;
    rig.screen.QueueKey(key);
    try {
      editor::ReadEditorConfiguration(rig.editor, rig.ui);
      // Reached only when the call returns instead of throwing.
      ADD_FAILURE() << "no abnormal exit for key " << key;
    } catch (const tui::FatalError& error) {
      EXPECT_STREQ(error.what(), "MARLSET abnormal exit: Cannot open cfg file\n");
    }
  }
  // Neither answer may create the file.
  EXPECT_FALSE(platform::FileExists("MARLOCK.CFG"));
}

}  // namespace
