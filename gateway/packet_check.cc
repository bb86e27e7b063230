#include "gateway/packet_check.h"

#include <cstdint>

#include "gateway/output.h"
#include "platform/files.h"

namespace gateway {
namespace {

// Type 2+ (FSC-0039): the capability word at offset 44 has bit 0 set and
// its byte-swapped copy stands at offset 40; zones at 46 and 48, points at
// 50 and 52. FSC-0048 puts a point's boss net into auxNet (offset 38) and
// 0xFFFF into origNet.
struct TwoPlus {
  std::uint16_t auxNet, capabilityCopy, capability, origZone, destZone, origPoint, destPoint;
};

std::uint16_t Word(const PacketHeader& h, std::size_t offset) {
  // The fill array starts at offset 38.
  const std::size_t i = offset - 38;
  return static_cast<std::uint16_t>(h.fill[i] | (h.fill[i + 1] << 8));
}

TwoPlus TwoPlusFields(const PacketHeader& h) {
  return {Word(h, 38), Word(h, 40), Word(h, 44), Word(h, 46), Word(h, 48), Word(h, 50), Word(h, 52)};
}

bool SameNode(const FidoAddress& configured, const FidoAddress& header) {
  return configured.net == header.net && configured.node == header.node &&
         (header.zone == 0 || configured.zone == header.zone);
}

}  // namespace

PacketAddresses HeaderAddresses(const PacketHeader& h) {
  PacketAddresses a;
  a.orig = {std::int16_t(h.origZone), std::int16_t(h.origNet), std::int16_t(h.origNode), 0};
  a.dest = {std::int16_t(h.destZone), std::int16_t(h.destNet), std::int16_t(h.destNode), 0};
  const TwoPlus t = TwoPlusFields(h);
  const std::uint16_t swapped = static_cast<std::uint16_t>((t.capabilityCopy >> 8) | (t.capabilityCopy << 8));
  if ((t.capability & 1) != 0 && t.capability == swapped) {
    a.pointsKnown = true;
    a.orig.point = std::int16_t(t.origPoint);
    a.dest.point = std::int16_t(t.destPoint);
    if (a.orig.zone == 0) a.orig.zone = std::int16_t(t.origZone);
    if (a.dest.zone == 0) a.dest.zone = std::int16_t(t.destZone);
    if (h.origNet == 0xFFFF && t.origPoint != 0) a.orig.net = std::int16_t(t.auxNet);
  }
  return a;
}

int PacketSenderNode(const Configuration& cfg, const PacketAddresses& a) {
  int sameNode = -1;
  for (int i = 0; i < int(cfg.nodes.size()); ++i) {
    const FidoAddress& n = cfg.nodes[std::size_t(i)].address;
    if (!SameNode(n, a.orig)) continue;
    if (n.point == a.orig.point) return i;
    // Without points in the header, a point of the node is the next best.
    if (!a.pointsKnown && sameNode == -1) sameNode = i;
  }
  return sameNode;
}

bool AddressedToUs(const Configuration& cfg, const PacketAddresses& a) {
  auto ours = [&](const FidoAddress& us) {
    return SameNode(us, a.dest) && (!a.pointsKnown || us.point == a.dest.point);
  };
  if (ours(cfg.origin)) return true;
  for (const AkaRecord& aka : cfg.akas) {
    if (ours(aka.address)) return true;
  }
  return false;
}

std::string AddressText(const FidoAddress& a) {
  if (a.point != 0) return Format("%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
  return Format("%d:%d/%d", a.zone, a.net, a.node);
}

std::string SetPacketAside(Context& ctx, std::string_view name, std::string_view directory, std::string_view reason) {
  const std::string dir(directory);
  const std::string stem(name.substr(0, name.rfind('.')));
  std::string aside = stem + ".BAD";
  for (std::uint32_t n = 1; platform::FileExists(dir + aside); ++n) aside = Format("%08x.BAD", n);
  if (!platform::RenameFile(dir + std::string(name), dir + aside)) {
    ReportError(ctx, Format("ERROR: Packet %.*s %.*s, not tossed; cannot rename it", int(name.size()), name.data(),
                            int(reason.size()), reason.data()));
    return "";
  }
  ReportError(ctx, Format("ERROR: Packet %.*s %.*s, not tossed; renamed to %s", int(name.size()), name.data(),
                          int(reason.size()), reason.data(), aside.c_str()));
  return aside;
}

bool CheckPacketHeader(Context& ctx, std::string_view name, std::string_view directory, const PacketHeader& h) {
  const Configuration& cfg = ctx.cfg;
  const PacketAddresses a = HeaderAddresses(h);
  PacketSender& sender = ctx.import.sender;
  sender.node = PacketSenderNode(cfg, a);
  sender.address = a.orig;

  const std::string from = "from " + AddressText(a.orig);
  if (sender.node >= 0) {
    // The password is a secret: the log says only that it was wrong.
    const std::string& password = cfg.nodes[std::size_t(sender.node)].packetPassword;
    if (!password.empty() && !PacketPasswordMatches(h.password, password)) {
      const bool none = h.password[0] == 0;
      SetPacketAside(ctx, name, directory, from + (none ? " has no packet password" : " has a wrong packet password"));
      return false;
    }
  }
  if (!AddressedToUs(cfg, a)) {
    SetPacketAside(ctx, name, directory, from + " is addressed to " + AddressText(a.dest) + ", not to this system");
    return false;
  }
  return true;
}

}  // namespace gateway
