// QUEUE: what waits for each node in the outbound (packets not yet bundled,
// bundles its flow file lists, netmail packets, stored netmail, busy flags)
// and what a run set aside (bundles in BAD, packets renamed "*.BAD" in
// WORK, the echomail the last mail run put into LOST). It only reads.
#pragma once

#include "gateway/core/context.h"

namespace gateway {

// Writes the table on standard output; returns 0.
int QueueCommand(Context& ctx);

}  // namespace gateway
