// Inbound unpacking: every ARCmail bundle that the mailer left in
// inboundPath is unpacked, the node that sent it found by its name where the
// name tells, the archive kind by its first bytes where it does not (today's
// tossers name bundles by time). Each bundle is unpacked into a directory of
// its own; only its packets, regular files, are taken into workPath, under
// names no waiting packet has, and the bundle is deleted once they are on
// disk. A bundle that fails to unpack goes to the BAD directory, and none of
// its packets is tossed. The packets waiting in the work directory are then
// listed for the packet reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

// Unpacks every inbound bundle. Returns 0; unpacker failures are reported
// and never end the run.
int UnpackInbound(Context& ctx);

// Copies the bundle to badPath + bundleName and deletes it. Returns 1 when
// done, 0 when the copy failed (the bundle then stays where it was).
int MoveToBad(Context& ctx, std::string_view bundlePath, std::string_view bundleName);

// Whether a file's name is a bundle's: a weekday code and a letter or digit
// as its extension ("*.MO0", "*.th1"), in any letter case.
bool IsBundleName(std::string_view name);

// The names of the packets (*.PKT) in `directory`, in ascending order.
std::vector<std::string> ListInboundPackets(Context& ctx, std::string_view directory);

}  // namespace gateway
