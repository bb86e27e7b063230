// libFuzzer target: each input is MARLOCK.CFG. The gateway reads it, and
// when it names a node, AreaFix writes that node's NODE line anew in the
// file (adding and dropping areas in turn), which reads the file once more.
// A configuration error ends the run (ProgramExit), as bad input should.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway/core/commit.h"
#include "gateway/core/config.h"
#include "gateway/core/output.h"
#include "gateway/import/areafix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FreshRoot();
  fuzzing::Write("MARLOCK.CFG", fuzzing::Bytes(data, size));
  fuzzing::GatewayRun run;
  gateway::Context& ctx = run.ctx;
  try {
    gateway::ReadConfiguration(ctx);
    if (!ctx.cfg.nodes.empty()) {
      std::vector<std::uint8_t> actions(ctx.cfg.areaCount);
      for (std::size_t i = 0; i < actions.size(); ++i) actions[i] = i % 2 ? gateway::kAreaDrop : gateway::kAreaAdd;
      gateway::RewriteNodeLine(ctx, ctx.cfg.nodes.back(), actions);
      gateway::Commit(ctx);
    }
  } catch (const gateway::ProgramExit&) {
  }
  return 0;
}
