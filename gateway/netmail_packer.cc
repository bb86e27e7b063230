#include "gateway/netmail_packer.h"

#include <cerrno>
#include <optional>
#include <string_view>

#include "gateway/bundle.h"
#include "gateway/netmail.h"
#include "gateway/outbound.h"
#include "gateway/output.h"
#include "gateway/packet.h"
#include "gateway/stored_message.h"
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

// The address of this system that zone:net/node names, or none.
const FidoAddress* OurAddress(const Configuration& cfg, int zone, std::uint16_t net, std::uint16_t node) {
  auto same = [&](const FidoAddress& a) {
    return a.zone == zone && std::uint16_t(a.net) == net && std::uint16_t(a.node) == node;
  };
  if (same(cfg.origin)) return &cfg.origin;
  for (const AkaRecord& aka : cfg.akas) {
    if (same(aka.address)) return &aka.address;
  }
  return nullptr;
}

// The address this system makes the packet from: the one it uses towards a
// configured node, else the first of its addresses in the destination's
// zone, else origin. Routed mail keeps its own origin inside the packet.
const FidoAddress& PacketOrigin(const Configuration& cfg, const FidoAddress& to) {
  for (const NodeRecord& n : cfg.nodes) {
    if (n.address == to) return AddressTowards(cfg, n);
  }
  if (cfg.origin.zone != to.zone) {
    for (const AkaRecord& aka : cfg.akas) {
      if (aka.address.zone == to.zone) return aka.address;
    }
  }
  return cfg.origin;
}

// The packet password of the configured node the packet goes to.
std::string_view PacketPasswordTo(const Configuration& cfg, const FidoAddress& to) {
  for (const NodeRecord& n : cfg.nodes) {
    if (n.address == to) return n.packetPassword;
  }
  return {};
}

std::string Cut(std::string_view text, std::size_t limit) { return std::string(text.substr(0, limit - 1)); }

// Appends `message` to the netmail packet at `path`, or starts the packet
// with `header`; the packet is replaced as a whole, so a crash leaves the
// old or the new one. False when the packet is damaged or cannot be written
// (reported).
bool AddToPacket(Context& ctx, const std::string& path, const PacketHeaderBytes& header, std::string_view message) {
  std::string packet;
  if (const std::optional<std::string> old = platform::ReadWholeFile(path)) {
    if (old->size() < kPacketHeaderSize + kPacketEnd.size() || !old->ends_with(kPacketEnd)) {
      ReportError(ctx, "ERROR: Damaged netmail packet " + path + ", not added to");
      return false;
    }
    packet.assign(*old, 0, old->size() - kPacketEnd.size());
  } else {
    packet.assign(header.begin(), header.end());
  }
  packet.append(message);
  packet.append(kPacketEnd);
  if (!platform::ReplaceFile(path, path.substr(0, path.size() - 3) + "OU$", packet)) {
    const int error = errno;
    ReportError(ctx, "ERROR: Cannot write " + path);
    ReportSystemError(ctx, error);
    return false;
  }
  return true;
}

// Marks the stored message sent in its header.
void MarkSent(const std::string& path, std::uint16_t attribute) {
  platform::File file = platform::File::Open(path, "r+b");
  std::uint8_t word[2];
  platform::PutLe16(word, static_cast<std::uint16_t>(attribute | kSent));
  if (file && file.Seek(kAttributeOffset)) file.Write(word, sizeof word);
}

}  // namespace

std::string NetmailPacketPath(const Configuration& cfg, const FidoAddress& to, std::uint16_t attribute) {
  const char* extension = (attribute & kCrash) ? "CUT" : (attribute & kHold) ? "HUT" : "OUT";
  return NodeOutbound(cfg, to).Path(extension);
}

int PackStoredNetmail(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  if (cfg.interfaceType != kBinkley || cfg.outboundPath.empty() || cfg.mailPath.empty()) return 0;
  int packed = 0;
  for (const platform::FileInfo& info : platform::FindFiles(cfg.mailPath, "*.MSG")) {
    const std::string path = cfg.mailPath + info.name;
    const std::optional<std::string> bytes = platform::ReadWholeFile(path);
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
    if (const FidoAddress* ours = OurAddress(cfg, zone, h.destNet, h.destNode)) {
      const int point = DestinationPoint(text);
      if (point == ours->point) continue;
      if (ours->point == 0) to.point = std::int16_t(point);
    }
    if (!PossibleDestination(to)) {
      NewLogEntry(ctx);
      LogWrite(ctx, Format("Refused  : %s to %d:%d/%d.%d, no such address, left in %s", info.name.c_str(), to.zone,
                           to.net, to.node, to.point, cfg.mailPath.c_str()));
      continue;
    }
    PackedFixed fixed;
    fixed.origNode = h.origNode;
    fixed.destNode = h.destNode;
    fixed.origNet = h.origNet;
    fixed.destNet = h.destNet;
    fixed.attribute = static_cast<std::uint16_t>(h.attribute & ~kLocalBits);
    fixed.cost = h.cost;
    std::string message = EncodePackedHead(fixed, Cut(h.dateTime, kDateTimeLimit), Cut(h.toUserName, kUserNameLimit),
                                           Cut(h.fromUserName, kUserNameLimit), Cut(h.subject, kSubjectLimit));
    message.append(text);
    message.push_back('\0');

    const FidoAddress& us = PacketOrigin(cfg, to);
    PacketHeader header = PacketHeaderAt(ctx.env.Now());
    header.origZone = static_cast<std::uint16_t>(us.zone);
    header.origNet = static_cast<std::uint16_t>(us.net);
    header.origNode = static_cast<std::uint16_t>(us.node);
    header.destZone = static_cast<std::uint16_t>(zone);
    header.destNet = h.destNet;
    header.destNode = h.destNode;
    header.password = PacketPasswordField(PacketPasswordTo(cfg, to));

    MakeOutboundDirectories(cfg, to);
    const std::string packet = platform::ResolvePath(NetmailPacketPath(cfg, to, h.attribute));
    {
      // The same flag binkd holds while it sends the node's files.
      BusyFlag busy(ctx, platform::ResolvePath(packet.substr(0, packet.size() - 3) + "bsy"));
      if (!AddToPacket(ctx, packet, EncodePacketHeader(header), message)) continue;
    }
    // The message leaves mailPath only once its packet is on disk. In-transit
    // mail is killed once sent whatever its kill/sent bit says.
    if (h.attribute & (kKillSent | kInTransit)) {
      platform::RemoveFile(path);
    } else {
      MarkSent(path, h.attribute);
    }
    const std::string_view packetName = std::string_view(packet).substr(packet.find_last_of('/') + 1);
    const std::string line = Format("Packed   : %s to %d:%d/%d (%.*s)", info.name.c_str(), zone,
                                    std::int16_t(h.destNet), std::int16_t(h.destNode), int(packetName.size()),
                                    packetName.data());
    ctx.console.Write(line + "\n");
    NewLogEntry(ctx);
    LogWrite(ctx, line);
    ++packed;
  }
  return packed;
}

}  // namespace gateway
