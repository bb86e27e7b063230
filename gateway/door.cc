#include "gateway/door.h"

namespace gateway {

// The caller's line is not driven yet: every run stays local.
int StartDoor(Context&) { return 0; }

}  // namespace gateway
