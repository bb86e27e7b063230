// libFuzzer target: each input is a stored netmail message (*.MSG) in the
// mailer's netmail directory, imported after a mail run as the driver does
// (NET_TOSS PCBOARD): into MATRIX when it is addressed to this system, and
// on to AreaFix when addressed to AREAFIX, which answers with a stored
// message and may rewrite a NODE line of MARLOCK.CFG.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "gateway/core/output.h"
#include "gateway/import/netmail.h"
#include "gateway/store/pcboard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FreshRoot();
  fuzzing::GatewayRun run;
  gateway::Context& ctx = run.ctx;
  try {
    fuzzing::Configure(run);
    fuzzing::EmptyBase("matrix/MATRIX");
    fuzzing::Write("mail/1.MSG", fuzzing::Bytes(data, size));
    fuzzing::fs::create_directory("mailer");
    ctx.textBuffer.assign(65535, '\0');
    gateway::ScanStoredMessages(ctx, gateway::kImportNew);
    gateway::CloseSpecialBase(ctx);
  } catch (const gateway::ProgramExit&) {
  }
  return 0;
}
