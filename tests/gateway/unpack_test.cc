// Inbound unpacking: which node sent a bundle, by its name; the unpacker run
// through the PKUNZIP front-end on bundles made by Debian's zip; failures and
// the BAD directory; the order of the packet list.
#include "gateway/unpack.h"

#include <gtest/gtest.h>

#include "tests/gateway/mailer_fixture.h"

namespace {

using namespace mailer_testing;
using gateway::FidoAddress;

class UnpackTest : public MailerTest {
 protected:
  // A ZIP bundle in in/ holding one packet `packet` with `bytes`.
  void MakeBundle(const std::string& name, const std::string& packet, const std::string& bytes) {
    fs::create_directories("scratch");
    ASSERT_TRUE(platform::WriteWholeFile("scratch/" + packet, bytes));
    auto r = testing_support::RunProgram({"/usr/bin/zip", "-q", "-j", "-m", "scratch/bundle.zip", "scratch/" + packet});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::rename("scratch/bundle.zip", fs::path("in") / name);
  }
};

TEST_F(UnpackTest, BundleNameTellsWhichNodeSentIt) {
  struct Case {
    const char* what;
    FidoAddress origin;
    std::vector<std::pair<FidoAddress, int>> akas;
    std::vector<std::pair<gateway::NodeRecord, int>> nodes;   // node, useAka
    const char* bundle;
    bool unpacked;
  };
  const Case cases[] = {
      {"node 7 to origin 2", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00000005.TU3", true},
      {"negative node difference", {2, 5, 7, 0}, {}, {{Node(2, 5, 2), 0}}, "0000FFFB.MO0", true},
      {"hexadecimal in lower case", {2, 5, 7, 0}, {}, {{Node(2, 5, 2), 0}}, "0000fffb.mo0", true},
      {"today or another day", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00000005.SA9", true},
      {"net difference", {2, 5, 2, 0}, {}, {{Node(2, 7, 2), 0}}, "00020000.SU0", true},
      {"not from this node", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00010005.TU3", false},
      {"second node", {2, 5, 2, 0}, {}, {{Node(2, 5, 8), 0}, {Node(2, 5, 7), 0}}, "00000005.TH0", true},
      {"boss of this point", {2, 5, 2, 26}, {}, {{Node(2, 5, 2), 0}}, "P000001A.WE0", true},
      {"another point's boss", {2, 5, 2, 26}, {}, {{Node(2, 5, 2), 0}}, "P000001B.WE0", false},
      {"through the node's AKA", {2, 5, 2, 0}, {{{2, 6, 1, 0}, 1}}, {{Node(2, 6, 9), 1}}, "00000008.FR1", true},
      {"AKA node against origin", {2, 5, 2, 0}, {{{2, 6, 1, 0}, 1}}, {{Node(2, 6, 9), 1}}, "00010007.FR1", false},
      {"useAka naming no AKA", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 4}}, "00000005.FR1", true},
      {"no weekday extension", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00000005.ZIP", false},
      {"no hexadecimal name", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "0000000G.MO0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"in", "work"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    ctx_.cfg.origin = c.origin;
    ctx_.cfg.akas.clear();
    for (const auto& [address, number] : c.akas) AddAka(address, std::uint8_t(number));
    ctx_.cfg.nodes.clear();
    for (const auto& [node, useAka] : c.nodes) {
      AddNode(node);
      ctx_.cfg.nodes.back().useAka = std::uint8_t(useAka);
    }
    MakeBundle(c.bundle, "0F000002.PKT", "packet bytes");
    EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
    EXPECT_EQ(Read("work/0F000002.PKT"), c.unpacked ? "packet bytes" : "<missing>");
    EXPECT_EQ(Exists(fs::path("in") / c.bundle), !c.unpacked);
  }
}

TEST_F(UnpackTest, FailedBundleGoesToBadAndTheRunGoesOn) {
  AddNode(Node(2, 5, 7));
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  platform::WriteWholeFile("in/00000005.MO0", "no archive at all");
  MakeBundle("00000005.TU0", "1A000001.PKT", "good");

  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  EXPECT_EQ(console_.err,
            "ERROR: Called program has returned exit code 9\n\a"
            "File 00000005.MO0 has been moved to BAD directory\n\a");
  EXPECT_EQ(Read("bad/00000005.MO0"), "no archive at all");
  EXPECT_EQ(Entries("in"), std::vector<std::string>{});
  EXPECT_EQ(Read("work/1A000001.PKT"), "good");
  ctx_.logFile.Close();
  EXPECT_EQ(Read("MARLOCK.LOG"),
            "\n             UNZIP    : 00000005.MO0"
            "\n             ERROR: Called program has returned exit code 9"
            "\n             File 00000005.MO0 has been moved to BAD directory"
            "\n             UNZIP    : 00000005.TU0");
}

TEST_F(UnpackTest, FailedBundleStaysWithoutBadDirectory) {
  AddNode(Node(2, 5, 7));
  ctx_.cfg.badPath.clear();
  platform::WriteWholeFile("in/00000005.MO0", "no archive at all");
  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  EXPECT_EQ(console_.err, "ERROR: Called program has returned exit code 9\n\a");
  EXPECT_EQ(Read("in/00000005.MO0"), "no archive at all");
  EXPECT_EQ(Entries("bad"), std::vector<std::string>{});
}

TEST_F(UnpackTest, MissingUnpackerLeavesTheBundleAndTriesTheNextNode) {
  // Two nodes of the same name differences: 2:5/7 and 3:5/7.
  AddNode(Node(2, 5, 7));
  AddNode(Node(3, 5, 7));
  ctx_.cfg.unpackers[gateway::kArc] = "marlock-test-no-such-unpacker";
  ctx_.cfg.nodes[0].archiver = gateway::kArc;
  MakeBundle("00000005.MO0", "0F000002.PKT", "pkt");
  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  EXPECT_EQ(console_.err, "ERROR: Cannot execute external program! \n\aReason: marlock-test-no-such-unpacker: No such file or directory\n");
  EXPECT_EQ(Read("work/0F000002.PKT"), "pkt");   // the second node's PKUNZIP did it
  EXPECT_FALSE(Exists("in/00000005.MO0"));
}

TEST_F(UnpackTest, PacketsAreListedInNameOrder) {
  for (const char* name : {"1A000001.PKT", "0F000002.PKT", "0a000003.pkt", "notes.txt", "a.pkt.bak"}) {
    platform::WriteWholeFile(std::string("work/") + name, "");
  }
  fs::create_directory("work/DIR.PKT");
  // DOS listed upper-case names: a lower-case name sorts as its upper case.
  EXPECT_EQ(gateway::ListInboundPackets(ctx_, "work/"),
            (std::vector<std::string>{"0a000003.pkt", "0F000002.PKT", "1A000001.PKT"}));
  EXPECT_EQ(gateway::ListInboundPackets(ctx_, "bad/"), std::vector<std::string>{});
}

}  // namespace
