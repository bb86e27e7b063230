// Packets in the inbound from systems without a NODE line, from a node with
// the wrong packet password, and ones that are no packets: each is taken or
// set aside once, with its lines in the log once, and no later run reads or
// logs it again, however many there are.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(InboundStrangersTest, EveryPacketIsTakenOrSetAsideOnceAndLoggedOnce) {
  PutArchiversOnPath();
  testing_support::TempDir dir(testing_support::MemoryTempParent());
  const fs::path root = dir.path() / "system";
  SentMail sent;
  MailLoad none;
  none.packets = none.bundles = none.storedMessages = 0;
  ASSERT_NO_FATAL_FAILURE(MakeMailSystem(root, none, sent));
  // 2:5/2 checks its packet password.
  std::string config = ReadBytes(root / "MARLOCK.CFG");
  config.insert(config.find("NODE 2:5/2 1,2,3\n") + std::string("NODE 2:5/2 1,2,3\n").size(), "PKT_PWD Sesame\n");
  WriteBytes(root / "MARLOCK.CFG", config);

  constexpr int kStrangers = 300;
  for (int i = 0; i < kStrangers; ++i) {
    Packed echo;
    echo.origNet = echo.destNet = 5;
    echo.origNode = 99;
    echo.destNode = 7;
    echo.from = "Stranger";
    echo.to = "All";
    echo.subject = "Echo " + std::to_string(i);
    echo.body = "AREA:C_ECHO\r\nfrom no configured node\r";
    Packed netmail = echo;
    netmail.to = "Sysop B";
    netmail.subject = "Netmail " + std::to_string(i);
    netmail.body = "\x01INTL 2:5/7 2:5/99\rfor the sysop\r";
    WriteBytes(root / "in" / (std::to_string(10000000 + i) + ".pkt"), Packet({2, 5, 99}, {2, 5, 7}, {echo, netmail}));
  }
  WriteBytes(root / "in/badpw001.pkt", Packet({2, 5, 2}, {2, 5, 7}, {}));   // no password
  WriteBytes(root / "in/notype2.pkt", std::string(58, '\x07'));
  WriteBytes(root / "in/short001.pkt", "short");
  fs::last_write_time(root / "in/short001.pkt", fs::file_time_type::clock::now() - std::chrono::hours(1));

  const RunResult first = RunIn({Program("marlock"), "IMPORT"}, root, root / "scratch/first.out");
  ASSERT_EQ(first.status, 3) << first.output;   // done, with packets set aside
  const std::string afterFirst = ReadBytes(root / "MARLOCK.LOG");
  EXPECT_EQ(Count(afterFirst, "from 2:5/99, no configured node: its netmail is taken"), std::size_t(kStrangers)) << afterFirst;
  EXPECT_EQ(FileNames(root / "in"), std::vector<std::string>{});
  EXPECT_EQ(ReadBase(root / "pcb/lost/LOST").messages.size(), std::size_t(kStrangers));
  EXPECT_EQ(ReadBase(root / "pcb/matrix/MATRIX").messages.size(), std::size_t(kStrangers));
  const std::vector<std::string> aside = FileNames(root / "work");
  EXPECT_EQ(aside.size(), 3u) << testing::PrintToString(aside);
  for (const std::string& name : aside) EXPECT_TRUE(name.ends_with(".BAD")) << name;

  // Two more runs: nothing is read or logged again but the runs themselves.
  for (const char* run : {"second", "third"}) {
    const RunResult again = RunIn({Program("marlock"), "IMPORT"}, root, root / "scratch" / (std::string(run) + ".out"));
    ASSERT_EQ(again.status, 0) << again.output;
  }
  const std::string added = ReadBytes(root / "MARLOCK.LOG").substr(afterFirst.size());
  EXPECT_EQ(Count(added, "Packet"), 0u) << added;
  EXPECT_EQ(Count(added, "2:5/99"), 0u) << added;
  EXPECT_LT(added.size(), 600u) << added;
  EXPECT_EQ(FileNames(root / "work"), aside);
}

}  // namespace
