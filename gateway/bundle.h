// ARCmail bundling and the hand-off to the mailer: the open outbound packets
// are ended and moved into each node's bundle of the day with the node's
// archiver, and the mailer is told of the bundle by a line in the node's flow
// file (BinkleyTerm style, binkd) or by a file-attach message in mailPath
// (FrontDoor, InterMail).
#pragma once

#include <string>
#include <string_view>
#include <vector>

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
// outbound until the flag is removed again. The constructor tries `tries`
// times a second apart while another process holds the flag; Held() tells
// whether it got it. A flag whose process is gone or is this one (never the
// mailer's), or one without a process number that is older than 12 hours
// (binkd's own limit), is taken away; one that cannot be ends the run.
// binkd's call flag beside it ("nnnnmmmm.csy", made while binkd calls the
// node) counts as the mailer's busy flag while it stands and is taken away
// by the same rule; the flag is only held with no call under way.
// Release() removes the flag and ends the run when it cannot, naming the
// flag and the reason: a flag left behind holds binkd off the node. The
// destructor removes a flag not released (the run is ending) and says so
// when it cannot.
inline constexpr int kBusyTries = 29;
class BusyFlag {
 public:
  BusyFlag(Context& ctx, std::string path, int tries = kBusyTries);
  ~BusyFlag();
  BusyFlag(const BusyFlag&) = delete;
  BusyFlag& operator=(const BusyFlag&) = delete;
  bool Held() const { return held_; }
  void Release();

 private:
  Context& ctx_;
  std::string path_;
  bool held_ = false;
};

// Busy and call flags that no longer stand (see BusyFlag), anywhere in the outbound:
// binkd would not call their nodes until its own limit took them away. The
// files a stopped run left on its way to taking a flag go too, and the
// packets it left on their way into the node's bundle are settled before
// the flag goes, and so do the directories an archiver front-end was
// packing in.
void RemoveStaleBusyFlags(Context& ctx);

// The busy flag "nnnnmmmm.bsy" (in the node's outbound place) that the mailer holds while it talks to the
// node (and edits its flow file).
std::string BusyFlagName(const Context& ctx, int node);

// The bundle node `node` packs into on the run's day (or `daySuffix`): its
// bundle still waiting for the mailer, or the newest bundle of its name
// where that was packed and never handed over; else a new bundle, whose
// last character (0-9, a-z, then round again) follows the newest one's,
// passing over names in the outbound or another node's hand-off. The new
// name is recorded in MARLOCK.CNF before it is given (see
// RecordBundleCharacter). Names in `passOver` (bundles that cannot take a
// packet) are never the answer.
std::string BundleFor(Context& ctx, int node, std::string_view daySuffix = {},
                      const std::vector<std::string>& passOver = {});

// Ends every open packet of the set (mode 1 export, other values the forward
// set) and commits; then every closed packet waiting in the outbound for a
// configured node goes into the node's bundle, which is handed to the
// mailer, under the node's busy flag. The bundle's members are read first: a
// packet whose name it holds is renamed, and a bundle that cannot be read,
// or is of another kind than the node's archiver, is left as it is for a
// new one. A packed bundle is synced before the hold that kept its packet
// goes (see PackingHold). A node that stays busy keeps its packets for the
// next run. Returns 0; an archiver that fails or cannot be started, and a
// hand-off that cannot be made, end the run.
int BundleOutbound(Context& ctx, int mode);
// The hand-off part alone: closed packets and bundles that wait for the
// mailer (a busy node, or a run that was stopped), and packets a stopped run
// left on their way into a bundle.
void RecoverOutbound(Context& ctx);

// 1 when the bundle already has a file-attach message (or was handed over
// earlier in the run); otherwise the name is recorded and the result is 0.
// The first call lists the ARCmail attaches in mailPath.
int ExistingAttach(Context& ctx, std::string_view bundleName);

// Appends "^" and the bundle's path to the node's flow file, unless a line
// still waiting there names the bundle. The caller holds the node's busy
// flag.
void WriteFlowEntry(Context& ctx, std::string_view bundlePath, int node);

// Writes the ARCmail file-attach message for the bundle into mailPath.
// Returns 0, or 1 when the path does not fit the subject field (reported;
// no message is written).
int WriteArcmailAttach(Context& ctx, std::string_view bundlePath, int node, int akaIndex);

}  // namespace gateway
