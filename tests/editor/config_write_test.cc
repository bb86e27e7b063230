// Writing MARLOCK.NEW: its bytes, the round trip through the reader, and
// the gateway reading what the editor wrote.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "editor/bases.h"
#include "editor/config_file.h"
#include "editor/tables.h"
#include "platform/files.h"
#include "tests/editor/data_fixture.h"
#include "tests/support/test_support.h"

namespace {

using editor::Editor;
using editor_testing::Lines;

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return text;
}

std::string Blanks(std::size_t n) { return std::string(n, ' '); }

const std::string kSeparator = ";" + std::string(73, '\xC4');

std::vector<std::string> HeaderLines() {
  return {
      ";\xC9" + std::string(71, '\xCD') + "\xBB",
      ";\xBA Marlock - PCBoard<->Fido interface v1.3" + Blanks(71 - 40) + "\xBA",
      ";\xBA Configuration file created by Marlset" + Blanks(71 - 38) + "\xBA",
      ";\xC8" + std::string(71, '\xCD') + "\xBC",
  };
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string Format(const std::string& cfg) {
  Editor e;
  editor::ParseEditorConfiguration(e, cfg);
  return editor::FormatEditorConfiguration(e);
}

const std::vector<std::string> kFullConfiguration = {
    "; a full configuration, keywords in no particular order",
    "ORIGIN 2:5/2",
    "SYSOP Sam Sysop",
    "TAG The Sample BBS, Linux",
    "DOMAIN fidonet",
    "INTERFACE BINKLEY",
    "NET_TOSS BOTH",
    "NETWORK ON",
    "BELL OFF",
    "IGNORE_ECHO OFF",
    "FLAGS OFF",
    "MAX_MSGS 200",
    "DUPE_CHECK 50",
    "UNPACK_TIME 120",
    "UNPACK_SIZE 512",
    "UNPACK_FILES 2000",
    "NET_MAIL C:\\PCB\\MATRIX",
    "LOST_MAIL C:\\PCB\\LOST",
    "PCBOARD C:\\PCB",
    "FRONTDOOR C:\\FD",
    "MAIL C:\\FD\\MAIL",
    "PACKET C:\\FD\\OUT",
    "FILE C:\\FD\\IN",
    "BAD C:\\FD\\BAD",
    "WORK C:\\FD\\WORK",
    "LZH lha a",
    "ZIP   pkzip -a",
    "UNZIP pkunzip -o",
    "ARJ arj a -e",
    "UNARJ arj e",
    "AKA 1 2:6/1",
    "AKA_TAG Second net",
    "AKA_DOMAIN othernet",
    "AKA 10 2:250/9",
    "AKA 2 21:1/100",
    "AREA 200 D_ECHO C:\\PCB\\DECHO DUPE",
    "AREA_MSGS D_ECHO.MSG extra",
    "AREA_LEVEL 20",
    "AREA 100 c_echo C:\\PCB\\CECHO",
    "AREA_MSGS MSGS",
    "AREA 300 PASS_ECHO none NOBASE",
    "AREA 400 LOST_TAG",
    "NODE 2:5/7 8,7,5,1,-3",
    "PASSWORD Secret",
    "PKT_PWD PktPw1",
    "SYSOP Bob Boss",
    "COMPRESS ZIP",
    "FLOW_TYPE HOLD",
    "NODE_LEVEL 100",
    "NODE 2:6/9 300",
    "USE_AKA 1",
    "COMPRESS LZH",
    "FLOW_TYPE xyz",
    "NODE 2:5/8",
};

TEST(WriteConfiguration, FullConfigurationByteForByte) {
  const std::vector<std::string> expected = HeaderLines() + std::vector<std::string>{
      "; General information",
      kSeparator,
      "INTERFACE   Binkley",
      "NET_TOSS    Both",
      "NETWORK     On",
      "BELL        Off",
      "IGNORE_ECHO Off",
      "FLAGS       Off",
      "MAX_MSGS    200",
      "DUPE_CHECK  50",
      "UNPACK_SIZE 512",   // no screen shows them, they are kept
      "UNPACK_FILES 2000",
      "UNPACK_TIME 120",
      ";",
      "; Directories",
      kSeparator,
      "PCBOARD     C:\\PCB",
      "FRONTDOOR   C:\\FD",
      "MAIL        C:\\FD\\MAIL",
      "PACKET      C:\\FD\\OUT",
      "FILE        C:\\FD\\IN",
      "BAD         C:\\FD\\BAD",
      "WORK        C:\\FD\\WORK",
      "LOST_MAIL   C:\\PCB\\LOST",
      "NET_MAIL    C:\\PCB\\MATRIX",
      ";",
      "; Archivers",
      kSeparator,
      "ZIP          pkzip -a",
      "UNZIP        pkunzip -o",
      "ARJ          arj a -e",
      "UNARJ        arj e",
      "LZH          lha a",
      ";",
      "; Site info",
      kSeparator,
      "SYSOP       Sam Sysop",
      "ORIGIN      2:5/2",
      "DOMAIN      fidonet",
      "TAG         The Sample BBS, Linux",
      ";",
      "; AKA declarations",
      kSeparator,
      "AKA       1 2:6/1",
      "AKA_TAG     Second net",
      "AKA_DOMAIN  othernet",
      ";",
      "AKA       2 21:1/100",
      ";",
      "; Areas",
      kSeparator,
      // Tag column 9 + 2, path column 12 + 2; paths in lower case.
      "AREA    100 c_echo      c:\\pcb\\cecho  ",
      "AREA    200 D_ECHO      c:\\pcb\\decho  DUPE",
      "AREA_MSGS   d_echo.msg",
      "AREA_LEVEL  20",
      "AREA    300 PASS_ECHO   none          NOBASE",
      "AREA    400 LOST_TAG    " + Blanks(14),
      ";",
      "; Nodes",
      kSeparator,
      "NODE       2:5/7            1-3,5,7-8",
      "SYSOP      Bob Boss",
      "FLOW_TYPE  HOLD",
      "NODE_LEVEL 100",
      "PASSWORD   Secret",
      "PKT_PWD    PktPw1",
      ";",
      "NODE       2:6/9            300",
      "USE_AKA    1",
      "COMPRESS   LZH",
      ";",
      "NODE       2:5/8            ",
      ";",
      ";<eof>",
  };
  EXPECT_EQ(Format(Lines(kFullConfiguration)), Joined(expected));
}

TEST(WriteConfiguration, EmptyConfigurationGetsTheDefaults) {
  const std::vector<std::string> expected = HeaderLines() + std::vector<std::string>{
      "; General information",
      kSeparator,
      "INTERFACE   FrontDoor",
      "NET_TOSS    PCBoard",   // marlock's default
      "NETWORK     Off",
      "BELL        On",
      "IGNORE_ECHO On",
      "FLAGS       On",
      ";",
      "; Directories",
      kSeparator,
      "PCBOARD     ",
      "FRONTDOOR   ",
      "MAIL        ",
      "PACKET      ",
      "FILE        ",
      "WORK        ",
      "LOST_MAIL   ",
      "NET_MAIL    ",
      ";",
      "; Archivers",
      kSeparator,
      ";",
      "; Site info",
      kSeparator,
      "SYSOP       ",
      "ORIGIN      ",
      "TAG         ",
      ";",
      "; AKA declarations",
      kSeparator,
      "; Areas",
      kSeparator,
      ";",
      "; Nodes",
      kSeparator,
      ";<eof>",
  };
  EXPECT_EQ(Format(""), Joined(expected));
}

// The AREA line of the first area written for the given configuration.
std::string FirstAreaLine(const std::string& cfg) {
  const std::string out = Format(cfg);
  const std::size_t at = out.find("\r\nAREA  ");
  if (at == std::string::npos) return {};
  return out.substr(at + 2, out.find("\r\n", at + 2) - (at + 2));
}

TEST(WriteConfiguration, AreaColumns) {
  EXPECT_EQ(FirstAreaLine("AREA 1 ABCDE pcb/abcdef\n"), "AREA      1 ABCDE   pcb/abcdef  ");
  EXPECT_EQ(FirstAreaLine("AREA 1 ABCDEFGHIJKLMNOPQRST p\nAREA 2 B p\n"),
            "AREA      1 ABCDEFGHIJKLMNOPQRST   p  ");
  // Paths are written whole, however long, two blanks after the longest.
  for (std::size_t length : {60, 64, 200, 4095}) {
    const std::string path(length, 'a');
    EXPECT_EQ(FirstAreaLine("AREA 1 T " + path + " DUPE\n"), "AREA      1 T   " + path + "  DUPE");
    EXPECT_EQ(FirstAreaLine("AREA 1 T " + path + " NOBASE\nAREA 2 U b\n"), "AREA      1 T   " + path + "  NOBASE");
  }
  // An upper-case path without a type word: normal, lower-cased.
  EXPECT_EQ(FirstAreaLine("AREA 7 T C:\\PCB\\ECHO\n"), "AREA      7 T   c:\\pcb\\echo  ");
  // An unrecognised type word was read as type 0: no word is written.
  EXPECT_EQ(FirstAreaLine("AREA 7 T p SOMETHING\n"), "AREA      7 T   p  ");
}

// DOS paths are written as marlock opens them where MARLOCK_DRIVES maps
// their drive, and as they stand where it does not.
TEST(WriteConfiguration, MappedDrivesAreWrittenAsLinuxPaths) {
  ::setenv(platform::kDriveMapVariable, "C=/srv/pcb;D=/srv/fido/", 1);
  const std::string out = Format("MAIL D:\\FD\\MAIL\nWORK e:\\work\nPACKET /var/out\n"
                                 "AREA 1 T C:\\PCB\\LIGHT DUPE\nAREA 2 U e:\\pcb\\dark\n");
  ::unsetenv(platform::kDriveMapVariable);
  for (const std::string line : {"MAIL        /srv/fido/FD/MAIL", "WORK        e:\\work", "PACKET      /var/out",
                                 "AREA      1 T   /srv/pcb/pcb/light  DUPE", "AREA      2 U   e:\\pcb\\dark         "}) {
    EXPECT_NE(out.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << out;
  }
}

TEST(WriteConfiguration, LongTagsGetTheWholeColumn) {
  // Only the area form gives a tag more than 20 characters.
  Editor e;
  editor::ParseEditorConfiguration(e, "AREA 1 T p\nAREA 2 U q\n");
  e.areas[0].echoTag.Set(std::string(26, 'a'));
  e.areas[1].echoTag.Set(std::string(27, 'b'));
  const std::string out = editor::FormatEditorConfiguration(e);
  EXPECT_NE(out.find("AREA      1 " + std::string(26, 'a') + Blanks(4) + " p  "), std::string::npos);
  EXPECT_NE(out.find("AREA      2 " + std::string(27, 'b') + Blanks(3) + " q  "), std::string::npos);
}

TEST(WriteConfiguration, WritingChangesTheTablesInPlace) {
  Editor e;
  editor::ParseEditorConfiguration(e, "AREA 1 TAG PCB\\ECHO\nAREA_MSGS  Echo.MSG rest\n");
  e.areas[0].echoTag.Set("TAG   with a long tail");   // as the screens may leave it
  editor::FormatEditorConfiguration(e);
  EXPECT_EQ(e.areas[0].basePath.Trimmed(), "pcb\\echo");
  EXPECT_EQ(e.areas[0].msgsName.Trimmed(), "echo.msg");
  EXPECT_EQ(e.areas[0].echoTag.Trimmed(), "TAG   with a long tail");
}

void ExpectSameTables(const Editor& a, const Editor& b) {
  const auto& s = a.settings;
  const auto& t = b.settings;
  EXPECT_EQ(s.sysopName.View(), t.sysopName.View());
  EXPECT_EQ(s.originText.View(), t.originText.View());
  EXPECT_EQ(s.domain.View(), t.domain.View());
  EXPECT_EQ(s.tagLine.View(), t.tagLine.View());
  EXPECT_EQ(s.interfaceChoice, t.interfaceChoice);
  EXPECT_EQ(s.netTossChoice, t.netTossChoice);
  EXPECT_EQ(s.networkMode, t.networkMode);
  EXPECT_EQ(s.bell, t.bell);
  EXPECT_EQ(s.ignoreEcho, t.ignoreEcho);
  EXPECT_EQ(s.useNetmailFlags, t.useNetmailFlags);
  EXPECT_EQ(s.maxMsgsText.View(), t.maxMsgsText.View());
  EXPECT_EQ(s.dupeCheckText.View(), t.dupeCheckText.View());
  for (auto field : {&editor::EditorSettings::mailPath, &editor::EditorSettings::outboundPath,
                     &editor::EditorSettings::inboundPath, &editor::EditorSettings::badPath,
                     &editor::EditorSettings::workPath, &editor::EditorSettings::lostMailPath,
                     &editor::EditorSettings::netMailPath, &editor::EditorSettings::pcboardPath,
                     &editor::EditorSettings::mailerPath}) {
    EXPECT_EQ((s.*field).View(), (t.*field).View());
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(s.packers[i].View(), t.packers[i].View());
    EXPECT_EQ(s.unpackers[i].View(), t.unpackers[i].View());
  }
  // The AKA slots in use, in order (a slot without a number is not written).
  std::vector<const editor::EditorAka*> akas_a, akas_b;
  for (const auto& aka : a.akas) if (aka.InUse()) akas_a.push_back(&aka);
  for (const auto& aka : b.akas) if (aka.InUse()) akas_b.push_back(&aka);
  ASSERT_EQ(akas_a.size(), akas_b.size());
  for (std::size_t i = 0; i < akas_a.size(); ++i) {
    EXPECT_EQ(akas_a[i]->numberText.View(), akas_b[i]->numberText.View());
    EXPECT_EQ(akas_a[i]->addressText.View(), akas_b[i]->addressText.View());
    EXPECT_EQ(akas_a[i]->tagLine.View(), akas_b[i]->tagLine.View());
    EXPECT_EQ(akas_a[i]->domain.View(), akas_b[i]->domain.View());
  }
  ASSERT_EQ(a.areaCount, b.areaCount);
  for (int i = 0; i < a.areaCount; ++i) {
    SCOPED_TRACE(i);
    const auto& x = a.areas[i];
    const auto& y = b.areas[i];
    EXPECT_EQ(x.number, y.number);
    EXPECT_EQ(x.numberText.View(), y.numberText.View());
    EXPECT_EQ(x.echoTag.View(), y.echoTag.View());
    EXPECT_EQ(x.basePath.View(), y.basePath.View());
    EXPECT_EQ(x.levelText.View(), y.levelText.View());
    EXPECT_EQ(x.areaType, y.areaType);
    // "msgs" is the default and is not written back.
    const std::string msgs_x = x.msgsName.Trimmed() == "msgs" ? "" : x.msgsName.Trimmed();
    EXPECT_EQ(msgs_x, y.msgsName.Trimmed());
  }
  std::vector<const editor::EditorNode*> nodes_a, nodes_b;
  for (const auto& node : a.nodes) if (node.declared) nodes_a.push_back(&node);
  for (const auto& node : b.nodes) if (node.declared) nodes_b.push_back(&node);
  ASSERT_EQ(nodes_a.size(), nodes_b.size());
  for (std::size_t i = 0; i < nodes_a.size(); ++i) {
    const auto& x = *nodes_a[i];
    const auto& y = *nodes_b[i];
    EXPECT_EQ(x.addressText.View(), y.addressText.View());
    EXPECT_EQ(x.sysopName.View(), y.sysopName.View());
    EXPECT_EQ(x.useAkaText.View(), y.useAkaText.View());
    EXPECT_EQ(x.levelText.View(), y.levelText.View());
    EXPECT_EQ(x.password.View(), y.password.View());
    EXPECT_EQ(x.packetPassword.View(), y.packetPassword.View());
    EXPECT_EQ(x.areaList, y.areaList);
    // 0 (an unrecognised word) reads back as the first choice.
    EXPECT_EQ(x.archiverChoice == 0 ? 1 : x.archiverChoice, y.archiverChoice);
    EXPECT_EQ(x.flowChoice == 0 ? 1 : x.flowChoice, y.flowChoice);
  }
}

TEST(WriteConfiguration, RoundTripThroughTheReader) {
  Editor first;
  editor::ParseEditorConfiguration(first, Lines(kFullConfiguration));
  const std::string written = editor::FormatEditorConfiguration(first);
  Editor second;
  editor::ParseEditorConfiguration(second, written);
  ExpectSameTables(first, second);
  // Written once more, the file does not change.
  EXPECT_EQ(editor::FormatEditorConfiguration(second), written);
}

TEST(WriteConfiguration, WritesMarlockNewBesideAnUntouchedCfg) {
  testing_support::TempDir dir;
  std::filesystem::create_directories("pcb/cecho");
  ASSERT_TRUE(platform::WriteWholeFile("pcb/cecho/MSGS", std::string(128, ' ')));
  const std::string cfg = Lines({"ORIGIN 2:5/2", "PCBOARD pcb", "FRONTDOOR pcb", "MAIL pcb", "PACKET pcb",
                                 "FILE pcb", "WORK pcb", "LOST_MAIL pcb", "NET_MAIL pcb",
                                 "AREA 12 C_ECHO PCB\\CECHO"});
  ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG", cfg));
  editor_testing::EditorRig rig;
  ASSERT_EQ(editor::ReadEditorConfiguration(rig.editor, rig.ui), editor::ReadStatus::kRead);
  Editor copy;
  editor::ParseEditorConfiguration(copy, cfg);
  editor::WriteEditorConfiguration(rig.editor, rig.ui);
  // Everything exists (the base's file name in another case): no question.
  EXPECT_TRUE(rig.screen.Frames().empty());
  EXPECT_EQ(platform::ReadWholeFile("MARLOCK.NEW"), editor::FormatEditorConfiguration(copy));
  EXPECT_EQ(platform::ReadWholeFile("MARLOCK.CFG"), cfg);
  // The status line names the last area written.
  EXPECT_EQ(rig.screen.Text(25, 1, 24), "Area:    12 C_ECHO      ");
  EXPECT_EQ(rig.screen.CellAt(25, 80).attribute, 0x1F);
}

// Makes a directory that nobody can create files in, root included, the
// current one while it lives.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path& path) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~CurrentDirectory() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

TEST(WriteConfiguration, UnwritableCurrentDirectory) {
  // /proc refuses new files even to root, which a permission bit would not.
  CurrentDirectory in_proc("/proc");
  editor_testing::EditorRig rig;
  try {
    editor::WriteEditorConfiguration(rig.editor, rig.ui);
    ADD_FAILURE() << "MARLOCK.NEW written in /proc";
  } catch (const tui::FatalError& error) {
    EXPECT_STREQ(error.what(), "Cannot open output file!\n");
  }
  EXPECT_TRUE(rig.screen.Frames().empty());
}

// ROUTE lines name nodes and their order decides: they come back as
// written, in their order, after the nodes.
TEST(WriteConfiguration, RouteLinesAreKeptAsWrittenInTheirOrder) {
  const std::string written = Format(Lines({"ORIGIN 2:5/2", "route\t2:5/7  2:*\t1:100/*  ", "NODE 2:5/7",
                                            "ROUTE 2:5/8 *", "ROUTE   ", "NODE 2:5/8"}));
  const std::string routes = "\r\n; Routes\r\n" + kSeparator + "\r\nROUTE      2:5/7  2:*\t1:100/*" +
                             "\r\nROUTE      2:5/8 *\r\n;\r\n;<eof>";
  ASSERT_GE(written.size(), routes.size());
  EXPECT_EQ(written.substr(written.size() - routes.size()), routes);
  EXPECT_LT(written.rfind("NODE       2:5/8"), written.find("; Routes"));
  // Read again and written again, nothing moves.
  EXPECT_EQ(Format(written), written);
}

TEST(WriteConfiguration, GatewayReadsWhatTheEditorWrote) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::WriteWholeFile(
      "MARLOCK.CFG",
      Lines({"ORIGIN 2:5/2", "SYSOP Sam Sysop", "TAG The Sample BBS", "AKA 1 2:6/1", "AKA_TAG Second net",
             "AREA 1 c_echo pcb\\cecho", "AREA 2 D_ECHO pcb\\decho DUPE", "AREA_MSGS decho",
             "AREA_LEVEL 10", "AREA 3 PASS_ECHO none NOBASE", "NET_MAIL pcb\\matrix",
             "LOST_MAIL pcb\\lost", "MAIL mail", "PACKET out", "FILE in", "WORK work", "BAD bad",
             "FRONTDOOR fd", "PCBOARD pcb", "INTERFACE BINKLEY", "DUPE_CHECK 100", "NODE 2:5/7 1,2,3",
             "PASSWORD SECRET", "PKT_PWD PktPw", "SYSOP Bob Boss", "NODE 2:6/9 1-3", "USE_AKA 1", "COMPRESS ARJ",
             "FLOW_TYPE CRASH", "NODE_LEVEL 20", "ROUTE 2:5/7 2:* 1:100/*", "ROUTE 2:6/9 *"})));
  editor_testing::EditorRig rig;
  ASSERT_EQ(editor::ReadEditorConfiguration(rig.editor, rig.ui), editor::ReadStatus::kRead);
  // Yes to the nine directories and the three bases.
  for (int i = 0; i < 12; ++i) rig.screen.QueueKey('Y');
  editor::WriteEditorConfiguration(rig.editor, rig.ui);
  EXPECT_EQ(rig.screen.PendingKeys(), 0u);
  for (const char* made : {"pcb/lost", "pcb/matrix", "fd", "mail", "out", "in", "work", "bad",
                           "pcb/cecho/msgs.ndx", "pcb/decho/decho", "none/msgs"}) {
    EXPECT_TRUE(platform::FileExists(made)) << made;
  }
  // The gateway's own pseudo-area bases, made the editor's way.
  rig.editor.stopBaseChecks = false;
  rig.screen.QueueKeys({'Y', 'Y'});
  editor::CheckMessageBase(rig.editor, rig.ui, "pcb\\matrix", "matrix");
  editor::CheckMessageBase(rig.editor, rig.ui, "pcb\\lost", "lost");

  std::filesystem::rename("MARLOCK.NEW", "MARLOCK.CFG");
  const std::string marlock = testing_support::BinDir() + "/marlock";
  const testing_support::ProgramResult list = testing_support::RunProgram({marlock, "LIST", "ALL"});
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_EQ(list.out.find("ERROR"), std::string::npos) << list.out;
  EXPECT_EQ(list.err.find("ROUTE"), std::string::npos) << list.err;
  for (const char* tag : {"C_ECHO", "D_ECHO", "PASS_ECHO"}) {
    EXPECT_NE(list.out.find(tag), std::string::npos) << tag << "\n" << list.out;
  }
  // SET reads the header of every base the editor created.
  const testing_support::ProgramResult set = testing_support::RunProgram({marlock, "SET", "ALL", "TOP"});
  EXPECT_EQ(set.status, 0) << set.out << set.err;
  EXPECT_EQ(set.out.find("ERROR"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("Last read pointer is SET to 0"), std::string::npos) << set.out;
}

}  // namespace
