#include "gateway/handoff/bundle_name.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/handoff/binkley_outbound.h"
#include "gateway/handoff/handoff.h"
#include "gateway/store/control_file.h"
#include "platform/files.h"

namespace gateway {
namespace {

std::uint16_t U16(int value) { return static_cast<std::uint16_t>(value); }

}  // namespace

std::vector<int> BundleOwners(Context& ctx, const std::vector<std::string>& names) {
  std::vector<int> owners(names.size(), -1);
  auto claim = [&](std::string_view name, int node) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (owners[k] < 0 && EqualNoCase(names[k], name)) owners[k] = node;
    }
  };
  const Configuration& cfg = ctx.cfg;
  if (cfg.interfaceType == kBinkley) {
    for (int node = 0; node < int(cfg.nodes.size()); ++node) {
      for (const std::string& flow : FlowFilesOf(ctx, node)) {
        for (const std::string& name : WaitingBundles(ctx, flow)) claim(name, node);
      }
    }
  } else if (cfg.interfaceType == kFrontDoor || cfg.interfaceType == kInterMail) {
    ListAttaches(ctx);
    OutboundState& out = ctx.outbound;
    for (std::size_t k = 0; k < out.attachedBundles.size(); ++k) {
      for (int node = 0; node < int(cfg.nodes.size()); ++node) {
        if (cfg.nodes[node].address == out.attachedTo[k]) claim(out.attachedBundles[k], node);
      }
    }
  }
  return owners;
}

bool OnlyNodeNamed(const Context& ctx, int node, const std::string& name) {
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 1);
  for (int other = 0; other < int(ctx.cfg.nodes.size()); ++other) {
    if (other == node) continue;
    const std::string theirs = MakeBundleName(ctx, other, name.substr(name.size() - 3, 2)).name;
    if (EqualNoCase(std::string_view(theirs).substr(0, theirs.size() - 1), stem)) return false;
  }
  return true;
}

BundleNaming MakeBundleName(const Context& ctx, int node, std::string_view daySuffix) {
  const Configuration& cfg = ctx.cfg;
  const NodeRecord& n = cfg.nodes.at(node);
  const std::string extension =
      "." + std::string(daySuffix.empty() ? std::string_view(ctx.outbound.daySuffix) : daySuffix) + "0";
  BundleNaming result;
  if (cfg.origin.point != 0) {
    result.name = Format("P%07x", U16(cfg.origin.point)) + extension;
    return result;
  }
  // A useAka that names no AKA falls back to the rules for origin.
  int aka = -1;
  if (AkaTowards(cfg, n, &aka)) {
    const FidoAddress& from = cfg.akas[aka].address;
    result.name = Format("%04x%04x", U16(from.net - n.address.net), U16(from.node - n.address.node)) + extension;
    result.akaIndex = aka;
  } else if (n.address.point == 0) {
    result.name =
        Format("%04x%04x", U16(cfg.origin.net - n.address.net), U16(cfg.origin.node - n.address.node)) + extension;
  } else {
    result.name = Format("P%07x", U16(n.address.point)) + extension;
  }
  return result;
}

std::string BundleFor(Context& ctx, int node, std::string_view daySuffix, const std::vector<std::string>& passOver) {
  const std::string natural = MakeBundleName(ctx, node, daySuffix).name;
  const std::string stem = natural.substr(0, natural.size() - 1);   // "0000fffb.MO"
  const std::string base = natural.substr(0, natural.size() - 4);   // "0000fffb"
  const std::string day = natural.substr(natural.size() - 3, 2);
  std::vector<std::string> names;
  for (char c : kBundleLast) names.push_back(stem + c);
  const std::vector<int> owners = BundleOwners(ctx, names);
  auto passed = [&](const std::string& name) {
    return std::any_of(passOver.begin(), passOver.end(), [&](const std::string& p) { return EqualNoCase(p, name); });
  };
  // The node's bundle that still waits for the mailer takes the packet.
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (owners[k] == node && !passed(names[k])) return names[k];
  }
  // So does the newest bundle of the name when it was packed but never
  // handed over: by a run stopped in between, or with no mailer to tell.
  const std::optional<BundleCharacter> last = RecordedBundleCharacter(ctx, base);
  const int newest = !last ? 0 : EqualNoCase(last->daySuffix, day) ? last->index : -1;
  if (newest >= 0 && owners[newest] < 0 && !passed(names[newest]) &&
      platform::FileExists(ctx.cfg.outboundPath + names[newest]) && OnlyNodeNamed(ctx, node, names[newest])) {
    return names[newest];
  }
  // Else a new bundle, under the character after the newest one's: the
  // mailer may have sent and removed the bundles before it, while the node
  // still holds them in its inbound, and binkd takes a file of a name, size
  // and time the node has for one it has already. The record goes to the
  // disk before the mailer hears of the name.
  const int first = last ? last->index + 1 : 0;
  for (int step = 0; step < int(names.size()); ++step) {
    const int k = (first + step) % int(names.size());
    if (owners[k] >= 0 || passed(names[k]) || platform::FileExists(ctx.cfg.outboundPath + names[k])) continue;
    RecordBundleCharacter(ctx, base, {k, day});
    return names[k];
  }
  const FidoAddress& a = ctx.cfg.nodes.at(node).address;
  Fail(ctx, Format("ERROR: No free ARCmail bundle name for %d:%d/%d.%d", a.zone, a.net, a.node, a.point));
}

}  // namespace gateway
