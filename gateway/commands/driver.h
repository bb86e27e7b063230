// The gateway's main program: one run performs one command line.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/serial.h"

namespace gateway {

// The usage text, as a run without a command shows it.
void WriteUsage(platform::Console& console);

// Runs the command line `args` (without the program name) in the current
// directory and returns the exit status.
int RunMarlock(const std::vector<std::string>& args, platform::Env& env, platform::Console& console);
// The same with the serial layer's settings: which device a FOSSIL port is
// (tests put a pseudo-terminal in place of the caller's line).
int RunMarlock(const std::vector<std::string>& args, platform::Env& env, platform::Console& console,
               const platform::SerialSettings& serial);

}  // namespace gateway
