// Outbound packets: one per node and packet set and run, named and headed
// when the run starts, created in the outbound directory on first use. The
// export set carries mail from PCBoard, the forward set echomail passed on
// while tossing. An open packet is "*.PK$"; the commit that closes it renames
// it to its "*.PKT" name, and only then is it bundled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"
#include "gateway/core/packet.h"
#include "platform/clock.h"

namespace gateway {

// The packet sets of a run: mail from PCBoard, and echomail passed on
// while tossing.
enum PacketSet : int { kExportSet = 1, kForwardSet = 3 };
// The sets a run names packets for: EXPORT the export set, TOSS both.
enum PacketRun : int { kExportMode = 1, kTossMode = 3 };

// The packet header template of a run started at `now`: date and time
// stamped (the month 0-11, as packet headers count it), addresses still to
// be filled in.
PacketHeader PacketHeaderAt(const platform::LocalTime& now);

// Names the packets of the run (the export set, or both sets for TOSS),
// stamps the header template and fixes the weekday suffix of bundle names.
// A name is never one a packet in the outbound has, open, closed or on its
// way into a bundle; whether a bundle already holds it is only known when
// the packet is packed, which renames it where it must.
void MakePacketNames(Context& ctx, PacketRun run);

// Creates node `node`'s packet of `set` with its
// header, unless it is open already; returns the open file.
platform::File& OpenNodePacket(Context& ctx, int node, PacketSet set);
// Appends to node `node`'s open packet (of either set). Written bytes start
// going to the disk as they pile up, so that the commit waits for little.
void WritePacket(Context& ctx, int node, std::string_view bytes);
// Where node `node`'s packet of `set` is written while it is open.
std::string OpenPacketPath(const Context& ctx, int node, PacketSet set);
// Ends every open packet of the set; the next commit renames them to their
// packet names.
void ClosePackets(Context& ctx, PacketSet set);

// Packet names of a minute: "ddhhmm" and two hexadecimal digits, the
// counter's 256; then names that no minute has, eight hexadecimal digits
// all the same, as every tosser and mailer takes them: "ddhh", a pair
// from 60 to ff where the minute would stand, and two more digits. Those
// 40,960 are shared by the minutes of the hour.
inline constexpr int kCounterNames = 256;
inline constexpr int kPacketNamesPerMinute = kCounterNames + (0x100 - 0x60) * 256;
// The `k`th name ("ddhhmmcc.PKT") of the minute `stem` ("ddhhmm").
std::string PacketNameOf(std::string_view stem, int k);

// A closed packet on its way into a bundle: while the archiver moves it
// there, a hard link (a copy where the file system has none) keeps it under
// "<packet>.<bundle>.packing" in the outbound, and goes once the bundle
// that holds it is on the disk. One left behind tells the next run to find
// out where the packet is.
struct PackingHold {
  std::string path;     // the link, in the outbound
  std::string packet;   // "ddhhmmcc.PKT", its name in the bundle
  std::string bundle;   // "0000fffb.MO0"
};
std::string PackingHoldPath(const Configuration& cfg, std::string_view packet, std::string_view bundle);
// The holds in the outbound, in name order.
std::vector<PackingHold> ListPackingHolds(const Configuration& cfg);

// For the commit: the open packets are synced and their lengths recorded.
void PreparePacketCommit(Context& ctx);
// An interrupted run's open packet: cut back to its committed `length` and
// closed, or removed when it holds no message.
void CloseInterruptedPacket(Context& ctx, const std::string& path, std::int64_t length);

}  // namespace gateway
