// Checks on an inbound packet before its messages are read, as today's
// tossers make them: which configured node sent it (by the header's origin
// address), the packet password that node is configured with, and that the
// packet is addressed to this system. A packet that fails is not tossed: it
// is renamed aside in its directory and the reason is logged. A node without
// a packet password passes as it always did.
#pragma once

#include <string>
#include <string_view>

#include "gateway/core/context.h"
#include "gateway/core/packet.h"

namespace gateway {

// The index of the configured node that sent a packet with these addresses,
// or -1. A zone of 0 in the header matches any zone. A header that knows
// points names one node; a plain type-2 header from a node's net/node is
// that node's, or, when only points of it are configured, that of the
// first point (or, given `password`, the first whose packet password it
// holds: a type-2 header cannot tell the points of one boss apart).
int PacketSenderNode(const Configuration& cfg, const PacketAddresses& a, const PacketPassword* password = nullptr);

// Whether the packet is addressed to origin or to an AKA.
bool AddressedToUs(const Configuration& cfg, const PacketAddresses& a);

// Checks the header of packet `name` in `directory` and records its sender
// in ctx.import.packetSender. False when the packet must not be tossed: it
// has then been renamed aside (when it could be) and the reason reported.
bool CheckPacketHeader(Context& ctx, std::string_view name, std::string_view directory, const PacketHeader& h);

// Whether `name` is one a packet was set aside under (".BAD", ".B01" to
// ".B99"): what RETOSS takes again.
bool IsSetAsideName(std::string_view name);

// Renames packet `name` in `directory` aside, by a commit made at once, to
// a free name of its stem: ".BAD", else ".B01" to ".B99", else "-100.BAD"
// and on (another `extension`: "*.DLV" for one partly delivered, which
// RETOSS leaves alone, then "-1.DLV" and on). Every rejected packet goes
// this way, so that no later run reads it again (nor delivers again what
// it had delivered). Returns the new name, `name` itself for one set aside
// already (RETOSS took it and it failed again: it stays as it is), and ""
// when the packet could not be renamed.
std::string SetPacketAside(Context& ctx, std::string_view name, std::string_view directory,
                           std::string_view extension = ".BAD");
// Sets the packet aside and reports `reason` with what became of it.
void RejectPacket(Context& ctx, std::string_view name, std::string_view directory, std::string_view reason);

}  // namespace gateway
