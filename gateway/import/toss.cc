#include "gateway/import/toss.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/handoff/outbound.h"
#include "gateway/import/netmail.h"
#include "gateway/import/packet_check.h"
#include "gateway/store/dupes.h"

namespace gateway {
namespace {

constexpr char kLineEnd = static_cast<char>(kPcbLineEnd);
constexpr std::size_t kWrapColumn = 79;
constexpr std::size_t kWrapDistance = 78;
// Digits of one net or node number; longer numbers are no address.
constexpr std::size_t kMaxNumberDigits = 5;

// The bytes FidoToPcboardText does more with than copy them: line ends, the NUL,
// and the LF and 0x01 it drops.
constexpr std::array<bool, 256> kConvertSpecial = [] {
  std::array<bool, 256> special{};
  for (unsigned char c : {'\r', '\x8D', '\0', '\n', '\x01'}) special[c] = true;
  return special;
}();

// The text from `start` up to its first NUL (or the end of what was read).
std::string_view TextFrom(const Context& ctx, std::size_t start) {
  const ImportedMessage& m = ctx.import.message;
  const std::size_t end = std::min(m.textLength, ctx.textBuffer.size());
  if (start >= end) return {};
  const char* begin = ctx.textBuffer.data() + start;
  const void* nul = std::memchr(begin, 0, end - start);
  return std::string_view(begin, nul ? static_cast<const char*>(nul) - begin : end - start);
}

std::optional<std::string_view> TrailerPart(const Context& ctx, std::ptrdiff_t start) {
  if (start < 0) return std::nullopt;
  return TextFrom(ctx, std::size_t(start));
}

int NumberOf(std::string_view digits) {
  int value = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    if (value < 1000000) value = value * 10 + (c - '0');
  }
  return value;
}

bool SameNetNode(const FidoAddress& a, int net, int node) {
  return std::uint16_t(a.net) == std::uint16_t(net) && std::uint16_t(a.node) == std::uint16_t(node);
}

// Walks a SEEN-BY or PATH part from its second character and calls
// add(net, node) for every complete entry. A node without a net of its own
// takes the last net; the keyword of a following line is skipped.
template <typename Add>
void WalkAddresses(std::string_view part, bool isPath, Add add) {
  std::string net;
  std::string digits;
  bool netValid = true;
  bool digitsValid = true;
  for (std::size_t i = 1; i < part.size(); ++i) {
    const char c = part[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (digits.size() < kMaxNumberDigits) {
        digits += c;
      } else {
        digitsValid = false;
      }
    } else if (c == '/') {
      net = digits;
      netValid = digitsValid;
      digits.clear();
      digitsValid = true;
    } else if (!digits.empty() &&
               (c == ' ' || (c == '\r' && !(isPath && i + 2 < part.size() && part[i + 2] == '\r')))) {
      if (netValid && digitsValid) add(net, digits);
      digits.clear();
      digitsValid = true;
    } else if (c == (isPath ? 'P' : 'S')) {
      i += isPath ? 5 : 8;   // "PATH:" or "SEEN-BY:" and the blank after it
    }
  }
}

// Whether the packet being read came from a configured point of origin's
// own net/node.
bool FromOurPoint(const Context& ctx) {
  const int sender = ctx.import.sender.node;
  if (sender < 0 || std::size_t(sender) >= ctx.cfg.nodes.size()) return false;
  const FidoAddress& a = ctx.cfg.nodes[std::size_t(sender)].address;
  return a.point != 0 && a.zone == ctx.cfg.origin.zone && SameNetNode(ctx.cfg.origin, a.net, a.node);
}

void WriteToSelected(Context& ctx, std::string_view bytes, const std::vector<bool>& selected) {
  for (std::size_t i = 0; i < selected.size() && i < ctx.outbound.nodes.size(); ++i) {
    if (selected[i] && ctx.outbound.nodes[i].forwardPacketOpen) {
      WritePacket(ctx, int(i), bytes);
    }
  }
}

std::string_view SourceLine(const std::vector<char>& buffer, std::size_t start, std::size_t end) {
  std::size_t stop = start;
  while (stop < end && buffer[stop] != '\r' && buffer[stop] != '\0') ++stop;
  return start < stop ? std::string_view(buffer.data() + start, stop - start) : std::string_view();
}

// A control line met while converting a stored message: INTL gives the
// origin zone (of its second address), FMPT the origin point.
void WatchControlLine(ImportedMessage& m, std::string_view line) {
  NetmailKludges k;
  ReadNetmailKludge(line, k);
  if (k.origZone) m.origZone = *k.origZone;
  if (k.origPoint) m.origPoint = *k.origPoint;
}

}  // namespace

void SplitTrailer(Context& ctx) {
  TossState& toss = ctx.import.toss;
  toss.seenByStart = toss.pathStart = -1;
  char* const text = ctx.textBuffer.data();
  const std::size_t end = TextFrom(ctx, 0).size();

  static constexpr std::string_view kSeenBy = "SEEN-BY:";
  static constexpr std::string_view kPath = "\x01PATH:";
  auto keywordAt = [&](std::size_t at, std::string_view keyword) {
    return end - at >= keyword.size() && std::memcmp(text + at, keyword.data(), keyword.size()) == 0;
  };
  // Both recognisers begin at a CR, so only the runs of CRs are looked at:
  // SEEN-BY matches from the first CR of a run, PATH from the last, each
  // with one LF allowed before its keyword.
  for (std::size_t i = 0; i < end;) {
    const void* cr = std::memchr(text + i, '\r', end - i);
    if (cr == nullptr) break;
    const std::size_t first = std::size_t(static_cast<const char*>(cr) - text);
    std::size_t after = first + 1;
    while (after < end && text[after] == '\r') ++after;
    const std::size_t keyword = after < end && text[after] == '\n' ? after + 1 : after;
    if (toss.seenByStart < 0 && keywordAt(keyword, kSeenBy)) {
      text[first] = '\0';
      toss.seenByStart = std::ptrdiff_t(keyword + kSeenBy.size());
    } else if (keywordAt(keyword, kPath)) {
      text[after] = '\0';   // the SEEN-BY part keeps its last CR
      toss.pathStart = std::ptrdiff_t(keyword + kPath.size());
      break;
    }
    i = after;
  }
}

int FindAreaNumber(Context& ctx, std::string_view tag) {
  TossState& toss = ctx.import.toss;
  if (toss.cachedTag && *toss.cachedTag == tag) return toss.cachedNumber;
  toss.cachedTag = std::string(tag);
  const int found = FindConfiguredArea(ctx.cfg, tag);
  toss.cachedNumber = found < 0 ? -1 : ctx.cfg.areas[std::size_t(found)].number;
  return toss.cachedNumber;
}

std::vector<std::string> MergeSeenBy(Context& ctx, std::string_view seenBy, std::vector<bool>& selected) {
  TossState& toss = ctx.import.toss;
  Configuration& cfg = ctx.cfg;
  toss.seenByMark.assign(cfg.akas.size(), true);
  std::vector<std::string> list;

  // Entries of the message beyond what leaves room for the nodes and AKAs
  // added below are dropped; they still count as having the message.
  const std::size_t chosen = std::size_t(std::count(selected.begin(), selected.end(), true));
  const std::size_t reserved = std::min(kMaxAddressEntries, chosen + cfg.akas.size());
  const std::size_t limit = kMaxAddressEntries - reserved;

  WalkAddresses(seenBy, false, [&](const std::string& net, const std::string& node) {
    const int netValue = NumberOf(net);
    const int nodeValue = NumberOf(node);
    for (std::size_t i = 0; i < selected.size(); ++i) {
      const FidoAddress& a = cfg.nodes[i].address;
      if (selected[i] && a.point == 0 && SameNetNode(a, netValue, nodeValue)) {
        selected[i] = false;   // it has the message
        break;
      }
    }
    for (std::size_t k = 0; k < cfg.akas.size(); ++k) {
      if (toss.seenByMark[k] && SameNetNode(cfg.akas[k].address, netValue, nodeValue)) {
        toss.seenByMark[k] = false;
        break;
      }
    }
    if (list.size() < limit) list.push_back(net + "/" + node);
  });

  // A point is not listed: SEEN-BY names systems by net/node, and its boss
  // has not seen the message for it.
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const FidoAddress& a = cfg.nodes[i].address;
    if (selected[i] && a.point == 0) list.push_back(Format("%d/%d", a.net, a.node));
  }
  for (std::size_t k = 0; k < cfg.akas.size(); ++k) {
    if (toss.seenByMark[k]) {
      list.push_back(Format("%d/%d", cfg.akas[k].address.net, cfg.akas[k].address.node));
    }
  }
  return list;
}

int CompareNetNode(std::string_view a, std::string_view b) {
  auto split = [](std::string_view s) {
    const std::size_t slash = s.substr(0, 6).find('/');
    const int net = NumberOf(s.substr(0, slash));
    const int node = slash == std::string_view::npos ? 0 : NumberOf(s.substr(slash + 1));
    return std::pair<int, int>(net, node);
  };
  const auto [netA, nodeA] = split(a);
  const auto [netB, nodeB] = split(b);
  return netA != netB ? netA - netB : nodeA - nodeB;
}

std::string BuildAddressLine(std::vector<std::string> list, bool isPath) {
  if (!isPath) {
    std::stable_sort(list.begin(), list.end(),
                     [](const std::string& a, const std::string& b) { return CompareNetNode(a, b) < 0; });
  }
  return AddressLines(list, isPath);
}

int CheckPath(Context& ctx, ReadMode mode, std::optional<std::string_view> path, const std::vector<bool>& selected) {
  const FidoAddress& origin = ctx.cfg.origin;
  const bool forwarding = mode == kReadToss && !ctx.import.message.netmail;
  std::vector<std::string> list;
  int ours = 0;
  bool lastOurs = false;
  if (path) {
    // One entry stays free for this system.
    WalkAddresses(*path, true, [&](const std::string& net, const std::string& node) {
      lastOurs = SameNetNode(origin, NumberOf(net), NumberOf(node));
      ours += lastOurs ? 1 : 0;
      // The entries are written again only where the message is forwarded.
      if (forwarding && list.size() < kMaxAddressEntries - 1) list.push_back(net + "/" + node);
    });
  }
  // A point of ours shares our net/node and puts it last in the PATH of
  // what it sends us: that entry is the point's, not a pass through here.
  const bool fromOurPoint = lastOurs && FromOurPoint(ctx);
  const int notSeen = ours > (fromOurPoint ? 1 : 0) ? 0 : 1;
  if (forwarding) {
    if (notSeen && !fromOurPoint) list.push_back(Format("%d/%d", origin.net, origin.node));
    std::string bytes = "\x01PATH: " + BuildAddressLine(std::move(list), true) + "\r\n\r\n";
    bytes.push_back('\0');
    WriteToSelected(ctx, bytes, selected);
  }
  return notSeen;
}

void ForwardHeader(Context& ctx, int node) {
  const ImportedMessage& m = ctx.import.message;
  const NodeRecord& n = ctx.cfg.nodes.at(std::size_t(node));
  OpenNodePacket(ctx, node, kForwardSet);

  PackedFixed fixed = m.fixed;
  const FidoAddress& from = AddressTowards(ctx.cfg, n);
  fixed.origNode = static_cast<std::uint16_t>(from.node);
  fixed.origNet = static_cast<std::uint16_t>(from.net);
  fixed.destNode = static_cast<std::uint16_t>(n.address.node);
  fixed.destNet = static_cast<std::uint16_t>(n.address.net);
  // A string read at its full width had no NUL; the copy gets one within
  // the width, as the next reader expects.
  auto fit = [](const std::string& s, std::size_t limit) { return std::string_view(s).substr(0, limit - 1); };
  WritePacket(ctx, node,
              EncodePackedHead(fixed, fit(m.dateTime, kDateTimeLimit), fit(m.toUserName, kUserNameLimit),
                               fit(m.fromUserName, kUserNameLimit), fit(m.subject, kSubjectLimit)));
  WritePacket(ctx, node, "AREA:" + m.echoTag + "\r");
  if (!m.kludgeBuffer.empty()) WritePacket(ctx, node, m.kludgeBuffer);
}

AreaSelection SelectArea(Context& ctx, std::string_view tag) {
  Configuration& cfg = ctx.cfg;
  const int open = ctx.bases.openArea;
  if (open >= 0 && std::size_t(open) < cfg.areas.size() && cfg.areas[std::size_t(open)].echoTag == tag) {
    return kAreaOpen;
  }
  if (const int i = FindConfiguredArea(cfg, tag); i >= 0) {
    const AreaRecord& area = cfg.areas[std::size_t(i)];
    if (area.kind == kPassthru) return kPassthruArea;   // the open base stays open
    LeaveArea(ctx);
    if (ctx.import.unavailableAreas.contains(i)) return kAreaUnavailable;
    ctx.console.Printf("%-20s:        ", area.echoTag.c_str());
    try {
      OpenBase(ctx, int(i), nullptr, kImportAppend);
    } catch (const BaseUnavailable& e) {
      // Reported once a run; its mail waits for the sysop to mend it.
      ctx.console.Write("\n");
      ctx.import.unavailableAreas.insert(i);
      ReportError(ctx, Format("Cannot open %s, echomail for %s is held in %s until it can be", e.path.c_str(),
                              area.echoTag.c_str(), ctx.cfg.workPath.c_str()));
      ReportSystemError(ctx, e.error);
      return kAreaUnavailable;
    }
    return kAreaOpen;
  }
  LeaveArea(ctx);
  return tag == "MATRIX" ? kMatrixTag : kNoArea;
}

int FidoToPcboardText(Context& ctx, bool parseKludges) {
  ImportedMessage& m = ctx.import.message;
  if (ctx.textBuffer.empty()) return 0;
  // A plain pointer: stores through the vector would make every byte reload it.
  char* const buffer = ctx.textBuffer.data();
  const std::size_t size = ctx.textBuffer.size();
  const std::size_t end = TextFrom(ctx, 0).size();
  // The reader dropped the end of a text that did not fit.
  const bool cutAtEnd = m.textCut && end == std::min(m.textLength, size);
  const std::size_t maxOutput = size - 1;   // and the closing NUL

  auto source = [&](std::size_t i) -> unsigned char { return i < end ? static_cast<unsigned char>(buffer[i]) : 0; };
  auto tooLong = [&](std::size_t length) {
    ReportError(ctx, "ERROR: Message text to long!");
    buffer[length] = '\0';
    return static_cast<int>(length);
  };

  std::size_t in = 0;
  std::size_t out = 0;
  std::size_t column = 0;
  std::size_t lastSpace = 0;
  // Output never runs ahead of the source, so below this bound neither the
  // end of the text nor the output limit can be reached.
  const std::size_t plainStop = std::min(end, maxOutput);
  // Where the next byte other than an ordinary one is. The source is never
  // written ahead of `in`, so once found it stays valid.
  const bool terminated = end < size && buffer[end] == '\0';
  std::size_t special = 0;
  auto findSpecial = [&](std::size_t from) {
    if (terminated) return std::min(plainStop, from + std::strcspn(buffer + from, "\r\x8D\n\x01"));
    while (from < plainStop && !kConvertSpecial[static_cast<unsigned char>(buffer[from])]) ++from;
    return from;
  };
  for (;;) {
    // Ordinary bytes that cannot reach the wrap column are only copied.
    if (in < plainStop && column < kWrapColumn) {
      if (special <= in) special = findSpecial(in);
      const std::size_t run = std::min(special - in, kWrapColumn - column);
      for (std::size_t k = run; k-- > 0;) {
        if (buffer[in + k] == ' ') {
          lastSpace = out + k;
          break;
        }
      }
      if (out != in) std::memmove(buffer + out, buffer + in, run);
      in += run;
      out += run;
      column += run;
    }
    ++column;
    unsigned char c = source(in);
    if (c == ' ') lastSpace = out;
    if (c == '\r' || c == 0x8D) {
      if (out >= maxOutput) return tooLong(maxOutput);
      buffer[out++] = kLineEnd;
      ++in;
      column = 0;
      continue;
    }
    if (c == 0) {
      if (cutAtEnd) return tooLong(std::min(out, maxOutput));
      if (out >= maxOutput) return tooLong(maxOutput);
      buffer[out++] = kLineEnd;
      buffer[out] = '\0';
      return static_cast<int>(out);
    }
    if (out >= maxOutput) return tooLong(maxOutput);
    if (c == '\n' || c == 0x01) {
      if (c == 0x01 && parseKludges) WatchControlLine(m, SourceLine(ctx.textBuffer, in + 1, end));
      c = source(++in);
      if (c == '\r' || c == 0) continue;   // handled as such next round
    }
    buffer[out++] = static_cast<char>(c);
    ++in;

    if (column > kWrapColumn) {
      const std::size_t distance = (out - 1) - lastSpace;
      if (distance > kWrapDistance || buffer[lastSpace] != ' ') {
        column = 0;   // no blank to break at: the line stays as it is
      } else {
        buffer[lastSpace] = kLineEnd;
        column = distance;
      }
    }
  }
}

void AddTextToChecksum(Context& ctx, int length) {
  ImportedMessage& m = ctx.import.message;
  const std::size_t n = std::min<std::size_t>({20, std::size_t(std::max(0, length)), ctx.textBuffer.size()});
  m.messageChecksum = Crc32Update(m.messageChecksum, std::string_view(ctx.textBuffer.data(), n));
}

PcbMessageFields ImportedFields(const Context& ctx) {
  const ImportedMessage& m = ctx.import.message;
  PcbMessageFields fields;
  fields.dateTime = m.dateTime;
  fields.toName = m.toUserName;
  fields.fromName = m.fromUserName;
  fields.subject = m.subject;
  fields.attribute = m.fixed.attribute;
  return fields;
}

void StoreEchomail(Context& ctx, AreaSelection selection, int length) {
  ImportedMessage& m = ctx.import.message;
  const std::string_view text(ctx.textBuffer.data(), std::size_t(std::max(0, length)));
  if (selection == kAreaOpen) {
    AreaRecord& area = ctx.cfg.areas.at(std::size_t(ctx.bases.openArea));
    if (area.kind == kDupeChecked && IsDuplicate(ctx)) {
      ctx.import.toss.duplicate = true;
      selection = kNoArea;
    } else {
      AppendMessage(ctx, ImportedFields(ctx), text);
      ++area.importedCount;
      ctx.console.Printf("\b\b\b\b\b\b %4d ", area.importedCount);   // one write a message
      return;
    }
  }
  if (selection == kNoArea) {
    std::string firstLine = ctx.import.toss.duplicate ? "DUPLICATE - " : "";
    firstLine += "AREA: " + m.echoTag + kLineEnd;
    AppendSpecialMessage(ctx, kLostMessage, firstLine, ImportedFields(ctx), text);
  }
  // A passthru area's messages are only forwarded.
}

namespace {

// Echomail for a configured area is taken only from a node linked to it;
// mail for an unknown area goes to LOST as it always did.
bool FromLinkedNode(Context& ctx) {
  const int number = FindAreaNumber(ctx, ctx.import.message.echoTag);
  const int sender = ctx.import.sender.node;
  return number == -1 || (sender >= 0 && NodeLinked(ctx.cfg, std::size_t(sender), number));
}

// Into LOST, with a first line that says why, and logged.
void StoreUnlinkedEchomail(Context& ctx, int length) {
  const ImportedMessage& m = ctx.import.message;
  const std::string from = AddressText(ctx.import.sender.address);
  const bool known = ctx.import.sender.node >= 0;
  NewLogEntry(ctx);
  LogWrite(ctx, "Lost     : echomail in " + Shown(m.echoTag) + " from " + from +
                    (known ? ", a node not linked to the area" : ", no configured node"));
  std::string firstLine = (known ? "NOT LINKED (" : "UNKNOWN NODE (") + from + ") - AREA: " + m.echoTag;
  firstLine += kLineEnd;
  const std::string_view text(ctx.textBuffer.data(), std::size_t(std::max(0, length)));
  AppendSpecialMessage(ctx, kLostMessage, firstLine, ImportedFields(ctx), text);
}

}  // namespace

void TossEchomail(Context& ctx, ReadMode mode) {
  ImportedMessage& m = ctx.import.message;
  TossState& toss = ctx.import.toss;
  SplitTrailer(ctx);
  const std::optional<std::string_view> seenBy = TrailerPart(ctx, toss.seenByStart);
  const std::optional<std::string_view> path = TrailerPart(ctx, toss.pathStart);
  const bool linked = FromLinkedNode(ctx);

  // The nodes the message is forwarded to (TOSS).
  std::vector<bool> selected;
  if (mode == kReadToss) {
    const int number = FindAreaNumber(ctx, m.echoTag);
    selected.assign(ctx.cfg.nodes.size(), false);
    for (std::size_t i = 0; i < ctx.cfg.nodes.size(); ++i) {
      // Echomail from a node not linked to its area goes nowhere else.
      selected[i] = linked && number != -1 && NodeLinked(ctx.cfg, i, number);
    }
    // Never back to where it came from: a point is in no SEEN-BY.
    const int sender = ctx.import.sender.node;
    if (sender >= 0 && std::size_t(sender) < selected.size()) selected[std::size_t(sender)] = false;
    if (std::find(selected.begin(), selected.end(), true) != selected.end()) {
      const std::string seenByLine =
          "\r\nSEEN-BY: " + BuildAddressLine(MergeSeenBy(ctx, seenBy.value_or(std::string_view()), selected), false) +
          "\r\n";
      const std::string_view text = TextFrom(ctx, 0);
      for (std::size_t i = 0; i < selected.size(); ++i) {
        if (!selected[i]) continue;
        ForwardHeader(ctx, int(i));
        WritePacket(ctx, int(i), text);
        WritePacket(ctx, int(i), seenByLine);
      }
    }
  }

  AsciiUpperInPlace(m.toUserName);
  AsciiUpperInPlace(m.fromUserName);
  const int notSeen = CheckPath(ctx, mode, path, selected);
  // It has passed through here before; a point imports it anyway.
  if (notSeen == 0 && ctx.cfg.origin.point == 0) return;

  const int length = FidoToPcboardText(ctx, false);
  AddTextToChecksum(ctx, length);
  toss.duplicate = false;
  if (!linked) {
    StoreUnlinkedEchomail(ctx, length);
    return;
  }
  const AreaSelection selection = SelectArea(ctx, m.echoTag);
  if (selection == kAreaUnavailable) {
    m.heldBack = true;
    ctx.setAside = true;
    return;
  }
  if (selection == kMatrixTag) {
    StoreNetmailForUs(ctx, length);
  } else {
    StoreEchomail(ctx, selection, length);
  }
}

}  // namespace gateway
