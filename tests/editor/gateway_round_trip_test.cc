// A system set up with the editor alone: MARLOCK.NEW becomes MARLOCK.CFG,
// the bases the editor created take the gateway's IMPORT and are read again
// by its EXPORT.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "editor/bases.h"
#include "editor/config_file.h"
#include "platform/files.h"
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

}  // namespace
