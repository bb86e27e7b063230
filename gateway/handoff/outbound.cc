/*
 * Takes each node's packet from a free name to a closed "*.PKT" file. MakePacketNames must run
 * first: it sizes the node list that the other steps index and leaves the header template that
 * OpenNodePacket completes. WritePacket then appends, PreparePacketCommit records the length of a
 * packet still open, and ClosePackets writes the end mark and queues the sync and the rename. A
 * node has one file object for both sets, so one set must be closed before the other is opened.
 * CloseInterruptedPacket finishes a packet from its recorded length alone.
 */
#include "gateway/handoff/outbound.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/store/control_file.h"
#include "platform/entries.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr const char* kDaySuffix[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
constexpr std::size_t kPacketBufferSize = 8138;
// The length is given because a view made from the literal alone would stop at the first zero byte
// and be empty.
constexpr std::string_view kPacketEnd("\0\0", 2);
// How much of a packet is written before its bytes are sent on to the disk.
constexpr std::int64_t kWritebackStep = 8 << 20;

// "ddhhmmcc.PKT" is written as "ddhhmmcc.PK$" while it is open.
std::string OpenName(std::string_view name) { return std::string(name.substr(0, name.size() - 1)) + "$"; }

constexpr std::string_view kHoldSuffix = ".packing";

// A file name of one dot, with something on either side.
bool OneDot(std::string_view name) {
  const std::size_t dot = name.find('.');
  return dot != std::string_view::npos && dot > 0 && dot + 1 < name.size() &&
         name.find('.', dot + 1) == std::string_view::npos;
}

}  // namespace

// With stem "051432", k = 10 gives "0514320a.PKT". For k = 556 the rest is 300, so 0x60 + 1
// replaces the minute and the name is "0514612c.PKT". No minute reaches 60, so the two kinds
// cannot meet.
std::string PacketNameOf(std::string_view stem, int k) {
  if (k < kCounterNames) return Format("%.*s%02x.PKT", int(stem.size()), stem.data(), unsigned(k) & 0xFF);
  const int rest = k - kCounterNames;
  return Format("%.*s%02x%02x.PKT", int(std::min<std::size_t>(stem.size(), 4)), stem.data(),
                unsigned(0x60 + rest / 256) & 0xFF, unsigned(rest % 256));
}

std::string PackingHoldPath(const Configuration& cfg, std::string_view packet, std::string_view bundle) {
  return cfg.outboundPath + std::string(packet) + "." + std::string(bundle) + std::string(kHoldSuffix);
}

std::vector<PackingHold> ListPackingHolds(const Configuration& cfg) {
  std::vector<PackingHold> holds;
  const std::string mask = "*" + std::string(kHoldSuffix);
  for (const platform::DirectoryEntry& e :
       platform::ListEntries(cfg.outboundPath.empty() ? "." : cfg.outboundPath, mask)) {
    // The suffix is tested here because the next line subtracts its length from the name's.
    if (e.kind != platform::EntryKind::kRegular || !e.name.ends_with(kHoldSuffix)) continue;
    const std::string_view names = std::string_view(e.name).substr(0, e.name.size() - kHoldSuffix.size());
    const std::size_t first = names.find('.');
    // In "0514320a.PKT.0000fffb.MO0" the second dot, at 12, parts the packet from the bundle.
    // Without a first dot the search is skipped, as npos + 1 would wrap to 0.
    const std::size_t cut = first == std::string_view::npos ? first : names.find('.', first + 1);
    if (cut == std::string_view::npos) continue;
    const std::string_view packet = names.substr(0, cut), bundle = names.substr(cut + 1);
    // A name with an empty part or a further dot cannot be split back with certainty, so such an
    // entry is not taken for a hold.
    if (!OneDot(packet) || !OneDot(bundle)) continue;
    holds.push_back({cfg.outboundPath + e.name, std::string(packet), std::string(bundle)});
  }
  return holds;
}

PacketHeader PacketHeaderAt(const platform::LocalTime& now) {
  PacketHeader h;
  h.year = static_cast<std::uint16_t>(now.year);
  h.month = static_cast<std::uint16_t>(now.month - 1);   // 0-11 in a packet header
  h.day = static_cast<std::uint16_t>(now.day);
  h.hour = static_cast<std::uint16_t>(now.hour);
  h.minute = static_cast<std::uint16_t>(now.minute);
  h.second = static_cast<std::uint16_t>(now.second);
  return h;
}

void MakePacketNames(Context& ctx, PacketRun mode) {
  // The clock is read once, so that weekday, header stamp and names agree even if the minute or
  // the day changes meanwhile.
  platform::LocalTime now = ctx.env.Now();
  OutboundState& out = ctx.outbound;
  out.nodes.resize(ctx.cfg.nodes.size());
  out.daySuffix = kDaySuffix[now.weekday % 7];

  out.packetHeader = EncodePacketHeader(PacketHeaderAt(now));

  // An 8-bit counter from the current second, one step per name made, past
  // the names an earlier run of this minute made, so that names rarely meet
  // those already packed into a node's bundle (the clock may go back, so
  // only the packing can make sure they never do).
  const int count = static_cast<int>(out.nodes.size()) * (mode == kTossMode ? 2 : 1);
  // Day 5 at 14:32 gives 51432.
  const std::uint32_t minute = static_cast<std::uint32_t>(now.day * 10000 + now.hour * 100 + now.minute);
  std::uint8_t counter = static_cast<std::uint8_t>(ReservePacketCounters(ctx, minute, now.second, count));
  const std::string stem = Format("%02d%02d%02d", now.day, now.hour, now.minute);
  // A packet that waits in the outbound (its node was busy, or it was on
  // its way into a bundle) keeps its name: a name it has is passed over,
  // past the counter's 256 to the rest of the minute's names.
  // Whatever stands under a name takes it, in any letter case and a link
  // too: a packet is never written over another file.
  std::set<std::string> taken;
  for (const PackingHold& hold : ListPackingHolds(ctx.cfg)) taken.insert(AsciiUpper(hold.packet));
  for (const platform::DirectoryEntry& e :
       platform::ListEntries(ctx.cfg.outboundPath.empty() ? "." : ctx.cfg.outboundPath, stem.substr(0, 4) + "????.PK?")) {
    std::string name = AsciiUpper(e.name);
    // An open packet also blocks the name it will be renamed to.
    if (name.ends_with(".PK$")) name.back() = 'T';
    taken.insert(std::move(name));
  }
  // Kept outside the lambda, so a later node goes on where an earlier one stopped.
  int beyond = kCounterNames;
  auto next_name = [&] {
    // The counter has eight bits, so 256 tries from any start wrap around and visit each of its
    // names once before the names past it are used.
    for (int tries = 0;; ++tries) {
      const std::string name = tries < kCounterNames ? PacketNameOf(stem, counter++) : PacketNameOf(stem, beyond++);
      // The set was filled from one listing; the disk is asked again for both the closed and the
      // open name.
      if (taken.count(AsciiUpper(name)) == 0 && !platform::FileExists(ctx.cfg.outboundPath + name) &&
          !platform::FileExists(ctx.cfg.outboundPath + OpenName(name))) {
        taken.insert(AsciiUpper(name));
        if (tries >= kCounterNames) {
          NewLogEntry(ctx);
          LogWrite(ctx, "Packet   : every name of the minute " + stem + " is taken in " + ctx.cfg.outboundPath +
                            ", " + name + " used instead");
        }
        return name;
      }
      // Tested after the try, so the last name tried is k = 41215, "ddhhffff.PKT"; one more would
      // wrap the pair to 00.
      if (beyond >= kPacketNamesPerMinute) {
        Fail(ctx, "ERROR: No free packet name left for the minute " + stem + " in " + ctx.cfg.outboundPath);
      }
    }
  };
  for (NodePackets& node : out.nodes) {
    node.exportPacketName = next_name();
    node.exportPacketOpen = 0;
    if (mode == kTossMode) {
      node.forwardPacketName = next_name();
      node.forwardPacketOpen = 0;
    }
  }
}

platform::File& OpenNodePacket(Context& ctx, int node, PacketSet set) {
  NodePackets& packets = ctx.outbound.nodes.at(node);
  int& open = set == kExportSet ? packets.exportPacketOpen : packets.forwardPacketOpen;
  if (open) return packets.packetFile;

  const std::string& name = set == kExportSet ? packets.exportPacketName : packets.forwardPacketName;
  std::string path = OpenPacketPath(ctx, node, set);
  packets.packetFile = CreatePasswordFile(ctx, path);
  SetFileBuffer(ctx, packets.packetFile, name, kPacketBufferSize);

  const NodeRecord& n = ctx.cfg.nodes[node];
  const FidoAddress& from = AddressTowards(ctx.cfg, n);
  // Each packet decodes its own copy of the template, so one node's addresses and password do not
  // carry over to the next.
  PacketHeader h = DecodePacketHeader(ctx.outbound.packetHeader.data());
  SetHeaderAddresses(h, from, n.address);
  h.password = PacketPasswordField(n.packetPassword);
  PacketHeaderBytes bytes = EncodePacketHeader(h);
  WriteOrFail(ctx, packets.packetFile, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Set only after the header is written, so an open packet has its header.
  open = 1;
  return packets.packetFile;
}

// The packet must be open already: neither the flag nor the header is looked after here.
void WritePacket(Context& ctx, int node, std::string_view bytes) {
  NodePackets& packets = ctx.outbound.nodes.at(std::size_t(node));
  WriteOrFail(ctx, packets.packetFile, bytes);
  packets.unsynced += std::int64_t(bytes.size());
  if (packets.unsynced >= kWritebackStep) {
    // Write-back works on the descriptor, which knows nothing of bytes still in the file's own
    // buffer.
    FlushOrFail(ctx, packets.packetFile);
    const std::int64_t end = packets.packetFile.Tell();
    platform::StartWriteback(packets.packetFile.Fd(), end - packets.unsynced, packets.unsynced);
    packets.unsynced = 0;
  }
}

std::string OpenPacketPath(const Context& ctx, int node, PacketSet set) {
  const NodePackets& packets = ctx.outbound.nodes.at(node);
  return ctx.cfg.outboundPath + OpenName(set == kExportSet ? packets.exportPacketName : packets.forwardPacketName);
}

void ClosePackets(Context& ctx, PacketSet set) {
  for (std::size_t i = 0; i < ctx.outbound.nodes.size(); ++i) {
    NodePackets& packets = ctx.outbound.nodes[i];
    int& open = set == kExportSet ? packets.exportPacketOpen : packets.forwardPacketOpen;
    if (!open) continue;
    const std::string path = OpenPacketPath(ctx, int(i), set);
    // The packet's end mark; the packet is done with for this run.
    WriteOrFail(ctx, packets.packetFile, kPacketEnd);
    FlushOrFail(ctx, packets.packetFile);
    packets.packetFile.Close();
    open = 0;
    // The sync names the "*.PK$" path, which the file bears until the commit renames it.
    SyncAtCommit(ctx, path);
    RenameAtCommit(ctx, path,
                   ctx.cfg.outboundPath + (set == kExportSet ? packets.exportPacketName : packets.forwardPacketName));
  }
}

void PreparePacketCommit(Context& ctx) {
  for (std::size_t i = 0; i < ctx.outbound.nodes.size(); ++i) {
    NodePackets& packets = ctx.outbound.nodes[i];
    for (PacketSet set : {kExportSet, kForwardSet}) {
      if (!(set == kExportSet ? packets.exportPacketOpen : packets.forwardPacketOpen)) continue;
      if (!packets.packetFile.IsOpen()) continue;
      FlushOrFail(ctx, packets.packetFile);
      const std::string path = OpenPacketPath(ctx, int(i), set);
      SyncAtCommit(ctx, path);
      JournalStep step;
      step.kind = JournalStep::kPacketLength;
      step.path = path;
      // After the flush the position is the packet's length. No end mark is counted, as messages
      // may still follow; CloseInterruptedPacket adds it if the run breaks off.
      step.first = packets.packetFile.Tell();
      AddCommitStep(ctx, std::move(step));
    }
  }
}

void CloseInterruptedPacket(Context& ctx, const std::string& path, std::int64_t length) {
  // A packet that an earlier attempt has already renamed or removed needs nothing more.
  if (!platform::FileExists(path)) return;
  if (length <= std::int64_t(kPacketHeaderSize)) {
    platform::RemoveFile(path);
    return;
  }
  platform::File file = OpenFile(ctx, path, "r+b");
  // This drops what was written after the commit, and also an end mark left by an attempt that
  // broke off before the rename, so the mark is not doubled.
  if (!file.Truncate(length)) FailWrite(ctx, path, errno);
  // The file opens at byte 0, where the mark would overwrite the header.
  file.Seek(0, SEEK_END);
  WriteOrFail(ctx, file, kPacketEnd);
  // Synced before the rename, so that the "*.PKT" name does not reach the disk ahead of the
  // contents.
  if (!file.Sync()) FailWrite(ctx, path, errno);
  file.Close();
  const std::string closed = path.substr(0, path.size() - 1) + "T";
  if (!platform::RenameFile(path, closed)) FailWrite(ctx, closed, errno);
  SyncAtCommit(ctx, closed);
}

}  // namespace gateway
