// The hand-off to a real mailer: the bundle that EXPORT leaves for a node in
// a binkd outbound is sent by one binkd to another on loopback and arrives
// whole, and the sender's binkd then removes flow file and bundle. The node
// is in this system's zone, in another zone, or a point: binkd finds each
// where the gateway left it.
#include <gtest/gtest.h>

#include <chrono>

#include "gateway/commands/driver.h"
#include "gateway/store/pcboard.h"
#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/mailer_fixture.h"

namespace {

using namespace mailer_testing;
using binkd_testing::BinkdConfig;
using binkd_testing::Child;
using binkd_testing::FindBinkd;
using binkd_testing::FreePort;
using binkd_testing::Listening;
using binkd_testing::WaitFor;

struct FarNode {
  std::string address;   // the node's address, as binkd and MARLOCK.CFG write it
  std::string flow;      // where its flow file is
  std::string bundle;    // the bundle's name in the outbound
};

class BinkdSystem : public MailerTest {
 protected:
  // A base holding one message (or none for an empty text), as a caller's
  // message would stand in PCBoard.
  void PostMessage(const std::string& dir, const std::string& name, const std::string& text) {
    platform::CapturedConsole quiet;
    gateway::Context post(env_, quiet);
    gateway::AreaRecord area;
    area.basePath = dir;
    area.msgsName = name;
    post.cfg.areas.push_back(area);
    fs::create_directories(dir);
    gateway::CreateBaseIfMissing(post, 0);
    if (text.empty()) return;
    gateway::PostLocalMessage(post, 0, {"07 Dec 92  04:00:00", "ALL", "JOHN SMITH", "Hello", 0}, text);
    gateway::WriteLocalPosts(post);
  }
};

class BinkdTest : public BinkdSystem, public ::testing::WithParamInterface<FarNode> {};

TEST_P(BinkdTest, BundleTravelsToTheNodeAndLeavesTheOutbound) {
  const std::string binkd = FindBinkd();
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";
  const FarNode& node = GetParam();

  // This system, 2:5/2, exports a message of C_ECHO for the node.
  ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG",
                                       "ORIGIN 2:5/2\nAREA 1 C_ECHO cecho\nNET_MAIL matrix\nLOST_MAIL lost\n"
                                       "PACKET out\nMAIL mail\nFRONTDOOR mailer\nINTERFACE BINKLEY\n"
                                       "NODE " + node.address + " 1\n"));
  PostMessage("cecho", "MSGS", std::string(5000, 'm'));
  PostMessage("matrix", "MATRIX", "");
  PostMessage("lost", "LOST", "");
  ASSERT_EQ(gateway::RunMarlock({"EXPORT"}, env_, console_), 0) << console_.err;
  const std::string bundle = Read("out/" + node.bundle);
  ASSERT_NE(bundle, "<missing>");
  ASSERT_EQ(Read(node.flow), "^" + (dir_.path() / "out" / node.bundle).string() + "\r\n");

  const fs::path here = dir_.path(), far = here / "far";
  for (const fs::path& d : {here / "in", here / "insecure", far, far / "out", far / "in", far / "insecure"}) {
    fs::create_directories(d);
  }
  const int port = FreePort();
  ASSERT_GT(port, 0);
  platform::WriteWholeFile((here / "binkd.cfg").string(),
                           BinkdConfig(here, "2:5/2", (here / "out").string(),
                                       "node " + node.address + "@fidonet 127.0.0.1:" + std::to_string(port) +
                                           " secret\n"));
  platform::WriteWholeFile((far / "binkd.cfg").string(),
                           BinkdConfig(far, node.address, (far / "out").string(),
                                       "iport " + std::to_string(port) + "\nbindaddr 127.0.0.1\n"
                                       "node 2:5/2@fidonet - secret\n"));
  auto logs = [&] { return Read(far / "binkd.log") + Read(here / "binkd.log") + Read(here / "client.out"); };

  Child server({binkd, "-s", (far / "binkd.cfg").string()}, (far / "server.out").string());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, std::chrono::seconds(10))) << Read(far / "server.out") << logs();

  // binkd -p calls the nodes it has mail for and quits when the queue is empty.
  {
    Child client({binkd, "-p", (here / "binkd.cfg").string()}, (here / "client.out").string());
    ASSERT_TRUE(client.Started());
    EXPECT_TRUE(client.Exited(std::chrono::seconds(60))) << logs();
  }
  // binkd's exit status says nothing about the session: what arrived does.
  const fs::path arrived = far / "in" / node.bundle;
  WaitFor([&] { return Read(arrived) == bundle; }, std::chrono::seconds(10));
  EXPECT_TRUE(Read(arrived) == bundle) << logs();
  EXPECT_FALSE(Exists("out/" + node.bundle)) << logs();
  EXPECT_FALSE(Exists(node.flow)) << logs();
}

INSTANTIATE_TEST_SUITE_P(Nodes, BinkdTest,
                         ::testing::Values(FarNode{"2:5/7", "out/00050007.FLO", "0000fffb.MO0"},
                                           FarNode{"3:5/7", "out.003/00050007.FLO", "0000fffb.MO0"},
                                           FarNode{"2:5/2.1", "out/00050002.pnt/00000001.FLO", "P0000001.MO0"}));

// binkd takes a file of the name, size and second of one the node's
// inbound still holds for that one ("already have"), and the sender then
// deletes its own. A node is sent one bundle, and before the node has
// unpacked it a second is made, of a message as long, within the same second
// as the first: both arrive, the first still in the node's inbound.
TEST_F(BinkdSystem, SecondBundleReachesANodeThatStillHoldsTheFirst) {
  const std::string binkd = FindBinkd();
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";
  ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CFG",
                                       "ORIGIN 2:5/2\nAREA 1 C_ECHO cecho\nNET_MAIL matrix\nLOST_MAIL lost\n"
                                       "PACKET out\nMAIL mail\nFRONTDOOR mailer\nINTERFACE BINKLEY\n"
                                       "NODE 2:5/7 1\n"));
  PostMessage("matrix", "MATRIX", "");
  PostMessage("lost", "LOST", "");

  const fs::path here = dir_.path(), far = here / "far";
  for (const fs::path& d : {here / "in", here / "insecure", far, far / "out", far / "in", far / "insecure"}) {
    fs::create_directories(d);
  }
  const int port = FreePort();
  ASSERT_GT(port, 0);
  platform::WriteWholeFile((here / "binkd.cfg").string(),
                           BinkdConfig(here, "2:5/2", (here / "out").string(),
                                       "node 2:5/7@fidonet 127.0.0.1:" + std::to_string(port) + " secret\n"));
  platform::WriteWholeFile((far / "binkd.cfg").string(),
                           BinkdConfig(far, "2:5/7", (far / "out").string(),
                                       "iport " + std::to_string(port) + "\nbindaddr 127.0.0.1\n"
                                       "node 2:5/2@fidonet - secret\n"));
  auto logs = [&] { return Read(far / "binkd.log") + Read(here / "binkd.log") + Read(here / "client.out"); };
  Child server({binkd, "-s", (far / "binkd.cfg").string()}, (far / "server.out").string());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, std::chrono::seconds(10))) << Read(far / "server.out") << logs();

  // EXPORT of one message, then binkd -p, which calls the node and quits
  // when the queue is empty. Returns the bundle sent, by name and bytes.
  auto exportAndSend = [&](char fill) -> std::pair<std::string, std::string> {
    PostMessage("cecho", "MSGS", std::string(5000, fill));
    if (gateway::RunMarlock({"EXPORT"}, env_, console_) != 0) return {"<export failed>", console_.err};
    const std::string flow = Read("out/00050007.FLO");
    if (flow.size() < 3) return {"<no flow line>", flow};
    const fs::path bundle = flow.substr(1, flow.size() - 3);
    if (fill != 'a') {
      // Made within the second of the first bundle.
      fs::last_write_time(bundle, fs::last_write_time(far / "in" / "0000fffb.MO0"));
    }
    std::pair<std::string, std::string> sent{bundle.filename().string(), Read(bundle)};
    Child client({binkd, "-p", (here / "binkd.cfg").string()}, (here / "client.out").string());
    if (!client.Started() || !client.Exited(std::chrono::seconds(60))) return {"<binkd -p did not end>", ""};
    return sent;
  };
  const auto first = exportAndSend('a');
  ASSERT_EQ(first.first, "0000fffb.MO0") << first.second;
  ASSERT_EQ(Read(far / "in" / first.first), first.second) << logs();
  const auto second = exportAndSend('b');
  EXPECT_EQ(second.first, "0000fffb.MO1") << second.second;
  EXPECT_EQ(second.second.size(), first.second.size()) << "as long as the first";
  const fs::path arrived = far / "in" / second.first;
  WaitFor([&] { return Read(arrived) == second.second; }, std::chrono::seconds(10));
  EXPECT_EQ(Read(arrived), second.second) << logs();
  EXPECT_EQ(Read(far / "in" / first.first), first.second) << "the first is still there";
  EXPECT_EQ(logs().find("already have"), std::string::npos) << logs();
  EXPECT_FALSE(Exists("out/00050007.FLO")) << logs();
}

}  // namespace
