/*
 * Runs one RETOSS: bundles return from BAD to the inbound and are unpacked, then held mail,
 * set-aside packets and waiting packets are tossed, and the result is bundled for sending.
 * RunRetoss fixes the order, since each step works on what the one before left on disk. The
 * packets themselves go through ReadPacket, which deletes them or leaves them set aside.
 */
#include "gateway/import/retoss.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/handoff/bundle.h"
#include "gateway/handoff/outbound.h"
#include "gateway/import/held_mail.h"
#include "gateway/import/netmail.h"
#include "gateway/import/packet_check.h"
#include "gateway/import/packet_reader.h"
#include "gateway/import/unpack.h"
#include "gateway/store/pcboard.h"
#include "platform/entries.h"
#include "platform/files.h"

namespace gateway {
namespace {

// The bundles of BAD back into the inbound, under their names. One whose
// name the inbound has already stays in BAD for the next RETOSS.
void TakeBackBundles(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  // Without both directories there is nothing to move between.
  if (cfg.badPath.empty() || cfg.inboundPath.empty()) return;
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& e : platform::ListEntries(cfg.badPath)) {
    if (e.kind == platform::EntryKind::kRegular && IsBundleName(e.name)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string from = cfg.badPath + name;
    const std::string to = cfg.inboundPath + name;
    // The move happens at once and never overwrites; the inbound directory is then noted in
    // ctx.commit for syncing.
    if (platform::RenameNoReplace(from, to)) {
      NewLogEntry(ctx);
      LogWrite(ctx, "ArcMail  : " + Shown(name) + " taken back from BAD");
      ctx.commit.toSync.insert(cfg.inboundPath);
    } else if (errno == EEXIST) {
      NewLogEntry(ctx);
      LogWrite(ctx, "ArcMail  : " + Shown(name) + " stays in BAD: the inbound holds a bundle of its name");
      ctx.setAside = true;
    } else {
      // It stays where it was, for the next RETOSS; the run says it failed.
      const int error = errno;
      // The error number was saved first, because reporting may itself change errno.
      ReportError(ctx, "ERROR: Cannot move " + Shown(from) + " to " + Shown(to) + ", it stays in BAD");
      ReportSystemError(ctx, error);
      ctx.leftWaiting = true;
    }
  }
}

}  // namespace

std::vector<std::string> SetAsidePackets(const std::string& directory) {
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& e : platform::ListEntries(directory)) {
    // Unlike the bundles above, this is not limited to regular files: ReadPacket refuses a link
    // itself, and the link keeps its name.
    if (e.kind != platform::EntryKind::kDirectory && IsSetAsideName(e.name)) names.push_back(e.name);
  }
  // Case is ignored first, so a.BAD comes before B.BAD; names differing only in case fall back to
  // byte order, which keeps the order fixed.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string ua = AsciiUpper(a), ub = AsciiUpper(b);
    return ua != ub ? ua < ub : a < b;
  });
  return names;
}

void RunRetoss(Context& ctx) {
  MakePacketNames(ctx, kTossMode);
  TakeBackBundles(ctx);
  UnpackInbound(ctx);
  ctx.console.Write("Retoss...\n");
  // Listed after unpacking but before any tossing, so a packet set aside by the tossing below is
  // not read a second time in this run.
  std::vector<std::string> packets = SetAsidePackets(ctx.cfg.workPath);
  // Taken before the waiting packets are appended: with 3 set aside and 2 waiting, the log line
  // computes 5 - 3 = 2 waiting.
  const std::size_t aside = packets.size();
  for (const std::string& name : ListInboundPackets(ctx, ctx.cfg.workPath)) packets.push_back(name);
  // Held mail goes first; messages the loop below holds back are therefore left for a later run.
  const std::size_t held = TossHeldPackets(ctx);
  // The result is ignored on purpose of the loop: one rejected packet does not stop the rest.
  for (const std::string& name : packets) ReadPacket(ctx, name, kReadToss, ctx.cfg.workPath);
  CloseBase(ctx);
  NewLogEntry(ctx);
  LogWrite(ctx, Format("Retoss   : %zu packet%s that had been set aside, %zu held, %zu waiting", aside,
                       aside == 1 ? "" : "s", held, packets.size() - aside));
  if (ctx.cfg.netTossMode != kTossFrontDoor) ScanStoredMessages(ctx, kImportNew);
  CloseSpecialBase(ctx);
  ctx.console.Write("\n");
  BundleOutbound(ctx, kForwardSet);
}

}  // namespace gateway
