// libFuzzer target: each input is the duplicate file of a dupe-checked area
// (MSGS.DUP), loaded with rings of several DUPE_CHECK sizes, checked against
// a few checksums (one of them the file's first) and saved back.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "gateway/core/output.h"
#include "gateway/store/dupes.h"
#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::uint32_t first = size >= 4 ? platform::GetLe32(data) : 0;
  fuzzing::FreshRoot();
  for (const std::int16_t count : {0, 1, 10}) {
    fuzzing::GatewayRun run;
    gateway::Context& ctx = run.ctx;
    try {
      fuzzing::Configure(run);
      ctx.cfg.dupeCheckCount = count;
      fuzzing::Write("decho/MSGS.DUP", fuzzing::Bytes(data, size));
      gateway::LoadDupeRing(ctx, 1);
      for (const std::uint32_t checksum : {first, 0u, 0x12345678u, first}) {
        ctx.import.message.messageChecksum = checksum;
        gateway::IsDuplicate(ctx);
      }
      gateway::SaveDupeRing(ctx, 1);
    } catch (const gateway::ProgramExit&) {
    }
  }
  return 0;
}
