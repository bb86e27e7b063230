// ARCmail bundle names and whose a bundle is: the name of a node's bundle
// of the day, the bundle a node packs into next, and which node's hand-off
// names a bundle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

// The last characters of a node's bundle names, in the order they are used.
inline constexpr std::string_view kBundleLast = "0123456789abcdefghijklmnopqrstuvwxyz";

struct BundleNaming {
  std::string name;    // 8.3, e.g. "0000fffb.MO0"
  int akaIndex = -1;   // the AkaRecord the name was formed from, -1 for origin
};

// The name of node `node`'s bundle for the day suffix of the run, or for
// `daySuffix` ("SU".."SA") when given.
BundleNaming MakeBundleName(const Context& ctx, int node, std::string_view daySuffix = {});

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

// For each of `names`, the node whose hand-off names it, -1 for none.
std::vector<int> BundleOwners(Context& ctx, const std::vector<std::string>& names);

// True when no other node's bundles of the day are named as `name` is, up
// to the last character: a bundle of that name that nobody's hand-off names
// can only be this node's.
bool OnlyNodeNamed(const Context& ctx, int node, const std::string& name);

}  // namespace gateway
