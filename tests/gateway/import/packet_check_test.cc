// The checks on an inbound packet: the packet password of the node that
// sent it, written into the packets for it and checked on those from it;
// the destination; links; echomail only from a node linked to its area;
// netmail from anyone; points of type 2+ headers.
#include "gateway/import/packet_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/handoff/outbound.h"
#include "tests/gateway/import_fixture.h"

namespace {

using import_testing::Echo;
using import_testing::Le16;
using import_testing::Message;
using import_testing::Packed;
using import_testing::ReadBase;
using import_testing::ReadBytes;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

// Field order matters, since the tests fill this by position: {2, 5, 1} is 2:5/1 with the point
// left at 0, and {2, 5, 7, 4} is point 4 of 2:5/7.
struct HeaderAddress {
  std::uint16_t zone, net, node, point = 0;
};

// A packet header from `from` to `to` with `password` in its field; with
// `twoPlus` a type 2+ header (FSC-0039) that carries the points.
std::string Header(HeaderAddress from, HeaderAddress to, const std::string& password, bool twoPlus = false) {
  std::string h;
  // Twelve words make the first 24 bytes. The tenth, at offset 18, is the packet type, which a
  // later test overwrites to get a packet that is not type 2. The nets come last, well away from
  // the node numbers at the start.
  for (std::uint16_t v : {from.node, to.node, std::uint16_t(1992), std::uint16_t(11), std::uint16_t(3),
                          std::uint16_t(4), std::uint16_t(28), std::uint16_t(39), std::uint16_t(0),
                          std::uint16_t(2), from.net, to.net}) {
    h += Le16(v);
  }
  // These two bytes bring the header to 26, so the password field starts at offset 26, where the
  // last test of this file looks for it.
  h += "\x6B\x01";
  // The field is exactly eight bytes: a longer password is cut and a shorter one filled up with
  // NULs, so "Secret" is followed by two of them.
  std::string field = password.substr(0, 8);
  field.resize(8, '\0');
  h += field;
  h += Le16(from.zone) + Le16(to.zone);
  // Twenty bytes complete the 58 of a header, so offset n in the tail is offset 38 + n in the
  // packet. In a plain type 2 header they all stay zero.
  std::string tail(20, '\0');
  if (twoPlus) {
    // The explicit length is needed because the literal begins with a NUL; without it the
    // replacement would be taken as an empty string and the tail would shrink.
    tail.replace(2, 2, "\x00\x01", 2);   // the capability word's copy, bytes swapped
    tail.replace(6, 2, "\x01\x00", 2);   // capability word: type 2+
    tail.replace(8, 2, Le16(from.zone));
    tail.replace(10, 2, Le16(to.zone));
    tail.replace(12, 2, Le16(from.point));
    tail.replace(14, 2, Le16(to.point));
  }
  return h + tail;
}

std::string PacketOf(const std::string& header, const std::vector<Packed>& messages) {
  std::string p = header;
  for (const Packed& m : messages) p += Message(m);
  // A zero word where the next message would start marks the end of the packet.
  return p + std::string(2, '\0');
}

class PacketCheckTest : public import_testing::ImportTest {};

TEST_F(PacketCheckTest, PasswordAndDestinationDecideWhetherAPacketIsTossed) {
  AddNode({2, 5, 1, 0}, {1});
  // Nodes are addressed by the order of the AddNode calls, so index 0 is 2:5/1.
  ctx.cfg.nodes[0].packetPassword = "Secret";
  AddNode({2, 5, 3, 0}, {1});   // no packet password
  AddAka({1, 10, 20, 0}, 1);
  struct Case {
    std::string what;
    std::string header;
    std::string error;   // empty: tossed
  };
  // The position in this list gives the packet its name, and the expected errors spell that name
  // out. A case inserted before another one shifts the numbers, so P2.PKT and those after it would
  // have to be renamed in the texts.
  const std::vector<Case> cases = {
      {"right password", Header({2, 5, 1}, {2, 5, 7}, "Secret"), ""},
      {"letter case does not count", Header({2, 5, 1}, {2, 5, 7}, "SECRET"), ""},
      {"wrong password", Header({2, 5, 1}, {2, 5, 7}, "guess"),
       "ERROR: Packet P2.PKT from 2:5/1 has a wrong packet password, not tossed; renamed to P2.BAD"},
      {"longer than the field", Header({2, 5, 1}, {2, 5, 7}, "Secret12"),
       "ERROR: Packet P3.PKT from 2:5/1 has a wrong packet password, not tossed; renamed to P3.BAD"},
      {"missing password", Header({2, 5, 1}, {2, 5, 7}, ""),
       "ERROR: Packet P4.PKT from 2:5/1 has no packet password, not tossed; renamed to P4.BAD"},
      {"a node without a packet password", Header({2, 5, 3}, {2, 5, 7}, "anything"), ""},
      {"to an AKA", Header({2, 5, 3}, {1, 10, 20}, ""), ""},
      {"destination zone 0", Header({0, 5, 3}, {0, 5, 7}, ""), ""},
      {"wrong destination", Header({2, 5, 3}, {2, 5, 9}, ""),
       "ERROR: Packet P8.PKT from 2:5/3 is addressed to 2:5/9, not to this system, not tossed; renamed to P8.BAD"},
      {"same net/node in another zone", Header({2, 5, 3}, {3, 5, 7}, ""),
       "ERROR: Packet P9.PKT from 2:5/3 is addressed to 3:5/7, not to this system, not tossed; renamed to P9.BAD"},
      {"to a point of this system's node", Header({2, 5, 3}, {2, 5, 7, 4}, "", true),
       "ERROR: Packet P10.PKT from 2:5/3 is addressed to 2:5/7.4, not to this system, not tossed; renamed to "
       "P10.BAD"},
  };
  // Counts the accepted packets so far. Comparing it with the area's counter after each case shows
  // that a rejected packet added nothing; cases 0, 1, 5, 6 and 7 bring it to 5.
  int tossed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "P" + std::to_string(i) + ".PKT";
    // The number in the text gives each packet bytes of its own, so the comparison with the .BAD
    // file cannot succeed on the content of another case.
    const std::string bytes = PacketOf(c.header, {Echo("C_ECHO", "Message " + std::to_string(i) + "\r")});
    console.err.clear();
    EXPECT_EQ(Read(bytes, 2, name), c.error.empty() ? 0 : 1);
    if (c.error.empty()) {
      ++tossed;
      EXPECT_EQ(console.err, "");
      EXPECT_FALSE(fs::exists("work/" + name));
    } else {
      EXPECT_EQ(console.err, c.error + "\n\a");
      EXPECT_FALSE(fs::exists("work/" + name));
      EXPECT_EQ(ReadBytes("work/P" + std::to_string(i) + ".BAD"), bytes) << "kept as it came";
    }
    EXPECT_EQ(Area(0).importedCount, tossed);
  }
  // Rejections are logged, but neither the configured password nor the wrong one that was offered
  // may appear there.
  EXPECT_THAT(Log(), Not(HasSubstr("Secret")));
  EXPECT_THAT(Log(), Not(HasSubstr("guess")));
  // A set-aside packet is not read again.
  Finish();
  EXPECT_EQ(ReadBase("cecho/MSGS").messages.size(), std::size_t(tossed));
}

// Every rejection sets its packet aside the one way, beside those set aside
// before under the same name: none is overwritten, none read again.
TEST_F(PacketCheckTest, RejectedPacketsOfOneNameAreAllKept) {
  AddNode({2, 5, 1, 0}, {1});
  ctx.cfg.nodes[0].packetPassword = "right";
  const std::string wrongPassword = PacketOf(Header({2, 5, 1}, {2, 5, 7}, "wrong"), {Echo("C_ECHO", "One\r")});
  const std::string notOurs = PacketOf(Header({2, 5, 1}, {2, 5, 9}, "right"), {Echo("C_ECHO", "Two\r")});
  // Password and destination are right, so after the change to the low byte of the type word
  // nothing but the type can be the reason for the rejection.
  std::string typeOne = PacketOf(Header({2, 5, 1}, {2, 5, 7}, "right"), {Echo("C_ECHO", "Three\r")});
  typeOne[18] = 1;
  // Three packets use one name and fail for three different reasons. The first takes P.BAD, and
  // those after it take the next free names, P.B01 and P.B02.
  EXPECT_EQ(Read(wrongPassword, 2, "P.PKT"), 1);
  EXPECT_EQ(Read(notOurs, 2, "P.PKT"), 1);
  EXPECT_THAT(console.err, HasSubstr("not to this system, not tossed; renamed to P.B01"));
  EXPECT_EQ(Read(typeOne, 2, "P.PKT"), 1);
  // Comparing the contents, not just the names, shows that no later packet replaced an earlier
  // one.
  EXPECT_EQ(ReadBytes("work/P.BAD"), wrongPassword);
  EXPECT_EQ(ReadBytes("work/P.B01"), notOurs);
  EXPECT_EQ(ReadBytes("work/P.B02"), typeOne);
  EXPECT_FALSE(fs::exists("work/P.PKT"));
  EXPECT_THAT(Log(), HasSubstr("Packet   : work/P.PKT set aside as work/P.B02, is not type 2"));
  Finish();
  EXPECT_TRUE(ReadBase("cecho/MSGS").messages.empty());
}

TEST_F(PacketCheckTest, EchomailOnlyFromALinkedNodeNetmailFromAnyone) {
  AddNode({2, 5, 1, 0}, {3});        // linked to E_ECHO only
  AddNode({2, 5, 20, 0}, {1});       // a downlink of C_ECHO
  // A body without an AREA line makes this a netmail.
  Packed netmail;
  netmail.body = "To the sysop\r";
  // The sender is known here, so NOSUCH is lost only as an unknown area and its text gets no "NOT
  // LINKED" prefix.
  const std::vector<Packed> fromLinkedNode = {Echo("E_ECHO", "Linked\r"), Echo("NOSUCH", "Unknown area\r")};
  const std::vector<Packed> notLinked = {Echo("C_ECHO", "Not linked\r"), Echo("D_ECHO", "Passthru\r"), netmail};
  // All three reads return 0: a missing link diverts single messages to LOST, it does not reject
  // the packet. Mode 3 also forwards, so a C_ECHO message that slipped through would show up at
  // 2:5/20.
  EXPECT_EQ(Read(PacketOf(Header({2, 5, 1}, {2, 5, 7}, ""), fromLinkedNode), 3, "A.PKT"), 0);
  EXPECT_EQ(Read(PacketOf(Header({2, 5, 1}, {2, 5, 7}, ""), notLinked), 3, "B.PKT"), 0);
  EXPECT_EQ(Read(PacketOf(Header({2, 5, 66}, {2, 5, 7}, ""), {Echo("C_ECHO", "Stranger\r"), netmail}), 3, "C.PKT"),
            0);
  Finish();

  EXPECT_EQ(Forwarded(1), "") << "nothing reached the downlink";
  EXPECT_EQ(ReadBase("eecho/MSGS").messages.size(), 1u);
  EXPECT_TRUE(ReadBase("cecho/MSGS").messages.empty());
  const import_testing::Base lost = ReadBase("lost/LOST");
  // The order is that of the packets and of the messages in them: one unknown area, two areas
  // 2:5/1 is not linked to, and one message from the unconfigured 2:5/66.
  ASSERT_EQ(lost.messages.size(), 4u);
  EXPECT_EQ(lost.messages[0].text, "AREA: NOSUCH\xE3Unknown area\xE3\xE3");
  EXPECT_EQ(lost.messages[1].text, "NOT LINKED (2:5/1) - AREA: C_ECHO\xE3Not linked\xE3\xE3");
  EXPECT_EQ(lost.messages[2].text, "NOT LINKED (2:5/1) - AREA: D_ECHO\xE3Passthru\xE3\xE3");
  EXPECT_EQ(lost.messages[3].text, "UNKNOWN NODE (2:5/66) - AREA: C_ECHO\xE3Stranger\xE3\xE3");
  // One netmail came from the node that is not linked and one from the stranger.
  EXPECT_EQ(ReadBase("matrix/MATRIX").messages.size(), 2u);
  EXPECT_THAT(Log(), HasSubstr("Lost     : echomail in C_ECHO from 2:5/1, a node not linked to the area"));
  EXPECT_THAT(Log(), HasSubstr("Lost     : echomail in C_ECHO from 2:5/66, no configured node"));
}

TEST_F(PacketCheckTest, PointsOfATypeTwoPlusHeaderTellTheSender) {
  AddNode({2, 5, 1, 0}, {});          // the boss, linked to nothing
  AddNode({2, 5, 1, 3}, {1});         // its point, linked to C_ECHO
  ctx.cfg.nodes[1].packetPassword = "pointpw";
  EXPECT_EQ(Read(PacketOf(Header({2, 5, 1, 3}, {2, 5, 7}, "pointpw", true), {Echo("C_ECHO", "From the point\r")})),
            0);
  // FSC-0048: a point's packet may name net 0xFFFF and its boss net in auxNet.
  std::string fsc48 = Header({2, 0xFFFF, 1, 3}, {2, 5, 7}, "pointpw", true);
  // Offset 38 is the first word of the tail. With 5 there, the sender is again 2:5/1.3, whose
  // password and link apply.
  fsc48.replace(38, 2, Le16(5));
  EXPECT_EQ(Read(PacketOf(fsc48, {Echo("C_ECHO", "FSC-0048\r")}), 2, "F.PKT"), 0);
  // The same addresses in a plain type 2 header carry no point: the boss.
  EXPECT_EQ(Read(PacketOf(Header({2, 5, 1}, {2, 5, 7}, "pointpw"), {Echo("C_ECHO", "From the boss\r")}), 2, "B.PKT"),
            0);
  Finish();
  const import_testing::Base cecho = ReadBase("cecho/MSGS");
  ASSERT_EQ(cecho.messages.size(), 2u);
  EXPECT_EQ(cecho.messages[0].text, "From the point\xE3\xE3");
  EXPECT_EQ(cecho.messages[1].text, "FSC-0048\xE3\xE3");
  // The boss has no packet password, so its packet is accepted, but it is not linked to C_ECHO and
  // its message ends in LOST.
  EXPECT_EQ(ReadBase("lost/LOST").messages.size(), 1u);
}

TEST_F(PacketCheckTest, ALinkIsNeverReadAsAPacket) {
  Ready();
  import_testing::WriteBytes("private.txt", PacketOf(Header({2, 5, 1}, {2, 5, 7}, ""), {Echo("C_ECHO", "Secret\r")}));
  // The target must be absolute: a relative one would be resolved from work/ and the link would
  // point at nothing.
  fs::create_symlink(fs::absolute("private.txt"), "work/LNK.PKT");
  EXPECT_EQ(gateway::ReadPacket(ctx, "LNK.PKT", gateway::kReadImport, "work/"), 1);
  EXPECT_EQ(console.err, "ERROR: Packet LNK.PKT is no regular file, not tossed; renamed to LNK.BAD\n\a");
  // The link itself is renamed. What it points to stays where it was.
  EXPECT_TRUE(fs::is_symlink("work/LNK.BAD"));
  EXPECT_TRUE(fs::exists("private.txt"));
  Finish();
  EXPECT_TRUE(ReadBase("cecho/MSGS").messages.empty());
}

TEST_F(PacketCheckTest, PacketsForANodeCarryItsPassword) {
  AddNode({2, 5, 1, 0}, {1});
  ctx.cfg.nodes[0].packetPassword = "Secret";
  AddNode({2, 5, 3, 0}, {1});
  Ready();
  // The flush puts the header on disk before the file is read back by its path. One node uses the
  // export set and the other the forward set, so both kinds of packet are covered.
  gateway::OpenNodePacket(ctx, 0, gateway::kExportSet).Flush();
  gateway::OpenNodePacket(ctx, 1, gateway::kForwardSet).Flush();
  const std::string withPassword = ReadBytes(gateway::OpenPacketPath(ctx, 0, gateway::kExportSet));
  const std::string without = ReadBytes(gateway::OpenPacketPath(ctx, 1, gateway::kForwardSet));
  // A packet just opened holds its header and nothing else. The assertion also keeps the substr
  // calls below within the string.
  ASSERT_EQ(withPassword.size(), 58u);
  EXPECT_EQ(withPassword.substr(26, 8), std::string("Secret\0\0", 8));
  EXPECT_EQ(without.substr(26, 8), std::string(8, '\0'));
}

}  // namespace
