#include "gateway/import/unpack.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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


// A descriptor, closed when it goes.
class OpenFd {
 public:
  explicit OpenFd(int fd = -1) : fd_(fd) {}
  ~OpenFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFd(OpenFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OpenFd& operator=(OpenFd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A bundle in the inbound, opened once: the listing, the kind and the copy
// that is unpacked are all read through this descriptor, so what is checked
// is what is unpacked, whatever is put under its name meanwhile.
struct OpenedBundle {
  OpenFd fd;
  struct stat seen {};   // when opened
};

// Opens a bundle without following a link or waiting on a pipe; none when
// it is no regular file (RefuseOddInbound tells of those), with `error` 0,
// or when it cannot be opened, with `error` saying why.
std::optional<OpenedBundle> OpenBundle(const std::string& path, int& error) {
  OpenedBundle b;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  b.fd = OpenFd(fd);
  error = 0;
  if (fd < 0 || ::fstat(fd, &b.seen) != 0) {
    error = errno == ELOOP || errno == ENXIO ? 0 : errno;
    return std::nullopt;
  }
  if (!S_ISREG(b.seen.st_mode)) return std::nullopt;
  return b;
}

// The identity of the bundle as it was opened: only that file is deleted
// once its packets are taken.
platform::FileIdentity IdentityOfOpened(const OpenedBundle& b) {
  platform::FileIdentity id;
  id.device = std::uint64_t(b.seen.st_dev);
  id.inode = std::uint64_t(b.seen.st_ino);
  id.size = b.seen.st_size;
  id.modifiedNs = std::int64_t(b.seen.st_mtim.tv_sec) * 1000000000 + b.seen.st_mtim.tv_nsec;
  return id;
}

// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
// -1 on an error, errno set.
ssize_t ReadAt(int fd, void* data, std::size_t size, off_t offset) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(data) + got, size - got, offset + off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += std::size_t(n);
  }
  return ssize_t(got);
}

// The archive kind that the first bytes of a bundle show, or none.
std::optional<int> SniffedKind(Context& ctx, const std::string& path, int fd) {
  std::uint8_t b[7] = {};
  const ssize_t got = ReadAt(fd, b, sizeof b, 0);
  if (got < 0) FailWithSystemError(ctx, "ERROR: Cannot read " + path, errno);
  const std::size_t n = std::size_t(got);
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
bool AdmitBundle(Context& ctx, const platform::FileInfo& seen, std::time_t runStart, int fd) {
  const std::string path = ctx.cfg.inboundPath + seen.name;
  const ArchiveListing listing = ListArchiveOpen(fd);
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

// The entries of the directory open as `dir` (a link is a link), in
// ascending byte order of their names; read through the descriptor, so
// they are the directory's own whatever now stands under its name.
std::vector<platform::DirectoryEntry> EntriesOf(int dir) {
  std::vector<platform::DirectoryEntry> entries;
  const int copy = ::dup(dir);
  if (copy < 0) return entries;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return entries;
  }
  ::rewinddir(d);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    platform::DirectoryEntry entry;
    entry.name = name;
    entry.kind = S_ISREG(st.st_mode)   ? platform::EntryKind::kRegular
                 : S_ISDIR(st.st_mode) ? platform::EntryKind::kDirectory
                 : S_ISLNK(st.st_mode) ? platform::EntryKind::kLink
                                       : platform::EntryKind::kOther;
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  std::sort(entries.begin(), entries.end(),
            [](const platform::DirectoryEntry& a, const platform::DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

// The packets below the directory open as `dir`, by their paths below the
// unpack directory (`below`: where `dir` is, with its "/"), their
// directories dropped. Each level is entered through its descriptor,
// never following a link. Links, devices and files that are no packets are
// not taken, each with a log line.
void CollectPackets(Context& ctx, const std::string& bundleName, int dir, const std::string& below, int depth,
                    std::vector<std::string>& packets) {
  for (const platform::DirectoryEntry& e : EntriesOf(dir)) {
    if (e.kind == platform::EntryKind::kDirectory && depth < 8) {
      const OpenFd sub(::openat(dir, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub.get() >= 0) CollectPackets(ctx, bundleName, sub.get(), below + e.name + "/", depth + 1, packets);
      continue;
    }
    const char* why = e.kind != platform::EntryKind::kRegular ? "no regular file"
                      : !IsPacketName(e.name)                ? "no packet"
                                                             : nullptr;
    if (why == nullptr) {
      packets.push_back(below + e.name);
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
  OpenFd fd;          // the directory as made: the unpacker starts in it
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Whether the directory still stands as made (a link in its place is not).
bool StillOurs(const UnpackDirectory& dir) {
  const std::optional<platform::FileIdentity> now =
      platform::IdentityOf(std::string_view(dir.path).substr(0, dir.path.size() - 1));
  return now && now->device == dir.device && now->inode == dir.inode && platform::IsDirectory(dir.path);
}

// Makes the directory and opens it once. What is opened must be what was
// made: a directory, no link, this process's own and private (another
// account could have put a directory of its own under the name in
// between). None, errno set, otherwise.
// `made` is the directory's path once it was made, for the error that
// names it when it cannot be opened.
std::optional<UnpackDirectory> MakeUnpackDirectory(const Configuration& cfg, std::string& made) {
  const std::optional<std::string> path = platform::MakePrivateDirectory(cfg.workPath, kUnpackPrefix);
  if (!path) return std::nullopt;
  made = *path;
  const std::string bare = path->substr(0, path->size() - 1);
  UnpackDirectory dir;
  dir.path = *path;
  int fd;
  do {
    fd = ::open(bare.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  dir.fd = OpenFd(fd);
  struct stat st {};
  if (dir.fd.get() < 0 || ::fstat(dir.fd.get(), &st) != 0) return std::nullopt;
  const std::optional<platform::FileIdentity> named = platform::IdentityOf(bare);
  if (!named || named->device != std::uint64_t(st.st_dev) || named->inode != std::uint64_t(st.st_ino) ||
      st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    errno = EEXIST;
    return std::nullopt;
  }
  dir.device = std::uint64_t(st.st_dev);
  dir.inode = std::uint64_t(st.st_ino);
  return dir;
}

// The name of the bundle's copy in the directory it is unpacked in: short,
// as the front-ends want it, no packet's, and passed over by the front-ends
// when they look at what the directory holds.
constexpr const char* kBundleCopy = ".unpack.bundle";

// Copies the bundle's bytes into the directory, through its descriptor, as
// a new file readable by this account only. The bytes copied; -1 with errno
// set when that failed.
std::int64_t CopyBundleInto(const UnpackDirectory& dir, int bundle) {
  const OpenFd out(::openat(dir.fd.get(), kBundleCopy, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0) return -1;
  std::vector<char> buffer(kCopyBlock);
  std::int64_t copied = 0;
  for (;;) {
    const ssize_t n = ReadAt(bundle, buffer.data(), buffer.size(), off_t(copied));
    if (n < 0) return -1;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer.data() + done, std::size_t(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return -1;
      }
      done += w;
    }
    copied += n;
    if (std::size_t(n) < buffer.size()) break;
  }
  return copied;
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
                 const UnpackDirectory& unpacked, const platform::FileIdentity& listed) {
  const Configuration& cfg = ctx.cfg;
  const std::string& dir = unpacked.path;
  if (!StillOurs(unpacked)) return false;
  // Found through the directory's descriptor; the renames below go by
  // path, once more checked to lead to the directory as made.
  std::vector<std::string> packets;
  CollectPackets(ctx, bundleName, unpacked.fd.get(), "", 0, packets);
  for (std::string& path : packets) path = dir + path;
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
  DeleteAtCommit(ctx, bundle, listed);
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
//
// The unpacker works on a copy of the bundle made in that directory, and
// starts in the directory through its descriptor with names relative to
// it (the copy and "."): another account that may write in workPath can
// rename the directory away and put a link in its place, or put a link in
// place of the bundle, and the unpacker still reads and writes nothing but
// the bundle as listed and the directory as made.
bool UnpackBundle(Context& ctx, const std::string& name, int archiver, const OpenedBundle& opened) {
  const Configuration& cfg = ctx.cfg;
  const std::string bundle = cfg.inboundPath + name;
  const UnpackerRow& row = kUnpackers[archiver];
  std::string madePath;
  const std::optional<UnpackDirectory> made = MakeUnpackDirectory(cfg, madePath);
  // Like any write that fails: the bundle stays for the next run.
  if (!made) {
    FailWithSystemError(ctx,
                        madePath.empty() ? "ERROR: Cannot make a directory in " + cfg.workPath + " for " + Shown(name)
                                         : "ERROR: Cannot open " + madePath + " for " + Shown(name),
                        errno);
  }
  const std::string* dir = &made->path;
  const std::int64_t copied = CopyBundleInto(*made, opened.fd.get());
  if (copied < 0) {
    const int error = errno;
    platform::RemoveTree(*dir);
    FailWithSystemError(ctx, "ERROR: Cannot copy " + name + " into " + *dir, error);
  }
  // Written to since it was listed: a mailer still writing it in place.
  struct stat now {};
  if (::fstat(opened.fd.get(), &now) != 0 || copied != std::int64_t(opened.seen.st_size) ||
      now.st_size != opened.seen.st_size || now.st_mtim.tv_sec != opened.seen.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != opened.seen.st_mtim.tv_nsec) {
    platform::RemoveTree(*dir);
    NewLogEntry(ctx);
    LogWrite(ctx, Format("ArcMail  : %s changed while it was read, it waits for the next run", Shown(name).c_str()));
    ctx.leftWaiting = true;
    return false;
  }
  std::vector<std::string> args = row.arguments;
  args.push_back(kBundleCopy);
  args.push_back(".");

  const UnpackBounds bounds = BoundsNow(cfg);
  platform::ProcessLimits limits;
  limits.seconds = cfg.unpackSeconds;
  limits.fileSize = bounds.bytes;
  limits.directory = made->fd.get();
  // The front-end keeps a few files of its own beside the members, and the
  // copy of the bundle lies there too while it runs.
  constexpr std::uint64_t kFrontEndFiles = 8;
  const UnpackBounds watched{bounds.bytes == 0 ? 0 : bounds.bytes + std::uint64_t(copied),
                             bounds.members == 0 ? 0 : bounds.members + kFrontEndFiles};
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
  // The copy has served (a member of the same name may have replaced it:
  // no packet either).
  if (::unlinkat(made->fd.get(), kBundleCopy, 0) != 0 && errno != ENOENT) {
    const int failed = errno;
    platform::RemoveTree(*dir);
    FailWithSystemError(ctx, "ERROR: Cannot delete " + *dir + kBundleCopy, failed);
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
  } else if (!TakePackets(ctx, bundle, name, *made, IdentityOfOpened(opened))) {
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
      int openError = 0;
      const std::optional<OpenedBundle> opened = OpenBundle(cfg.inboundPath + info.name, openError);
      if (!opened) {
        // Gone meanwhile is no fault; any other failure leaves it waiting,
        // and the run says so in its status.
        if (openError != 0 && openError != ENOENT) {
          ReportError(ctx, Format("ERROR: Cannot open %s, it waits for the next run",
                                  Shown(cfg.inboundPath + info.name).c_str()));
          ReportSystemError(ctx, openError);
          ctx.leftWaiting = true;
        }
        continue;
      }
      const std::optional<int> kind = SniffedKind(ctx, cfg.inboundPath + info.name, opened->fd.get());
      if (kind && !AdmitBundle(ctx, info, runStart, opened->fd.get())) continue;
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
        gone = UnpackBundle(ctx, info.name, kind.value_or(configured), *opened);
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
      UnpackBundle(ctx, info.name, *kind, *opened);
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
