// Netmail for binkd: stored messages for other systems become netmail
// packets in the BinkleyTerm-style outbound, and packets that binkd leaves in
// the inbound join the unpacked ones in WORK.
#include "gateway/export/netmail_packer.h"

#include <gtest/gtest.h>

#include "gateway/import/netmail.h"
#include "gateway/import/unpack.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/gateway/mailer_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace mailer_testing;
using fixture_bytes::GetLe16;
using fixture_bytes::Le16;

struct Stored {
  std::uint16_t destZone = 2, destNet = 5, destNode = 9;
  std::uint16_t origZone = 2, origNet = 5, origNode = 2;
  std::uint16_t attribute = 0x0181;   // private, kill/sent, local
  std::uint16_t cost = 1;
  std::string from = "John Smith", to = "Carol Cee", subject = "Packed for binkd";
  std::string date = "07 Dec 92  04:20:00";
  std::string text = "\x01MSGID: 2:5/2@fidonet.org 2b1c3d4e\r\nHello Carol.\r\n--- Marlock v1.3 \r\n\r\n";
};

std::string NulPadded(const std::string& s, std::size_t width) {
  std::string r = s.substr(0, width - 1);
  r.resize(width, '\0');
  return r;
}

// A stored message as the netmail directory holds it: the 190-byte header,
// the text and its NUL.
std::string StoredBytes(const Stored& m) {
  std::string b = NulPadded(m.from, 36) + NulPadded(m.to, 36) + NulPadded(m.subject, 72) + NulPadded(m.date, 20);
  for (std::uint16_t v : {std::uint16_t(0), m.destNode, m.origNode, m.cost, m.origNet, m.destNet, m.destZone,
                          m.origZone, std::uint16_t(0), std::uint16_t(0), std::uint16_t(0), m.attribute,
                          std::uint16_t(0)}) {
    b += Le16(v);
  }
  return b + m.text + '\0';
}

// The type 2+ packet header the gateway writes on the fixture's Monday: the
// type-2 fields, then at offset 38 no auxNet, the capability word 0x0001
// byte-swapped, no product or revision, the capability word, both zones
// again and both points.
std::string HeaderOn7Dec92(const gateway::FidoAddress& orig, const gateway::FidoAddress& dest) {
  std::string h;
  for (int v : {int(orig.node), int(dest.node), 1992, 11, 7, 4, 28, 39, 0, 2, int(orig.net), int(dest.net)}) {
    h += Le16(std::uint16_t(v));
  }
  h += "\x6B\x01" + std::string(8, '\0') + Le16(std::uint16_t(orig.zone)) + Le16(std::uint16_t(dest.zone));
  h += Le16(0) + Le16(0x0100) + std::string(2, '\0') + Le16(0x0001);
  for (int v : {int(orig.zone), int(dest.zone), int(orig.point), int(dest.point)}) h += Le16(std::uint16_t(v));
  return h + std::string(4, '\0');
}
std::string HeaderOn7Dec92(std::int16_t origZone, std::int16_t origNet, std::int16_t origNode, std::int16_t destZone,
                           std::int16_t destNet, std::int16_t destNode) {
  return HeaderOn7Dec92({origZone, origNet, origNode, 0}, {destZone, destNet, destNode, 0});
}

std::string PackedBytes(const Stored& m, std::uint16_t attribute) {
  return Le16(2) + Le16(m.origNode) + Le16(m.destNode) + Le16(m.origNet) + Le16(m.destNet) + Le16(attribute) +
         Le16(m.cost) + m.date + '\0' + m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.text + '\0';
}

class NetmailPackerTest : public MailerTest {
 protected:
  NetmailPackerTest() {
    AddNode(Node(2, 5, 7));
    AddNode(Node(2, 5, 9));
    AddAka({2, 6, 1, 0}, 1);
    // binkd reaches 3:7/1, which has no NODE line.
    AddRoute({3, 7, 1, 0}, {{gateway::RoutePattern::kNode, 3, 7, 1}});
  }
  void AddRoute(gateway::FidoAddress node, std::vector<gateway::RoutePattern> patterns) {
    gateway::RouteRecord route;
    route.node = node;
    route.patterns = std::move(patterns);
    ctx_.cfg.routes.push_back(std::move(route));
  }
  void Put(const std::string& name, const Stored& m) { platform::WriteWholeFile("mail/" + name, StoredBytes(m)); }
};

TEST_F(NetmailPackerTest, StoredNetmailBecomesTheDestinationsPacketByteForByte) {
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  const Stored m;
  Put("12.MSG", m);
  EXPECT_EQ(gateway::PackStoredNetmail(ctx_), 1);
  ctx_.logFile.Close();
  // Private stays; kill/sent and local belong to the stored message.
  EXPECT_EQ(Read("out/00050009.OUT"), HeaderOn7Dec92(2, 5, 2, 2, 5, 9) + PackedBytes(m, 0x0001) + std::string(2, '\0'));
  EXPECT_EQ(Entries("out"), std::vector<std::string>{"00050009.OUT"}) << "no busy flag or temporary file left";
  EXPECT_EQ(Entries("mail"), std::vector<std::string>{}) << "a kill/sent message goes once packed";
  console_.Flush();
  EXPECT_EQ(console_.out, "Packed   : 12.MSG to 2:5/9 (00050009.OUT)\n");
  EXPECT_NE(Read("MARLOCK.LOG").find("Packed   : 12.MSG to 2:5/9 (00050009.OUT)"), std::string::npos);
}

// Where each message goes, and what becomes of its stored message.
TEST_F(NetmailPackerTest, FlavourZoneAndWhatStaysBehind) {
  struct Case {
    const char* what;
    std::uint16_t attribute, destZone, destNet, destNode, origNode;
    std::string packet;   // "" when the message is not packed
    int attributeAfter;   // -1: the stored message is gone
  };
  const Case cases[] = {
      {"crash", 0x0083, 2, 5, 9, 2, "out/00050009.CUT", -1},
      {"hold, kept", 0x0201, 2, 5, 9, 2, "out/00050009.HUT", 0x0209},
      {"in transit from 5/1: the packet is still ours", 0x0021, 2, 5, 9, 1, "out/00050009.OUT", -1},
      {"kept and marked sent", 0x0001, 2, 5, 9, 2, "out/00050009.OUT", 0x0009},
      {"another zone, no address there", 0x0181, 3, 7, 1, 2, "out.003/00070001.OUT", -1},
      {"no zone in the header", 0x0181, 0, 5, 9, 2, "out/00050009.OUT", -1},
      {"sent already", 0x0089, 2, 5, 9, 2, "", 0x0089},
      {"file attach", 0x0191, 2, 5, 9, 2, "", 0x0191},
      {"for this system", 0x0181, 2, 5, 2, 2, "", 0x0181},
      {"for an AKA", 0x0181, 2, 6, 1, 2, "", 0x0181},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("out");
    fs::remove_all("out.003");
    fs::create_directory("out");
    Stored m;
    m.attribute = c.attribute;
    m.destZone = c.destZone;
    m.destNet = c.destNet;
    m.destNode = c.destNode;
    m.origNode = c.origNode;
    Put("3.MSG", m);
    EXPECT_EQ(gateway::PackStoredNetmail(ctx_), c.packet.empty() ? 0 : 1);
    if (c.packet.empty()) {
      EXPECT_EQ(Entries("out"), std::vector<std::string>{});
    } else {
      const std::uint16_t zone = c.destZone ? c.destZone : 2;
      EXPECT_EQ(Read(c.packet), HeaderOn7Dec92(2, 5, 2, zone, c.destNet, c.destNode) +
                                    PackedBytes(m, std::uint16_t(c.attribute & 0x0003)) + std::string(2, '\0'));
    }
    if (c.attributeAfter < 0) {
      EXPECT_FALSE(Exists("mail/3.MSG"));
    } else {
      const std::string after = Read("mail/3.MSG");
      m.attribute = std::uint16_t(c.attributeAfter);
      EXPECT_EQ(after, StoredBytes(m));
    }
    fs::remove("mail/3.MSG");
  }
}

// The packet is this system's: from the address it uses towards a
// configured node, or from its address in the destination's zone.
TEST_F(NetmailPackerTest, PacketComesFromTheAddressUsedTowardsTheDestination) {
  ctx_.cfg.nodes[0].useAka = 1;   // 2:6/1 towards 2:5/7
  AddAka({3, 9, 1, 0}, 2);
  Stored toHub, toZone3;
  toHub.destNode = 7;
  toZone3.destZone = 3;
  toZone3.destNet = 7;
  toZone3.destNode = 1;
  Put("1.MSG", toHub);
  Put("2.MSG", toZone3);
  ASSERT_EQ(gateway::PackStoredNetmail(ctx_), 2);
  EXPECT_EQ(Read("out/00050007.OUT").substr(0, 58), HeaderOn7Dec92(2, 6, 1, 2, 5, 7));
  EXPECT_EQ(Read("out.003/00070001.OUT").substr(0, 58), HeaderOn7Dec92(3, 9, 1, 3, 7, 1));
}

// binkd has no stored messages to give a point of this system when it
// calls: its netmail waits in the point's own outbound, in a packet whose
// header names the point (a packet to 2:5/2 alone would be the boss's).
TEST_F(NetmailPackerTest, NetmailForAPointOfThisSystemWaitsInThePointsOutbound) {
  Stored m;
  m.destNode = 2;
  m.text = "\x01TOPT 3\r\n" + m.text;
  Put("1.MSG", m);
  ASSERT_EQ(gateway::PackStoredNetmail(ctx_), 1);
  const std::string packet = Read("out/00050002.pnt/00000003.OUT");
  EXPECT_EQ(packet, HeaderOn7Dec92({2, 5, 2, 0}, {2, 5, 2, 3}) + PackedBytes(m, 0x0001) + std::string(2, '\0'));
  EXPECT_FALSE(Exists("mail/1.MSG"));
  // As the point's tosser reads the header.
  ASSERT_GE(packet.size(), 58u);
  EXPECT_EQ(GetLe16(packet, 44), 0x0001) << "capability word: 2+";
  EXPECT_EQ(GetLe16(packet, 40), 0x0100) << "its byte-swapped copy";
  EXPECT_EQ(GetLe16(packet, 48), 2) << "destination zone, 2+";
  EXPECT_EQ(GetLe16(packet, 52), 3) << "destination point";
  EXPECT_EQ(GetLe16(packet, 50), 0) << "origin point: the boss has none";
}

// A route node may be a point; its packet carries the point, and this
// system's own point address where it sends from one.
TEST_F(NetmailPackerTest, PacketForARoutePointNamesBothPoints) {
  ctx_.cfg.origin = {2, 5, 2, 4};
  AddRoute({2, 8, 1, 2}, {{gateway::RoutePattern::kNet, 2, 88, 0}});
  Stored m;
  m.destNet = 88;
  m.destNode = 5;
  Put("1.MSG", m);
  ASSERT_EQ(gateway::PackStoredNetmail(ctx_), 1);
  const std::string packet = Read("out/00080001.pnt/00000002.OUT");
  ASSERT_GE(packet.size(), 58u);
  EXPECT_EQ(packet.substr(0, 58), HeaderOn7Dec92({2, 5, 2, 4}, {2, 8, 1, 2}));
}

TEST_F(NetmailPackerTest, LaterMessagesJoinTheWaitingPacket) {
  Stored first, second;
  second.from = "Jane Doe";
  second.text = "Second.\r\n";
  Put("1.MSG", first);
  ASSERT_EQ(gateway::PackStoredNetmail(ctx_), 1);
  Put("2.MSG", second);
  env_.Set([] {
    platform::LocalTime t = Monday();
    t.hour = 5;
    return t;
  }());
  ASSERT_EQ(gateway::PackStoredNetmail(ctx_), 1);
  // One packet, its first header, both messages, one end mark.
  EXPECT_EQ(Read("out/00050009.OUT"), HeaderOn7Dec92(2, 5, 2, 2, 5, 9) + PackedBytes(first, 1) +
                                          PackedBytes(second, 1) + std::string(2, '\0'));
}

TEST_F(NetmailPackerTest, DamagedPacketIsNotAddedToAndTheMessageWaits) {
  const std::string damaged = HeaderOn7Dec92(2, 5, 2, 2, 5, 9) + "\x02\x00 cut short";
  platform::WriteWholeFile("out/00050009.OUT", damaged);
  Put("4.MSG", Stored{});
  EXPECT_EQ(gateway::PackStoredNetmail(ctx_), 0);
  EXPECT_EQ(Read("out/00050009.OUT"), damaged);
  EXPECT_EQ(Read("mail/4.MSG"), StoredBytes(Stored{}));
  console_.Flush();
  EXPECT_NE(console_.err.find("ERROR: Damaged netmail packet out/00050009.OUT"), std::string::npos) << console_.err;
}

TEST_F(NetmailPackerTest, OtherMailersAndShortFilesAreLeftAlone) {
  platform::WriteWholeFile("mail/5.MSG", std::string(100, 'x'));
  EXPECT_EQ(gateway::PackStoredNetmail(ctx_), 0);
  Put("6.MSG", Stored{});
  for (std::int16_t mailer : {gateway::kFrontDoor, gateway::kInterMail, gateway::kInterfaceNone}) {
    ctx_.cfg.interfaceType = mailer;
    EXPECT_EQ(gateway::PackStoredNetmail(ctx_), 0);
  }
  EXPECT_EQ(Entries("out"), std::vector<std::string>{});
  EXPECT_EQ(Entries("mail"), (std::vector<std::string>{"5.MSG", "6.MSG"}));
}

using testing_support::TimeZone;

TEST_F(NetmailPackerTest, EachAddressGoesToItsNextHop) {
  using gateway::NetmailHop;
  using gateway::RoutePattern;
  ctx_.cfg.routes.clear();
  AddRoute({2, 5, 7, 0}, {{RoutePattern::kNet, 2, 30, 0}, {RoutePattern::kZone, 1, 0, 0}});
  AddRoute({2, 5, 9, 0}, {{RoutePattern::kNode, 2, 40, 1}, {RoutePattern::kZone, 2, 0, 0}});
  AddRoute({3, 7, 1, 0}, {{RoutePattern::kNode, 3, 7, 1}});
  struct Case {
    const char* what;
    gateway::FidoAddress to;
    NetmailHop::Way way;
    gateway::FidoAddress node;
  };
  const Case cases[] = {
      {"a point of this system", {2, 5, 2, 3}, NetmailHop::kDirect, {2, 5, 2, 3}},
      {"a point of an AKA", {2, 6, 1, 4}, NetmailHop::kDirect, {2, 6, 1, 4}},
      {"a configured node, before any route", {2, 5, 9, 0}, NetmailHop::kDirect, {2, 5, 9, 0}},
      {"a net pattern", {2, 30, 4, 0}, NetmailHop::kRouted, {2, 5, 7, 0}},
      {"a zone pattern", {1, 100, 1, 0}, NetmailHop::kRouted, {2, 5, 7, 0}},
      {"a node pattern of the second line", {2, 40, 1, 0}, NetmailHop::kRouted, {2, 5, 9, 0}},
      {"the first line matching wins", {2, 30, 40, 0}, NetmailHop::kRouted, {2, 5, 7, 0}},
      {"the zone of the second line", {2, 99, 99, 0}, NetmailHop::kRouted, {2, 5, 9, 0}},
      {"a route to the node itself", {3, 7, 1, 0}, NetmailHop::kDirect, {3, 7, 1, 0}},
      {"no route in that zone", {3, 8, 1, 0}, NetmailHop::kHeld, {3, 8, 1, 0}},
      {"no route at all", {4, 1, 1, 0}, NetmailHop::kHeld, {4, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NetmailHop hop = gateway::NetmailNextHop(ctx_.cfg, c.to);
    EXPECT_EQ(hop.way, c.way);
    EXPECT_EQ(hop.node, c.node);
  }
  // A default route, after the others, takes what they leave.
  AddRoute({2, 5, 7, 0}, {{RoutePattern::kAny, 0, 0, 0}});
  EXPECT_EQ(gateway::NetmailNextHop(ctx_.cfg, {4, 1, 1, 0}).node, (gateway::FidoAddress{2, 5, 7, 0}));
  EXPECT_EQ(gateway::NetmailNextHop(ctx_.cfg, {2, 99, 1, 0}).node, (gateway::FidoAddress{2, 5, 9, 0}));
}

TEST_F(NetmailPackerTest, ViaLineIsWrittenInUtc) {
  const TimeZone eastern("EST5");
  EXPECT_EQ(gateway::ViaLine({2, 5, 2, 0}, Monday()), "\x01Via 2:5/2 @19921207.092839.UTC marlock 1.3\r");
  EXPECT_EQ(gateway::ViaLine({2, 5, 2, 1}, Monday()), "\x01Via 2:5/2.1 @19921207.092839.UTC marlock 1.3\r");
}

// Netmail for a system binkd does not reach goes in the route node's
// packet, as normal mail, with this system's Via line; netmail with no way
// out stays where it is.
TEST_F(NetmailPackerTest, StoredNetmailIsPackedForTheRouteNodeOrHeld) {
  const TimeZone utc("UTC0");
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  ctx_.cfg.nodes[0].packetPassword = "SECRET";
  AddRoute({2, 5, 7, 0}, {{gateway::RoutePattern::kNet, 2, 30, 0}});
  const std::string via = "\x01Via 2:5/2 @19921207.042839.UTC marlock 1.3\r";
  Stored crash;
  crash.destNet = 30;
  crash.destNode = 4;
  crash.attribute = 0x0083;   // private, crash, kill/sent
  Stored passing = crash;     // in transit, routed here before
  passing.attribute = 0x0021;
  passing.text = "Passing through.\r\x01Via 2:5/2 @19921206.120000.UTC marlock 1.3\r";
  Stored unreachable;
  unreachable.destZone = 4;
  unreachable.destNet = 1;
  unreachable.destNode = 1;
  Put("1.MSG", crash);
  Put("2.MSG", passing);
  Put("3.MSG", unreachable);
  EXPECT_EQ(gateway::PackStoredNetmail(ctx_), 2);
  ctx_.logFile.Close();

  Stored crashWithVia = crash;
  crashWithVia.text += via;
  std::string header = HeaderOn7Dec92(2, 5, 2, 2, 5, 7);
  header.replace(26, 6, "SECRET");
  EXPECT_EQ(Read("out/00050007.OUT"),
            header + PackedBytes(crashWithVia, 0x0003) + PackedBytes(passing, 0x0001) + std::string(2, '\0'));
  EXPECT_EQ(Entries("out"), std::vector<std::string>{"00050007.OUT"}) << "no crash packet for 2:30/4";
  EXPECT_EQ(Entries("mail"), std::vector<std::string>{"3.MSG"});
  EXPECT_EQ(Read("mail/3.MSG"), StoredBytes(unreachable));
  const std::string log = Read("MARLOCK.LOG");
  EXPECT_NE(log.find("Packed   : 1.MSG to 2:30/4 via 2:5/7 (00050007.OUT)"), std::string::npos) << log;
  EXPECT_NE(log.find("Held     : 3.MSG to 4:1/1, no NODE line and no ROUTE for it, left in mail/"), std::string::npos)
      << log;
}

// Netmail is taken from anyone: a packet from a node without a NODE line
// joins WORK too (its echomail goes to LOST when it is tossed).
TEST_F(NetmailPackerTest, InboundPacketsJoinWorkWhoeverSentThem) {
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  const std::string fromHub = HeaderOn7Dec92(2, 5, 7, 2, 5, 2) + std::string(2, '\0');
  const std::string fromStranger = HeaderOn7Dec92(2, 5, 99, 2, 5, 2) + std::string(2, '\0');
  const std::string waiting = HeaderOn7Dec92(2, 5, 7, 2, 5, 2) + "waiting";
  platform::WriteWholeFile("in/1a2b3c4d.pkt", fromHub);
  platform::WriteWholeFile("in/5e6f7a8b.pkt", fromStranger);
  platform::WriteWholeFile("in/short.pkt", "short");
  platform::WriteWholeFile("work/1a2b3c4d.pkt", waiting);   // a name WORK has already

  ctx_.cfg.interfaceType = gateway::kFrontDoor;   // FrontDoor tosses its own packets
  gateway::UnpackInbound(ctx_);
  EXPECT_EQ(Entries("in").size(), 3u);

  ctx_.cfg.interfaceType = gateway::kBinkley;
  gateway::UnpackInbound(ctx_);
  ctx_.logFile.Close();
  EXPECT_EQ(Entries("in"), (std::vector<std::string>{"short.pkt"}));
  EXPECT_EQ(Entries("work"), (std::vector<std::string>{"00000001.PKT", "1a2b3c4d.pkt", "5e6f7a8b.pkt"}));
  EXPECT_EQ(Read("work/00000001.PKT"), fromHub);
  EXPECT_EQ(Read("work/1a2b3c4d.pkt"), waiting);
  EXPECT_EQ(Read("work/5e6f7a8b.pkt"), fromStranger);
  // A packet too short for a header joins WORK once a mailer can no longer
  // be writing it; the packet reader sets it aside there.
  fs::last_write_time("in/short.pkt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  gateway::UnpackInbound(ctx_);
  EXPECT_EQ(Entries("in"), std::vector<std::string>{});
  EXPECT_EQ(Read("work/short.pkt"), "short");
  EXPECT_NE(Read("MARLOCK.LOG").find("Packet   : 5e6f7a8b.pkt from 2:5/99, no configured node: its netmail is "
                                     "taken, its echomail goes to LOST"),
            std::string::npos)
      << Read("MARLOCK.LOG");
}

}  // namespace
