// Door mode: the gateway started by PCBoard, mirroring its output to the
// caller's line.
#pragma once

#include "gateway/context.h"

namespace gateway {

// Reads PCBOARD.SYS and opens the caller's line; 1 when door mode is active.
int StartDoor(Context& ctx);

}  // namespace gateway
