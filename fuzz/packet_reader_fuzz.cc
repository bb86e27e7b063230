// libFuzzer target: each input is written as an inbound packet into a fresh
// work directory and read in TOSS mode with a small configuration (normal,
// passthru and dupe-checked areas, three linked nodes, an AKA), so that the
// toss, forwarding, duplicate checking and netmail routing all run on it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "gateway/core/context.h"
#include "gateway/core/output.h"
#include "gateway/handoff/outbound.h"
#include "gateway/import/packet_reader.h"
#include "gateway/store/pcboard.h"
#include "platform/clock.h"
#include "platform/console.h"

namespace {

namespace fs = std::filesystem;
using fuzzing::EmptyBase;
using fuzzing::Write;

gateway::AreaRecord Area(std::int16_t number, const std::string& tag, const std::string& path, std::uint8_t kind) {
  gateway::AreaRecord area;
  area.number = number;
  area.echoTag = tag;
  area.basePath = path;
  area.kind = kind;
  return area;
}

gateway::NodeRecord Node(gateway::FidoAddress address, std::vector<std::int16_t> areas, std::uint8_t useAka) {
  gateway::NodeRecord node;
  node.address = address;
  node.areaList = areas;
  node.areaListCount = std::int16_t(areas.size());
  node.useAka = useAka;
  return node;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path root = fuzzing::FreshRoot();
  const std::string dir = root.string() + "/";
  for (const char* d : {"work", "mail", "out", "mailer"}) fs::create_directories(root / d);
  EmptyBase(root / "cecho/MSGS");
  EmptyBase(root / "eecho/MSGS");
  EmptyBase(root / "matrix/MATRIX");
  EmptyBase(root / "lost/LOST");
  Write(root / "work/FUZZ.PKT", fuzzing::Bytes(data, size));

  platform::FixedEnv env;
  platform::CapturedConsole console;
  gateway::Context ctx(env, console);
  gateway::Configuration& cfg = ctx.cfg;
  cfg.origin = {2, 5, 7, 0};
  cfg.netMailPath = dir + "matrix/";
  cfg.lostMailPath = dir + "lost/";
  cfg.mailPath = dir + "mail/";
  cfg.workPath = dir + "work/";
  cfg.outboundPath = dir + "out/";
  cfg.mailerPath = dir + "mailer/";
  cfg.dupeCheckCount = 10;
  gateway::AkaRecord aka;
  aka.address = {2, 5, 7, 1};
  aka.number = 1;
  cfg.akas = {aka};
  cfg.akaCount = 1;
  // 2:5/1, the seeds' sender, is linked: echomail is tossed only from a
  // linked node.
  cfg.nodes = {Node({2, 5, 10, 0}, {1, 2, 3}, 0), Node({2, 6, 1, 0}, {1, 3}, 1), Node({2, 5, 1, 0}, {1, 2, 3}, 0)};
  cfg.nodeCount = 3;
  cfg.areas = {Area(1, "C_ECHO", dir + "cecho", gateway::kNormal), Area(2, "D_ECHO", dir + "decho", gateway::kPassthru),
               Area(3, "E_ECHO", dir + "eecho", gateway::kDupeChecked)};
  cfg.areaCount = 3;
  gateway::AreaRecord netmail = Area(0, "NET_MAIL", cfg.netMailPath, gateway::kNormal);
  netmail.msgsName = "MATRIX";
  gateway::AreaRecord lost = Area(0, "LOST_MAIL", cfg.lostMailPath, gateway::kNormal);
  lost.msgsName = "LOST";
  cfg.areas.push_back(netmail);
  cfg.areas.push_back(lost);
  ctx.textBuffer.assign(65535, '\0');
  gateway::MakePacketNames(ctx, gateway::kTossMode);

  try {
    gateway::ReadPacket(ctx, "FUZZ.PKT", gateway::kReadToss, cfg.workPath);
    gateway::CloseBase(ctx);
    gateway::CloseSpecialBase(ctx);
  } catch (const gateway::ProgramExit&) {
    // A fatal error is a valid end of a run; what matters is how it got there.
  }
  return 0;
}
