#include "gateway/outbound.h"

#include "gateway/control_file.h"
#include "gateway/output.h"
#include "gateway/packet.h"

namespace gateway {
namespace {

constexpr const char* kDaySuffix[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
constexpr std::size_t kPacketBufferSize = 8138;

}  // namespace

PacketHeader PacketHeaderAt(const platform::LocalTime& now) {
  PacketHeader h;
  h.year = static_cast<std::uint16_t>(now.year);
  h.month = static_cast<std::uint16_t>(now.month);
  h.day = static_cast<std::uint16_t>(now.day);
  h.hour = static_cast<std::uint16_t>(now.hour);
  h.minute = static_cast<std::uint16_t>(now.minute);
  h.second = static_cast<std::uint16_t>(now.second);
  return h;
}

void MakePacketNames(Context& ctx, int mode) {
  platform::LocalTime now = ctx.env.Now();
  OutboundState& out = ctx.outbound;
  out.nodes.resize(ctx.cfg.nodes.size());
  out.daySuffix = kDaySuffix[now.weekday % 7];

  out.packetHeader = EncodePacketHeader(PacketHeaderAt(now));

  // An 8-bit counter from the current second, one step per name made, past
  // the names an earlier run of this minute made: the archiver would replace
  // a packet of the same name in the node's bundle.
  const int count = static_cast<int>(out.nodes.size()) * (mode == kTossMode ? 2 : 1);
  const std::uint32_t minute = static_cast<std::uint32_t>(now.day * 10000 + now.hour * 100 + now.minute);
  std::uint8_t counter = static_cast<std::uint8_t>(ReservePacketCounters(ctx, minute, now.second, count));
  auto next_name = [&] {
    return Format("%02d%02d%02d%02x.PKT", now.day, now.hour, now.minute, counter++);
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

platform::File& OpenNodePacket(Context& ctx, int node, int set) {
  NodePackets& packets = ctx.outbound.nodes.at(node);
  int& open = set == kExportSet ? packets.exportPacketOpen : packets.forwardPacketOpen;
  if (open) return packets.packetFile;

  const std::string& name = set == kExportSet ? packets.exportPacketName : packets.forwardPacketName;
  std::string path = ctx.cfg.outboundPath + name;
  packets.packetFile = OpenFile(ctx, path, "wb");
  SetFileBuffer(ctx, packets.packetFile, name, kPacketBufferSize);

  const NodeRecord& n = ctx.cfg.nodes[node];
  const FidoAddress& from = AddressTowards(ctx.cfg, n);
  PacketHeader h = DecodePacketHeader(ctx.outbound.packetHeader.data());
  h.origNode = static_cast<std::uint16_t>(from.node);
  h.origNet = static_cast<std::uint16_t>(from.net);
  h.origZone = static_cast<std::uint16_t>(from.zone);
  h.destNode = static_cast<std::uint16_t>(n.address.node);
  h.destNet = static_cast<std::uint16_t>(n.address.net);
  h.destZone = static_cast<std::uint16_t>(n.address.zone);
  h.password = PacketPasswordField(n.packetPassword);
  PacketHeaderBytes bytes = EncodePacketHeader(h);
  packets.packetFile.Write(bytes.data(), bytes.size());
  open = 1;
  return packets.packetFile;
}

}  // namespace gateway
