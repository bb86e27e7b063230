#include "gateway/import/unpack.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>

#include "gateway/core/archive_list.h"
#include "gateway/core/commit.h"
#include "gateway/core/external.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/import/packet_check.h"
#include "platform/entries.h"
#include "platform/files.h"

namespace gateway {
namespace {

struct UnpackerRow {
  std::vector<std::string> arguments;   // before the bundle and the work directory
  const char* logLabel;
  const char* title;                    // nullptr: runs without the window
};

const UnpackerRow kUnpackers[] = {
    {{"-O"}, "UNZIP    : ", " Executing: PKUNZIP -M "},
    {{"-R"}, "UNARC    : ", " Executing: PKXARC -R "},
    {{"E", "-U"}, "UNARJ    : ", " Executing: ARJ E -U "},
    {{"E"}, "UNLZH    : ", nullptr},
};

constexpr const char* kDayCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
constexpr const char* kArchiveNames[] = {"ZIP", "ARC", "ARJ", "LZH"};
constexpr std::size_t kCopyBlock = 16384;

std::optional<std::uint16_t> Hex16(std::string_view digits) {
  unsigned value = 0;
  for (char c : digits) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + unsigned(digit);
  }
  return static_cast<std::uint16_t>(value);
}

// The net and node differences that the sender wrote into the bundle name;
// none when the first eight characters are no hexadecimal digits.
struct NameDifferences {
  std::optional<std::uint16_t> net;
  std::optional<std::uint16_t> node;
  bool Valid() const { return net && node; }
};

bool SentFrom(const NameDifferences& d, const FidoAddress& node, const FidoAddress& us) {
  return d.Valid() && static_cast<std::uint16_t>(node.net - us.net) == *d.net &&
         static_cast<std::uint16_t>(node.node - us.node) == *d.node;
}

// Whether node `index` sent the bundle whose upper-cased name starts with
// `stem`.
bool NodeSentBundle(const Configuration& cfg, int index, std::string_view stem, const NameDifferences& d) {
  const NodeRecord& n = cfg.nodes[index];
  if (index == 0 && cfg.origin.point != 0) return stem == AsciiUpper(Format("P%07x", std::uint16_t(cfg.origin.point)));
  // A useAka that names no AKA means origin is used towards the node.
  return SentFrom(d, n.address, AddressTowards(cfg, n));
}

// True when the work directory's file system has too little room left for
// what the bundle may hold: an unpacker that failed then says nothing about
// the bundle itself.
bool LacksRoom(const Configuration& cfg, const std::string& bundle) {
  const std::optional<platform::FileInfo> info = platform::StatFile(bundle);
  const std::optional<std::uint64_t> room = platform::FreeSpace(cfg.workPath);
  return info && room && *room < 4 * info->size + (1 << 20);
}

// A name for a packet in workPath that no waiting packet has.
std::string FreeWorkName(const Configuration& cfg, const std::string& name) {
  if (!platform::FileExists(cfg.workPath + name)) return name;
  for (std::uint32_t n = 1;; ++n) {
    const std::string other = Format("%08x.PKT", n);
    if (!platform::FileExists(cfg.workPath + other)) return other;
  }
}


// The archive kind that the first bytes of a bundle show, or none.
std::optional<int> SniffedKind(Context& ctx, const std::string& path) {
  std::uint8_t b[7] = {};
  platform::File file = platform::File::OpenRegular(path);
  const std::size_t n = file ? ReadOrFail(ctx, file, b, sizeof b) : 0;
  if (n >= 4 && b[0] == 'P' && b[1] == 'K' && b[2] == 3 && b[3] == 4) return kZip;
  if (n >= 2 && b[0] == 0x1A && b[1] >= 1 && b[1] <= 11) return kArc;
  if (n >= 2 && b[0] == 0x60 && b[1] == 0xEA) return kArj;
  if (n >= 7 && b[2] == '-' && b[3] == 'l' && (b[4] == 'h' || b[4] == 'z') && b[6] == '-') return kLzh;
  return std::nullopt;
}

// Each bundle is unpacked into a directory of its own inside workPath, so
// that nothing it holds can touch a waiting packet, and so that a rename
// takes its packets into workPath.
constexpr std::string_view kUnpackPrefix = ".unpack-";

// What a killed run left of those directories: its bundle is still in the
// inbound, so their files go.
void RemoveStaleUnpackDirectories(const Configuration& cfg) {
  for (const platform::DirectoryEntry& e : platform::ListEntries(cfg.workPath)) {
    if (e.kind == platform::EntryKind::kDirectory && e.name.rfind(kUnpackPrefix, 0) == 0) {
      platform::RemoveTree(cfg.workPath + e.name);
    }
  }
}

// Where a bundle goes that could not be unpacked: to BAD when there is one,
// else it stays. True when it has left the inbound. This is the one place
// that decides. `ownFault`: the bundle itself is known to be bad (over a
// limit, incomplete, damaged), so the room left says nothing.
bool SetFailedBundleAside(Context& ctx, const std::string& bundle, const std::string& name, bool ownFault = false) {
  if (!ownFault && LacksRoom(ctx.cfg, bundle)) {
    // Not the bundle's fault: it stays, and is unpacked again once there is
    // room. What it unpacked is gone already, so the other bundles and the
    // waiting packets still have their turn.
    ReportError(ctx, Format("ERROR: Not enough room in %s to unpack %s, it stays", ctx.cfg.workPath.c_str(),
                            Shown(name).c_str()));
    ctx.leftWaiting = true;
    return false;
  }
  if (ctx.cfg.badPath.empty()) return false;
  if (MoveToBad(ctx, bundle, name)) {
    ctx.setAside = true;
    ReportError(ctx, Format("File %s has been moved to BAD directory", Shown(name).c_str()));
    return true;
  }
  ReportError(ctx, Format("ERROR: Unable to move file %s to BAD directory", Shown(name).c_str()));
  return false;
}

// What a directory tree holds: its entries other than directories, and the
// bytes of its regular files. Links are not followed.
struct TreeUsage {
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
};

TreeUsage UsageOf(const std::string& dir) {
  namespace fs = std::filesystem;
  TreeUsage usage;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) continue;
    ++usage.entries;
    if (fs::is_regular_file(status)) {
      const std::uintmax_t size = it->file_size(ec);
      if (!ec) usage.bytes += size;
      ec.clear();
    }
  }
  return usage;
}

// The bounds for unpacking one bundle: UNPACK_SIZE, or half the room left
// in workPath (0 when that is unknown: no bound by size); UNPACK_FILES.
struct UnpackBounds {
  std::uint64_t bytes = 0;
  std::uint64_t members = 0;
};

UnpackBounds BoundsNow(const Configuration& cfg) {
  UnpackBounds b;
  b.members = cfg.unpackMembers;
  if (cfg.unpackBytes != 0) {
    b.bytes = cfg.unpackBytes;
  } else if (const std::optional<std::uint64_t> room = platform::FreeSpace(cfg.workPath)) {
    b.bytes = std::max<std::uint64_t>(*room / 2, 1);
  }
  return b;
}

// Why a bundle holding `usage` is over `bounds`; empty when it is not.
std::string OverBounds(const TreeUsage& usage, const UnpackBounds& bounds) {
  if (bounds.members != 0 && usage.entries > bounds.members) {
    return Format("holds more than %llu files", static_cast<unsigned long long>(bounds.members));
  }
  if (bounds.bytes != 0 && usage.bytes > bounds.bytes) {
    return Format("unpacks to more than %llu bytes", static_cast<unsigned long long>(bounds.bytes));
  }
  return "";
}

// A bundle that may still be arriving: changed since the run first saw it,
// or written to in the last minutes (a mailer writing it in place).
constexpr std::time_t kQuietSeconds = 120;

bool StillGrowing(const std::string& path, const platform::FileInfo& seen, std::time_t runStart) {
  const std::optional<platform::FileInfo> now = platform::StatFile(path);
  if (!now) return false;
  return now->size != seen.size || now->modified != seen.modified || now->modified > runStart - kQuietSeconds;
}

// Sets aside a bundle that is itself at fault, with the reason in the log.
// `ownFault` false: over a bound taken from the room left in workPath, which
// may be the disk's fault; the bundle then stays while the room is short
// for what it could plausibly hold, and only a bomb goes to BAD.
void RejectBundle(Context& ctx, const std::string& name, const std::string& reason, bool ownFault = true) {
  NewLogEntry(ctx);
  LogWrite(ctx, Format("ArcMail  : %s %s, not unpacked", Shown(name).c_str(), reason.c_str()));
  SetFailedBundleAside(ctx, ctx.cfg.inboundPath + name, name, ownFault);
}

// Whether being over `bounds` with `usage` may be the disk's fault: the
// size bound came from the free space, and the file count is within its own.
bool OverRoomOnly(const Configuration& cfg, const TreeUsage& usage, const UnpackBounds& bounds) {
  return cfg.unpackBytes == 0 && (bounds.members == 0 || usage.entries <= bounds.members);
}

// What the listing of a bundle of a known kind decides before any unpacker
// runs: true when it is to be unpacked. An incomplete archive (cut short,
// on several volumes) waits while it may still be arriving and is set aside
// otherwise; one whose headers already show more than the bounds allow is
// set aside. Its packets are never tossed in part.
bool AdmitBundle(Context& ctx, const platform::FileInfo& seen, std::time_t runStart) {
  const std::string path = ctx.cfg.inboundPath + seen.name;
  const ArchiveListing listing = ListArchive(path);
  if (!listing.Readable()) {
    // One that could not be read waits too, and the run says so in its
    // status, as for a bundle waiting for room.
    if (listing.error != 0) {
      ReportError(ctx, Format("ERROR: Cannot read %s, it waits for the next run", Shown(path).c_str()));
      ReportSystemError(ctx, listing.error);
      ctx.leftWaiting = true;
      return false;
    }
    if (StillGrowing(path, seen, runStart)) {
      NewLogEntry(ctx);
      LogWrite(ctx, Format("ArcMail  : %s is not complete yet (%s), it waits for the next run", Shown(seen.name).c_str(),
                           listing.fault.c_str()));
      return false;
    }
    RejectBundle(ctx, seen.name, "is incomplete or damaged (" + listing.fault + ")");
    return false;
  }
  TreeUsage declared;
  declared.entries = listing.members.size();
  for (const ArchiveMember& m : listing.members) declared.bytes += m.size;
  const UnpackBounds bounds = BoundsNow(ctx.cfg);
  const std::string over = OverBounds(declared, bounds);
  if (!over.empty()) {
    RejectBundle(ctx, seen.name, over, !OverRoomOnly(ctx.cfg, declared, bounds));
    return false;
  }
  return true;
}

bool IsPacketName(std::string_view name) {
  return name.size() > 4 && AsciiUpper(name.substr(name.size() - 4)) == ".PKT";
}

// The packets below `dir`, their directories dropped. Links, devices and
// files that are no packets are not taken, each with a log line.
void CollectPackets(Context& ctx, const std::string& bundleName, const std::string& dir, int depth,
                    std::vector<std::string>& packets) {
  for (const platform::DirectoryEntry& e : platform::ListEntries(dir)) {
    const std::string path = dir + e.name;
    if (e.kind == platform::EntryKind::kDirectory && depth < 8) {
      CollectPackets(ctx, bundleName, path + "/", depth + 1, packets);
      continue;
    }
    const char* why = e.kind != platform::EntryKind::kRegular ? "no regular file"
                      : !IsPacketName(e.name)                ? "no packet"
                                                             : nullptr;
    if (why == nullptr) {
      packets.push_back(path);
      continue;
    }
    NewLogEntry(ctx);
    LogWrite(ctx, Format("ArcMail  : %s holds %s, %s, not taken", Shown(bundleName).c_str(), Shown(e.name).c_str(), why));
  }
}

// The directory a bundle is unpacked into, as made: another program that
// can write in workPath could put a link to a directory of its choice in its
// place, and what the gateway then takes from there, or removes, would be
// someone else's.
struct UnpackDirectory {
  std::string path;   // with its "/"
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Whether the directory still stands as made (a link in its place is not).
bool StillOurs(const UnpackDirectory& dir) {
  const std::optional<platform::FileIdentity> now =
      platform::IdentityOf(std::string_view(dir.path).substr(0, dir.path.size() - 1));
  return now && now->device == dir.device && now->inode == dir.inode && platform::IsDirectory(dir.path);
}

std::optional<UnpackDirectory> MakeUnpackDirectory(const Configuration& cfg) {
  const std::optional<std::string> path = platform::MakePrivateDirectory(cfg.workPath, kUnpackPrefix);
  if (!path) return std::nullopt;
  const std::optional<platform::FileIdentity> made =
      platform::IdentityOf(std::string_view(*path).substr(0, path->size() - 1));
  if (!made) return std::nullopt;
  return UnpackDirectory{*path, made->device, made->inode};
}

void ReportReplaced(Context& ctx, const std::string& name, const UnpackDirectory& dir) {
  NewLogEntry(ctx);
  LogWrite(ctx, Format("ArcMail  : %s: %s was replaced while the bundle was unpacked, nothing of it is taken;"
                       " it waits for the next run",
                       Shown(name).c_str(), dir.path.c_str()));
}

// Moves the packets that the unpacker left in `dir` into workPath under
// names no waiting packet has, and deletes the bundle, all with one commit:
// a run stopped before it finds the bundle still there (and throws the
// directory away), one stopped after it finds the packets in workPath.
// False, with nothing taken, when the directory is no longer the one made.
bool TakePackets(Context& ctx, const std::string& bundle, const std::string& bundleName,
                 const UnpackDirectory& unpacked) {
  const Configuration& cfg = ctx.cfg;
  const std::string& dir = unpacked.path;
  if (!StillOurs(unpacked)) return false;
  std::vector<std::string> packets;
  CollectPackets(ctx, bundleName, dir, 0, packets);
  std::vector<std::string> taken, names;
  for (const std::string& path : packets) {
    std::string name = path.substr(path.rfind('/') + 1);
    auto used = [&](const std::string& n) {
      return platform::FileExists(cfg.workPath + n) || std::find(taken.begin(), taken.end(), AsciiUpper(n)) != taken.end();
    };
    for (std::uint32_t n = 1; used(name); ++n) name = Format("%08x.PKT", n);
    taken.push_back(AsciiUpper(name));
    names.push_back(name);
  }
  if (!StillOurs(unpacked)) return false;
  for (std::size_t k = 0; k < packets.size(); ++k) {
    SyncAtCommit(ctx, packets[k]);
    RenameAtCommit(ctx, packets[k], cfg.workPath + names[k]);
  }
  DeleteAtCommit(ctx, bundle);
  Commit(ctx);
  return true;
}

// Unpacks one bundle with the unpacker for archive kind `archiver` into a
// directory of its own and takes its packets; true when the bundle has left
// the inbound (unpacked and deleted, or set aside). A bundle is either
// tossed or set aside, never both: a failed unpacker's files are dropped.
// The unpacker runs without a terminal and within the bounds of
// UNPACK_SIZE, UNPACK_FILES and UNPACK_TIME; a bundle that needs more goes
// to BAD, and what it unpacked is removed before the run goes on.
bool UnpackBundle(Context& ctx, const std::string& name, int archiver) {
  const Configuration& cfg = ctx.cfg;
  const std::string bundle = cfg.inboundPath + name;
  const UnpackerRow& row = kUnpackers[archiver];
  const std::optional<UnpackDirectory> made = MakeUnpackDirectory(cfg);
  // Like any write that fails: the bundle stays for the next run.
  if (!made) FailWithSystemError(ctx, "ERROR: Cannot make a directory in " + cfg.workPath + " for " + name, errno);
  const std::string* dir = &made->path;
  std::vector<std::string> args = row.arguments;
  args.push_back(ExternalPath(bundle));
  args.push_back(ExternalPath(*dir));

  const UnpackBounds bounds = BoundsNow(cfg);
  platform::ProcessLimits limits;
  limits.seconds = cfg.unpackSeconds;
  limits.fileSize = bounds.bytes;
  // The front-end keeps a few files of its own beside the members.
  constexpr std::uint64_t kFrontEndFiles = 8;
  const UnpackBounds watched{bounds.bytes, bounds.members == 0 ? 0 : bounds.members + kFrontEndFiles};
  limits.keepGoing = [&] { return OverBounds(UsageOf(*dir), watched).empty(); };
  platform::LimitedResult outcome;

  NewLogEntry(ctx);
  LogWrite(ctx, row.logLabel);
  int result;
  {
    // The packets carry their sender's packet password.
    const OthersMasked masked;
    if (row.title == nullptr) {
      ctx.console.Write("Executing: LZH E\n");
      result = RunExternal(ctx, "", cfg.unpackers[archiver], args, false, &limits, &outcome);
    } else {
      result = RunExternal(ctx, row.title, cfg.unpackers[archiver], args, true, &limits, &outcome);
    }
  }
  const int error = errno;
  LogWrite(ctx, Shown(name));
  // What stands there now is not looked into, nor removed.
  if (!StillOurs(*made)) {
    ReportReplaced(ctx, name, *made);
    return false;
  }

  // Bounds the unpacker kept while it ran may still be broken by what it
  // left (it checks only now and then).
  std::string over;
  bool ownFault = true;
  if (outcome.timedOut) {
    over = Format("took more than %d seconds to unpack", int(cfg.unpackSeconds));
  } else if (outcome.stopped || result == 0) {
    const TreeUsage usage = UsageOf(*dir);
    over = OverBounds(usage, bounds);
    ownFault = !OverRoomOnly(cfg, usage, bounds);
    if (over.empty() && outcome.stopped) over = "unpacks to more than its bounds";
  }
  // A write the file size bound stopped.
  if (over.empty() && result == 128 + SIGXFSZ && bounds.bytes != 0) {
    over = Format("unpacks to more than %llu bytes", static_cast<unsigned long long>(bounds.bytes));
    ownFault = cfg.unpackBytes != 0;
  }

  bool gone = false;
  if (result == -1) {
    ReportCannotExecute(ctx, cfg.unpackers[archiver], error);
  } else if (!over.empty()) {
    platform::RemoveTree(*dir);
    NewLogEntry(ctx);
    LogWrite(ctx, Format("ArcMail  : %s %s, stopped; nothing of it is tossed", Shown(name).c_str(), over.c_str()));
    gone = SetFailedBundleAside(ctx, bundle, name, ownFault);
  } else if (result != 0) {
    ReportError(ctx, Format("ERROR: Called program has returned exit code %d", result));
    platform::RemoveTree(*dir);
    gone = SetFailedBundleAside(ctx, bundle, name);
  } else if (!TakePackets(ctx, bundle, name, *made)) {
    ReportReplaced(ctx, name, *made);
    return false;
  } else {
    gone = true;
  }
  platform::RemoveTree(*dir);
  return gone;
}

// Copies a file whole, synced; false with errno set when that failed. The
// copy (a packet or a bundle, with its sender's packet password) is
// readable by its owner and group only.
bool CopyFile(Context& ctx, std::string_view from, const std::string& to) {
  platform::File in = OpenFile(ctx, from, "rb");
  platform::File out = CreatePasswordFile(ctx, to);
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const std::size_t n = in.Read(buffer.data(), buffer.size());
    if (n > 0 && out.Write(buffer.data(), n) != n) return false;
    if (n < buffer.size()) break;
  }
  return !std::ferror(in.Stream()) && out.Sync();
}

// Moves a file, by a copy when a rename cannot (another file system). A
// copy that cannot be made, or whose original cannot be deleted, is no
// copy: the file stays where it was.
bool MoveFile(Context& ctx, std::string_view from, const std::string& to) {
  if (platform::RenameFile(from, to)) return true;
  if (errno != EXDEV) return false;
  if (CopyFile(ctx, from, to) && platform::RemoveFile(from)) return true;
  const int error = errno;
  platform::RemoveFile(to);
  errno = error;
  return false;
}

// Takes a packet from the inbound into workPath as `name`. Across file
// systems the copy is made in a directory of its own there, and the commit
// puts it in place and deletes the original, so that a run stopped on the
// way leaves the packet in one of the two places only.
void TakeInboundPacket(Context& ctx, const std::string& path, const std::string& name) {
  const Configuration& cfg = ctx.cfg;
  if (platform::RenameFile(path, cfg.workPath + name)) {
    SyncAtCommit(ctx, cfg.workPath + name);
    ctx.commit.toSync.insert(cfg.inboundPath);
    return;
  }
  if (errno != EXDEV) FailWithSystemError(ctx, "ERROR: Cannot move " + path + " to " + cfg.workPath, errno);
  const std::optional<std::string> dir = platform::MakePrivateDirectory(cfg.workPath, kUnpackPrefix);
  if (!dir) FailWithSystemError(ctx, "ERROR: Cannot make a directory in " + cfg.workPath + " for " + path, errno);
  const std::string copy = *dir + name;
  if (!CopyFile(ctx, path, copy)) FailWrite(ctx, copy, errno);
  SyncAtCommit(ctx, copy);
  RenameAtCommit(ctx, copy, cfg.workPath + name);
  DeleteAtCommit(ctx, path);
  Commit(ctx);
  platform::RemoveTree(*dir);
}

// binkd leaves the packets it receives (netmail packets above all) in the
// inbound; BinkleyTerm's inbound was the tosser's too. They join the
// unpacked ones in workPath, whoever sent them: netmail is taken from
// anyone, and the toss puts echomail from a node without a NODE line into
// LOST, as it does for bundles.
void CollectInboundPackets(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  if (cfg.interfaceType != kBinkley || cfg.inboundPath.empty() || cfg.workPath.empty()) return;
  for (const platform::FileInfo& info : platform::FindFiles(cfg.inboundPath, "*.PKT")) {
    const std::string path = cfg.inboundPath + info.name;
    std::uint8_t bytes[kPacketHeaderSize] = {};
    std::size_t got = 0;
    {
      platform::File file = platform::File::OpenRegular(path);
      if (!file) continue;
      got = ReadOrFail(ctx, file, bytes, sizeof bytes);
    }
    // One without a whole header is taken too, once it has lain there a
    // while (a mailer may still be writing it): the packet reader sets it
    // aside once, where left here it would be looked at by every run.
    if (got < sizeof bytes && info.modified > std::time(nullptr) - kQuietSeconds) continue;
    const PacketHeader h = DecodePacketHeader(bytes);
    const PacketAddresses a = HeaderAddresses(h);
    if (got == sizeof bytes && PacketSenderNode(cfg, a, &h.password) < 0) {
      NewLogEntry(ctx);
      LogWrite(ctx, Format("Packet   : %s from %s, no configured node: its netmail is taken, its echomail goes to LOST",
                           Shown(info.name).c_str(), AddressText(a.orig).c_str()));
    }
    TakeInboundPacket(ctx, path, FreeWorkName(cfg, info.name));
  }
}

// Bundles and packets in the inbound that are links, pipes or devices: an
// unpacker or a reader would take whatever they lead to, a private file of
// someone else's. They are left where they are, each with a log line.
void RefuseOddInbound(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  if (cfg.inboundPath.empty()) return;
  for (const platform::DirectoryEntry& e : platform::ListEntries(cfg.inboundPath)) {
    if (e.kind == platform::EntryKind::kRegular || e.kind == platform::EntryKind::kDirectory) continue;
    if (!IsBundleName(e.name) && !IsPacketName(e.name)) continue;
    NewLogEntry(ctx);
    LogWrite(ctx, Format("ArcMail  : %s is %s, not a regular file: left in the inbound, not unpacked or read",
                         Shown(e.name).c_str(), e.kind == platform::EntryKind::kLink ? "a link" : "no file"));
  }
}

}  // namespace

int UnpackInbound(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  // The bundles as the run first sees them: one that changes from here on
  // is still arriving.
  const std::time_t runStart = std::time(nullptr);
  std::vector<std::vector<platform::FileInfo>> bundles;
  for (const char* code : kDayCodes) bundles.push_back(platform::FindFiles(cfg.inboundPath, std::string("*.") + code + "?"));
  if (!cfg.workPath.empty()) RemoveStaleUnpackDirectories(cfg);
  RefuseOddInbound(ctx);
  CollectInboundPackets(ctx);
  for (const std::vector<platform::FileInfo>& day : bundles) {
    for (const platform::FileInfo& info : day) {
      if (!IsBundleName(info.name) || !platform::StatFile(cfg.inboundPath + info.name)) continue;
      const std::string stem = AsciiUpper(std::string_view(info.name).substr(0, 8));
      NameDifferences d;
      if (stem.size() == 8) {
        d.net = Hex16(std::string_view(stem).substr(0, 4));
        d.node = Hex16(std::string_view(stem).substr(4, 4));
      }
      const std::optional<int> kind = SniffedKind(ctx, cfg.inboundPath + info.name);
      if (kind && !AdmitBundle(ctx, info, runStart)) continue;
      // The walk goes on after a failure while the bundle is still there, so
      // a second node of the same name may try its own unpacker.
      bool named = false;
      bool gone = false;
      for (int i = 0; i < int(cfg.nodes.size()) && !gone; ++i) {
        if (!NodeSentBundle(cfg, i, stem, d)) continue;
        named = true;
        const int configured = cfg.nodes[std::size_t(i)].archiver < 4 ? int(cfg.nodes[std::size_t(i)].archiver)
                                                                      : int(kZip);
        // What the bundle is counts more than what the node was said to use.
        if (kind && *kind != configured) {
          NewLogEntry(ctx);
          LogWrite(ctx, Format("ArcMail  : %s is %s %s archive, not %s as its node's COMPRESS says",
                               Shown(info.name).c_str(), *kind == kArc || *kind == kArj ? "an" : "a",
                               kArchiveNames[*kind], kArchiveNames[configured]));
        }
        gone = UnpackBundle(ctx, info.name, kind.value_or(configured));
      }
      if (named) continue;
      // Today's tossers name bundles by time, not by the address difference.
      NewLogEntry(ctx);
      if (!kind) {
        LogWrite(ctx, Format("ArcMail  : %s is named after no configured node and is no known archive",
                             Shown(info.name).c_str()));
        SetFailedBundleAside(ctx, cfg.inboundPath + info.name, info.name);
        continue;
      }
      LogWrite(ctx, Format("ArcMail  : %s is %s %s archive",
                           Shown(info.name).c_str(), *kind == kArc || *kind == kArj ? "an" : "a", kArchiveNames[*kind]));
      UnpackBundle(ctx, info.name, *kind);
    }
  }
  return 0;
}

bool IsBundleName(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || name.size() - dot != 4) return false;
  const std::string ext = AsciiUpper(name.substr(dot + 1));
  const bool weekday = std::any_of(std::begin(kDayCodes), std::end(kDayCodes),
                                   [&](const char* code) { return ext.compare(0, 2, code) == 0; });
  return weekday && std::isalnum(static_cast<unsigned char>(ext[2]));
}

int MoveToBad(Context& ctx, std::string_view bundlePath, std::string_view bundleName) {
  return MoveFile(ctx, bundlePath, ctx.cfg.badPath + std::string(bundleName)) ? 1 : 0;
}

// DOS listed names in upper case, so their byte order is the order of the
// upper-cased names; an archiver here may leave packet names in lower case.
std::vector<std::string> ListInboundPackets(Context&, std::string_view directory) {
  std::vector<std::string> names;
  for (const platform::FileInfo& info : platform::FindFiles(directory, "*.PKT")) names.push_back(info.name);
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const std::string ua = AsciiUpper(a), ub = AsciiUpper(b);
    return ua != ub ? ua < ub : a < b;
  });
  return names;
}

}  // namespace gateway
