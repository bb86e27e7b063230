#include "gateway/import/areafix.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "gateway/core/commit.h"
#include "gateway/core/config.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/store/pcboard.h"
#include "gateway/store/stored_message.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr char kLineEnd = static_cast<char>(kPcbLineEnd);
constexpr const char* kReplySender = "Marlock(Areafix)";
constexpr std::size_t kPasswordWidth = 20;
constexpr std::size_t kMaxTagLength = 20;
// The new configuration is written beside MARLOCK.CFG and renamed over it.
constexpr const char* kConfigTempName = "MARLOCK.CF$";
// Stands in the reply's subject for the word a password is expected in.
constexpr const char* kHiddenPassword = "********";

bool Linked(const NodeRecord& node, std::int16_t number) {
  return std::find(node.areaList.begin(), node.areaList.end(), number) != node.areaList.end();
}

const NodeRecord* FindNode(const Configuration& cfg, const FidoAddress& address) {
  for (const NodeRecord& node : cfg.nodes) {
    if (node.address == address) return &node;
  }
  return nullptr;
}

// The word of the subject that holds the password: up to its first space,
// at most 20 characters.
std::string_view PasswordWord(std::string_view subject) {
  return subject.substr(0, std::min(subject.find(' '), kPasswordWidth));
}

// The request's subject with its password word hidden, for the replies
// that are sent back with it.
std::string HidePassword(std::string_view subject) {
  const std::size_t end = subject.find(' ');
  if (end == 0 || subject.empty()) return std::string(subject);
  return kHiddenPassword + std::string(subject.substr(std::min(end, subject.size())));
}

// Reads the request's lines into `actions`; true when a line named an area.
bool ReadRequestLines(const Configuration& cfg, const NodeRecord& node, std::string_view text,
                      std::vector<std::uint8_t>& actions) {
  bool change = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(kLineEnd, pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) continue;
    std::uint8_t action = kAreaAdd;
    if (line[0] == '-') {
      action = kAreaDrop;
      line.remove_prefix(1);
    } else if (line[0] == '+') {
      line.remove_prefix(1);
    }
    if (line.size() > kMaxTagLength) continue;   // no tag is that long
    const std::string tag = AsciiUpper(line);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      const AreaRecord& area = cfg.areas[i];
      if (actions[i] != kAreaNotNamed || area.echoTag != tag) continue;
      actions[i] = node.level < area.level ? std::uint8_t(kAreaRefused) : action;
      change = true;
      break;
    }
  }
  return change;
}

std::string QueryReport(const Configuration& cfg, const NodeRecord& node, const FidoAddress& sender,
                        const FidoAddress& replyAddress) {
  std::string text = Format("Areas available to %s on %s (level %d):", FullAddressText(sender).c_str(),
                            FullAddressText(replyAddress).c_str(), node.level);
  text += kLineEnd;
  text += kLineEnd;
  text += "Area name            Level";
  text += kLineEnd;
  text += "---------------------------";
  text += kLineEnd;
  int marked = 0;
  for (int i = 0; i < cfg.areaCount; ++i) {
    const AreaRecord& area = cfg.areas[std::size_t(i)];
    const bool linked = Linked(node, area.number);
    if (linked) ++marked;
    text += linked ? "* " : "  ";
    text += Format("%-20s %4d", area.echoTag.c_str(), area.level);
    text += kLineEnd;
  }
  text += kLineEnd;
  text += Format("From total %d areas, %d are selected for you (marked with '*').", cfg.areaCount, marked);
  text += kLineEnd;
  return text;
}

std::string ChangeReport(const Configuration& cfg, const std::vector<std::uint8_t>& actions) {
  static constexpr const char* kWords[] = {"", "Added   ", "Droped  ", "Skiped  "};
  std::string text;
  text += kLineEnd;
  text += "Action  Area Name";
  text += kLineEnd;
  text += "------  ------------------------";
  text += kLineEnd;
  for (std::uint8_t action : {kAreaAdd, kAreaDrop, kAreaRefused}) {
    for (std::size_t i = 0; i < actions.size(); ++i) {
      if (actions[i] != action) continue;
      text += kWords[action];
      text += cfg.areas[i].echoTag;
      text += kLineEnd;
    }
  }
  return text;
}

// A reply to the request, addressed back to its sender.
struct Reply {
  std::string subject;
  std::string text;                  // PCBoard form, lines ended by 0xE3
  FidoAddress from;                  // origin, or the AKA used
  int akaIndex = -1;
  FidoAddress to;                    // the sender's address
};

void SendReply(Context& ctx, const Reply& reply) {
  const ImportedMessage& request = ctx.import.message;
  const platform::LocalTime now = ctx.env.Now();
  const std::string dateTime =
      Format("%02d %3s %02d  %2d:%02d:%02d", now.day, std::string(platform::MonthName(now.month)).c_str(),
             now.year % 100, now.hour, now.minute, now.second);

  PcbMessageFields fields;
  fields.dateTime = dateTime;
  fields.toName = request.fromUserName;
  fields.fromName = kReplySender;
  fields.subject = reply.subject;
  std::string firstLine = Format("TO: (%d/%d)", reply.to.net, reply.to.node);
  firstLine += kLineEnd;
  firstLine += "This report was generated by AREAFIX command";
  firstLine += kLineEnd;
  firstLine += kLineEnd;
  AppendSpecialMessage(ctx, kAreaFixMessage, firstLine, fields, reply.text);

  // The stored message carries the date of the MATRIX copy.
  const PcbDate pcbDate = ConvertPacketDate(dateTime);
  const int month = (pcbDate.date[0] - '0') * 10 + (pcbDate.date[1] - '0');
  OutboundNetmail out;
  out.packed.messageType = 2;
  out.packed.origNode = static_cast<std::uint16_t>(reply.from.node);
  out.packed.origNet = static_cast<std::uint16_t>(reply.from.net);
  out.packed.destNode = static_cast<std::uint16_t>(reply.to.node);
  out.packed.destNet = static_cast<std::uint16_t>(reply.to.net);
  out.packed.attribute = 0;
  out.packed.cost = 0;
  out.dateTime = Format("%c%c %3s %c%c  %5s:11", pcbDate.date[3], pcbDate.date[4],
                        std::string(platform::MonthName(month)).c_str(), pcbDate.date[6], pcbDate.date[7],
                        pcbDate.time.c_str());
  out.fromName = kReplySender;
  out.toName = request.fromUserName;
  out.subject = reply.subject;
  out.destZone = reply.to.zone;
  out.destPoint = reply.to.point;
  out.attribute = 129;
  out.flags = 1;
  out.origZone = reply.from.zone;
  out.akaIndex = reply.akaIndex;

  std::string text = reply.text;
  std::replace(text.begin(), text.end(), kLineEnd, '\r');
  ctx.console.Write("\nAreafix             :");
  WriteStoredMessage(ctx, text, out);
}

// Up to five digits at text[pos]; false when there is none.
bool TakeNumber(std::string_view text, std::size_t& pos, long& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && pos - start < 5 && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos++] - '0');
  }
  return pos > start;
}

std::string_view SkipBlanks(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && (text[n] == ' ' || text[n] == '\t')) ++n;
  return text.substr(n);
}

// The argument of a record whose keyword is `keyword`, or nothing.
std::optional<std::string_view> Argument(std::string_view record, std::string_view keyword) {
  const std::size_t cut = record.find_first_of(" \t");
  if (cut == std::string_view::npos || AsciiUpper(record.substr(0, cut)) != keyword) return std::nullopt;
  return SkipBlanks(record.substr(cut + 1));
}

// The address of a NODE record, read as the configuration reader reads it.
std::optional<FidoAddress> NodeRecordAddress(std::string_view record) {
  const std::optional<std::string_view> argument = Argument(record, "NODE");
  if (!argument) return std::nullopt;
  const std::string_view text = *argument;
  FidoAddress address;
  std::size_t pos = 0;
  long first = 0, net = 0, node = 0, point = 0;
  if (!TakeNumber(text, pos, first) || pos == text.size()) return std::nullopt;
  if (text[pos] == ':') {
    ++pos;
    if (!TakeNumber(text, pos, net) || pos == text.size() || text[pos] != '/') return std::nullopt;
    address.zone = static_cast<std::int16_t>(first);
  } else if (text[pos] == '/') {
    net = first;
  } else {
    return std::nullopt;
  }
  ++pos;
  if (!TakeNumber(text, pos, node)) return std::nullopt;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    if (!TakeNumber(text, pos, point)) return std::nullopt;
  }
  if (pos < text.size() && text[pos] != ' ') return std::nullopt;
  address.net = static_cast<std::int16_t>(net);
  address.node = static_cast<std::int16_t>(node);
  address.point = static_cast<std::int16_t>(point);
  return address;
}

// The area numbers the AREA records before record `end` declare, as far as
// the reader takes them in: a range on the NODE line finds only these.
std::vector<bool> DeclaredBefore(const std::vector<ConfigRecord>& records, std::size_t end) {
  std::vector<bool> declared(32768);
  int areas = 0;
  for (std::size_t i = 0; i < end && areas < kMaxAreas; ++i) {
    const std::optional<std::string_view> argument = Argument(records[i].text, "AREA");
    if (!argument) continue;
    std::size_t pos = 0;
    long number = 0;
    if (!TakeNumber(*argument, pos, number) || number >= long(declared.size())) continue;
    declared[std::size_t(number)] = true;
    ++areas;
  }
  return declared;
}

// The NODE line with the links the request leaves: runs of numbers rising
// by one are written as first-last, as long as the reader will find every
// number of the run again (it only sees areas declared above the line).
std::string NodeLine(const Configuration& cfg, const NodeRecord& node, std::span<const std::uint8_t> actions,
                     const std::vector<bool>& declared) {
  const FidoAddress& a = node.address;
  std::string line = a.point ? Format("NODE     %d:%d/%d.%d  ", a.zone, a.net, a.node, a.point)
                             : Format("NODE     %d:%d/%d  ", a.zone, a.net, a.node);
  std::vector<std::int16_t> listed;
  for (std::size_t i = 0; i < actions.size() && i < cfg.areas.size(); ++i) {
    const AreaRecord& area = cfg.areas[i];
    const std::uint8_t action = actions[i];
    if (action == kAreaAdd || ((action == kAreaNotNamed || action == kAreaRefused) && Linked(node, area.number))) {
      listed.push_back(area.number);
    }
  }
  const auto continuesRun = [&](std::size_t j) {
    const int number = listed[j];
    return number == listed[j - 1] + 1 && number >= 0 && declared[std::size_t(number)];
  };
  std::string list;
  for (std::size_t i = 0; i < listed.size();) {
    std::size_t last = i;
    while (last + 1 < listed.size() && continuesRun(last + 1)) ++last;
    list += Format("%d", listed[i]);
    if (last > i) list += Format("-%d", listed[last]);
    list += ',';
    i = last + 1;
  }
  if (!list.empty()) list.pop_back();
  return line + list;
}

}  // namespace

namespace {

// MARLOCK.CFG with the NODE line of `node` written anew, or why it cannot
// be: the text that an earlier request of the run left, else the file.
struct NewConfiguration {
  PendingConfiguration file;
  std::string refused;   // empty when `file` holds the new text
};

// Why MARLOCK.CFG at `path` cannot be replaced by a rewritten one, 0 when
// it can: the file and its directory must be writable by this user.
int ConfigurationUnwritable(const std::string& path) {
  const std::size_t cut = path.find_last_of('/');
  const std::string dir = cut == std::string::npos ? "." : path.substr(0, cut + 1);
  for (const std::string& p : {path, dir}) {
    if (::access(p.c_str(), W_OK) != 0) return errno;
  }
  return 0;
}

NewConfiguration RewrittenConfiguration(Context& ctx, const NodeRecord& node, std::span<const std::uint8_t> actions) {
  NewConfiguration result;
  if (ctx.import.configuration) {
    result.file = *ctx.import.configuration;
  } else {
    platform::File file = OpenFile(ctx, kConfigFileName, "rb");
    result.file.path = file.Path();
    char chunk[8192];
    std::size_t n;
    while ((n = file.Read(chunk, sizeof chunk)) > 0) result.file.text.append(chunk, n);
    if (std::ferror(file.Stream())) FailWithSystemError(ctx, std::string("Cannot read from ") + kConfigFileName, errno);
    // A configuration the sysop made read-only (or its directory) is not
    // rewritten: the request is answered as not done, the run goes on.
    if (const int error = ConfigurationUnwritable(result.file.path)) {
      result.refused = Format("%s cannot be rewritten (%s)", result.file.path.c_str(), std::strerror(error));
      ctx.setAside = true;
      return result;
    }
  }
  const std::string& old = result.file.text;

  // The NODE line is the record after the node's configLine records; a
  // file changed since it was read may hold something else there.
  const std::vector<ConfigRecord> records = SplitConfigRecords(old);
  const std::size_t index = std::size_t(std::max<int>(node.configLine, 0));
  if (node.configLine < 0 || index >= records.size() || NodeRecordAddress(records[index].text) != node.address) {
    result.refused = Format("NODE %s not found in %s", FullAddressText(node.address).c_str(), kConfigFileName);
    return result;
  }
  const std::string line = NodeLine(ctx.cfg, node, actions, DeclaredBefore(records, index));
  if (line.size() > kMaxConfigRecord) {
    result.refused = Format("NODE %s would be longer than %d characters", FullAddressText(node.address).c_str(),
                            int(kMaxConfigRecord));
    return result;
  }

  // Only the record's text changes: its indentation, its line end and the
  // lines around it stay. Nothing is kept behind an end mark.
  const ConfigRecord& record = records[index];
  const std::size_t mark = old.find('\x1a');
  const std::size_t end = mark == std::string::npos ? old.size() : mark + 1;
  std::string updated = old.substr(0, record.offset);
  updated += line;
  updated.append(old, record.offset + record.text.size(), end - (record.offset + record.text.size()));
  result.file.text = std::move(updated);
  return result;
}

// The new links go into MARLOCK.CFG with the commit that takes the request
// out of the inbound and sends the reply.
void ChangeConfiguration(Context& ctx, NewConfiguration change) {
  if (!change.refused.empty()) {
    ReportError(ctx, change.refused + ", links not changed");
    return;
  }
  ctx.console.Write(" Changed configuration...");
  LogWrite(ctx, " Add/Drop");
  ctx.import.configuration = std::move(change.file);
}

// The path of the file beside `path` named `name`.
std::string Beside(const std::string& path, std::string_view name) {
  const std::size_t cut = path.find_last_of('/');
  return (cut == std::string::npos ? std::string() : path.substr(0, cut + 1)) + std::string(name);
}

}  // namespace

void RewriteNodeLine(Context& ctx, const NodeRecord& node, std::span<const std::uint8_t> actions) {
  ChangeConfiguration(ctx, RewrittenConfiguration(ctx, node, actions));
}

void PrepareConfigurationCommit(Context& ctx) {
  std::optional<PendingConfiguration>& pending = ctx.import.configuration;
  if (!pending) return;
  const std::string temp = Beside(pending->path, kConfigTempName);
  RenameAtCommit(ctx, temp, pending->path, WriteAside(ctx, temp, pending->text, pending->path));
  pending.reset();
}

void ProcessAreaFixRequest(Context& ctx, std::string_view text, std::string_view subject) {
  const Configuration& cfg = ctx.cfg;
  const ImportedMessage& request = ctx.import.message;
  const FidoAddress sender{request.origZone, static_cast<std::int16_t>(request.fixed.origNet),
                           static_cast<std::int16_t>(request.fixed.origNode), request.origPoint};

  const NodeRecord* node = FindNode(cfg, sender);
  // From a packet, a request is taken only from the node the packet's
  // header (and its packet password) says sent it: anyone can write any
  // origin into a message.
  const PacketSender& packet = ctx.import.sender;
  if (node != nullptr && packet.inPacket &&
      (packet.node < 0 || std::size_t(packet.node) >= cfg.nodes.size() ||
       cfg.nodes[std::size_t(packet.node)].address != sender)) {
    NewLogEntry(ctx);
    LogWrite(ctx, "AreaFix  : request from " + FullAddressText(sender) + " in a packet from " +
                      AddressText(packet.address) + " refused, not the packet's sender");
    ctx.console.Write("\nAreafix             : request refused, not from the packet's sender");
    return;
  }
  const bool wrongPassword = node && !node->password.empty() && PasswordWord(subject) != node->password;
  if (wrongPassword) node = nullptr;

  Reply reply;
  reply.from = cfg.origin;
  reply.to = sender;
  std::vector<std::uint8_t> actions(cfg.areaCount, kAreaNotNamed);
  bool change = false;
  std::optional<NewConfiguration> rewrite;
  if (node == nullptr) {
    reply.text = wrongPassword ? "Wrong or missing AREAFIX password for" : "Access to AREAFIX is not available for";
    reply.text += Format(" %s on %s", FullAddressText(sender).c_str(), FullAddressText(cfg.origin).c_str());
    reply.text += kLineEnd;
    reply.text += kLineEnd;
    reply.subject = HidePassword(subject);
  } else {
    // The reply goes from the address the node sees in our packets.
    if (const AkaRecord* aka = AkaTowards(cfg, *node, &reply.akaIndex)) reply.from = aka->address;
    const bool query = subject.find("-Q") != std::string_view::npos;
    change = ReadRequestLines(cfg, *node, text, actions);
    if (query) {
      reply.subject = "Query request";
      reply.text = QueryReport(cfg, *node, sender, reply.from);
    }
    if (change) {
      rewrite = RewrittenConfiguration(ctx, *node, actions);
      if (rewrite->refused.empty()) {
        reply.subject = "Re: Node change request";
        reply.text += ChangeReport(cfg, actions);
      } else {
        reply.subject = "AreaFix ERROR!";
        reply.text += kLineEnd;
        reply.text += Format("Links of %s on %s could not be changed !", FullAddressText(sender).c_str(),
                             FullAddressText(reply.from).c_str());
        reply.text += kLineEnd;
      }
    }
    if (!query && !change) {
      reply.subject = "AreaFix ERROR!";
      reply.text = kLineEnd;
      reply.text += Format("Nothing to do for %s on %s !", FullAddressText(sender).c_str(),
                           FullAddressText(reply.from).c_str());
      reply.text += kLineEnd;
    }
  }

  SendReply(ctx, reply);
  NewLogEntry(ctx);
  LogWrite(ctx, "AreaFix  : " + FullAddressText(sender));
  if (rewrite) ChangeConfiguration(ctx, std::move(*rewrite));
}

}  // namespace gateway
