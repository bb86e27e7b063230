// Checks on an inbound packet before its messages are read, as today's
// tossers make them: which configured node sent it (by the header's origin
// address), the packet password that node is configured with, and that the
// packet is addressed to this system. A packet that fails is not tossed: it
// is renamed aside in its directory and the reason is logged. A node without
// a packet password passes as it always did.
#pragma once

#include <string>
#include <string_view>

#include "gateway/context.h"
#include "gateway/packet.h"

namespace gateway {

// The addresses a packet header carries. Points are known only from a type
// 2+ header (FSC-0039, FSC-0048); a plain type 2 header has none.
struct PacketAddresses {
  FidoAddress orig;
  FidoAddress dest;
  bool pointsKnown = false;
};

PacketAddresses HeaderAddresses(const PacketHeader& h);

// The index of the configured node that sent a packet with these addresses,
// or -1. A zone of 0 in the header matches any zone.
int PacketSenderNode(const Configuration& cfg, const PacketAddresses& a);

// Whether the packet is addressed to origin or to an AKA.
bool AddressedToUs(const Configuration& cfg, const PacketAddresses& a);

// Checks the header of packet `name` in `directory` and records its sender
// in ctx.import.packetSender. False when the packet must not be tossed: it
// has then been renamed aside (when it could be) and the reason reported.
bool CheckPacketHeader(Context& ctx, std::string_view name, std::string_view directory, const PacketHeader& h);

// Renames packet `name` in `directory` to a free name ending in ".BAD" and
// reports `reason`. Returns the new name, "" when the rename failed.
std::string SetPacketAside(Context& ctx, std::string_view name, std::string_view directory, std::string_view reason);

// An address as the log writes it: zone:net/node, and .point when nonzero.
std::string AddressText(const FidoAddress& a);

}  // namespace gateway
