// A system set up with the editor alone: MARLOCK.NEW becomes MARLOCK.CFG,
// the bases the editor created take the gateway's IMPORT and are read again
// by its EXPORT, and the routes put in on the Routes screen carry the
// gateway's netmail.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "editor/bases.h"
#include "editor/config_file.h"
#include "editor/route_screen.h"
#include "editor/routes.h"
#include "platform/files.h"
#include "tui/keys.h"
#include "tests/editor/data_fixture.h"
#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using system_testing::Packed;

// The base as PCBoard reads it. The editor names its files in lower case,
// which DOS and the gateway find as MSGS and MSGS.NDX; the fixture's reader
// takes names as spelled, so it reads copies.
system_testing::Base ReadBase(const fs::path& root, const std::string& messages) {
  const fs::path copy = root / "scratch/MSGS";
  fs::copy_file(root / messages, copy, fs::copy_options::overwrite_existing);
  fs::copy_file(root / (messages + ".ndx"), root / "scratch/MSGS.NDX", fs::copy_options::overwrite_existing);
  return system_testing::ReadBase(copy);
}

void ExpectSound(const system_testing::Base& base, const std::string& what) {
  EXPECT_TRUE(base.present) << what;
  for (const std::string& fault : base.faults) ADD_FAILURE() << what << ": " << fault;
}

TEST(GatewayRoundTrip, EditorMadeSystemImportsAndExports) {
  testing_support::TempDir dir;
  system_testing::PutArchiversOnPath();
  ASSERT_TRUE(platform::WriteWholeFile(
      "MARLOCK.CFG", editor_testing::Lines({"ORIGIN 2:5/2", "SYSOP Sam Sysop", "TAG The Editor's BBS (2:5/2)",
                                            "AREA 1 C_ECHO PCB\\CECHO", "NET_MAIL pcb\\matrix",
                                            "LOST_MAIL pcb\\lost", "MAIL mail", "PACKET out", "FILE in",
                                            "WORK work", "BAD bad", "FRONTDOOR fd", "PCBOARD pcb",
                                            "INTERFACE BINKLEY", "NET_TOSS PCBOARD", "NODE 2:5/7 1"})));
  {
    editor_testing::EditorRig rig;
    ASSERT_EQ(editor::ReadEditorConfiguration(rig.editor, rig.ui), editor::ReadStatus::kRead);
    for (int i = 0; i < 10; ++i) rig.screen.QueueKey('Y');   // nine directories, one base
    editor::WriteEditorConfiguration(rig.editor, rig.ui);
    rig.screen.QueueKeys({'Y', 'Y'});
    editor::CheckMessageBase(rig.editor, rig.ui, "pcb\\matrix", "matrix");
    editor::CheckMessageBase(rig.editor, rig.ui, "pcb\\lost", "lost");
    ASSERT_EQ(rig.screen.PendingKeys(), 0u);
  }
  fs::rename("MARLOCK.NEW", "MARLOCK.CFG");
  fs::create_directory("scratch");
  const fs::path root = dir.path();

  // Echomail from the linked node, as unpacked into WORK.
  Packed echo;
  echo.origNode = 7;
  echo.destNode = 2;
  echo.origNet = 5;
  echo.destNet = 5;
  echo.from = "Bob Boss";
  echo.to = "All";
  echo.subject = "Into a new base";
  echo.body = "AREA:C_ECHO\rHello from 5/7.\r--- test\r * Origin: Node 7 (2:5/7)\rSEEN-BY: 5/2 7\r\x01PATH: 5/7\r";
  system_testing::WriteBytes(root / "work/12345678.PKT", system_testing::Packet({2, 5, 7}, {2, 5, 2}, {echo}));
  {
    const auto r = system_testing::RunIn({system_testing::Program("marlock"), "IMPORT"}, root,
                                         root / "scratch/import.out");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  {
    const system_testing::Base base = ReadBase(root, "pcb/cecho/msgs");
    ExpectSound(base, "C_ECHO after IMPORT");
    ASSERT_EQ(base.messages.size(), 1u);
    EXPECT_EQ(base.messages[0].subject, "Into a new base");
    EXPECT_EQ(base.messages[0].from, "BOB BOSS");
  }

  // A caller's message in the same base leaves with EXPORT.
  system_testing::WriteBytes(root / "scratch/post.txt", "Hello from the BBS.\n");
  {
    const auto r = system_testing::RunIn({system_testing::Program("pcbpost"), "pcb/cecho/msgs", "SAM SYSOP",
                                          "ALL", "Out of a new base"},
                                         root, root / "scratch/post.out", (root / "scratch/post.txt").string());
    ASSERT_EQ(r.status, 0) << r.output;
  }
  {
    const auto r = system_testing::RunIn({system_testing::Program("marlock"), "EXPORT"}, root,
                                         root / "scratch/export.out");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  const system_testing::Base base = ReadBase(root, "pcb/cecho/msgs");
  ExpectSound(base, "C_ECHO after EXPORT");
  EXPECT_EQ(base.messages.size(), 2u);
  EXPECT_EQ(system_testing::FileNames(root / "out").size(), 2u)   // the bundle and its flow file
      << "EXPORT left nothing for 2:5/7";
}

// The Routes screen refuses exactly the routes marlock refuses when it
// reads them: each route is written by the editor's writer and read by
// marlock.
TEST(GatewayRoundTrip, RoutesTheEditorRefusesAreTheOnesMarlockRefuses) {
  testing_support::TempDir dir;
  struct Case {
    std::string node, patterns;
  };
  const std::vector<Case> cases = {
      {"2:250/7", "2:*"},          {"250/7", "*"},           {"2:250/7.1", "2:250/* 2:251/1 1:*"},
      {"2:250/5.1", "1:*"},        {"65537:1/1", "*"},       {"2:250/7", "99999:* 3:65535/*"},
      {"2:250", "*"},              {"2:250/7x", "*"},        {"", "*"},
      {"2:250/7", ""},             {"2:250/7", "2:x"},       {"2:250/7", "2:*,1:*"},
      {"2:250/7", "250/*"},        {"2:250/7", "2:250/7.1"}, {"2:250/7", "2:250/"},
      {"2:250/7", "2:"},           {"2:250/7", "123456:*"},  {"2:250/7", "* **"},
      {"2:250/5", "*"},            {"250/5", "*"},           {"2:250/9", "2:*"},
      {"2:250/65541", "*"},   // 16 bits of the node: 2:250/5
  };
  const std::string marlock = testing_support::BinDir() + "/marlock";
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("ROUTE " + c.node + " " + c.patterns);
    editor_testing::EditorRig rig;
    rig.editor.settings.originText.Set("2:250/5");
    rig.editor.akas[0].numberText.Set(" 1");
    rig.editor.akas[0].addressText.Set("2:250/9");
    rig.editor.nodes[0].addressText.Set("2:250/7");
    rig.editor.nodes[0].declared = 1;
    rig.editor.routes = {editor::JoinRoute(c.node, c.patterns)};
    ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG", editor::FormatEditorConfiguration(rig.editor)));
    const testing_support::ProgramResult list = testing_support::RunProgram({marlock, "LIST", "ALL"});
    const std::string error = editor::RouteError(rig.editor, c.node, c.patterns);
    EXPECT_EQ(error.empty(), list.status == 0) << error << "\n" << list.out << list.err;
    if (!error.empty()) ++refused;
  }
  EXPECT_EQ(refused, 16);
  // A tab after the node, as a hand-written line may have it.
  editor_testing::EditorRig rig;
  rig.editor.settings.originText.Set("2:250/5");
  EXPECT_NE(editor::RouteLineError(rig.editor, "2:250/7\t*"), "");
  EXPECT_EQ(editor::RouteLineError(rig.editor, "2:250/7 2:*\t1:*"), "");
  ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG", "ORIGIN 2:250/5\r\nROUTE 2:250/7\t*\r\n"));
  EXPECT_EQ(testing_support::RunProgram({marlock, "LIST", "ALL"}).status, 1);
}

// Routes put in on the Routes screen, one before the route read and one
// after it, are the routes marlock sends passing netmail by, in that order.
TEST(GatewayRoundTrip, RoutesEditedInMarlsetCarryTheGatewaysNetmail) {
  namespace key = tui::key;
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::WriteWholeFile(
      "MARLOCK.CFG", editor_testing::Lines({"ORIGIN 2:250/5", "SYSOP Sam Sysop", "NET_MAIL pcb\\matrix",
                                            "LOST_MAIL pcb\\lost", "MAIL mail", "PACKET out", "FILE in", "WORK work",
                                            "BAD bad", "FRONTDOOR fd", "PCBOARD pcb", "INTERFACE BINKLEY",
                                            "NET_TOSS PCBOARD", "NODE 2:250/7", "NODE 2:250/8",
                                            "ROUTE 2:250/7 2:251/*"})));
  {
    editor_testing::EditorRig rig;
    ASSERT_EQ(editor::ReadEditorConfiguration(rig.editor, rig.ui), editor::ReadStatus::kRead);
    rig.screen.QueueKey(key::kIns);   // before the route read
    rig.screen.QueueText("2:250/8");
    rig.screen.QueueKey(key::kTab);
    rig.screen.QueueText("2:251/3 2:252/*");
    rig.screen.QueueKeys({key::kEnter, key::kCtrlPgDn, key::kEnter});   // and a default route last
    rig.screen.QueueText("2:250/8");
    rig.screen.QueueKey(key::kTab);
    rig.screen.QueueText("*");
    rig.screen.QueueKeys({key::kEnter, key::kEscape});
    editor::RouteList(rig.editor, rig.ui);
    for (int i = 0; i < 9; ++i) rig.screen.QueueKey('Y');   // the directories
    editor::WriteEditorConfiguration(rig.editor, rig.ui);
    rig.screen.QueueKeys({'Y', 'Y'});
    editor::CheckMessageBase(rig.editor, rig.ui, "pcb\\matrix", "matrix");
    editor::CheckMessageBase(rig.editor, rig.ui, "pcb\\lost", "lost");
    ASSERT_EQ(rig.screen.PendingKeys(), 0u);
  }
  const std::string written = platform::ReadWholeFile("MARLOCK.NEW").value_or("");
  EXPECT_NE(written.find("ROUTE      2:250/8 2:251/3 2:252/*\r\nROUTE      2:250/7 2:251/*\r\n"
                         "ROUTE      2:250/8 *\r\n"),
            std::string::npos)
      << written;
  fs::rename("MARLOCK.NEW", "MARLOCK.CFG");
  const fs::path root = dir.path();

  // Netmail from 2:250/7 for four systems this one passes it on to.
  std::vector<Packed> netmail;
  const std::map<std::string, std::string> wayOf = {
      {"2:251/3", "2:250/8"}, {"2:251/4", "2:250/7"}, {"2:252/1", "2:250/8"}, {"1:1/1", "2:250/8"}};
  for (const auto& [to, via] : wayOf) {
    Packed m;
    const std::size_t colon = to.find(':'), slash = to.find('/');
    m.origNet = 250;
    m.origNode = 7;
    m.destNet = std::uint16_t(std::stoi(to.substr(colon + 1, slash - colon - 1)));
    m.destNode = std::uint16_t(std::stoi(to.substr(slash + 1)));
    m.from = "Bob Boss";
    m.to = "Someone";
    m.subject = "to " + to;
    m.body = (to[0] == '2' ? "" : "\x01INTL " + to + " 2:250/7\r") + "Passing through.\r";
    netmail.push_back(m);
  }
  system_testing::WriteBytes(root / "work/12345678.PKT", system_testing::Packet({2, 250, 7}, {2, 250, 5}, netmail));
  const auto r = system_testing::RunIn({system_testing::Program("marlock"), "IMPORT"}, root, root / "import.out");
  ASSERT_EQ(r.status, 0) << r.output;

  std::map<std::string, std::string> wentTo;   // subject -> the node whose packet carries it
  for (const std::string& name : system_testing::FileNames(root / "out")) {
    const system_testing::ParsedPacket packet =
        system_testing::ParsePacket(platform::ReadWholeFile((root / "out" / name).string()).value_or(""));
    ASSERT_TRUE(packet.ok) << name;
    const std::string node = std::to_string(packet.dest.zone) + ":" + std::to_string(packet.dest.net) + "/" +
                             std::to_string(packet.dest.node);
    for (const Packed& m : packet.messages) wentTo[m.subject] = node;
  }
  for (const auto& [to, via] : wayOf) EXPECT_EQ(wentTo["to " + to], via) << to << "\n" << r.output;
}

}  // namespace
