#include "gateway/bundle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gateway/archive_list.h"
#include "gateway/commit.h"
#include "gateway/control_file.h"
#include "gateway/external.h"
#include "gateway/ftn.h"
#include "gateway/msgid.h"
#include "gateway/outbound.h"
#include "gateway/output.h"
#include "gateway/packet.h"
#include "gateway/stored_message.h"
#include "platform/entries.h"

namespace gateway {
namespace {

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

constexpr std::size_t kSubjectField = 72;   // NUL included

// The last characters of a node's bundle names, in the order they are used.
constexpr std::string_view kBundleLast = "0123456789abcdefghijklmnopqrstuvwxyz";

std::uint16_t U16(int value) { return static_cast<std::uint16_t>(value); }

// binkd removes busy flags older than this itself (kill-old-bsy).
constexpr std::time_t kStaleFlagSeconds = 12 * 60 * 60;

// Why a busy flag no longer stands for a live holder: the process it names
// has gone, or is this very process (a flag of an earlier run whose number
// came round again, or one this run could not remove), or it names none and
// is older than binkd would keep it. Empty while it stands.
std::string StaleReason(const std::string& path, std::time_t now) {
  const std::optional<std::string> text = platform::ReadWholeFile(path);
  if (!text) return "";
  long pid = 0;
  std::size_t digits = 0;
  while (digits < text->size() && digits < 10 && std::isdigit(static_cast<unsigned char>((*text)[digits]))) {
    pid = pid * 10 + ((*text)[digits++] - '0');
  }
  if (digits > 0 && pid > 0) {
    if (pid == ::getpid()) return "naming this run's own process";
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return Format("of process %ld, which is gone", pid);
    return "";
  }
  const std::optional<platform::FileInfo> info = platform::StatFile(path);
  if (info && now - info->modified > kStaleFlagSeconds) return "without a process number, older than 12 hours";
  return "";
}

// The paths the lines of a flow file still wait to send: bare or behind "^"
// or "#". Lines the mailer has done start with "~".
std::vector<std::string> WaitingLines(Context& ctx, const std::string& flowPath) {
  std::vector<std::string> paths;
  const std::optional<std::string> text = ReadFileOrFail(ctx, flowPath);
  if (!text) return paths;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '~') continue;
    if (line[0] == '^' || line[0] == '#') line.remove_prefix(1);
    paths.emplace_back(line);
  }
  return paths;
}

bool FlowLineWaiting(Context& ctx, const std::string& flowPath, std::string_view bundlePath) {
  const std::vector<std::string> paths = WaitingLines(ctx, flowPath);
  return std::find(paths.begin(), paths.end(), bundlePath) != paths.end();
}

// The file name at the end of a DOS or native path.
std::string_view BareName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Creates the busy flag holding our process number, as binkd writes its
// own, so that a flag left by a run that was killed can be told from a live
// one. The number is written to a file of our own first and the flag made a
// link to it, which fails while the flag exists: the flag is never seen
// empty, not even when the run is killed in between. Where the file system
// has no links the flag is created exclusively and then written. True when
// the flag is ours; else `error` says why (EEXIST: someone holds it), and
// `unwritten` names the file the number could not be written to.
// `leftover` is the error that kept our own file from going.
bool CreateFlag(const std::string& path, int& error, std::string& unwritten, int& leftover) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::string own = path + "." + std::to_string(::getpid());
  ::unlink(own.c_str());   // a stopped run of the same number may have left it
  int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) {
    errno = 0;   // a short write sets none
    const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
    error = written ? 0 : (errno != 0 ? errno : EIO);
    ::close(fd);
    const bool linked = written && ::link(own.c_str(), path.c_str()) == 0;
    if (written && !linked) error = errno;
    if (::unlink(own.c_str()) != 0 && errno != ENOENT) leftover = errno;
    if (linked) return true;
    if (!written) unwritten = own;
    if (!written || (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP)) return false;
  }
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  errno = 0;
  const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
  error = written ? 0 : (errno != 0 ? errno : EIO);
  ::close(fd);
  if (written) return true;
  ::unlink(path.c_str());   // a flag without its number would look like binkd's
  unwritten = path;
  return false;
}

// Replaces a flag that no longer stands by one of ours in one rename, so that
// the node's files are never without a flag on the way. False with errno
// set when that cannot be done.
bool TakeOverFlag(const std::string& path) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::string own = path + "." + std::to_string(::getpid());
  ::unlink(own.c_str());   // a stopped run of the same number may have left it
  const int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  errno = 0;
  const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
  int error = written ? 0 : errno;
  ::close(fd);
  if (written && ::rename(own.c_str(), path.c_str()) == 0) return true;
  if (written) error = errno;
  ::unlink(own.c_str());
  errno = error != 0 ? error : EIO;
  return false;
}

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

}  // namespace

namespace {

// binkd's call flag beside the busy flag "nnnnmmmm.bsy": "nnnnmmmm.csy",
// which binkd holds while it calls the node, until its session takes the
// busy flag. Empty for a flag of another name.
std::string CallFlagOf(const std::string& busyPath) {
  if (busyPath.size() < 4 || !EqualNoCase(std::string_view(busyPath).substr(busyPath.size() - 4), ".bsy")) return "";
  return busyPath.substr(0, busyPath.size() - 3) + "csy";
}

// Takes away a call flag whose process is gone, or that names none and is
// older than binkd keeps one, saying so as for a busy flag. False when the
// flag still stands.
bool RemoveStaleCallFlag(Context& ctx, const std::string& path, std::time_t now) {
  const std::string reason = StaleReason(path, now);
  if (reason.empty()) return false;
  NewLogEntry(ctx);
  LogWrite(ctx, "Busy     : " + path + " " + reason + ", taken away");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    FailWithSystemError(ctx, "ERROR: Cannot remove busy flag " + path, errno);
  }
  platform::NoteEntry(path);
  return true;
}

// Whether binkd is calling the node whose busy flag at `busyPath` this run
// has just taken; then the flag goes again, and the node is busy. Checked
// with the flag held: a call binkd starts from now on finds it and waits.
bool CallUnderWay(Context& ctx, const std::string& busyPath) {
  const std::string call = CallFlagOf(busyPath);
  if (call.empty() || !platform::FileExists(call) || RemoveStaleCallFlag(ctx, call, std::time(nullptr))) return false;
  if (::unlink(busyPath.c_str()) != 0 && errno != ENOENT) {
    FailWithSystemError(ctx, "ERROR: Cannot remove busy flag " + busyPath, errno);
  }
  platform::NoteEntry(busyPath);
  return true;
}

}  // namespace

BusyFlag::BusyFlag(Context& ctx, std::string path, int tries) : ctx_(ctx), path_(std::move(path)) {
  for (int attempt = 1;; ++attempt) {
    int error = 0, leftover = 0;
    std::string unwritten;
    const bool created = CreateFlag(path_, error, unwritten, leftover);
    if (!unwritten.empty()) FailWrite(ctx, unwritten, error);
    if (leftover != 0) {
      // The run ends; no destructor runs for a constructor that throws.
      if (created) ::unlink(path_.c_str());
      FailWithSystemError(ctx, "ERROR: Cannot delete " + path_ + "." + std::to_string(::getpid()), leftover);
    }
    if (created) {
      if (!CallUnderWay(ctx, path_)) {
        if (attempt > 1) ctx.console.ClearToEndOfLine();
        platform::NoteEntry(path_);
        held_ = true;
        return;
      }
      error = EEXIST;   // binkd calls the node: waited for as for its busy flag
    } else if (error == EEXIST) {
      const std::string reason = StaleReason(path_, std::time(nullptr));
      if (!reason.empty()) {
        NewLogEntry(ctx);
        LogWrite(ctx, "Busy     : " + path_ + " " + reason + ", taken away");
        if (TakeOverFlag(path_)) {
          if (CallUnderWay(ctx, path_)) continue;
          platform::NoteEntry(path_);
          held_ = true;
          return;
        }
        // Gone meanwhile: try again to create it. Anything else would only
        // fail again.
        if (errno == ENOENT) {
          --attempt;
          continue;
        }
        if (attempt > 1) ctx.console.Write("\n");
        FailWithSystemError(ctx, "ERROR: Cannot lock " + path_, errno);
      }
    }
    if (error != EEXIST) {
      if (attempt > 1) ctx.console.Write("\n");
      FailWithSystemError(ctx, "ERROR: Cannot lock " + path_, error);
    }
    if (attempt >= tries) {
      if (attempt > 1) ctx.console.ClearToEndOfLine();
      return;
    }
    ctx.console.SaveCursor();
    ctx.console.Printf("Mailer busy, retry (%d)...", attempt);
    ctx.console.RestoreCursor();
    ctx.env.SleepMilliseconds(ctx.lockRetryMilliseconds);
  }
}

namespace {

// The outbound's directories: this zone's, the other zones' beside it
// ("out.003"), and the points' in each ("00050007.pnt").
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
    if (e.kind == platform::EntryKind::kDirectory && e.name.size() == name.size() + 4 &&
        EqualNoCase(e.name.substr(0, name.size() + 1), name + ".")) {
      zones.push_back(parent + e.name + "/");
    }
  }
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

}  // namespace

namespace {

// The lines of the flow files of `stem` ("dir/nnnnmmmm.") that name a bundle
// of this system's outbound that is not there go.
void DropLinesForMissingBundles(Context& ctx, const std::string& stem) {
  const std::string outbound = ExternalPath(ctx.cfg.outboundPath);
  for (const char* extension : {"FLO", "HLO", "CLO", "DLO"}) {
    const std::string flow = platform::ResolvePath(stem + extension);
    const std::optional<std::string> text = ReadFileOrFail(ctx, flow);
    if (!text) continue;
    std::string kept;
    bool dropped = false;
    std::string_view rest(*text);
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
      rest.remove_prefix(line.size());
      std::string_view path = line;
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.remove_suffix(1);
      if (!path.empty() && (path[0] == '^' || path[0] == '#')) path.remove_prefix(1);
      const bool ours = path.size() > outbound.size() && path.substr(0, outbound.size()) == outbound &&
                        path.find('/', outbound.size()) == std::string_view::npos;
      if (ours && !platform::FileExists(path)) {
        dropped = true;
        continue;
      }
      kept += line;
    }
    if (!dropped) continue;
    if (kept.empty()) {
      if (!platform::RemoveFile(flow) && errno != ENOENT) FailWithSystemError(ctx, "ERROR: Cannot delete " + flow, errno);
    } else if (!platform::ReplaceFile(flow, flow + "$", kept)) {
      FailWrite(ctx, flow, errno);
    }
  }
}

}  // namespace

void RemoveStaleBusyFlags(Context& ctx) {
  const std::time_t now = std::time(nullptr);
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
        RemoveStaleCallFlag(ctx, path, now);
        continue;
      }
      if (flag != std::string::npos && EqualNoCase(e.name.substr(flag), ".bsy")) {
        const std::string reason = StaleReason(path, now);
        if (reason.empty() || !TakeOverFlag(path)) continue;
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
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
          FailWithSystemError(ctx, "ERROR: Cannot remove busy flag " + path, errno);
        }
        platform::NoteEntry(path);
        continue;
      }
      // "nnnnmmmm.bsy.<pid>": where the number is written before the flag is
      // made a link to it.
      const std::size_t mark = e.name.find(".bsy.");
      if (mark == std::string::npos) continue;
      const std::string pid = e.name.substr(mark + 5);
      if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9) continue;
      if (::kill(static_cast<pid_t>(std::stol(pid)), 0) != 0 && errno == ESRCH) {
        ::unlink(path.c_str());
        platform::NoteEntry(path);
      }
    }
  }
}

void BusyFlag::Release() {
  if (!held_) return;
  held_ = false;
  // Gone already is as good: binkd may have taken it away as too old.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    FailWithSystemError(ctx_, "ERROR: Cannot remove busy flag " + path_, errno);
  }
  platform::NoteEntry(path_);
}

BusyFlag::~BusyFlag() {
  if (!held_) return;
  const bool removed = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  const int error = errno;
  platform::NoteEntry(path_);
  if (removed) return;
  // Only while the run ends already, or where Release was not called: said,
  // but a destructor cannot end the run.
  try {
    ReportError(ctx_, "ERROR: Cannot remove busy flag " + path_);
    ReportSystemError(ctx_, error);
  } catch (...) {
  }
}

BundleNaming MakeBundleName(const Context& ctx, int node, std::string_view daySuffix) {
  const Configuration& cfg = ctx.cfg;
  const NodeRecord& n = cfg.nodes.at(node);
  const std::string extension =
      "." + std::string(daySuffix.empty() ? std::string_view(ctx.outbound.daySuffix) : daySuffix) + "0";
  BundleNaming result;
  if (cfg.origin.point != 0) {
    result.name = Format("P%07x", U16(cfg.origin.point)) + extension;
    return result;
  }
  // A useAka that names no AKA falls back to the rules for origin.
  int aka = -1;
  if (AkaTowards(cfg, n, &aka)) {
    const FidoAddress& from = cfg.akas[aka].address;
    result.name = Format("%04x%04x", U16(from.net - n.address.net), U16(from.node - n.address.node)) + extension;
    result.akaIndex = aka;
  } else if (n.address.point == 0) {
    result.name =
        Format("%04x%04x", U16(cfg.origin.net - n.address.net), U16(cfg.origin.node - n.address.node)) + extension;
  } else {
    result.name = Format("P%07x", U16(n.address.point)) + extension;
  }
  return result;
}

OutboundPlace NodeOutbound(const Configuration& cfg, const FidoAddress& a) {
  OutboundPlace place;
  place.directory = cfg.outboundPath;
  if (a.zone != 0 && a.zone != cfg.origin.zone) {
    while (place.directory.size() > 1 && (place.directory.back() == '/' || place.directory.back() == '\\')) {
      place.directory.pop_back();
    }
    place.directory += Format(".%03x/", unsigned(U16(a.zone)) & 0xfffu);
  }
  place.stem = Format("%04x%04x", U16(a.net), U16(a.node));
  if (a.point != 0) {
    place.directory += place.stem + ".pnt/";
    place.stem = Format("0000%04x", U16(a.point));
  }
  return place;
}

void MakeOutboundDirectories(const Configuration& cfg, const FidoAddress& address) {
  FidoAddress node = address;
  node.point = 0;
  const std::string zone = NodeOutbound(cfg, node).directory;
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
  const char* extension = n.flowType < 4 ? kFlowExtension[n.flowType] : kFlowExtension[0];
  return NodeOutbound(ctx.cfg, n.address).Path(extension);
}

// binkd names its flags in lower case; the gateway's flag must be the very
// same file for the exclusive creation to exclude the mailer.
std::string BusyFlagName(const Context& ctx, int node) {
  return NodeOutbound(ctx.cfg, ctx.cfg.nodes.at(node).address).Path("bsy");
}

namespace {

// The ARCmail attaches in mailPath, once per run.
void ListAttaches(Context& ctx) {
  OutboundState& out = ctx.outbound;
  if (out.attachesListed) return;
  out.attachesListed = true;
  ctx.console.Write("Checking ARCmail file attaches...");
  for (const platform::FileInfo& info : platform::FindFiles(ctx.cfg.mailPath, "*.MSG")) {
    platform::File file = OpenFile(ctx, ctx.cfg.mailPath + info.name, "rb");
    StoredHeaderBytes bytes{};
    if (ReadOrFail(ctx, file, bytes.data(), bytes.size()) != bytes.size()) continue;
    StoredMessageHeader h = DecodeStoredHeader(bytes.data());
    if (h.fromUserName != "ARCmail") continue;
    out.attachedBundles.emplace_back(BareName(h.subject));
    out.attachedTo.push_back({std::int16_t(h.destZone), std::int16_t(h.destNet), std::int16_t(h.destNode),
                              std::int16_t(h.destPoint)});
  }
}

}  // namespace

int ExistingAttach(Context& ctx, std::string_view bundleName) {
  OutboundState& out = ctx.outbound;
  ListAttaches(ctx);
  for (const std::string& name : out.attachedBundles) {
    if (EqualNoCase(name, bundleName)) return 1;
  }
  // Recorded also when mailPath held no message at all, so the forward set
  // of a TOSS does not hand the same bundle over a second time.
  out.attachedBundles.emplace_back(bundleName);
  out.attachedTo.push_back({});
  return 0;
}

namespace {

// The flow files a node may have, of every flavour.
std::vector<std::string> FlowFilesOf(const Context& ctx, int node) {
  std::vector<std::string> files;
  for (const char* extension : {"FLO", "HLO", "CLO", "DLO"}) {
    files.push_back(platform::ResolvePath(NodeOutbound(ctx.cfg, ctx.cfg.nodes.at(node).address).Path(extension)));
  }
  return files;
}

// The bundle names (upper case) that flow lines still waiting name.
std::vector<std::string> WaitingBundles(Context& ctx, const std::string& flowPath) {
  std::vector<std::string> names;
  for (const std::string& path : WaitingLines(ctx, flowPath)) {
    names.push_back(AsciiUpper(BareName(path)));
  }
  return names;
}

// For each of `names`, the node whose hand-off names it, -1 for none.
std::vector<int> BundleOwners(Context& ctx, const std::vector<std::string>& names) {
  std::vector<int> owners(names.size(), -1);
  auto claim = [&](std::string_view name, int node) {
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (owners[k] < 0 && EqualNoCase(names[k], name)) owners[k] = node;
    }
  };
  const Configuration& cfg = ctx.cfg;
  if (cfg.interfaceType == kBinkley) {
    for (int node = 0; node < int(cfg.nodes.size()); ++node) {
      for (const std::string& flow : FlowFilesOf(ctx, node)) {
        for (const std::string& name : WaitingBundles(ctx, flow)) claim(name, node);
      }
    }
  } else if (cfg.interfaceType == kFrontDoor || cfg.interfaceType == kInterMail) {
    ListAttaches(ctx);
    OutboundState& out = ctx.outbound;
    for (std::size_t k = 0; k < out.attachedBundles.size(); ++k) {
      for (int node = 0; node < int(cfg.nodes.size()); ++node) {
        if (cfg.nodes[node].address == out.attachedTo[k]) claim(out.attachedBundles[k], node);
      }
    }
  }
  return owners;
}

// True when no other node's bundles of the day are named as `name` is, up
// to the last character: a bundle of that name that nobody's hand-off names
// can only be this node's.
bool OnlyNodeNamed(const Context& ctx, int node, const std::string& name) {
  const std::string_view stem = std::string_view(name).substr(0, name.size() - 1);
  for (int other = 0; other < int(ctx.cfg.nodes.size()); ++other) {
    if (other == node) continue;
    const std::string theirs = MakeBundleName(ctx, other, name.substr(name.size() - 3, 2)).name;
    if (EqualNoCase(std::string_view(theirs).substr(0, theirs.size() - 1), stem)) return false;
  }
  return true;
}

}  // namespace

std::string BundleFor(Context& ctx, int node, std::string_view daySuffix, const std::vector<std::string>& passOver) {
  const std::string natural = MakeBundleName(ctx, node, daySuffix).name;
  const std::string stem = natural.substr(0, natural.size() - 1);   // "0000fffb.MO"
  const std::string base = natural.substr(0, natural.size() - 4);   // "0000fffb"
  const std::string day = natural.substr(natural.size() - 3, 2);
  std::vector<std::string> names;
  for (char c : kBundleLast) names.push_back(stem + c);
  const std::vector<int> owners = BundleOwners(ctx, names);
  auto passed = [&](const std::string& name) {
    return std::any_of(passOver.begin(), passOver.end(), [&](const std::string& p) { return EqualNoCase(p, name); });
  };
  // The node's bundle that still waits for the mailer takes the packet.
  for (std::size_t k = 0; k < names.size(); ++k) {
    if (owners[k] == node && !passed(names[k])) return names[k];
  }
  // So does the newest bundle of the name when it was packed but never
  // handed over: by a run stopped in between, or with no mailer to tell.
  const std::optional<BundleCharacter> last = RecordedBundleCharacter(ctx, base);
  const int newest = !last ? 0 : EqualNoCase(last->daySuffix, day) ? last->index : -1;
  if (newest >= 0 && owners[newest] < 0 && !passed(names[newest]) &&
      platform::FileExists(ctx.cfg.outboundPath + names[newest]) && OnlyNodeNamed(ctx, node, names[newest])) {
    return names[newest];
  }
  // Else a new bundle, under the character after the newest one's: the
  // mailer may have sent and removed the bundles before it, while the node
  // still holds them in its inbound, and binkd takes a file of a name, size
  // and time the node has for one it has already. The record goes to the
  // disk before the mailer hears of the name.
  const int first = last ? last->index + 1 : 0;
  for (int step = 0; step < int(names.size()); ++step) {
    const int k = (first + step) % int(names.size());
    if (owners[k] >= 0 || passed(names[k]) || platform::FileExists(ctx.cfg.outboundPath + names[k])) continue;
    RecordBundleCharacter(ctx, base, {k, day});
    return names[k];
  }
  const FidoAddress& a = ctx.cfg.nodes.at(node).address;
  Fail(ctx, Format("ERROR: No free ARCmail bundle name for %d:%d/%d.%d", a.zone, a.net, a.node, a.point));
}

void WriteFlowEntry(Context& ctx, std::string_view bundlePath, int node) {
  MakeOutboundDirectories(ctx.cfg, ctx.cfg.nodes.at(node).address);
  const std::string flow = platform::ResolvePath(FlowFileName(ctx, node));
  if (FlowLineWaiting(ctx, flow, bundlePath)) return;
  // A line cut short by a stop in the middle of a write must not run on
  // into the new one.
  const std::optional<std::string> old = ReadFileOrFail(ctx, flow);
  std::string line = old && !old->empty() && old->back() != '\n' ? "\r\n" : "";
  line += "^" + std::string(bundlePath) + "\r\n";
  platform::Handle file = platform::Handle::Open(flow, O_WRONLY | O_APPEND | O_CREAT);
  if (!file) FailWithSystemError(ctx, "Cannot open " + flow + NotRegularNote(flow), errno);
  const std::int64_t end = file.Size();
  if (!file.WriteAt(line.data(), line.size(), end) || !file.Sync()) FailWrite(ctx, flow, errno);
}

int WriteArcmailAttach(Context& ctx, std::string_view bundlePath, int node, int akaIndex) {
  const Configuration& cfg = ctx.cfg;
  if (bundlePath.size() >= kSubjectField) {
    // A cut path would send the mailer after a file that does not exist.
    ReportError(ctx, "ERROR: Path too long for ARCmail file attach: " + std::string(bundlePath));
    return 1;
  }
  const NodeRecord& n = cfg.nodes.at(node);
  const FidoAddress& from = akaIndex >= 0 ? cfg.akas.at(akaIndex).address : cfg.origin;
  const std::string& domain = akaIndex >= 0 ? cfg.akas.at(akaIndex).domain : cfg.domain;

  ctx.console.Printf("%s", "ArcMail  : ");
  NewLogEntry(ctx);
  LogWrite(ctx, "ArcMail  : ");
  const std::int32_t number = TakeMessageNumber(ctx);
  const std::string serial = MakeMsgidSerial(ctx);
  const std::string name = Format("%d.MSG", number);
  LogWrite(ctx, name);
  ctx.console.Write(name);

  const platform::LocalTime now = ctx.env.Now();
  StoredMessageHeader h;
  h.fromUserName = "ARCmail";
  h.toUserName = n.sysopName.substr(0, n.sysopNameLength);
  h.subject = std::string(bundlePath);
  h.dateTime = Format("%02d %3s %02d  %2d:%02d:%02d", now.day, std::string(platform::MonthName(now.month)).c_str(),
                      now.year % 100, now.hour, now.minute, now.second);
  h.timesRead = 0;
  h.destNode = U16(n.address.node);
  h.destNet = U16(n.address.net);
  h.destZone = U16(n.address.zone);
  h.origNode = U16(from.node);
  h.origNet = U16(from.net);
  h.origZone = U16(from.zone);
  h.cost = 1;
  h.destPoint = U16(n.address.point);
  h.origPoint = U16(cfg.origin.point);
  h.replyTo = 0;
  h.nextReply = 0;
  h.attribute = 0x0191;
  if (n.flowType == kFlowCrash) h.attribute |= 0x0002;
  if (n.flowType == kFlowHold) h.attribute |= 0x0200;

  std::string text;
  if (n.address.point != 0) text += Format("\x01TOPT %d\r\n", n.address.point);
  if (n.address.zone != from.zone) {
    text += Format("\x01INTL %d:%d/%d %d:%d/%d\r\n", n.address.zone, n.address.net, n.address.node, from.zone,
                   from.net, from.node);
  }
  if (cfg.origin.point != 0) text += Format("\x01" "FMPT %d\r\n", cfg.origin.point);
  text += Format("\x01MSGID: %d:%d/%d@%s ", from.zone, from.net, from.node, domain.c_str()) + serial;
  text += n.flowType == kFlowImmediate ? "\x01" "FLAGS IMM, KFS\r\n" : "\x01" "FLAGS KFS\r\n";
  text += Format("\x01PID: Marlock v%c.%c  \r\n\r\n", kVersionMajor, kVersionMinor);

  const StoredHeaderBytes bytes = EncodeStoredHeader(h);
  SaveStoredMessage(ctx, name, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + text, false);
  // The bundle is this node's from now on.
  for (std::size_t k = 0; k < ctx.outbound.attachedBundles.size(); ++k) {
    if (EqualNoCase(ctx.outbound.attachedBundles[k], BareName(bundlePath))) ctx.outbound.attachedTo[k] = n.address;
  }
  return 0;
}

namespace {

// True when the outbound has too little room left for the bundle to take
// the packet: an archiver that failed then most likely ran out of it.
bool LacksRoomFor(const Configuration& cfg, const std::string& packet, const std::string& bundle) {
  const std::optional<std::uint64_t> room = platform::FreeSpace(cfg.outboundPath);
  const std::optional<platform::FileInfo> p = platform::StatFile(packet);
  const std::optional<platform::FileInfo> b = platform::StatFile(bundle);
  const std::uint64_t needed = 2 * ((p ? p->size : 0) + (b ? b->size : 0)) + (1 << 20);
  return room && *room < needed;
}

// Takes back the hand-off of a bundle that the archiver failed to create.
void UndoFlowEntry(Context& ctx, const std::string& bundlePath, int node) {
  const std::string flow = platform::ResolvePath(FlowFileName(ctx, node));
  const std::optional<std::string> text = ReadFileOrFail(ctx, flow);
  if (!text) return;
  const std::string line = "^" + bundlePath + "\r\n";
  const std::size_t at = text->rfind(line);
  if (at == std::string::npos) return;
  const std::string rest = text->substr(0, at) + text->substr(at + line.size());
  if (rest.empty()) {
    if (!platform::RemoveFile(flow) && errno != ENOENT) FailWithSystemError(ctx, "ERROR: Cannot delete " + flow, errno);
  } else if (!platform::ReplaceFile(flow, flow + "$", rest)) {
    FailWrite(ctx, flow, errno);
  }
}

// The path the attach message names: as configured when that fits the
// subject, since the mailer resolves it itself.
std::string AttachPath(const Context& ctx, const std::string& name) {
  const std::string configured = platform::NativePath(ctx.cfg.outboundPath + name);
  return configured.size() < kSubjectField ? configured : ExternalPath(ctx.cfg.outboundPath + name);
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

  const int handedOver = ExistingAttach(ctx, name);

  bool attached = false;
  switch (cfg.interfaceType) {
    case kBinkley:
      // Whatever the run did before: the mailer may have sent the bundle and
      // taken its line away since. A line that could not be written whole
      // goes again where its bundle is still to be made: the run ends, its
      // flag goes, and the mailer would look for a file that is not there.
      try {
        WriteFlowEntry(ctx, bundlePath, int(i));
      } catch (const ProgramExit&) {
        if (!existed) UndoFlowEntry(ctx, bundlePath, int(i));
        throw;
      }
      break;
    case kFrontDoor:
    case kInterMail:
      if (!handedOver) {
        if (WriteArcmailAttach(ctx, AttachPath(ctx, name), int(i), natural.akaIndex) != 0) throw ProgramExit{1};
        attached = true;
      }
      break;
    default:
      break;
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
    throw ProgramExit{1};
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
      const std::string bundlePath = ExternalPath(ctx.cfg.outboundPath + bundle.name);
      switch (ctx.cfg.interfaceType) {
        case kBinkley:
          WriteFlowEntry(ctx, bundlePath, int(i));
          break;
        case kFrontDoor:
        case kInterMail:
          if (!ExistingAttach(ctx, bundle.name)) {
            if (WriteArcmailAttach(ctx, AttachPath(ctx, bundle.name), int(i), bundle.akaIndex) != 0) {
              throw ProgramExit{1};
            }
            TouchRescanSemaphore(ctx);
          }
          break;
        default:
          break;
      }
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

int BundleOutbound(Context& ctx, int mode) {
  ClosePackets(ctx, mode == kExportSet ? kExportSet : kForwardSet);
  Commit(ctx);
  RecoverOutbound(ctx);
  return 0;
}

}  // namespace gateway
