#include <csignal>
#include <string>
#include <vector>

#include "gateway/commands/driver.h"
#include "gateway/core/output.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  platform::Console& console = platform::Console::Standard();
  // A reader that goes away (marlock EXPORT | head) must not end the run
  // half way: console writes to a closed pipe are dropped like any other
  // failed console write.
  std::signal(SIGPIPE, SIG_IGN);
  if (args.size() == 1 && args[0] == "--version") {
    console.Write(gateway::Format("marlock %c.%c\n", gateway::kVersionMajor, gateway::kVersionMinor));
    console.Flush();
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    gateway::WriteUsage(console);
    console.Flush();
    return 0;
  }
  return gateway::RunMarlock(args, platform::Env::System(), console);
}
