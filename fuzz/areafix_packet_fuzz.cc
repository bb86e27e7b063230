// libFuzzer target: each input is an inbound packet, read by IMPORT on a
// system whose nodes have packet passwords (one without an AreaFix
// password, one with, a point, and one with neither), so that AreaFix
// requests in fuzzed packets rewrite MARLOCK.CFG. Besides crashes and
// sanitizer reports, an input fails when MARLOCK.CFG no longer reads
// afterwards, or when a node's links changed although the packet's header
// and packet password do not name that node as its sender.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/core/config.h"
#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/import/packet_check.h"
#include "gateway/import/packet_reader.h"
#include "gateway/store/pcboard.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSystem =
    "ORIGIN 2:5/7\n"
    "NET_MAIL matrix\n"
    "LOST_MAIL lost\n"
    "MAIL mail\n"
    "PACKET out\n"
    "WORK work\n"
    "FRONTDOOR mailer\n"
    "INTERFACE BINKLEY\n"
    "AREA 1 C_ECHO cecho\n"
    "AREA 2 D_ECHO decho\n"
    "AREA 3 E_ECHO eecho\n"
    "NODE 2:5/3 1\n"
    "PKT_PWD SESAME\n"          // no AreaFix password: the packet password guards it
    "NODE 2:5/10 1,2\n"
    "PASSWORD AFPW\n"
    "PKT_PWD SECRET\n"
    "NODE 2:5/10.1 2\n"
    "PKT_PWD POINTPW\n"
    "NODE 2:5/20 1\n";          // neither

std::vector<std::vector<std::int16_t>> Links(const gateway::Configuration& cfg) {
  std::vector<std::vector<std::int16_t>> links;
  for (const gateway::NodeRecord& node : cfg.nodes) links.push_back(node.areaList);
  return links;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fuzzing::FreshRoot();
  for (const char* d : {"work", "mail", "out", "mailer"}) fs::create_directories(root / d);
  for (const char* base : {"cecho/MSGS", "decho/MSGS", "eecho/MSGS", "matrix/MATRIX", "lost/LOST"}) {
    fuzzing::EmptyBase(root / base);
  }
  fuzzing::Write(root / "work/FUZZ.PKT", fuzzing::Bytes(data, size));

  std::vector<std::vector<std::int16_t>> before;
  int sender = -1;
  {
    fuzzing::GatewayRun run;
    fuzzing::Configure(run, kSystem);
    before = Links(run.ctx.cfg);
    if (size >= gateway::kPacketHeaderSize) {
      const gateway::PacketHeader h = gateway::DecodePacketHeader(data);
      sender = gateway::PacketSenderNode(run.ctx.cfg, gateway::HeaderAddresses(h), &h.password);
      const std::string& password = sender >= 0 ? run.ctx.cfg.nodes[std::size_t(sender)].packetPassword : "";
      if (sender >= 0 && !password.empty() && !gateway::PacketPasswordMatches(h.password, password)) sender = -1;
    }
    run.ctx.textBuffer.assign(65535, '\0');
    run.ctx.logFile = platform::File::Open("MARLOCK.LOG", "ab");
    try {
      gateway::ReadPacket(run.ctx, "FUZZ.PKT", gateway::kReadImport, "work/");
      gateway::CloseBase(run.ctx);
      gateway::CloseSpecialBase(run.ctx);
    } catch (const gateway::ProgramExit&) {
      // A fatal error is a valid end of a run; what matters is how it got there.
    }
  }

  fuzzing::GatewayRun again;
  try {
    gateway::ReadConfiguration(again.ctx);
  } catch (const gateway::ProgramExit&) {
    std::fprintf(stderr, "areafix_packet_fuzz: MARLOCK.CFG no longer reads\n");
    std::abort();
  }
  const std::vector<std::vector<std::int16_t>> after = Links(again.ctx.cfg);
  if (after.size() != before.size()) {
    std::fprintf(stderr, "areafix_packet_fuzz: nodes lost from MARLOCK.CFG\n");
    std::abort();
  }
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (after[i] != before[i] && int(i) != sender) {
      std::fprintf(stderr, "areafix_packet_fuzz: links of node %zu changed by a packet from node %d\n", i, sender);
      std::abort();
    }
  }
  return 0;
}
