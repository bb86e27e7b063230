// libFuzzer target: each input is MARLOCK.CNF, read at the start of a TOSS
// run as the driver reads it: the pointers and counters, the stored-netmail
// scan time (NET_TOSS BOTH), the packet-name counters of the run's minute,
// LIST ALL, and the file written back at the end of the run.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "gateway/core/output.h"
#include "gateway/handoff/outbound.h"
#include "gateway/store/control_file.h"

namespace {

constexpr std::string_view kBothTossed = "NET_TOSS BOTH\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FreshRoot();
  fuzzing::GatewayRun run;
  gateway::Context& ctx = run.ctx;
  try {
    fuzzing::Configure(run, std::string(fuzzing::kConfiguration) + std::string(kBothTossed));
    fuzzing::Write(gateway::kControlFileName, fuzzing::Bytes(data, size));
    gateway::ReadControlFile(ctx);
    gateway::MakePacketNames(ctx, gateway::kTossMode);
    gateway::ListAreas(ctx, "ALL");
    gateway::WriteControlFile(ctx);
  } catch (const gateway::ProgramExit&) {
  }
  return 0;
}
