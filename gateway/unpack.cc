#include "gateway/unpack.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

#include <sys/statvfs.h>

#include "gateway/commit.h"
#include "gateway/external.h"
#include "gateway/output.h"
#include "gateway/packet.h"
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
constexpr std::size_t kCopyBlock = 16384;

std::string Upper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  return upper;
}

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
  if (index == 0 && cfg.origin.point != 0) return stem == Upper(Format("P%07x", std::uint16_t(cfg.origin.point)));
  bool akaNamed = false;
  if (n.useAka != 0) {
    for (const AkaRecord& aka : cfg.akas) {
      if (aka.number != n.useAka) continue;
      akaNamed = true;
      if (SentFrom(d, n.address, aka.address)) return true;
    }
  }
  // A useAka that names no AKA means origin is used towards the node.
  return !akaNamed && SentFrom(d, n.address, cfg.origin);
}

// True when the work directory's file system has too little room left for
// what the bundle may hold: an unpacker that failed then says nothing about
// the bundle itself.
bool LacksRoom(const Configuration& cfg, const std::string& bundle) {
  struct statvfs fs;
  const std::optional<platform::FileInfo> info = platform::StatFile(bundle);
  if (!info || ::statvfs(platform::ResolvePath(cfg.workPath.empty() ? "." : cfg.workPath).c_str(), &fs) != 0) return false;
  const std::uint64_t room = std::uint64_t(fs.f_bavail) * fs.f_frsize;
  return room < 4 * info->size + (1 << 20);
}

// Runs the node's unpacker on one bundle; true when the bundle has left the
// inbound directory (unpacked and deleted, or moved to BAD).
bool UnpackWith(Context& ctx, const NodeRecord& n, const std::string& name) {
  const Configuration& cfg = ctx.cfg;
  const std::string bundle = cfg.inboundPath + name;
  const int archiver = n.archiver < 4 ? int(n.archiver) : int(kZip);
  const UnpackerRow& row = kUnpackers[archiver];
  std::vector<std::string> args = row.arguments;
  args.push_back(ExternalPath(bundle));
  args.push_back(ExternalPath(cfg.workPath));

  NewLogEntry(ctx);
  LogWrite(ctx, row.logLabel);
  int result;
  if (row.title == nullptr) {
    ctx.console.Write("Executing: LZH E\n");
    result = RunExternal(ctx, "", cfg.unpackers[archiver], args, false);
  } else {
    result = RunExternal(ctx, row.title, cfg.unpackers[archiver], args, true);
  }
  const int error = errno;
  LogWrite(ctx, name);

  if (result == 0) {
    // The bundle goes only once what it carried is on the disk.
    SyncFileSystemOf(ctx, cfg.workPath);
    platform::RemoveFile(bundle);
    return true;
  }
  if (result == -1) {
    ReportCannotExecute(ctx, cfg.unpackers[archiver], error);
    return false;
  }
  ReportError(ctx, Format("ERROR: Called program has returned exit code %d", result));
  if (LacksRoom(cfg, bundle)) {
    // Not the bundle's fault: it is unpacked again once there is room.
    ReportError(ctx, Format("ERROR: Not enough room in %s to unpack %s, it stays", cfg.workPath.c_str(), name.c_str()));
    return false;
  }
  if (cfg.badPath.empty()) return false;
  if (MoveToBad(ctx, bundle, name)) {
    ReportError(ctx, Format("File %s has been moved to BAD directory", name.c_str()));
    return true;
  }
  ReportError(ctx, Format("ERROR: Unable to move file %s to BAD directory", name.c_str()));
  return false;
}

// Moves a file, by a copy when a rename cannot (another file system). A
// read error or a copy that cannot be flushed is no copy: the file stays.
bool MoveFile(Context& ctx, std::string_view from, const std::string& to) {
  if (platform::RenameFile(from, to)) return true;
  platform::File in = OpenFile(ctx, from, "rb");
  platform::File out = OpenFile(ctx, to, "wb");
  std::vector<char> buffer(kCopyBlock);
  for (;;) {
    const std::size_t n = in.Read(buffer.data(), buffer.size());
    if (n > 0 && out.Write(buffer.data(), n) != n) return false;
    if (n < buffer.size()) break;
  }
  if (std::ferror(in.Stream()) || !out.Sync()) return false;
  in.Close();
  out.Close();
  platform::RemoveFile(from);
  return true;
}

// The configured node whose address the packet header names as sender.
const NodeRecord* PacketSender(const Configuration& cfg, const PacketHeader& h) {
  for (const NodeRecord& n : cfg.nodes) {
    if (std::uint16_t(n.address.net) == h.origNet && std::uint16_t(n.address.node) == h.origNode &&
        (h.origZone == 0 || std::uint16_t(n.address.zone) == h.origZone)) {
      return &n;
    }
  }
  return nullptr;
}

// A name for a packet in workPath that no waiting packet has.
std::string FreeWorkName(const Configuration& cfg, const std::string& name) {
  if (!platform::FileExists(cfg.workPath + name)) return name;
  for (std::uint32_t n = 1;; ++n) {
    const std::string other = Format("%08x.PKT", n);
    if (!platform::FileExists(cfg.workPath + other)) return other;
  }
}

// binkd leaves the packets it receives (netmail packets above all) in the
// inbound; BinkleyTerm's inbound was the tosser's too. Packets that a
// configured node sent join the unpacked ones in workPath; others stay.
void CollectInboundPackets(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  if (cfg.interfaceType != kBinkley || cfg.inboundPath.empty() || cfg.workPath.empty()) return;
  for (const platform::FileInfo& info : platform::FindFiles(cfg.inboundPath, "*.PKT")) {
    const std::string path = cfg.inboundPath + info.name;
    std::uint8_t bytes[kPacketHeaderSize];
    {
      platform::File file = platform::File::Open(path, "rb");
      if (!file || file.Read(bytes, sizeof bytes) != sizeof bytes) continue;
    }
    const PacketHeader h = DecodePacketHeader(bytes);
    if (PacketSender(cfg, h) == nullptr) {
      NewLogEntry(ctx);
      LogWrite(ctx, Format("Packet   : %s from %d:%d/%d, no configured node, left in %s", info.name.c_str(),
                           std::int16_t(h.origZone), std::int16_t(h.origNet), std::int16_t(h.origNode),
                           cfg.inboundPath.c_str()));
      continue;
    }
    MoveFile(ctx, path, cfg.workPath + FreeWorkName(cfg, info.name));
  }
}

}  // namespace

int UnpackInbound(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  CollectInboundPackets(ctx);
  for (const char* code : kDayCodes) {
    const std::string mask = std::string("*.") + code + "?";
    for (const platform::FileInfo& info : platform::FindFiles(cfg.inboundPath, mask)) {
      const std::string stem = Upper(std::string_view(info.name).substr(0, 8));
      NameDifferences d;
      if (stem.size() == 8) {
        d.net = Hex16(std::string_view(stem).substr(0, 4));
        d.node = Hex16(std::string_view(stem).substr(4, 4));
      }
      // The walk goes on after a failure while the bundle is still there, so
      // a second node of the same name may try its own unpacker.
      for (int i = 0; i < int(cfg.nodes.size()); ++i) {
        if (!NodeSentBundle(cfg, i, stem, d)) continue;
        if (UnpackWith(ctx, cfg.nodes[i], info.name)) break;
      }
    }
  }
  return 0;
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
    const std::string ua = Upper(a), ub = Upper(b);
    return ua != ub ? ua < ub : a < b;
  });
  return names;
}

}  // namespace gateway
