// ARCmail bundling: the open outbound packets are ended and moved into each
// node's bundle of the day with the node's archiver, and the mailer is told
// of the bundle (see handoff.h). Also the recovery of what a stopped run
// left in the outbound on its way: packets held while they were packed,
// busy flags, bundles nobody was told of.
#pragma once

#include "gateway/core/context.h"
#include "gateway/handoff/outbound.h"

namespace gateway {

// Busy and call flags that no longer stand (see BusyFlag), anywhere in the outbound:
// binkd would not call their nodes until its own limit took them away. The
// files a stopped run left on its way to taking a flag go too, and the
// packets it left on their way into the node's bundle are settled before
// the flag goes, and so do the directories an archiver front-end was
// packing in.
void RemoveStaleBusyFlags(Context& ctx);

// Ends every open packet of the set and commits; then every closed packet waiting in the outbound for a
// configured node goes into the node's bundle, which is handed to the
// mailer, under the node's busy flag. The bundle's members are read first: a
// packet whose name it holds is renamed, and a bundle that cannot be read,
// or is of another kind than the node's archiver, is left as it is for a
// new one. A packed bundle is synced before the hold that kept its packet
// goes (see PackingHold). A node that stays busy keeps its packets for the
// next run. Returns 0; an archiver that fails or cannot be started, and a
// hand-off that cannot be made, end the run.
int BundleOutbound(Context& ctx, PacketSet set);
// The hand-off part alone: closed packets and bundles that wait for the
// mailer (a busy node, or a run that was stopped), and packets a stopped run
// left on their way into a bundle.
void RecoverOutbound(Context& ctx);

}  // namespace gateway
