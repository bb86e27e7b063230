#include "gateway/bundle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "gateway/external.h"
#include "gateway/mailer.h"
#include "gateway/msgid.h"
#include "gateway/outbound.h"
#include "gateway/output.h"
#include "gateway/packet.h"
#include "gateway/stored_message.h"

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

constexpr int kBusyTries = 29;
constexpr std::size_t kSubjectField = 72;   // NUL included

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int FindAka(const Configuration& cfg, std::uint8_t number) {
  for (std::size_t i = 0; i < cfg.akas.size(); ++i) {
    if (cfg.akas[i].number == number) return int(i);
  }
  return -1;
}

std::uint16_t U16(int value) { return static_cast<std::uint16_t>(value); }

// True when the busy flag names a process that no longer runs.
bool HolderIsGone(const std::string& path) {
  const std::optional<std::string> text = platform::ReadWholeFile(path);
  if (!text) return false;
  long pid = 0;
  std::size_t digits = 0;
  while (digits < text->size() && digits < 10 && std::isdigit(static_cast<unsigned char>((*text)[digits]))) {
    pid = pid * 10 + ((*text)[digits++] - '0');
  }
  if (digits == 0 || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// True when a line of the flow file still waits to send `bundlePath`: the
// path, bare or behind "^" or "#". Lines the mailer has done start with "~".
bool FlowLineWaiting(const std::string& flowPath, std::string_view bundlePath) {
  std::optional<std::string> text = platform::ReadWholeFile(flowPath);
  if (!text) return false;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && (line[0] == '^' || line[0] == '#')) line.remove_prefix(1);
    if (line == bundlePath) return true;
  }
  return false;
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
// has no links the flag is created exclusively and then written.
bool CreateFlag(const std::string& path, int& error) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  const std::string own = path + "." + std::to_string(::getpid());
  int fd = ::open(own.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
    ::close(fd);
    const bool linked = written && ::link(own.c_str(), path.c_str()) == 0;
    error = errno;
    ::unlink(own.c_str());
    if (linked) return true;
    if (written && error != EPERM && error != ENOTSUP && error != EOPNOTSUPP) return false;
  }
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = errno;
    return false;
  }
  [[maybe_unused]] ssize_t written = ::write(fd, pid.data(), pid.size());
  ::close(fd);
  return true;
}

}  // namespace

BusyFlag::BusyFlag(Context& ctx, std::string path) : path_(std::move(path)) {
  for (int attempt = 1;; ++attempt) {
    int error = 0;
    if (CreateFlag(path_, error)) {
      if (attempt > 1) ctx.console.ClearToEndOfLine();
      return;
    }
    if (error == EEXIST && HolderIsGone(path_)) {
      ::unlink(path_.c_str());
      --attempt;
      continue;
    }
    if (error != EEXIST || attempt == kBusyTries) {
      if (attempt > 1) ctx.console.Write("\n");
      FailWithSystemError(ctx, "Cannot lock " + path_, error);
    }
    ctx.console.SaveCursor();
    ctx.console.Printf("Mailer busy, retry (%d)...", attempt);
    ctx.console.RestoreCursor();
    ctx.env.SleepMilliseconds(ctx.lockRetryMilliseconds);
  }
}

BusyFlag::~BusyFlag() { ::unlink(path_.c_str()); }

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
  const int aka = n.useAka != 0 ? FindAka(cfg, n.useAka) : -1;
  if (aka >= 0) {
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
  if (zone != cfg.outboundPath) platform::MakeDirectory(zone);
  if (address.point != 0) platform::MakeDirectory(NodeOutbound(cfg, address).directory);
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

int ExistingAttach(Context& ctx, std::string_view bundleName) {
  OutboundState& out = ctx.outbound;
  if (!out.attachesListed) {
    out.attachesListed = true;
    ctx.console.Write("Checking ARCmail file attaches...");
    for (const platform::FileInfo& info : platform::FindFiles(ctx.cfg.mailPath, "*.MSG")) {
      platform::File file = OpenFile(ctx, ctx.cfg.mailPath + info.name, "rb");
      StoredHeaderBytes bytes{};
      if (file.Read(bytes.data(), bytes.size()) != bytes.size()) continue;
      StoredMessageHeader h = DecodeStoredHeader(bytes.data());
      if (h.fromUserName == "ARCmail") out.attachedBundles.emplace_back(BareName(h.subject));
    }
  }
  for (const std::string& name : out.attachedBundles) {
    if (EqualNoCase(name, bundleName)) return 1;
  }
  // Recorded also when mailPath held no message at all, so the forward set
  // of a TOSS does not hand the same bundle over a second time.
  out.attachedBundles.emplace_back(bundleName);
  return 0;
}

void WriteFlowEntry(Context& ctx, std::string_view bundlePath, int node) {
  MakeOutboundDirectories(ctx.cfg, ctx.cfg.nodes.at(node).address);
  const std::string flow = platform::ResolvePath(FlowFileName(ctx, node));
  BusyFlag busy(ctx, platform::ResolvePath(BusyFlagName(ctx, node)));
  if (FlowLineWaiting(flow, bundlePath)) return;
  platform::File file = OpenFile(ctx, flow, "ab");
  file.Write("^" + std::string(bundlePath) + "\r\n");
  file.Close();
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
  platform::File file = OpenFile(ctx, cfg.mailPath + name, "wb");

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
  file.Write(bytes.data(), bytes.size());
  file.Write(text);
  file.Close();
  return 0;
}

namespace {

// Tells the mailer that node `i`'s bundle waits, unless it knows already.
void HandOff(Context& ctx, std::size_t i, const BundleNaming& bundle, const std::string& bundlePath,
             int attached) {
  switch (ctx.cfg.interfaceType) {
    case kBinkley:
      if (!attached) WriteFlowEntry(ctx, bundlePath, int(i));
      break;
    case kFrontDoor:
    case kInterMail:
      if (!attached && WriteArcmailAttach(ctx, bundlePath, int(i), bundle.akaIndex) == 0) {
        TouchRescanSemaphore(ctx);
      }
      break;
    default:
      break;
  }
}

// Moves the ended packet at `packetPath` into node `i`'s bundle of the day
// and hands the bundle to the mailer. An archiver that fails ends the run.
void PackForNode(Context& ctx, std::size_t i, const std::string& packetPath) {
  const Configuration& cfg = ctx.cfg;
  const NodeRecord& n = cfg.nodes[i];
  const BundleNaming bundle = MakeBundleName(ctx, int(i));
  const std::string bundlePath = ExternalPath(cfg.outboundPath + bundle.name);
  const int attached = ExistingAttach(ctx, bundle.name);

  // An archiver index the configuration cannot produce is taken as ZIP.
  const int archiver = n.archiver < 4 ? int(n.archiver) : int(kZip);
  const PackerRow& row = kPackers[archiver];
  NewLogEntry(ctx);
  LogWrite(ctx, row.logLabel);
  const std::vector<std::string> args = {row.argument, bundlePath, packetPath};
  int result;
  if (row.title == nullptr) {
    ctx.console.Write("Executing: LZH M\r\n");
    result = RunExternal(ctx, "", cfg.packers[archiver], args, false);
  } else {
    result = RunExternal(ctx, row.title, cfg.packers[archiver], args, true);
  }
  const int error = errno;
  LogWrite(ctx, bundle.name);

  if (result == -1) {
    ReportCannotExecute(ctx, cfg.packers[archiver], error);
    throw ProgramExit{1};
  }
  if (result != 0) Fail(ctx, Format("ERROR: Called program has returned exit code %d", result));
  HandOff(ctx, i, bundle, bundlePath, attached);
}

// The length of a packet's complete part: its header and every packed
// message whose text has its NUL, up to the end mark if there is one.
std::size_t CompleteLength(std::string_view bytes) {
  std::size_t complete = kPacketHeaderSize;
  std::size_t pos = complete;
  while (pos + kPackedFixedSize <= bytes.size() && bytes[pos] == 2) {
    pos += kPackedFixedSize;
    // Four strings and the text, each ended by a NUL.
    for (int field = 0; field < 5; ++field) {
      std::size_t nul = bytes.find('\0', pos);
      if (nul == std::string_view::npos) return complete;
      pos = nul + 1;
    }
    complete = pos;
  }
  return complete;
}

// The node a packet header addresses: zone, net and node equal, a node
// without a point first.
int NodeAddressedBy(const Configuration& cfg, const PacketHeader& h) {
  int found = -1;
  for (std::size_t i = 0; i < cfg.nodes.size(); ++i) {
    const FidoAddress& a = cfg.nodes[i].address;
    if (U16(a.zone) != h.destZone || U16(a.net) != h.destNet || U16(a.node) != h.destNode) continue;
    if (a.point == 0) return int(i);
    if (found < 0) found = int(i);
  }
  return found;
}

// Packets that a killed run left in the outbound: each is cut after its
// last complete message, ended and bundled for the node it is addressed to.
void BundleLeftoverPackets(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  for (const platform::FileInfo& f : platform::FindFiles(cfg.outboundPath, "*.PKT")) {
    const std::string path = cfg.outboundPath + f.name;
    std::optional<std::string> bytes = platform::ReadWholeFile(path);
    if (!bytes || bytes->size() < kPacketHeaderSize) continue;
    const PacketHeader h = DecodePacketHeader(reinterpret_cast<const std::uint8_t*>(bytes->data()));
    const int node = NodeAddressedBy(cfg, h);
    if (node < 0) continue;   // not for a node of ours: left alone
    std::string ended = bytes->substr(0, CompleteLength(*bytes));
    ended.append(2, '\0');
    if (ended != *bytes) {
      // Written beside it and renamed, so a kill here loses nothing.
      const std::string fresh = path + ".new";
      if (!platform::WriteWholeFile(fresh, ended) || !platform::RenameFile(fresh, path)) continue;
    }
    PackForNode(ctx, std::size_t(node), ExternalPath(path));
  }
}

// Bundles of any weekday that the mailer was never told of, because a run
// was killed between packing and the hand-off.
void HandOffWaitingBundles(Context& ctx) {
  static constexpr const char* kDays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  for (std::size_t i = 0; i < ctx.cfg.nodes.size(); ++i) {
    for (const char* day : kDays) {
      const BundleNaming bundle = MakeBundleName(ctx, int(i), day);
      if (!platform::FileExists(ctx.cfg.outboundPath + bundle.name)) continue;
      const std::string bundlePath = ExternalPath(ctx.cfg.outboundPath + bundle.name);
      HandOff(ctx, i, bundle, bundlePath, ExistingAttach(ctx, bundle.name));
    }
  }
}

}  // namespace

void RecoverOutbound(Context& ctx) {
  BundleLeftoverPackets(ctx);
  HandOffWaitingBundles(ctx);
}

int BundleOutbound(Context& ctx, int mode) {
  const Configuration& cfg = ctx.cfg;
  for (std::size_t i = 0; i < cfg.nodes.size() && i < ctx.outbound.nodes.size(); ++i) {
    NodePackets& packets = ctx.outbound.nodes[i];
    int& open = mode == kExportSet ? packets.exportPacketOpen : packets.forwardPacketOpen;
    if (!open) continue;
    const std::string& packetName = mode == kExportSet ? packets.exportPacketName : packets.forwardPacketName;
    const std::string packetPath = ExternalPath(cfg.outboundPath + packetName);

    // The packet's end mark; the packet is done with for this run.
    packets.packetFile.Write("\0\0", 2);
    packets.packetFile.Close();
    open = 0;
    PackForNode(ctx, i, packetPath);
  }
  return 0;
}

}  // namespace gateway
