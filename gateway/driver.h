// The gateway's main program: one run performs one command line.
#pragma once

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"

namespace gateway {

// Runs the command line `args` (without the program name) in the current
// directory and returns the exit status.
int RunMarlock(const std::vector<std::string>& args, platform::Env& env, platform::Console& console);

}  // namespace gateway
