// The BinkleyTerm outbound as binkd reads it: where a node's flow files,
// busy flags and netmail packets are, and how they are named.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

// Where the outbound keeps the files of an address, as binkd and
// BinkleyTerm look for them: outboundPath for this system's zone, the
// directory beside it with the zone as a three-digit hex extension
// ("out.003/") for other zones; a point's files in its node's
// "nnnnmmmm.pnt/" directory. `stem` is the name without extension:
// "nnnnmmmm" (net and node in hex), "0000pppp" for a point.
struct OutboundPlace {
  std::string directory;
  std::string stem;
  std::string Path(std::string_view extension) const { return directory + stem + "." + std::string(extension); }
};
OutboundPlace NodeOutbound(const Configuration& cfg, const FidoAddress& address);
// Creates the zone and point directories of the address's outbound place
// where they are missing.
void MakeOutboundDirectories(const Configuration& cfg, const FidoAddress& address);

// The node's flow file in its outbound place, "nnnnmmmm." and FLO, HLO, CLO
// or DLO by its flowType.
std::string FlowFileName(const Context& ctx, int node);
// The flow files a node may have, of every flavour, as they are on the disk.
std::vector<std::string> FlowFilesOf(const Context& ctx, int node);

// The busy flag "nnnnmmmm.bsy" (in the node's outbound place) that the mailer holds while it talks to the
// node (and edits its flow file).
std::string BusyFlagName(const Context& ctx, int node);

// The outbound's directories: this zone's, the other zones' beside it
// ("out.003"), and the points' in each ("00050007.pnt").
std::vector<std::string> OutboundDirectories(const Configuration& cfg);

}  // namespace gateway
