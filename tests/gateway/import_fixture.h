// Shared by the import tests: a gateway context in a fresh directory with a
// small configuration and empty bases, a writer of inbound packets and a
// reader of PCBoard bases and stored messages. The writers and readers do
// not use the gateway's own code, so that a fault there shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "gateway/handoff/outbound.h"
#include "gateway/handoff/outbound.h"
#include "gateway/import/packet_reader.h"
#include "gateway/store/pcboard.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/support/test_support.h"

namespace import_testing {

namespace fs = std::filesystem;

using fixture_bytes::Base;
using fixture_bytes::BaseMessage;
using fixture_bytes::GetLe16;
using fixture_bytes::GetLe32;
using fixture_bytes::Le16;
using fixture_bytes::Mbf;
using fixture_bytes::ReadBase;
using fixture_bytes::ReadBytes;
using fixture_bytes::Thursday;
using fixture_bytes::TrimRight;
using fixture_bytes::WriteBytes;

// CRC-32, reflected polynomial 0xEDB88320, bit by bit, no final inversion.
inline std::uint32_t Crc(std::uint32_t crc, const std::string& bytes) {
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return crc;
}

// A 58-byte type-2 packet header from 5/1 to 5/7, zone 2.
inline std::string PacketHeader(std::uint8_t typeLow = 2, std::uint8_t typeHigh = 0) {
  std::string h;
  for (std::uint16_t v : {1, 7, 1992, 11, 3, 4, 28, 39, 0}) h += Le16(v);
  h += char(typeLow);
  h += char(typeHigh);
  h += Le16(5) + Le16(5);
  h += '\x6B';
  h += '\x01';
  h += std::string(8, '\0');
  h += Le16(2) + Le16(2);
  h += std::string(20, '\0');
  return h;
}

// One packed message. `body` is everything after the subject's NUL: the
// AREA line, control lines and text, without the closing NUL.
struct Packed {
  std::uint16_t origNode = 1;
  std::uint16_t destNode = 7;
  std::uint16_t origNet = 5;
  std::uint16_t destNet = 5;
  std::uint16_t attribute = 0;
  std::uint16_t cost = 0;
  std::string date = "03 Dec 92  04:28:39";
  std::string to = "John Doe";
  std::string from = "Jane Roe";
  std::string subject = "Hello";
  std::string body;
  bool toHasNul = true;
};

inline std::string FixedPart(const Packed& m) {
  return Le16(2) + Le16(m.origNode) + Le16(m.destNode) + Le16(m.origNet) + Le16(m.destNet) + Le16(m.attribute) +
         Le16(m.cost);
}

inline std::string Message(const Packed& m) {
  std::string b = FixedPart(m);
  b += m.date + '\0';
  b += m.to;
  if (m.toHasNul) b += '\0';
  b += m.from + '\0';
  b += m.subject + '\0';
  b += m.body + '\0';
  return b;
}

inline std::string Packet(const std::vector<Packed>& messages) {
  std::string p = PacketHeader();
  for (const Packed& m : messages) p += Message(m);
  return p + std::string(2, '\0');
}

inline Packed Echo(const std::string& tag, const std::string& text) {
  Packed m;
  m.body = "AREA:" + tag + "\r\n" + text;
  return m;
}

// A context in a fresh current directory. origin 2:5/7; areas C_ECHO (1) in
// cecho, D_ECHO (2) passthru, E_ECHO (3) in eecho, dupe-checked; NET_MAIL in
// matrix/, LOST_MAIL in lost/; packets in work/, stored mail in mail/,
// outbound in out/. No AKAs until a test adds them; the nodes a test adds,
// then the packets' sender 2:5/1 (see Ready).
class ImportTest : public ::testing::Test {
 protected:
  ImportTest() : env(Thursday()), ctx(env, console) {
    gateway::Configuration& cfg = ctx.cfg;
    cfg.origin = {2, 5, 7, 0};
    cfg.netMailPath = "matrix/";
    cfg.lostMailPath = "lost/";
    cfg.mailPath = "mail/";
    cfg.workPath = "work/";
    cfg.outboundPath = "out/";
    cfg.mailerPath = "mailer/";
    AddArea(1, "C_ECHO", "cecho");
    AddArea(2, "D_ECHO", "decho", gateway::kPassthru);
    AddArea(3, "E_ECHO", "eecho", gateway::kDupeChecked);
    for (const char* d : {"work", "mail", "out", "mailer"}) fs::create_directories(d);
    ctx.textBuffer.assign(65535, '\0');
    ctx.logFile = platform::File::Open("MARLOCK.LOG", "a+b");
  }

  // The configured areas must be complete before the first use.
  void AddArea(std::int16_t number, const std::string& tag, const std::string& path,
               std::uint8_t kind = gateway::kNormal) {
    gateway::AreaRecord area;
    area.number = number;
    area.echoTag = tag;
    area.basePath = path;
    area.kind = kind;
    areas_.push_back(area);
  }

  void AddAka(gateway::FidoAddress address, std::uint8_t number) {
    gateway::AkaRecord aka;
    aka.address = address;
    aka.number = number;
    ctx.cfg.akas.push_back(aka);
    ctx.cfg.akaCount = std::uint16_t(ctx.cfg.akas.size());
  }

  void AddNode(gateway::FidoAddress address, std::vector<std::int16_t> areas, std::uint8_t useAka = 0) {
    gateway::NodeRecord node;
    node.address = address;
    node.areaList = areas;
    node.areaListCount = std::int16_t(areas.size());
    node.useAka = useAka;
    ctx.cfg.nodes.push_back(node);
    ctx.cfg.nodeCount = std::uint16_t(ctx.cfg.nodes.size());
  }

  // The area table with its pseudo-areas, and empty bases for every area
  // that has one. Called by the helpers below on first use.
  void Ready() {
    if (ready_) return;
    ready_ = true;
    gateway::Configuration& cfg = ctx.cfg;
    cfg.areas = areas_;
    cfg.areaCount = std::uint16_t(cfg.areas.size());
    gateway::AreaRecord netmail;
    netmail.echoTag = "NET_MAIL";
    netmail.basePath = cfg.netMailPath;
    netmail.msgsName = "MATRIX";
    gateway::AreaRecord lost;
    lost.echoTag = "LOST_MAIL";
    lost.basePath = cfg.lostMailPath;
    lost.msgsName = "LOST";
    cfg.areas.push_back(netmail);
    cfg.areas.push_back(lost);
    for (const gateway::AreaRecord& a : areas_) {
      if (a.kind != gateway::kPassthru) WriteEmptyBase(a.basePath + "/" + a.msgsName);
    }
    WriteEmptyBase("matrix/MATRIX");
    WriteEmptyBase("lost/LOST");
    // The packets come from 2:5/1, which echomail is taken only from when it
    // is a node linked to the area: unless a test configured 2:5/1, it is
    // one, linked to every area, after the test's nodes.
    const bool senderConfigured = std::any_of(cfg.nodes.begin(), cfg.nodes.end(), [](const gateway::NodeRecord& n) {
      return n.address == gateway::FidoAddress{2, 5, 1, 0};
    });
    if (!senderConfigured) {
      std::vector<std::int16_t> all;
      for (const gateway::AreaRecord& a : areas_) all.push_back(a.number);
      AddNode({2, 5, 1, 0}, all);
    }
    gateway::MakePacketNames(ctx, gateway::kTossMode);
  }

  gateway::AreaRecord& Area(int index) { return ctx.cfg.areas.at(std::size_t(index)); }

  static void WriteEmptyBase(const std::string& path) { fixture_bytes::WriteEmptyBase(path); }

  // Writes `bytes` as work/<name>, reads it in `mode` and commits, as the
  // import driver does before the run ends.
  // Each call's packet is one of its own, as packets of different runs are:
  // where the bytes are those of an earlier call, the baud field, which
  // nothing reads, is numbered, so that a packet read again is no packet
  // sent again.
  int Read(const std::string& bytes, int mode = 2, const std::string& name = "0001.PKT") {
    Ready();
    std::string packet = bytes;
    if (!packetsRead_.insert(bytes).second && packet.size() >= 18) {
      packet[16] = char(packetsRead_.size() & 0xFF);
      packet[17] = char(packetsRead_.size() >> 8 | 0x80);
      packetsRead_.insert(packet);
    }
    WriteBytes("work/" + name, packet);
    const int result = gateway::ReadPacket(ctx, name, gateway::ReadMode(mode), "work/");
    gateway::Commit(ctx);
    return result;
  }

  // What the import driver does after the last packet.
  void Finish() {
    gateway::CloseBase(ctx);
    gateway::CloseSpecialBase(ctx);
  }

  // The bytes of node `i`'s forward packet after its header, while it is
  // open.
  std::string Forwarded(std::size_t i) {
    if (i >= ctx.outbound.nodes.size()) return "";
    const fs::path path = gateway::OpenPacketPath(ctx, int(i), gateway::kForwardSet);
    if (!fs::exists(path)) return "";
    return ReadBytes(path).substr(58);
  }

  std::string Log() {
    ctx.logFile.Flush();
    return ReadBytes("MARLOCK.LOG");
  }

  std::string Out() {
    console.Flush();
    return console.out;
  }

  // Runs `f`, expecting the run to end with `status`.
  template <typename F>
  void ExpectExit(int status, F f) {
    try {
      f();
      ADD_FAILURE() << "the run did not end";
    } catch (const gateway::ProgramExit& exit) {
      EXPECT_EQ(exit.status, status);
    }
  }

  testing_support::TempDir dir;   // first: the others live inside it
  platform::FixedEnv env;
  platform::CapturedConsole console;
  gateway::Context ctx;

 private:
  std::vector<gateway::AreaRecord> areas_;
  std::set<std::string> packetsRead_;
  bool ready_ = false;
};

}  // namespace import_testing
