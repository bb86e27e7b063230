// Outbound netmail for binkd. BinkleyTerm scanned the netmail directory and
// packed the stored messages it found there for their destinations; binkd
// sends only what its outbound holds. With INTERFACE BINKLEY the gateway
// does that scan itself at the end of a mail run: every stored message in
// mailPath for another system goes into the netmail packet of its
// destination in the BinkleyTerm-style outbound ("nnnnmmmm.OUT", "CUT" for
// crash, "HUT" for hold; other zones and points where NodeOutbound puts
// them), which binkd sends as a packet.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/core/context.h"

namespace gateway {

// Where netmail for `to` (a node, or a point of this system) is packed:
// for this system's points and the configured nodes, their own packet
// (direct); for others, the packet of the ROUTE node whose pattern matches
// first (routed, or direct when that is the node itself); with neither,
// nowhere: the message is held.
struct NetmailHop {
  enum Way { kDirect, kRouted, kHeld };
  Way way = kHeld;
  FidoAddress node;   // the packet's destination
};
NetmailHop NetmailNextHop(const Configuration& cfg, const FidoAddress& to);

// Packs the stored messages of mailPath that are addressed to no address of
// this system (a point of this system counts as another system) and are
// neither sent nor file attaches, each for its next hop (NetmailNextHop):
// direct ones in the flavour their attribute asks for, routed ones as
// normal mail with this system's Via line; held ones stay and are logged. A packed message is deleted when it is
// kill/sent or in transit, and marked sent otherwise, by the same commit
// that puts the new packet in place. A node that stays busy keeps its
// messages for the next run. Does nothing unless interfaceType is BINKLEY.
// Returns how many messages were packed.
int PackStoredNetmail(Context& ctx);

// The commit step of a new netmail packet: it replaces the old one, which
// must still be the one it was built from (else the new messages go into
// what the outbound holds now). `recovering`: the node's busy flag is taken
// first.
void ApplyNetmailPacket(Context& ctx, const JournalStep& step, bool recovering);

// The path of the netmail packet for an address with the flavour the
// stored-message attribute asks for, in the address's outbound place.
std::string NetmailPacketPath(const Configuration& cfg, const FidoAddress& to, std::uint16_t attribute);

}  // namespace gateway
