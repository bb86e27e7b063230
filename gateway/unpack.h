// Inbound unpacking: the ARCmail bundles that the mailer left in inboundPath
// are matched to the node that sent them by their names, unpacked into
// workPath with that node's unpacker and deleted; a bundle that fails to
// unpack goes to the BAD directory. The packets waiting in the work directory
// are then listed for the packet reader.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/context.h"

namespace gateway {

// Unpacks every inbound bundle that a configured node sent. Returns 0;
// unpacker failures are reported and never end the run.
int UnpackInbound(Context& ctx);

// Copies the bundle to badPath + bundleName and deletes it. Returns 1 when
// done, 0 when the copy failed (the bundle then stays where it was).
int MoveToBad(Context& ctx, std::string_view bundlePath, std::string_view bundleName);

// The names of the packets (*.PKT) in `directory`, in ascending order.
std::vector<std::string> ListInboundPackets(Context& ctx, std::string_view directory);

}  // namespace gateway
