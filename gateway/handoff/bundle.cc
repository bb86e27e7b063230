#include "gateway/handoff/bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/core/archive_list.h"
#include "gateway/core/commit.h"
#include "gateway/core/external.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/handoff/binkley_outbound.h"
#include "gateway/handoff/bundle_name.h"
#include "gateway/handoff/busy_flag.h"
#include "gateway/handoff/handoff.h"
#include "gateway/handoff/outbound.h"
#include "gateway/store/stored_message.h"
#include "platform/busy_flags.h"
#include "platform/clock.h"
#include "platform/entries.h"

namespace gateway {
namespace {

std::uint16_t U16(int value) { return static_cast<std::uint16_t>(value); }

struct PackerRow {
  const char* argument;
  const char* logLabel;
  const char* title;   // nullptr: runs without the window
};

constexpr PackerRow kPackers[] = {
    {"-M", "ZIP      : ", " Executing: PKZIP -M "},
    {"-M", "ARC      : ", " Executing: PKARC -M "},
    {"M", "ARJ      : ", " Executing: ARJ M "},
    {"M", "LZH      : ", nullptr},
};

// The node a packet header addresses: zone, net and node equal, and the
// point when the header has one (2+). A plain type-2 header names no point:
// a node without one first, else the first point of that node.
int NodeAddressedBy(const Configuration& cfg, const PacketHeader& h) {
  const PacketAddresses to = HeaderAddresses(h);
  int found = -1;
  for (std::size_t i = 0; i < cfg.nodes.size(); ++i) {
    const FidoAddress& a = cfg.nodes[i].address;
    if (U16(a.zone) != U16(to.dest.zone) || a.net != to.dest.net || a.node != to.dest.node) continue;
    if (a.point == to.dest.point) return int(i);
    if (!to.pointsKnown && found < 0) found = int(i);
  }
  return found;
}

// The node the packet at `path` is for, -1 when it is none of ours, or too
// short to be a packet, or gone. A packet that cannot be read ends the run:
// passed over, it would wait unsent while the run reports success.
int NodeOfPacket(Context& ctx, const std::string& path) {
  std::uint8_t bytes[kPacketHeaderSize];
  platform::Handle file = platform::Handle::Open(path, O_RDONLY);
  if (!file) {
    if (errno == ENOENT) return -1;
    FailWithSystemError(ctx, "ERROR: Cannot open " + path, errno);
  }
  const std::int64_t got = file.ReadAt(bytes, sizeof bytes, 0);
  if (got < 0) FailWithSystemError(ctx, "ERROR: Cannot read " + path, errno);
  if (got != std::int64_t(sizeof bytes)) return -1;
  return NodeAddressedBy(ctx.cfg, DecodePacketHeader(bytes));
}

ArchiveKind KindOf(int archiver) {
  static constexpr ArchiveKind kKinds[] = {ArchiveKind::kZip, ArchiveKind::kArc, ArchiveKind::kArj,
                                           ArchiveKind::kLzh};
  return kKinds[archiver];
}

// Whether the bundle holds a member of `name` (any letter case: the
// unpacker takes them as DOS does), of `size` when that is given.
bool HoldsMember(const ArchiveListing& listing, std::string_view name, std::optional<std::uint64_t> size = {}) {
  return std::any_of(listing.members.begin(), listing.members.end(), [&](const ArchiveMember& m) {
    return EqualNoCase(m.name, name) && (!size || m.size == *size);
  });
}

void RemoveOrFail(Context& ctx, const std::string& path) {
  if (!platform::RemoveFile(path) && errno != ENOENT) FailWithSystemError(ctx, "ERROR: Cannot delete " + path, errno);
}

// The bundle the archiver has just written, and the outbound's names, on
// the disk.
void SyncBundle(Context& ctx, const std::string& bundle) {
  platform::Handle file = platform::Handle::Open(bundle, O_RDONLY);
  if (!file || !file.Sync()) FailWrite(ctx, bundle, errno);
  file.Close();
  if (!platform::SyncDirectory(ctx.cfg.outboundPath)) FailWrite(ctx, ctx.cfg.outboundPath, errno);
}

// Keeps the packet under the hold's name before the archiver moves it: a
// hard link, or a copy where the file system has no links. On the disk
// before the archiver starts, so that a packet the archiver has removed is
// never gone from the disk while its bundle may not be there yet.
void MakeHold(Context& ctx, const std::string& packet, const std::string& hold) {
  const std::string from = platform::ResolvePath(packet), to = platform::ResolvePath(hold);
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) {
      FailWithSystemError(ctx, "ERROR: Cannot link " + packet + " to " + hold, error);
    }
    const std::optional<std::string> bytes = platform::ReadWholeFile(from);
    if (!bytes) FailWithSystemError(ctx, "ERROR: Cannot read " + packet, errno);
    const OthersMasked masked;
    platform::Handle copy = platform::Handle::Open(to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
    if (!copy) FailWithSystemError(ctx, "ERROR: Cannot open " + hold, errno);
    if (!copy.WriteAt(bytes->data(), bytes->size(), 0) || !copy.Sync()) FailWrite(ctx, hold, errno);
  }
  platform::NoteEntry(to);
  if (!platform::SyncDirectory(ctx.cfg.outboundPath)) FailWrite(ctx, ctx.cfg.outboundPath, errno);
}

// Finds out where the packet of a hold is: after its archiver returned, or
// after a run stopped while the hold stood. The bundle holds it (a member
// of its name and size: no packet is packed under a name its bundle has
// already) when the archiver got as far as putting the new bundle in
// place; then the bundle is synced and the hold goes, with the packet where
// the archiver was stopped before it removed it. Otherwise the packet waits
// for the next hand-off, put back from the hold where the archiver had
// removed it. Returns the path of the packet when it waits.
std::string SettleHold(Context& ctx, const PackingHold& hold, bool recovering) {
  const std::string packet = ctx.cfg.outboundPath + hold.packet;
  const std::string bundle = ctx.cfg.outboundPath + hold.bundle;
  const std::optional<platform::FileInfo> kept = platform::StatFile(hold.path);
  if (!kept) return "";
  std::string unread;
  if (platform::FileExists(bundle)) {
    const ArchiveListing listing = ListArchive(bundle);
    // Not to be told from a bundle without the packet: the hold stays.
    if (listing.error != 0) FailWithSystemError(ctx, "ERROR: Cannot read " + bundle, listing.error);
    unread = listing.fault;
    if (listing.Readable() && HoldsMember(listing, hold.packet, kept->size)) {
      SyncBundle(ctx, bundle);
      const std::optional<platform::FileInfo> left = platform::StatFile(packet);
      if (left && left->size == kept->size) RemoveOrFail(ctx, packet);
      RemoveOrFail(ctx, hold.path);
      if (recovering) {
        NewLogEntry(ctx);
        LogWrite(ctx, "Recovery : " + hold.packet + " is in " + hold.bundle);
      }
      return "";
    }
  }
  if (platform::FileExists(packet)) {
    RemoveOrFail(ctx, hold.path);
    return packet;
  }
  if (!platform::RenameNoReplace(hold.path, packet)) {
    FailWithSystemError(ctx, "ERROR: Cannot rename " + hold.path + " to " + packet, errno);
  }
  if (!platform::SyncDirectory(ctx.cfg.outboundPath)) FailWrite(ctx, ctx.cfg.outboundPath, errno);
  NewLogEntry(ctx);
  LogWrite(ctx, "Recovery : " + hold.packet + " is not in " + hold.bundle +
                    (unread.empty() ? "" : " (" + unread + ")") + ", it waits to be packed again");
  return packet;
}

// The holds of the packets for node `node`.
std::vector<PackingHold> HoldsOf(Context& ctx, int node) {
  std::vector<PackingHold> holds;
  for (PackingHold& hold : ListPackingHolds(ctx.cfg)) {
    if (NodeOfPacket(ctx, hold.path) == node) holds.push_back(std::move(hold));
  }
  return holds;
}

// True when the outbound has too little room left for the bundle to take
// the packet: an archiver that failed then most likely ran out of it.
bool LacksRoomFor(const Configuration& cfg, const std::string& packet, const std::string& bundle) {
  const std::optional<std::uint64_t> room = platform::FreeSpace(cfg.outboundPath);
  const std::optional<platform::FileInfo> p = platform::StatFile(packet);
  const std::optional<platform::FileInfo> b = platform::StatFile(bundle);
  const std::uint64_t needed = 2 * ((p ? p->size : 0) + (b ? b->size : 0)) + (1 << 20);
  return room && *room < needed;
}

// A name for a packet that `listing` holds one of already: free in the
// bundle, in the outbound (packets open, closed or on their way into a
// bundle) and among the run's own; of the packet's minute where the name is
// one of ours. Empty when the minute has none left.
std::string FreePacketName(Context& ctx, const std::string& packet, const ArchiveListing& listing) {
  std::set<std::string> taken;
  auto take = [&](std::string_view name) { taken.insert(AsciiUpper(name)); };
  for (const ArchiveMember& m : listing.members) take(m.name);
  for (const platform::DirectoryEntry& e :
       platform::ListEntries(ctx.cfg.outboundPath.empty() ? "." : ctx.cfg.outboundPath)) {
    take(e.name);
    if (e.name.size() > 4 && EqualNoCase(e.name.substr(e.name.size() - 4), ".PK$")) {
      take(e.name.substr(0, e.name.size() - 1) + "T");
    }
  }
  for (const PackingHold& hold : ListPackingHolds(ctx.cfg)) take(hold.packet);
  for (const NodePackets& n : ctx.outbound.nodes) {
    take(n.exportPacketName);
    take(n.forwardPacketName);
  }
  const bool ours = packet.size() == 12 && packet[8] == '.' &&
                    std::all_of(packet.begin(), packet.begin() + 6, [](char c) { return std::isdigit(uint8_t(c)); });
  const platform::LocalTime now = ctx.env.Now();
  const std::string stem = ours ? packet.substr(0, 6) : Format("%02d%02d%02d", now.day, now.hour, now.minute);
  for (int k = 0; k < kPacketNamesPerMinute; ++k) {
    const std::string name = PacketNameOf(stem, k);
    if (!taken.count(AsciiUpper(name))) return name;
  }
  return "";
}

// The bundle the packet at `packetPath` goes into: the node's bundle, or
// the next name BundleFor gives where that one cannot be read, is of
// another kind than the node's archiver makes or has no packet name left.
// A packet whose name the bundle holds already is renamed first, since the
// archiver would replace that member: a member is never replaced.
std::string ChooseBundle(Context& ctx, std::size_t i, int archiver, std::string& packetPath) {
  std::vector<std::string> passOver;
  for (;;) {
    const std::string name = BundleFor(ctx, int(i), {}, passOver);
    const std::string path = ctx.cfg.outboundPath + name;
    if (!platform::FileExists(path)) return name;
    const ArchiveListing listing = ListArchive(path);
    if (listing.error != 0) FailWithSystemError(ctx, "ERROR: Cannot read " + path, listing.error);
    std::string why = listing.fault;
    if (why.empty() && listing.kind != KindOf(archiver)) {
      why = "a " + std::string(ArchiveKindName(listing.kind)) + " archive, the node's archiver is " +
            std::string(ArchiveKindName(KindOf(archiver)));
    }
    if (why.empty()) {
      const std::string packet(BareName(packetPath));
      if (!HoldsMember(listing, packet)) return name;
      const std::string free = FreePacketName(ctx, packet, listing);
      if (!free.empty()) {
        const std::string renamed = ctx.cfg.outboundPath + free;
        if (!platform::RenameNoReplace(packetPath, renamed)) {
          FailWithSystemError(ctx, "ERROR: Cannot rename " + packetPath + " to " + renamed, errno);
        }
        NewLogEntry(ctx);
        LogWrite(ctx, "Packet   : " + packet + " is in " + name + " already, renamed to " + free);
        packetPath = renamed;
        return name;
      }
      why = "no packet name of the minute left";
    }
    NewLogEntry(ctx);
    LogWrite(ctx, "Bundle   : " + name + " not packed into: " + why);
    passOver.push_back(name);
  }
}

// Moves the closed packet at `packetPath` into node `i`'s bundle. The
// mailer is told of the bundle first, which also says whose it is; the
// caller holds the node's busy flag. An archiver that fails ends the run.
void PackForNode(Context& ctx, std::size_t i, std::string packetPath) {
  const Configuration& cfg = ctx.cfg;
  const NodeRecord& n = cfg.nodes[i];
  const BundleNaming natural = MakeBundleName(ctx, int(i));
  // An archiver index the configuration cannot produce is taken as ZIP.
  const int archiver = n.archiver < 4 ? int(n.archiver) : int(kZip);
  const std::string name = ChooseBundle(ctx, i, archiver, packetPath);
  const std::string bundlePath = ExternalPath(cfg.outboundPath + name);
  const bool existed = platform::FileExists(cfg.outboundPath + name);

  // The archiver removes the packet before the bundle is on the disk. Made
  // before the mailer hears of a bundle that may be new: a run that fails
  // here leaves it no line for a bundle that is not there.
  const std::string packet(BareName(packetPath));
  const PackingHold hold{PackingHoldPath(cfg, packet, name), packet, name};
  MakeHold(ctx, packetPath, hold.path);

  const bool handedOver = ExistingAttach(ctx, name) != 0;
  bool attached = false;
  // A line that could not be written whole goes again where its bundle is
  // still to be made: the run ends, its flag goes, and the mailer would
  // look for a file that is not there.
  try {
    attached = TellMailer(ctx, name, int(i), natural.akaIndex, handedOver);
  } catch (const ProgramExit&) {
    if (cfg.interfaceType == kBinkley && !existed) UndoFlowEntry(ctx, bundlePath, int(i));
    throw;
  }

  const PackerRow& row = kPackers[archiver];
  NewLogEntry(ctx);
  LogWrite(ctx, row.logLabel);
  const std::vector<std::string> args = {row.argument, bundlePath, ExternalPath(packetPath)};
  int result;
  {
    // The bundle carries the node's packet password.
    const OthersMasked masked;
    if (row.title == nullptr) {
      ctx.console.Write("Executing: LZH M\r\n");
      result = RunExternal(ctx, "", cfg.packers[archiver], args, false);
    } else {
      result = RunExternal(ctx, row.title, cfg.packers[archiver], args, true);
    }
  }
  const int error = errno;
  // What the archiver made and took away.
  platform::NoteEntry(cfg.outboundPath + name);
  platform::NoteEntry(packetPath);
  LogWrite(ctx, name);
  SettleHold(ctx, hold, false);

  if (result != 0 && !existed && !platform::FileExists(cfg.outboundPath + name)) {
    if (cfg.interfaceType == kBinkley) UndoFlowEntry(ctx, bundlePath, int(i));
  }
  if (result > 0 && LacksRoomFor(cfg, packetPath, cfg.outboundPath + name)) {
    ReportError(ctx, Format("ERROR: Called program has returned exit code %d", result));
    FailWrite(ctx, bundlePath, ENOSPC);
  }
  if (result == -1) {
    ReportCannotExecute(ctx, cfg.packers[archiver], error);
    FailReported(ctx);
  }
  if (result != 0) Fail(ctx, Format("ERROR: Called program has returned exit code %d", result));
  RestrictPasswordFile(ctx, cfg.outboundPath + name);
  if (attached) TouchRescanSemaphore(ctx);
}

// Bundles of any weekday under node `i`'s names that nobody was told of: a
// run stopped between packing and the hand-off.
void HandOffOrphans(Context& ctx, std::size_t i) {
  static constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const std::string base = MakeBundleName(ctx, int(i)).name.substr(0, 8);
  std::vector<std::string> present;
  for (const platform::FileInfo& f : platform::FindFiles(ctx.cfg.outboundPath, base + ".*")) present.push_back(f.name);
  for (const char* day : kDays) {
    for (char last : kBundleLast) {
      BundleNaming bundle = MakeBundleName(ctx, int(i), day);
      bundle.name.back() = last;
      const auto named = [&](const std::string& p) { return EqualNoCase(p, bundle.name); };
      if (std::none_of(present.begin(), present.end(), named)) continue;
      if (BundleOwners(ctx, {bundle.name})[0] >= 0 || !OnlyNodeNamed(ctx, int(i), bundle.name)) continue;
      // Only an attach interface asks whether the bundle has its attach.
      const bool attaches = ctx.cfg.interfaceType == kFrontDoor || ctx.cfg.interfaceType == kInterMail;
      const bool handedOver = attaches && ExistingAttach(ctx, bundle.name) != 0;
      if (TellMailer(ctx, bundle.name, int(i), bundle.akaIndex, handedOver)) TouchRescanSemaphore(ctx);
    }
  }
}

// Node `i`'s waiting packets into its bundle, under its busy flag; false
// when the node stays busy. The holds a stopped run left go first: a
// packet whose bundle does not have it waits with the others.
bool HandOffNode(Context& ctx, std::size_t i, std::vector<std::string> packets, int tries) {
  std::optional<BusyFlag> busy;
  if (ctx.cfg.interfaceType == kBinkley) {
    MakeOutboundDirectories(ctx.cfg, ctx.cfg.nodes[i].address);
    busy.emplace(ctx, platform::ResolvePath(BusyFlagName(ctx, int(i))), tries);
    if (!busy->Held()) return false;
  }
  for (const PackingHold& hold : HoldsOf(ctx, int(i))) {
    const std::string waits = SettleHold(ctx, hold, true);
    if (!waits.empty() && std::find(packets.begin(), packets.end(), waits) == packets.end()) packets.push_back(waits);
  }
  // A packet its bundle turned out to hold is gone now.
  std::erase_if(packets, [](const std::string& packet) { return !platform::FileExists(packet); });
  for (const std::string& packet : packets) PackForNode(ctx, i, packet);
  HandOffOrphans(ctx, i);
  if (busy) busy->Release();
  return true;
}

}  // namespace

void RemoveStaleBusyFlags(Context& ctx) {
  const std::time_t now = platform::ToTimeT(ctx.env.Now());
  for (const std::string& dir : OutboundDirectories(ctx.cfg)) {
    // Read once for the run's lookups of names that are not there.
    platform::KeepDirectoryNames(dir);
    for (const platform::DirectoryEntry& e : platform::ListEntries(dir)) {
      // Where an archiver front-end packed when the run was stopped: only a
      // run holding the run lock packs.
      if (e.kind == platform::EntryKind::kDirectory && e.name.starts_with(".pack.")) {
        if (!platform::RemoveTree(dir + e.name)) {
          FailWithSystemError(ctx, "ERROR: Cannot remove " + dir + e.name, errno);
        }
        continue;
      }
      if (e.kind != platform::EntryKind::kRegular) continue;
      const std::string path = dir + e.name;
      const std::size_t flag = e.name.size() >= 4 ? e.name.size() - 4 : std::string::npos;
      // binkd leaves its call flag behind when it is killed during a call.
      if (flag != std::string::npos && EqualNoCase(e.name.substr(flag), ".csy")) {
        RemoveStaleCallFlag(ctx, path);
        continue;
      }
      if (flag != std::string::npos && EqualNoCase(e.name.substr(flag), ".bsy")) {
        const std::string reason = platform::StaleFlagReason(path, now);
        if (reason.empty() || !platform::TakeOverBusyFlag(path)) continue;
        NewLogEntry(ctx);
        LogWrite(ctx, "Busy     : " + path + " " + reason + ", taken away");
        // A run stopped while packing for the node leaves the packet's
        // hold: whether the bundle has the packet is found out while the
        // mailer still cannot send the bundle.
        for (int node = 0; node < int(ctx.cfg.nodes.size()); ++node) {
          if (platform::ResolvePath(BusyFlagName(ctx, node)) != platform::ResolvePath(path)) continue;
          for (const PackingHold& hold : HoldsOf(ctx, node)) SettleHold(ctx, hold, true);
        }
        // A run stopped between telling the mailer of a new bundle and
        // making it leaves a line for a file that is not there.
        DropLinesForMissingBundles(ctx, path.substr(0, path.size() - 3));
        if (!platform::RemoveBusyFlag(path)) FailWithSystemError(ctx, "ERROR: Cannot remove busy flag " + path, errno);
        continue;
      }
      // "nnnnmmmm.bsy.<pid>": where the number is written before the flag is
      // made a link to it.
      if (platform::IsFlagFileOfGoneProcess(e.name)) platform::RemoveBusyFlag(path);
    }
  }
}

void RecoverOutbound(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  std::vector<std::vector<std::string>> waiting(cfg.nodes.size());
  for (const platform::FileInfo& f : platform::FindFiles(cfg.outboundPath, "*.PKT")) {
    const std::string path = cfg.outboundPath + f.name;
    const int node = NodeOfPacket(ctx, path);
    if (node >= 0) waiting[std::size_t(node)].push_back(path);   // else not for a node of ours: left alone
  }
  // A node the mailer is busy with is tried once more after all the others.
  std::vector<std::size_t> busy;
  for (std::size_t i = 0; i < cfg.nodes.size(); ++i) {
    if (!HandOffNode(ctx, i, waiting[i], 1)) busy.push_back(i);
  }
  for (std::size_t i : busy) {
    if (HandOffNode(ctx, i, waiting[i], kBusyTries)) continue;
    const FidoAddress& a = cfg.nodes[i].address;
    NewLogEntry(ctx);
    LogWrite(ctx, Format("Deferred : %d:%d/%d.%d is busy, %d packets wait for the next run", a.zone, a.net, a.node,
                         a.point, int(waiting[i].size())));
  }
}

int BundleOutbound(Context& ctx, PacketSet set) {
  ClosePackets(ctx, set);
  Commit(ctx);
  RecoverOutbound(ctx);
  return 0;
}

}  // namespace gateway