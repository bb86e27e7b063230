// libFuzzer target: each input is PCBOARD.SYS, read when the gateway starts
// as a door. A remote caller's line is the slave side of a pseudo-terminal
// opened once per process (whatever port the file names), so that the line
// is set up with the speed read and the caller is sent a line of text.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "gateway/commands/door.h"
#include "gateway/core/output.h"

namespace {

// The master side; read empty after every input so the line never fills.
int Master() {
  static const int master = [] {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) std::abort();
    return fd;
  }();
  return master;
}

void Drain() {
  char buffer[4096];
  while (::read(Master(), buffer, sizeof buffer) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzing::FreshRoot();
  fuzzing::GatewayRun run;
  gateway::Context& ctx = run.ctx;
  ctx.serial.devicePattern = ::ptsname(Master());
  try {
    fuzzing::Configure(run);
    fuzzing::Write("pcb/PCBOARD.SYS", fuzzing::Bytes(data, size));
    ctx.doorMode = gateway::StartDoor(ctx);
    if (ctx.doorMode) {
      gateway::NewLogEntry(ctx);
      gateway::LogWrite(ctx, "User     : " + ctx.callerName);
    }
  } catch (const gateway::ProgramExit&) {
  }
  Drain();
  return 0;
}
