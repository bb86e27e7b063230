// The packet header's addresses: what a plain type-2 header, a 2+ header
// and a header whose capability word does not validate tell the reader,
// and the 2+ header we write, byte for byte and read back.
#include "gateway/core/packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/gateway/fixture_bytes.h"

namespace {

using fixture_bytes::Le16;

struct Address {
  std::uint16_t zone, net, node, point;
};

// A 58-byte header written from the layout: the FTS-0001 fields, then the
// 2+ fields from offset 38 as given (capability copy at 40, capability at
// 44, zones at 46 and 48, points at 50 and 52).
std::string RawHeader(Address from, Address to, std::uint16_t auxNet, std::uint16_t copy, std::uint16_t capability,
                      Address plusFrom, Address plusTo) {
  std::string h;
  for (std::uint16_t v : {from.node, to.node, std::uint16_t(1992), std::uint16_t(11), std::uint16_t(31),
                          std::uint16_t(23), std::uint16_t(59), std::uint16_t(58), std::uint16_t(0), std::uint16_t(2),
                          from.net, to.net}) {
    h += Le16(v);
  }
  h += "\x6B\x01";
  h += std::string(8, '\0');
  h += Le16(from.zone) + Le16(to.zone);
  h += Le16(auxNet) + Le16(copy) + std::string(2, '\0') + Le16(capability);
  h += Le16(plusFrom.zone) + Le16(plusTo.zone) + Le16(plusFrom.point) + Le16(plusTo.point);
  h += std::string(4, '\0');
  return h;
}

gateway::PacketAddresses Read(const std::string& bytes) {
  return gateway::HeaderAddresses(gateway::DecodePacketHeader(reinterpret_cast<const std::uint8_t*>(bytes.data())));
}

TEST(PacketHeaderTest, WhatTheReaderTakesFromAHeader) {
  struct Case {
    const char* what;
    std::string header;
    gateway::FidoAddress orig, dest;
    bool pointsKnown;
  };
  const Address none{0, 0, 0, 0};
  const std::vector<Case> cases = {
      {"plain type 2: no points", RawHeader({2, 5, 9, 0}, {2, 5, 2, 0}, 0, 0, 0, none, none), {2, 5, 9, 0},
       {2, 5, 2, 0}, false},
      {"type 2 with stray fill: still no points",
       RawHeader({2, 5, 9, 0}, {2, 5, 2, 0}, 0, 0, 0, {3, 0, 0, 4}, {3, 0, 0, 6}), {2, 5, 9, 0}, {2, 5, 2, 0}, false},
      {"2+: points and the 2+ zones", RawHeader({2, 5, 9, 0}, {2, 5, 2, 0}, 0, 0x0100, 0x0001, {3, 0, 0, 4}, {3, 0, 0, 6}),
       {3, 5, 9, 4}, {3, 5, 2, 6}, true},
      {"2+ with 2+ zones left 0: the type-2 zones",
       RawHeader({2, 5, 9, 0}, {2, 5, 2, 0}, 0, 0x0100, 0x0001, {0, 0, 0, 4}, {0, 0, 0, 0}), {2, 5, 9, 4},
       {2, 5, 2, 0}, true},
      {"2+ after FSC-0048: net 0xFFFF and the boss net in auxNet",
       RawHeader({2, 0xFFFF, 9, 0}, {2, 5, 2, 0}, 5, 0x0100, 0x0001, {2, 0, 0, 4}, {2, 0, 0, 0}), {2, 5, 9, 4},
       {2, 5, 2, 0}, true},
      {"capability copy not byte-swapped: type 2",
       RawHeader({2, 5, 9, 0}, {2, 5, 2, 0}, 0, 0x0001, 0x0001, {2, 0, 0, 4}, {2, 0, 0, 6}), {2, 5, 9, 0},
       {2, 5, 2, 0}, false},
      {"capability copy missing: type 2",
       RawHeader({2, 5, 9, 0}, {2, 5, 2, 0}, 0, 0, 0x0001, {2, 0, 0, 4}, {2, 0, 0, 6}), {2, 5, 9, 0}, {2, 5, 2, 0},
       false},
      {"copy matches but bit 0 is not set: type 2",
       RawHeader({2, 5, 9, 0}, {2, 5, 2, 0}, 0, 0x0200, 0x0002, {2, 0, 0, 4}, {2, 0, 0, 6}), {2, 5, 9, 0},
       {2, 5, 2, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(c.header.size(), gateway::kPacketHeaderSize);
    const gateway::PacketAddresses a = Read(c.header);
    EXPECT_EQ(a.orig, c.orig);
    EXPECT_EQ(a.dest, c.dest);
    EXPECT_EQ(a.pointsKnown, c.pointsKnown);
  }
}

TEST(PacketHeaderTest, TheTwoPlusHeaderWeWriteIsReadBackAndKeepsTheTypeTwoFields) {
  struct Case {
    const char* what;
    gateway::FidoAddress from, to;
  };
  const std::vector<Case> cases = {
      {"node to node", {2, 5, 2, 0}, {2, 5, 9, 0}},
      {"point to its boss", {2, 5, 9, 1}, {2, 5, 9, 0}},
      {"boss to its second point", {2, 5, 9, 0}, {2, 5, 9, 2}},
      {"across zones, high numbers", {1, 32000, 30000, 7}, {3, 1, 1, 32767}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gateway::PacketHeader h;
    h.year = 1992;
    h.month = 11;
    h.password = gateway::PacketPasswordField("Pw");
    gateway::SetHeaderAddresses(h, c.from, c.to);
    const gateway::PacketHeaderBytes encoded = gateway::EncodePacketHeader(h);
    const std::string bytes(encoded.begin(), encoded.end());
    const auto word = [&](std::size_t at) { return fixture_bytes::GetLe16(bytes, at); };
    // A type-2 reader finds the node addresses where it always did.
    EXPECT_EQ(word(0), std::uint16_t(c.from.node));
    EXPECT_EQ(word(2), std::uint16_t(c.to.node));
    EXPECT_EQ(word(18), 2);
    EXPECT_EQ(word(20), std::uint16_t(c.from.net));
    EXPECT_EQ(word(22), std::uint16_t(c.to.net));
    EXPECT_EQ(bytes.substr(24, 2), "\x6B\x01");
    EXPECT_EQ(bytes.substr(26, 8), std::string("Pw\0\0\0\0\0\0", 8));
    EXPECT_EQ(word(34), std::uint16_t(c.from.zone));
    EXPECT_EQ(word(36), std::uint16_t(c.to.zone));
    // The 2+ fields.
    EXPECT_EQ(word(38), 0);
    EXPECT_EQ(bytes.substr(40, 2), std::string("\x00\x01", 2));
    EXPECT_EQ(bytes.substr(42, 2), std::string(2, '\0'));
    EXPECT_EQ(bytes.substr(44, 2), std::string("\x01\x00", 2));
    EXPECT_EQ(word(46), std::uint16_t(c.from.zone));
    EXPECT_EQ(word(48), std::uint16_t(c.to.zone));
    EXPECT_EQ(word(50), std::uint16_t(c.from.point));
    EXPECT_EQ(word(52), std::uint16_t(c.to.point));
    EXPECT_EQ(bytes.substr(54), std::string(4, '\0'));

    const gateway::PacketAddresses a = Read(bytes);
    EXPECT_TRUE(a.pointsKnown);
    EXPECT_EQ(a.orig, c.from);
    EXPECT_EQ(a.dest, c.to);
    const gateway::PacketHeaderBytes again =
        gateway::EncodePacketHeader(gateway::DecodePacketHeader(encoded.data()));
    EXPECT_EQ(again, encoded);
  }
}

}  // namespace
