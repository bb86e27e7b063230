/*
 * Tells the mailer which bundles to send: by a line in the node's flow file for Binkley, by a
 * stored attach message for FrontDoor and InterMail. TellMailer picks the way from the configured
 * interface. What waits in a flow file is read afresh each time, since the mailer changes the file
 * too, while attach messages are scanned once and then kept in ctx.outbound. There attachedBundles
 * and attachedTo run in parallel, so an entry must be added to both. ExistingAttach enters a new
 * name with an empty address, which WriteArcmailAttach fills in once the message is stored.
 */
#include "gateway/handoff/handoff.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/external.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/handoff/binkley_outbound.h"
#include "gateway/store/msgid.h"
#include "gateway/store/stored_message.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr std::size_t kSubjectField = 72;   // NUL included

// Wraps modulo 65536, so -1 is stored as 65535; ListAttaches casts back to a signed 16-bit value
// to undo it.
std::uint16_t U16(int value) { return static_cast<std::uint16_t>(value); }

// The paths the lines of a flow file still wait to send: bare or behind "^"
// or "#". Lines the mailer has done start with "~".
std::vector<std::string> WaitingLines(Context& ctx, const std::string& flowPath) {
  // A flow file that does not exist gives an empty list, not an error.
  std::vector<std::string> paths;
  const std::optional<std::string> text = ReadFileOrFail(ctx, flowPath);
  if (!text) return paths;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack its newline; it is still taken, and the loop then ends.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '~') continue;
    if (line[0] == '^' || line[0] == '#') line.remove_prefix(1);
    paths.emplace_back(line);
  }
  return paths;
}

// The comparison is exact, case included, so the path must be in the form WriteFlowEntry was
// given.
bool FlowLineWaiting(Context& ctx, const std::string& flowPath, std::string_view bundlePath) {
  const std::vector<std::string> paths = WaitingLines(ctx, flowPath);
  return std::find(paths.begin(), paths.end(), bundlePath) != paths.end();
}

// The path the attach message names: as configured when that fits the
// subject, since the mailer resolves it itself.
std::string AttachPath(const Context& ctx, const std::string& name) {
  // A path of 71 characters still fits, one of 72 does not. The external form may be too long as
  // well; WriteArcmailAttach checks that again.
  const std::string configured = platform::NativePath(ctx.cfg.outboundPath + name);
  return configured.size() < kSubjectField ? configured : ExternalPath(ctx.cfg.outboundPath + name);
}

}  // namespace

// The extension is appended directly, so the stem must bring its own dot. Each of the four flow
// files is rewritten only if a line was dropped from it.
void DropLinesForMissingBundles(Context& ctx, const std::string& stem) {
  // TellMailer writes flow lines with the external path, so the prefix is compared in that form.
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
      // The line keeps its line ending here, so that kept lines go back byte for byte.
      const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
      rest.remove_prefix(line.size());
      std::string_view path = line;
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.remove_suffix(1);
      if (!path.empty() && (path[0] == '^' || path[0] == '#')) path.remove_prefix(1);
      // Only files directly in the outbound count: with "/out/", "/out/0000fffb.MO0" does,
      // "/out/sub/a.MO0" does not. A line marked "~" keeps its mark, fails the prefix test and
      // stays.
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
      // No lines left means no flow file; one that has vanished meanwhile gives the same result.
      if (!platform::RemoveFile(flow) && errno != ENOENT) FailWithSystemError(ctx, "ERROR: Cannot delete " + flow, errno);
    } else if (!platform::ReplaceFile(flow, flow + "$", kept)) {
      FailWrite(ctx, flow, errno);
    }
  }
}

// Cuts at slash, backslash or colon, so DOS paths in attach subjects work too:
// "C:\OUT\0000FFFB.MO0" gives "0000FFFB.MO0".
std::string_view BareName(std::string_view path) {
  const std::size_t cut = path.find_last_of("/\\:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

void ListAttaches(Context& ctx) {
  OutboundState& out = ctx.outbound;
  if (out.attachesListed) return;
  // Set before the scan, so the directory is read at most once for this state; later attaches get
  // in through ExistingAttach.
  out.attachesListed = true;
  ctx.console.Write("Checking ARCmail file attaches...");
  for (const platform::FileInfo& info : platform::FindFiles(ctx.cfg.mailPath, "*.MSG")) {
    platform::File file = OpenFile(ctx, ctx.cfg.mailPath + info.name, "rb");
    StoredHeaderBytes bytes{};
    // A file shorter than a header cannot be a stored message and is passed over.
    if (ReadOrFail(ctx, file, bytes.data(), bytes.size()) != bytes.size()) continue;
    StoredMessageHeader h = DecodeStoredHeader(bytes.data());
    if (h.fromUserName != "ARCmail") continue;
    out.attachedBundles.emplace_back(BareName(h.subject));
    out.attachedTo.push_back({std::int16_t(h.destZone), std::int16_t(h.destNet), std::int16_t(h.destNode),
                              std::int16_t(h.destPoint)});
  }
}


// Not a pure query: a name asked for once counts as attached from then on, so a second call
// returns 1 whether or not a message was written.
int ExistingAttach(Context& ctx, std::string_view bundleName) {
  OutboundState& out = ctx.outbound;
  ListAttaches(ctx);
  for (const std::string& name : out.attachedBundles) {
    if (EqualNoCase(name, bundleName)) return 1;
  }
  // Recorded also when mailPath held no message at all, so the forward set
  // of a TOSS does not hand the same bundle over a second time.
  out.attachedBundles.emplace_back(bundleName);
  // Keeps the two lists the same length; the address is not known here.
  out.attachedTo.push_back({});
  return 0;
}

// Names come back in upper case, whatever the case in the flow file.
std::vector<std::string> WaitingBundles(Context& ctx, const std::string& flowPath) {
  std::vector<std::string> names;
  for (const std::string& path : WaitingLines(ctx, flowPath)) {
    names.push_back(AsciiUpper(BareName(path)));
  }
  return names;
}

void WriteFlowEntry(Context& ctx, std::string_view bundlePath, int node) {
  MakeOutboundDirectories(ctx.cfg, ctx.cfg.nodes.at(node).address);
  const std::string flow = platform::ResolvePath(FlowFileName(ctx, node));
  // This makes repeated calls harmless: a bundle already waiting gets no second line.
  if (FlowLineWaiting(ctx, flow, bundlePath)) return;
  // A line cut short by a stop in the middle of a write must not run on
  // into the new one.
  const std::optional<std::string> old = ReadFileOrFail(ctx, flow);
  // After a remnant such as "^/out/0000ff" the text written is "\r\n^/out/0000fffb.MO0\r\n", which
  // leaves the remnant on a line of its own.
  std::string line = old && !old->empty() && old->back() != '\n' ? "\r\n" : "";
  line += "^" + std::string(bundlePath) + "\r\n";
  platform::Handle file = platform::Handle::Open(flow, O_WRONLY | O_APPEND | O_CREAT);
  if (!file) FailWithSystemError(ctx, "Cannot open " + flow + NotRegularNote(flow), errno);
  const std::int64_t end = file.Size();
  // Synced before returning, so the caller can count on the entry being on the disk.
  if (!file.WriteAt(line.data(), line.size(), end) || !file.Sync()) FailWrite(ctx, flow, errno);
}

// Returns 1 for a path that does not fit, before a message number is used up, and 0 once the
// message is stored. An akaIndex of -1 sends from the origin address.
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
  // The hour is padded with a blank, not a zero, so with a three-letter month the text is always
  // 19 characters long.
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
  // The destination comes first, then the sender; within one zone the line is left out.
  if (n.address.zone != from.zone) {
    text += Format("\x01INTL %d:%d/%d %d:%d/%d\r\n", n.address.zone, n.address.net, n.address.node, from.zone,
                   from.net, from.node);
  }
  // The literal is split because F is a hex digit: unsplit, "\x01F" would be read as the single
  // character 0x1F. FLAGS below needs the same.
  if (cfg.origin.point != 0) text += Format("\x01" "FMPT %d\r\n", cfg.origin.point);
  text += Format("\x01MSGID: %d:%d/%d@%s ", from.zone, from.net, from.node, domain.c_str()) + serial;
  text += n.flowType == kFlowImmediate ? "\x01" "FLAGS IMM, KFS\r\n" : "\x01" "FLAGS KFS\r\n";
  text += Format("\x01PID: Marlock v%c.%c  \r\n\r\n", kVersionMajor, kVersionMinor);

  const StoredHeaderBytes bytes = EncodeStoredHeader(h);
  SaveStoredMessage(ctx, name, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()) + text, false);
  // The bundle is this node's from now on.
  for (std::size_t k = 0; k < ctx.outbound.attachedBundles.size(); ++k) {
    // Only fills in an entry that is already listed; it adds none.
    if (EqualNoCase(ctx.outbound.attachedBundles[k], BareName(bundlePath))) ctx.outbound.attachedTo[k] = n.address;
  }
  return 0;
}

// Takes back the last line WriteFlowEntry made for this path, so bundlePath must be spelled the
// same. If the line is no longer there in that form, nothing changes.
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

// True only when an attach message was written by this call; a flow entry always gives false. An
// attach that cannot be written ends the run.
bool TellMailer(Context& ctx, const std::string& name, int node, int akaIndex, bool handedOver) {
  switch (ctx.cfg.interfaceType) {
    case kBinkley:
      // Whatever the run did before: the mailer may have sent the bundle and
      // taken its line away since.
      WriteFlowEntry(ctx, ExternalPath(ctx.cfg.outboundPath + name), node);
      return false;
    case kFrontDoor:
    case kInterMail:
      // A second attach message would offer the same bundle twice, as nothing here checks for an
      // earlier one.
      if (handedOver) return false;
      if (WriteArcmailAttach(ctx, AttachPath(ctx, name), node, akaIndex) != 0) FailReported(ctx);
      return true;
    default:
      return false;
  }
}

}  // namespace gateway
