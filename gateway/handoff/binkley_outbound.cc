/*
 * Turns FTN addresses into the directories and file names of a BinkleyTerm-style outbound, and
 * finds the outbound's directories on the disk. NodeOutbound holds the naming rule, and the flow
 * file and busy flag functions only add an extension to its result, so their names agree.
 * MakeOutboundDirectories has to run before a file is created for another zone or a point, as
 * HandOffNode does before taking the busy flag. OutboundDirectories reads the disk instead of the
 * node list, so it also finds directories that no configured node uses.
 */
#include "gateway/handoff/binkley_outbound.h"

#include <string>
#include <vector>

#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "platform/entries.h"
#include "platform/files.h"

namespace gateway {
namespace {

std::uint16_t U16(int value) { return static_cast<std::uint16_t>(value); }

}  // namespace

// With origin zone 2 and outboundPath "/ftn/out/", 3:5/7.2 gives the directory
// "/ftn/out.003/00050007.pnt/" and the stem "00000002". Zone 0 counts as this system's own zone.
OutboundPlace NodeOutbound(const Configuration& cfg, const FidoAddress& a) {
  OutboundPlace place;
  place.directory = cfg.outboundPath;
  if (a.zone != 0 && a.zone != cfg.origin.zone) {
    // The zone extension belongs to the directory's own name, so trailing separators go first:
    // "out/" must become "out.003/", not "out/.003/".
    while (place.directory.size() > 1 && (place.directory.back() == '/' || place.directory.back() == '\\')) {
      place.directory.pop_back();
    }
    place.directory += Format(".%03x/", unsigned(U16(a.zone)) & 0xfffu);
  }
  place.stem = Format("%04x%04x", U16(a.net), U16(a.node));
  if (a.point != 0) {
    // The net and node stem names the point directory, so it is used here before the point's stem
    // replaces it.
    place.directory += place.stem + ".pnt/";
    place.stem = Format("0000%04x", U16(a.point));
  }
  return place;
}

void MakeOutboundDirectories(const Configuration& cfg, const FidoAddress& address) {
  FidoAddress node = address;
  node.point = 0;
  const std::string zone = NodeOutbound(cfg, node).directory;
  // An unchanged path means this system's own zone, whose directory is not created here.
  if (zone != cfg.outboundPath) {
    platform::MakeDirectory(zone);
    platform::KeepDirectoryNames(zone);
  }
  if (address.point != 0) {
    platform::MakeDirectory(NodeOutbound(cfg, address).directory);
    platform::KeepDirectoryNames(NodeOutbound(cfg, address).directory);
  }
}

std::string FlowFileName(const Context& ctx, int node) {
  static constexpr const char* kFlowExtension[] = {"FLO", "HLO", "CLO", "DLO"};
  const NodeRecord& n = ctx.cfg.nodes.at(node);
  // A flowType of 4 or more falls back to FLO, which keeps the index inside the table.
  const char* extension = n.flowType < 4 ? kFlowExtension[n.flowType] : kFlowExtension[0];
  return NodeOutbound(ctx.cfg, n.address).Path(extension);
}

// binkd names its flags in lower case; the gateway's flag must be the very
// same file for the exclusive creation to exclude the mailer.
std::string BusyFlagName(const Context& ctx, int node) {
  return NodeOutbound(ctx.cfg, ctx.cfg.nodes.at(node).address).Path("bsy");
}

std::vector<std::string> FlowFilesOf(const Context& ctx, int node) {
  std::vector<std::string> files;
  for (const char* extension : {"FLO", "HLO", "CLO", "DLO"}) {
    files.push_back(platform::ResolvePath(NodeOutbound(ctx.cfg, ctx.cfg.nodes.at(node).address).Path(extension)));
  }
  return files;
}

std::vector<std::string> OutboundDirectories(const Configuration& cfg) {
  std::vector<std::string> zones;
  std::string base = cfg.outboundPath;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  if (base.empty()) return zones;
  zones.push_back(base + "/");
  const std::size_t cut = base.rfind('/');
  const std::string parent = cut == std::string::npos ? "" : base.substr(0, cut + 1);
  const std::string name = base.substr(cut == std::string::npos ? 0 : cut + 1);
  for (const platform::DirectoryEntry& e : platform::ListEntries(parent.empty() ? "." : parent)) {
    // For "out" a match has 3 + 4 characters, as "out.003" has; letter case does not matter.
    if (e.kind == platform::EntryKind::kDirectory && e.name.size() == name.size() + 4 &&
        EqualNoCase(e.name.substr(0, name.size() + 1), name + ".")) {
      zones.push_back(parent + e.name + "/");
    }
  }
  // The points go into a copy, since growing `zones` inside the loop over it would invalidate the
  // iteration.
  std::vector<std::string> dirs = zones;
  for (const std::string& zone : zones) {
    for (const platform::DirectoryEntry& e : platform::ListEntries(zone)) {
      if (e.kind == platform::EntryKind::kDirectory && e.name.size() > 4 &&
          EqualNoCase(e.name.substr(e.name.size() - 4), ".pnt")) {
        dirs.push_back(zone + e.name + "/");
      }
    }
  }
  return dirs;
}

}  // namespace gateway
