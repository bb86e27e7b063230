/*
 * Judges an inbound packet by its header and moves a refused one out of the way. CheckPacketHeader
 * looks up the sender, stores it in ctx.import.sender, then compares the password and last the
 * destination; the first failure goes through RejectPacket to SetPacketAside. A rename made there
 * is committed at once, along with whatever was already pending in ctx, so a refusal can also make
 * earlier work visible.
 */
#include "gateway/import/packet_check.h"

#include <cstdint>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "platform/files.h"

namespace gateway {
namespace {

// Only the header may leave its zone open: a configured zone of 0 matches no other header zone.
// Points are left to the callers.
bool SameNode(const FidoAddress& configured, const FidoAddress& header) {
  return configured.net == header.net && configured.node == header.node &&
         (header.zone == 0 || configured.zone == header.zone);
}

}  // namespace

// An exact point match wins at once, wherever it stands in the list. With points 2:5/1.1 (no
// password) and 2:5/1.2 configured, a plain header from 2:5/1 holding the password of .2 gives
// index 1; without that match it gives 0.
int PacketSenderNode(const Configuration& cfg, const PacketAddresses& a, const PacketPassword* password) {
  int firstPoint = -1;
  int passwordPoint = -1;
  for (int i = 0; i < int(cfg.nodes.size()); ++i) {
    const NodeRecord& node = cfg.nodes[std::size_t(i)];
    if (!SameNode(node.address, a.orig)) continue;
    if (node.address.point == a.orig.point) return i;
    if (a.pointsKnown) continue;
    if (firstPoint == -1) firstPoint = i;
    if (passwordPoint == -1 && password != nullptr && !node.packetPassword.empty() &&
        PacketPasswordMatches(*password, node.packetPassword)) {
      passwordPoint = i;
    }
  }
  return passwordPoint != -1 ? passwordPoint : firstPoint;
}

bool AddressedToUs(const Configuration& cfg, const PacketAddresses& a) {
  // A header that knows no points matches on net, node and zone alone, so a system that is itself
  // a point still accepts it.
  auto ours = [&](const FidoAddress& us) {
    return SameNode(us, a.dest) && (!a.pointsKnown || us.point == a.dest.point);
  };
  if (ours(cfg.origin)) return true;
  for (const AkaRecord& aka : cfg.akas) {
    if (ours(aka.address)) return true;
  }
  return false;
}

bool IsSetAsideName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // The difference counts the dot, so 4 means exactly three characters follow; ext[0] to ext[2]
  // below rely on it.
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  const std::string ext = AsciiUpper(name.substr(dot + 1));
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return ext == "BAD" || (ext[0] == 'B' && digit(ext[1]) && digit(ext[2]));
}

std::string SetPacketAside(Context& ctx, std::string_view name, std::string_view directory,
                           std::string_view extension) {
  ctx.setAside = true;
  // Taken again by RETOSS and failed again: it stays under its name.
  if (IsSetAsideName(name)) return std::string(name);
  const std::string dir(directory);
  const std::string stem(name.substr(0, name.rfind('.')));
  const std::string ext(extension);
  std::string aside = stem + ext;
  // With X.BAD taken, n runs through X.B01 to X.B99, then X-100.BAD.
  for (unsigned n = 1; platform::FileExists(dir + aside); ++n) {
    aside = stem + (n < 100 && ext == ".BAD" ? Format(".B%02u", n) : Format("-%u", n) + ext);
  }
  // Through the commit, with whatever earlier packets delivered: the next
  // run finds it under its new name, and never reads it again.
  RenameAtCommit(ctx, dir + std::string(name), dir + aside);
  Commit(ctx);
  // The outcome is read from the disk: only when the old name is gone and the new one exists did
  // the rename happen.
  if (platform::FileExists(dir + std::string(name)) || !platform::FileExists(dir + aside)) return "";
  return aside;
}

void RejectPacket(Context& ctx, std::string_view name, std::string_view directory, std::string_view reason) {
  const std::string aside = SetPacketAside(ctx, name, directory);
  const char* became = aside == name ? "it stays set aside" : aside.empty() ? "cannot rename it" : "renamed to ";
  ReportError(ctx, Format("ERROR: Packet %s %.*s, not tossed; %s%s", Shown(name).c_str(), int(reason.size()),
                          reason.data(), became, aside == name ? "" : Shown(aside).c_str()));
}

bool CheckPacketHeader(Context& ctx, std::string_view name, std::string_view directory, const PacketHeader& h) {
  const Configuration& cfg = ctx.cfg;
  const PacketAddresses a = HeaderAddresses(h);
  PacketSender& sender = ctx.import.sender;
  // Recorded before the checks, so it names this packet's sender even when the packet is refused.
  sender.node = PacketSenderNode(cfg, a, &h.password);
  sender.address = a.orig;
  sender.inPacket = true;

  const std::string from = "from " + AddressText(a.orig);
  if (sender.node >= 0) {
    // The password is a secret: the log says only that it was wrong.
    const std::string& password = cfg.nodes[std::size_t(sender.node)].packetPassword;
    // An empty configured password asks for nothing, whatever the header holds.
    if (!password.empty() && !PacketPasswordMatches(h.password, password)) {
      const bool none = h.password[0] == 0;
      RejectPacket(ctx, name, directory, from + (none ? " has no packet password" : " has a wrong packet password"));
      return false;
    }
  }
  if (!AddressedToUs(cfg, a)) {
    RejectPacket(ctx, name, directory, from + " is addressed to " + AddressText(a.dest) + ", not to this system");
    return false;
  }
  return true;
}

}  // namespace gateway
