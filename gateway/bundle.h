// ARCmail bundling and the hand-off to the mailer: the open outbound packets
// are ended and moved into each node's bundle of the day with the node's
// archiver, and the mailer is told of the bundle by a line in the node's flow
// file (BinkleyTerm style, binkd) or by a file-attach message in mailPath
// (FrontDoor, InterMail).
#pragma once

#include <string>
#include <string_view>

#include "gateway/context.h"

namespace gateway {

struct BundleNaming {
  std::string name;    // 8.3, e.g. "0000fffb.MO0"
  int akaIndex = -1;   // the AkaRecord the name was formed from, -1 for origin
};

// The name of node `node`'s bundle for the day suffix of the run, or for
// `daySuffix` ("SU".."SA") when given.
BundleNaming MakeBundleName(const Context& ctx, int node, std::string_view daySuffix = {});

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

// The outbound's busy flag, taken as the mailer takes it: created
// exclusively, so that whoever creates it first owns the node's files in the
// outbound until the flag is removed again. The constructor waits and
// retries while another process holds the flag, and ends the run after the
// last try; the destructor removes the flag.
class BusyFlag {
 public:
  BusyFlag(Context& ctx, std::string path);
  ~BusyFlag();
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;

 private:
  std::string path_;
};

// The busy flag "nnnnmmmm.bsy" (in the node's outbound place) that the mailer holds while it talks to the
// node (and edits its flow file).
std::string BusyFlagName(const Context& ctx, int node);

// Picks up what a killed run left in the outbound, before this run opens a
// packet of its own: packets still waiting for their bundle, and bundles the
// mailer was never told of.
void RecoverOutbound(Context& ctx);

// Ends every open packet of the set (mode 1 export, other values the forward
// set), moves it into its node's bundle and hands the bundle to the mailer.
// Returns 0; an archiver that fails or cannot be started ends the run.
int BundleOutbound(Context& ctx, int mode);

// 1 when the bundle already has a file-attach message (or was handed over
// earlier in the run); otherwise the name is recorded and the result is 0.
// The first call lists the ARCmail attaches in mailPath.
int ExistingAttach(Context& ctx, std::string_view bundleName);

// Appends "^" and the bundle's path to the node's flow file, under the
// node's busy flag, unless a line still waiting there names the bundle.
void WriteFlowEntry(Context& ctx, std::string_view bundlePath, int node);

// Writes the ARCmail file-attach message for the bundle into mailPath.
// Returns 0, or 1 when the path does not fit the subject field (reported;
// no message is written).
int WriteArcmailAttach(Context& ctx, std::string_view bundlePath, int node, int akaIndex);

}  // namespace gateway
