#include "gateway/export/netmail_packer.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/handoff/binkley_outbound.h"
#include "gateway/handoff/busy_flag.h"
#include "gateway/handoff/outbound.h"
#include "gateway/import/netmail.h"
#include "gateway/import/packet_check.h"
#include "gateway/store/stored_message.h"
#include "platform/bytes.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr std::uint16_t kCrash = 0x0002;
constexpr std::uint16_t kReceived = 0x0004;
constexpr std::uint16_t kSent = 0x0008;
constexpr std::uint16_t kFileAttached = 0x0010;
constexpr std::uint16_t kInTransit = 0x0020;
constexpr std::uint16_t kOrphan = 0x0040;
constexpr std::uint16_t kKillSent = 0x0080;
constexpr std::uint16_t kLocal = 0x0100;
constexpr std::uint16_t kHold = 0x0200;
// Bits that only mean something to the system that holds the message.
constexpr std::uint16_t kLocalBits = kReceived | kSent | kInTransit | kOrphan | kKillSent | kLocal | kHold;
constexpr std::size_t kAttributeOffset = 186;   // in the stored-message header
constexpr std::string_view kPacketEnd("\0\0", 2);

// The address this system makes the packet from: the one it uses towards a
// configured node, else the first of its addresses in the destination's
// zone, else origin. Routed mail keeps its own origin inside the packet.
const FidoAddress& PacketOrigin(const Configuration& cfg, const FidoAddress& to) {
  for (const NodeRecord& n : cfg.nodes) {
    if (n.address == to) return AddressTowards(cfg, n);
  }
  return OurAddressInZone(cfg, to.zone);
}

// The packet password of the configured node the packet goes to.
std::string_view PacketPasswordTo(const Configuration& cfg, const FidoAddress& to) {
  for (const NodeRecord& n : cfg.nodes) {
    if (n.address == to) return n.packetPassword;
  }
  return {};
}

std::string Cut(std::string_view text, std::size_t limit) { return std::string(text.substr(0, limit - 1)); }

// One stored message on its way into a netmail packet.
struct Packing {
  std::string path;        // the stored message
  std::string name;
  std::uint16_t attribute = 0;
  std::string message;     // as packed
  int zone = 0;
  FidoAddress to;
  FidoAddress packetTo;    // `to`, or the ROUTE node it goes by
  PacketHeaderBytes header{};
};

std::string TempPath(const std::string& packet) { return packet.substr(0, packet.size() - 1) + "$"; }

std::string BusyPath(const std::string& packet) { return packet.substr(0, packet.size() - 3) + "bsy"; }

// The packet `packet` holds now without its end mark, or `header` when
// there is none; nothing when it is damaged (reported).
std::optional<std::string> PacketBody(Context& ctx, const std::string& packet, const PacketHeaderBytes& header) {
  const std::optional<std::string> old = ReadFileOrFail(ctx, packet);
  if (!old) return std::string(header.begin(), header.end());
  if (old->size() < kPacketHeaderSize + kPacketEnd.size() || !old->ends_with(kPacketEnd)) {
    ReportError(ctx, "ERROR: Damaged netmail packet " + packet + ", not added to");
    return std::nullopt;
  }
  return old->substr(0, old->size() - kPacketEnd.size());
}

void WriteSynced(Context& ctx, const std::string& path, std::string_view bytes) {
  platform::File file = CreatePasswordFile(ctx, path);
  WriteOrFail(ctx, file, bytes);
  if (!file.Sync()) FailWrite(ctx, path, errno);
}

// Packs the messages for one packet under the node's busy flag: the new
// packet is written beside the old one, and one commit renames it over the
// old one and deletes (or marks sent) the stored messages it carries.
// Returns how many were packed; none when the node stays busy.
int PackInto(Context& ctx, const std::string& packet, const std::vector<Packing>& group) {
  BusyFlag busy(ctx, platform::ResolvePath(BusyPath(packet)));
  if (!busy.Held()) {
    NewLogEntry(ctx);
    const FidoAddress& to = group.front().packetTo;
    LogWrite(ctx, Format("Deferred : %d:%d/%d.%d is busy, %d netmail messages wait for the next run", to.zone, to.net,
                         to.node, to.point, int(group.size())));
    return 0;
  }
  std::optional<std::string> body = PacketBody(ctx, packet, group.front().header);
  if (!body) {
    busy.Release();
    return 0;
  }
  const std::optional<platform::FileIdentity> old = platform::IdentityOf(packet);
  JournalStep replace;
  replace.kind = JournalStep::kNetmailPacket;
  replace.path = TempPath(packet);
  replace.target = packet;
  replace.first = old ? std::int64_t(body->size()) : -1;
  replace.identity = old;
  for (const Packing& p : group) body->append(p.message);
  body->append(kPacketEnd);
  WriteSynced(ctx, replace.path, *body);
  AddCommitStep(ctx, std::move(replace));

  // In-transit mail is killed once sent whatever its kill/sent bit says.
  for (const Packing& p : group) {
    if (p.attribute & (kKillSent | kInTransit)) {
      DeleteAtCommit(ctx, p.path);
    } else {
      JournalStep sent;
      sent.kind = JournalStep::kMarkSent;
      sent.path = p.path;
      AddCommitStep(ctx, std::move(sent));
    }
  }
  Commit(ctx);
  busy.Release();

  const std::string_view packetName = std::string_view(packet).substr(packet.find_last_of('/') + 1);
  for (const Packing& p : group) {
    std::string line = Format("Packed   : %s to %d:%d/%d", p.name.c_str(), p.zone, p.to.net, p.to.node);
    if (p.packetTo != p.to) line += " via " + AddressText(p.packetTo);
    line += Format(" (%.*s)", int(packetName.size()), packetName.data());
    ctx.console.Write(line + "\n");
    NewLogEntry(ctx);
    LogWrite(ctx, line);
  }
  return int(group.size());
}

}  // namespace

NetmailHop NetmailNextHop(const Configuration& cfg, const FidoAddress& to) {
  if (to.point != 0 && OurNodeAddress(cfg, to.zone, std::uint16_t(to.net), std::uint16_t(to.node)) != nullptr) {
    return {NetmailHop::kDirect, to};
  }
  for (const NodeRecord& n : cfg.nodes) {
    if (n.address == to) return {NetmailHop::kDirect, to};
  }
  if (const RouteRecord* route = FindRoute(cfg, to)) {
    // A route to the node itself says that binkd reaches it.
    return {route->node == to ? NetmailHop::kDirect : NetmailHop::kRouted, route->node};
  }
  return {NetmailHop::kHeld, to};
}

std::string NetmailPacketPath(const Configuration& cfg, const FidoAddress& to, std::uint16_t attribute) {
  const char* extension = (attribute & kCrash) ? "CUT" : (attribute & kHold) ? "HUT" : "OUT";
  return NodeOutbound(cfg, to).Path(extension);
}

int PackStoredNetmail(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  if (cfg.interfaceType != kBinkley || cfg.outboundPath.empty() || cfg.mailPath.empty()) return 0;
  std::vector<std::pair<std::string, std::vector<Packing>>> packets;   // in the order first met
  for (const platform::FileInfo& info : platform::FindFiles(cfg.mailPath, "*.MSG")) {
    const std::string path = cfg.mailPath + info.name;
    const std::optional<std::string> bytes = ReadFileOrFail(ctx, path);
    if (!bytes || bytes->size() < kStoredHeaderSize) continue;
    const StoredMessageHeader h = DecodeStoredHeader(reinterpret_cast<const std::uint8_t*>(bytes->data()));
    if (h.attribute & (kSent | kFileAttached)) continue;
    std::string_view text = std::string_view(*bytes).substr(kStoredHeaderSize);
    text = text.substr(0, text.find('\0'));

    // Mail for one of this system's addresses stays for the import; mail for
    // a point of this system goes to the point's outbound, mail for other
    // points to their node.
    const int zone = StoredDestinationZone(cfg, h.destZone, text);
    FidoAddress to{std::int16_t(zone), std::int16_t(h.destNet), std::int16_t(h.destNode), 0};
    if (const FidoAddress* ours = OurNodeAddress(cfg, zone, h.destNet, h.destNode)) {
      const int point = DestinationPoint(text);
      if (point == ours->point) continue;
      if (ours->point == 0) to.point = std::int16_t(point);
    }
    if (!PossibleDestination(to)) {
      NewLogEntry(ctx);
      LogWrite(ctx, Format("Refused  : %s to %d:%d/%d.%d, no such address, left in %s", Shown(info.name).c_str(), to.zone,
                           to.net, to.node, to.point, cfg.mailPath.c_str()));
      continue;
    }
    const NetmailHop hop = NetmailNextHop(cfg, to);
    if (hop.way == NetmailHop::kHeld) {
      NewLogEntry(ctx);
      LogWrite(ctx, Format("Held     : %s to %s, no NODE line and no ROUTE for it, left in %s", Shown(info.name).c_str(),
                           AddressText(to).c_str(), cfg.mailPath.c_str()));
      continue;
    }
    // binkd delivers crash and hold mail only to those it reaches itself;
    // what goes by way of a route node goes as normal mail.
    const std::uint16_t flavour =
        hop.way == NetmailHop::kDirect ? h.attribute : static_cast<std::uint16_t>(h.attribute & ~(kCrash | kHold));
    PackedFixed fixed;
    fixed.origNode = h.origNode;
    fixed.destNode = h.destNode;
    fixed.origNet = h.origNet;
    fixed.destNet = h.destNet;
    fixed.attribute = static_cast<std::uint16_t>(h.attribute & ~kLocalBits);
    fixed.cost = h.cost;
    Packing p;
    p.path = path;
    p.name = info.name;
    p.attribute = h.attribute;
    p.zone = zone;
    p.to = to;
    p.packetTo = hop.node;
    const FidoAddress& us = PacketOrigin(cfg, hop.node);
    p.message = EncodePackedHead(fixed, Cut(h.dateTime, kDateTimeLimit), Cut(h.toUserName, kUserNameLimit),
                                 Cut(h.fromUserName, kUserNameLimit), Cut(h.subject, kSubjectLimit));
    std::string body(text);
    // Mail passed on through this system already carries its Via line.
    if (hop.way == NetmailHop::kRouted && !PassedThroughUs(cfg, body)) AppendVia(body, ViaLine(us, ctx.env.Now()));
    p.message.append(body);
    p.message.push_back('\0');

    // The packet names the system that takes it, its point included: a
    // point's packet without one would read as its boss's.
    PacketHeader header = PacketHeaderAt(ctx.env.Now());
    SetHeaderAddresses(header, us, hop.node);
    header.password = PacketPasswordField(PacketPasswordTo(cfg, hop.node));
    p.header = EncodePacketHeader(header);

    MakeOutboundDirectories(cfg, hop.node);
    const std::string packet = platform::ResolvePath(NetmailPacketPath(cfg, hop.node, flavour));
    auto group = std::find_if(packets.begin(), packets.end(), [&](const auto& g) { return g.first == packet; });
    if (group == packets.end()) group = packets.insert(packets.end(), {packet, {}});
    group->second.push_back(std::move(p));
  }
  int packed = 0;
  for (const auto& [packet, group] : packets) packed += PackInto(ctx, packet, group);
  return packed;
}

void ApplyNetmailPacket(Context& ctx, const JournalStep& step, bool recovering) {
  if (!platform::FileExists(step.path)) return;   // renamed before
  std::optional<BusyFlag> busy;
  if (recovering) {
    busy.emplace(ctx, platform::ResolvePath(BusyPath(step.target)));
    if (!busy->Held()) Fail(ctx, "ERROR: Cannot complete netmail packet " + step.target + ", the node stays busy");
  }
  const std::optional<platform::FileIdentity> now = platform::IdentityOf(step.target);
  if (now != step.identity) {
    // binkd has sent the old packet since the new one was built: the new
    // one's messages go into what the outbound holds now.
    const std::optional<std::string> built = platform::ReadWholeFile(step.path);
    if (!built || built->size() < kPacketHeaderSize + kPacketEnd.size()) FailWrite(ctx, step.path, EIO);
    const std::size_t from = step.first >= 0 ? std::size_t(step.first) : kPacketHeaderSize;
    const std::string added = built->substr(from, built->size() - kPacketEnd.size() - from);
    PacketHeaderBytes header{};
    std::copy_n(built->begin(), kPacketHeaderSize, header.begin());
    std::optional<std::string> body = PacketBody(ctx, step.target, header);
    if (!body) body = std::string(header.begin(), header.end());
    WriteSynced(ctx, step.path, *body + added + std::string(kPacketEnd));
  }
  if (!platform::RenameFile(step.path, step.target)) FailWrite(ctx, step.target, errno);
  SyncAtCommit(ctx, step.target);
  if (busy) busy->Release();
}

}  // namespace gateway
