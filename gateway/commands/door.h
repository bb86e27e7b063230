// Door mode: the gateway started by PCBoard as a door. PCBOARD.SYS tells who
// is on line and on which port; the log text, the errors and the banner are
// then mirrored to the caller through the FOSSIL layer until the caller is
// gone.
#pragma once

#include "gateway/core/context.h"

namespace gateway {

// The FOSSIL speed code of a port speed (38400 gives 1, 2400 gives 5), or
// platform::kKeepSpeed for a speed that is none of the eight.
int SpeedCode(int baud);

// Reads PCBOARD.SYS from the PCBOARD directory and, for a remote caller,
// opens the line into ctx.caller; 1 when door mode is active. A local logon
// prints "LOCAL mode"; a line that cannot be opened sets ctx.fossilFailed.
int StartDoor(Context& ctx);

}  // namespace gateway
