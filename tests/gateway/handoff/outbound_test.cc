// Outbound packet names and headers: day, hour, minute and a counter from
// the current second; a second run in the same minute never takes a name an
// earlier one took.
#include <gtest/gtest.h>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

#include "gateway/core/context.h"
#include "gateway/core/packet.h"
#include "gateway/handoff/outbound.h"
#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

struct GatewayRun {
  explicit GatewayRun(platform::LocalTime t) : env(t), ctx(env, console) {
    ctx.cfg.origin = {2, 5, 2, 0};
    ctx.cfg.outboundPath = "";
    for (std::int16_t node : {3, 4, 5}) {
      gateway::NodeRecord n;
      n.address = {2, 5, node, 0};
      ctx.cfg.nodes.push_back(n);
    }
    gateway::AkaRecord aka;
    aka.address = {2, 6, 1, 0};
    aka.number = 1;
    ctx.cfg.akas.push_back(aka);
    ctx.cfg.nodes[1].useAka = 1;
  }
  std::vector<std::string> Names(gateway::PacketRun mode) {
    gateway::MakePacketNames(ctx, mode);
    std::vector<std::string> names;
    for (const auto& n : ctx.outbound.nodes) {
      names.push_back(n.exportPacketName);
      if (mode == gateway::kTossMode) names.push_back(n.forwardPacketName);
    }
    return names;
  }
  platform::FixedEnv env;
  platform::CapturedConsole console;
  gateway::Context ctx;
};

platform::LocalTime At(int hour, int minute, int second) {
  platform::LocalTime t;
  t.year = 1992; t.month = 12; t.day = 3; t.hour = hour; t.minute = minute; t.second = second; t.weekday = 4;
  return t;
}

TEST(OutboundTest, NamesCountFromTheSecondAndRunsOfOneMinuteNeverShareOne) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::WriteWholeFile("MARLOCK.CNF", ""));
  EXPECT_EQ(GatewayRun(At(7, 4, 59)).Names(gateway::kExportMode),
            (std::vector<std::string>{"0307043b.PKT", "0307043c.PKT", "0307043d.PKT"}));
  // A second run in the same second goes on after the first one's names.
  EXPECT_EQ(GatewayRun(At(7, 4, 59)).Names(gateway::kExportMode),
            (std::vector<std::string>{"0307043e.PKT", "0307043f.PKT", "03070440.PKT"}));
  // TOSS: two names per node, export first; a later second of the same
  // minute is taken as it is once past the names already made.
  EXPECT_EQ(GatewayRun(At(7, 4, 59)).Names(gateway::kTossMode).front(), "03070441.PKT");
  EXPECT_EQ(GatewayRun(At(7, 5, 10)).Names(gateway::kTossMode),
            (std::vector<std::string>{"0307050a.PKT", "0307050b.PKT", "0307050c.PKT", "0307050d.PKT",
                                      "0307050e.PKT", "0307050f.PKT"}));
}

// A packet that waits in the outbound keeps its name, also one on its way
// into a bundle (its hold), and a name taken in another letter case or by a
// link; past the counter's 256 names of the minute come names of eight
// hexadecimal digits that no minute has ("ddhh" and 60 to ff), never one
// that is taken, and the log says so.
TEST(OutboundTest, NamesPassOverPacketsThatWaitEvenPastTheCountersOfTheMinute) {
  testing_support::TempDir dir;
  ASSERT_TRUE(platform::WriteWholeFile("0307043b.PKT.0000fffb.TH0.packing", "packet"));
  EXPECT_EQ(GatewayRun(At(7, 4, 59)).Names(gateway::kExportMode),
            (std::vector<std::string>{"0307043c.PKT", "0307043d.PKT", "0307043e.PKT"}));
  for (int k = 0; k < 256; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, k % 3 ? "030705%02x.%s" : "030705%02X.%s", k, k % 2 ? "PKT" : "PK$");
    ASSERT_TRUE(platform::WriteWholeFile(name, "packet"));
  }
  ASSERT_TRUE(platform::WriteWholeFile("03076001.PKT", "packet"));
  ASSERT_EQ(::symlink("nowhere", "03076003.pk$"), 0);
  GatewayRun run(At(7, 5, 0));
  run.ctx.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  EXPECT_EQ(run.Names(gateway::kTossMode),
            (std::vector<std::string>{"03076000.PKT", "03076002.PKT", "03076004.PKT", "03076005.PKT",
                                      "03076006.PKT", "03076007.PKT"}));
  run.ctx.logFile.Flush();
  EXPECT_NE(platform::ReadWholeFile("MARLOCK.LOG").value_or("").find(
                "Packet   : every name of the minute 030705 is taken in , 03076000.PKT used instead"),
            std::string::npos);
}

TEST(OutboundTest, PacketHeaderCarriesTheRunStampAndTheAddressTowardsTheNode) {
  testing_support::TempDir dir;
  GatewayRun run(At(7, 4, 59));
  run.Names(gateway::kExportMode);
  platform::File& file = gateway::OpenNodePacket(run.ctx, 1, gateway::kExportSet);
  file.Flush();
  const std::string bytes = platform::ReadWholeFile(gateway::OpenPacketPath(run.ctx, 1, gateway::kExportSet)).value_or("");
  ASSERT_EQ(bytes.size(), gateway::kPacketHeaderSize);
  const gateway::PacketHeader h = gateway::DecodePacketHeader(reinterpret_cast<const std::uint8_t*>(bytes.data()));
  EXPECT_EQ(h.year, 1992);
  EXPECT_EQ(h.month, 11) << "December, counted from 0";
  EXPECT_EQ(h.day, 3);
  EXPECT_EQ(h.hour, 7);
  EXPECT_EQ(h.minute, 4);
  EXPECT_EQ(h.second, 59);
  EXPECT_EQ(h.packetType, 2);
  EXPECT_EQ(h.productCode, 0x6B);
  EXPECT_EQ(h.serialNo, 1);
  // Node 2:5/4 is reached through the AKA 2:6/1.
  EXPECT_EQ(h.origZone, 2);
  EXPECT_EQ(h.origNet, 6);
  EXPECT_EQ(h.origNode, 1);
  EXPECT_EQ(h.destZone, 2);
  EXPECT_EQ(h.destNet, 5);
  EXPECT_EQ(h.destNode, 4);
  EXPECT_EQ(bytes.substr(26, 8), std::string(8, '\0'));
  const gateway::PacketAddresses a = gateway::HeaderAddresses(h);
  EXPECT_TRUE(a.pointsKnown);
  EXPECT_EQ(a.orig, (gateway::FidoAddress{2, 6, 1, 0}));
  EXPECT_EQ(a.dest, (gateway::FidoAddress{2, 5, 4, 0}));
}

// A packet carries the node's packet password: readable by its owner and
// group only, whatever the umask.
TEST(OutboundTest, PacketIsNotReadableByOthersWhateverTheUmask) {
  for (const mode_t mask : {mode_t(022), mode_t(000), mode_t(077)}) {
    SCOPED_TRACE(mask);
    testing_support::TempDir dir;
    GatewayRun run(At(7, 4, 59));
    run.ctx.cfg.nodes[0].packetPassword = "Sesame";
    run.Names(gateway::kExportMode);
    const mode_t saved = ::umask(mask);
    gateway::OpenNodePacket(run.ctx, 0, gateway::kExportSet).Flush();
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(gateway::OpenPacketPath(run.ctx, 0, gateway::kExportSet).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode_t(0640));
    EXPECT_EQ(::umask(saved), saved) << "the umask is as it was";
  }
}

// Each point of ours gets packets addressed to it, not to the first point:
// the points are in the 2+ fields of the header.
TEST(OutboundTest, PacketHeaderNamesThePointItIsFor) {
  testing_support::TempDir dir;
  GatewayRun run(At(7, 4, 59));
  run.ctx.cfg.nodes[0].address = {2, 5, 2, 1};
  run.ctx.cfg.nodes[2].address = {2, 5, 2, 2};
  run.Names(gateway::kExportMode);
  const std::vector<std::pair<int, gateway::FidoAddress>> cases = {
      {0, {2, 5, 2, 1}}, {1, {2, 5, 4, 0}}, {2, {2, 5, 2, 2}}};
  for (const auto& [node, to] : cases) {
    SCOPED_TRACE(node);
    gateway::OpenNodePacket(run.ctx, node, gateway::kExportSet).Flush();
    const std::string bytes =
        platform::ReadWholeFile(gateway::OpenPacketPath(run.ctx, node, gateway::kExportSet)).value_or("");
    ASSERT_EQ(bytes.size(), gateway::kPacketHeaderSize);
    const gateway::PacketAddresses a =
        gateway::HeaderAddresses(gateway::DecodePacketHeader(reinterpret_cast<const std::uint8_t*>(bytes.data())));
    EXPECT_TRUE(a.pointsKnown);
    const gateway::FidoAddress from = node == 1 ? gateway::FidoAddress{2, 6, 1, 0} : gateway::FidoAddress{2, 5, 2, 0};
    EXPECT_EQ(a.orig, from);
    EXPECT_EQ(a.dest, to);
  }
}

}  // namespace
