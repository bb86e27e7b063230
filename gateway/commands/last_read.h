// The SET command: moving the last-read pointers by hand.
#pragma once

#include <string_view>

#include "gateway/core/context.h"

namespace gateway {

// SET: a number, a negative step back, or TOP, for one area or ALL. Writes
// the control file and ends the run with status 0; an unknown name ends it
// with status 1.
[[noreturn]] void SetLastRead(Context& ctx, std::string_view name, std::string_view value);

}  // namespace gateway
