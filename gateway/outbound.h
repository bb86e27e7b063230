// Outbound packets: one per node and packet set and run, named and headed
// when the run starts, created in the outbound directory on first use. The
// export set carries mail from PCBoard, the forward set echomail passed on
// while tossing.
#pragma once

#include "gateway/context.h"
#include "gateway/packet.h"
#include "platform/clock.h"

namespace gateway {

inline constexpr int kExportSet = 1;
inline constexpr int kForwardSet = 3;
inline constexpr int kExportMode = 1;   // MakePacketNames for EXPORT
inline constexpr int kTossMode = 3;     // MakePacketNames for TOSS

// The packet header template of a run started at `now`: date and time
// stamped, addresses still to be filled in.
PacketHeader PacketHeaderAt(const platform::LocalTime& now);

// Names the packets of the run (mode 1: export set; mode 3: both sets),
// stamps the header template and fixes the weekday suffix of bundle names.
void MakePacketNames(Context& ctx, int mode);

// Creates node `node`'s packet of `set` (1 export, other: forward) with its
// header, unless it is open already; returns the open file.
platform::File& OpenNodePacket(Context& ctx, int node, int set);

}  // namespace gateway
