#include "gateway/export/export.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/handoff/outbound.h"
#include "gateway/store/msgid.h"
#include "gateway/store/stored_message.h"
#include "platform/clock.h"

namespace gateway {
namespace {

constexpr std::size_t kPcbFieldWidth = 25;
constexpr std::size_t kNetmailAddressWindow = 20;
constexpr std::size_t kNetmailFlagsWindow = 10;
constexpr std::size_t kNetmailTokenLimit = 5;

struct NetNode {
  std::int16_t net = 0;
  std::int16_t node = 0;
};

// The names, subject and date of the packed header, shared by every copy.
struct PackedStrings {
  std::string dateTime;
  std::string toName;
  std::string fromName;
  std::string subject;
};

struct ConvertedText {
  std::string text;
  bool hasOrigin = false;
};

// PCBoard keeps names upper case: each word keeps its first character and
// has its further capitals lowered; two blanks end the name.
std::string ConvertName(std::string_view field) {
  const std::size_t width = std::min(field.size(), kPcbFieldWidth);
  std::string name;
  bool wordStart = true;
  for (std::size_t i = 0; i < width; ++i) {
    const char c = field[i];
    if (c == '\0') break;
    if (c == ' ') {
      // Past the field counts as a blank, so no name ends in one.
      if (i + 1 >= width || field[i + 1] == ' ' || field[i + 1] == '\0') break;
      name += ' ';
      wordStart = true;
    } else if (wordStart) {
      name += c;
      wordStart = false;
    } else {
      name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return name;
}

std::string HeaderName(const Configuration& cfg, std::string_view field) {
  std::string name = ConvertName(field);
  if (name == "Sysop") return cfg.sysopName.substr(0, cfg.sysopNameLength);
  return name;
}

// The subject up to its last character that is neither NUL nor blank; the
// first character alone when there is none after it.
std::string ConvertSubject(std::string_view field) {
  std::size_t length = 1;
  for (std::size_t i = std::min(field.size(), kPcbFieldWidth); i-- > 1;) {
    if (field[i] != '\0' && field[i] != ' ') {
      length = i + 1;
      break;
    }
  }
  std::string subject(field.substr(0, length));
  subject.resize(std::min(subject.size(), subject.find('\0')));
  return subject;
}

// "DD MMM YY  HH:MM:11" from the header's mm-dd-yy and hh:mm, always 19
// characters: a damaged field gives blanks (or "???" for the month) rather
// than a NUL that would end the packet's date string early.
std::string FidoDate(const PcbMessageHeader& h) {
  auto at = [](const std::string& s, std::size_t i) {
    const char c = i < s.size() ? s[i] : ' ';
    return c == '\0' ? ' ' : c;
  };
  const char m0 = at(h.date, 0);
  const char m1 = at(h.date, 1);
  std::string month = "???";
  if (m0 >= '0' && m0 <= '9' && m1 >= '0' && m1 <= '9') {
    const int number = (m0 - '0') * 10 + (m1 - '0');
    if (number >= 1 && number <= 12) month = std::string(platform::MonthName(number));
  }
  std::string time = h.time.substr(0, 5);
  time.resize(std::min(time.size(), time.find('\0')));
  return Format("%c%c %3s %c%c  %5s:11", at(h.date, 3), at(h.date, 4), month.c_str(), at(h.date, 6),
                at(h.date, 7), time.c_str());
}

// 0xE3 becomes CR LF, control bytes go, high bytes become '*' with STRIP;
// whatever follows the last character that is not a blank is cut, a
// trailing line end included. Tracks whether a line begins " * Origin:".
ConvertedText PcboardToFidoText(Context& ctx, std::string_view in) {
  static constexpr std::string_view kOrigin = "* Origin:";
  constexpr int kOriginFound = 2 + static_cast<int>(kOrigin.size());
  ConvertedText out;
  try {
    out.text.resize(2 * in.size());
  } catch (const std::bad_alloc&) {
    FailWithSystemError(ctx, "Cannot allocate buffer for LF/CR", ENOMEM);
  }
  // The export's hot loop: written through a pointer, with the cut made once
  // at the end rather than tracked on every byte.
  char* const begin = out.text.data();
  char* p = begin;
  const char high = ctx.stripHighAscii ? '*' : '\0';
  int state = 0;
  const char* q = in.data();
  const char* const end = q + in.size();
  while (q != end) {
    // Inside a line printable bytes are copied as they are.
    if (state == 0) {
      while (q != end && static_cast<unsigned char>(*q) >= 0x20 && static_cast<unsigned char>(*q) <= 0x7F) {
        *p++ = *q++;
      }
      if (q == end) break;
    }
    const char ch = *q++;
    const auto c = static_cast<unsigned char>(ch);
    if (state == 0) {
      if (c == kPcbLineEnd) state = 1;
    } else if (state == 1) {
      state = c == ' ' ? 2 : c == kPcbLineEnd ? 1 : 0;
    } else if (state < kOriginFound) {
      state = ch == kOrigin[static_cast<std::size_t>(state - 2)] ? state + 1 : 0;
    }

    if (c >= 0x20 && c <= 0x7F) {
      *p++ = ch;
    } else if (c == kPcbLineEnd) {
      *p++ = '\r';
      *p++ = '\n';
    } else if (c >= 0x80) {
      *p++ = high ? high : ch;
    }
  }
  // Blanks are the only insignificant output, and CR LF comes only from a
  // line end (control bytes are dropped).
  while (p != begin && p[-1] == ' ') --p;
  if (p != begin && p[-1] == '\n') p -= 2;
  out.text.resize(std::size_t(p - begin));
  out.hasOrigin = state == kOriginFound;
  return out;
}

void WriteEchomail(Context& ctx, const ExportState& message, std::string_view echoTag, bool isPublic,
                   const PackedStrings& strings, const ConvertedText& converted) {
  const Configuration& cfg = ctx.cfg;
  // Every copy of the message carries the one MSGID of its origin address,
  // so that duplicate checks downstream know the copies for one message
  // when they meet again.
  std::vector<std::pair<std::string, std::string>> serials;   // "zone:net/node@domain", serial
  for (std::size_t i = 0; i < cfg.nodes.size(); ++i) {
    const NodeRecord& node = cfg.nodes[i];
    if (i >= message.selected.size() || !message.selected[i]) continue;
    OpenNodePacket(ctx, static_cast<int>(i), kExportSet);

    // A useAka that names no AKA leaves the origin address and no origin line.
    const AkaRecord* aka = AkaTowards(cfg, node);
    const bool originLine = node.useAka == 0 || aka != nullptr;
    const FidoAddress& from = aka ? aka->address : cfg.origin;
    const std::string& domain = aka ? aka->domain : cfg.domain;
    const std::string& tagLine = aka ? aka->tagLine : cfg.tagLine;

    PackedFixed fixed;
    fixed.origNode = static_cast<std::uint16_t>(from.node);
    fixed.origNet = static_cast<std::uint16_t>(from.net);
    fixed.destNode = static_cast<std::uint16_t>(node.address.node);
    fixed.destNet = static_cast<std::uint16_t>(node.address.net);
    fixed.attribute = isPublic ? 0 : 1;

    std::string out =
        EncodePackedHead(fixed, strings.dateTime, strings.toName, strings.fromName, strings.subject);
    out.reserve(out.size() + converted.text.size() + message.seenByText.size() + 256);
    out += "AREA:";
    out += echoTag;
    out += "\r\n";
    out += '\x01';
    // A point's MSGID names its point: its boss and the boss's other points
    // share the rest of the address.
    const std::string msgid = std::to_string(from.zone) + ':' + std::to_string(from.net) + '/' +
                              std::to_string(from.node) + (from.point ? '.' + std::to_string(from.point) : "") +
                              '@' + domain;
    auto serial = std::find_if(serials.begin(), serials.end(), [&](const auto& s) { return s.first == msgid; });
    if (serial == serials.end()) serial = serials.insert(serials.end(), {msgid, MakeMsgidSerial(ctx)});
    out += "MSGID: " + msgid + ' ' + serial->second;
    out += converted.text;
    if (!converted.hasOrigin) {
      out += "\r\n--- Marlock v";
      out += kVersionMajor;
      out += '.';
      out += kVersionMinor;
      out += " \r\n";
      if (originLine) out += " * Origin: " + tagLine;
    }
    out += "\r\nSEEN-BY: " + message.seenByText + "\r\n";
    out += '\x01';
    out += "PATH: " + message.pathText + "\r\n\r\n";
    out += '\0';
    WritePacket(ctx, static_cast<int>(i), out);
  }
}

// Up to five characters from `pos` ended by one of `delimiters`; `pos` moves
// past the delimiter. Nothing when the sixth character is none of them or
// the text ends first.
struct Token {
  std::string_view text;
  char delimiter = 0;
};

std::optional<Token> ReadToken(std::string_view text, std::size_t& pos, std::string_view delimiters) {
  for (std::size_t i = pos; i < text.size() && i - pos <= kNetmailTokenLimit; ++i) {
    if (delimiters.find(text[i]) != std::string_view::npos) {
      Token token{text.substr(pos, i - pos), text[i]};
      pos = i + 1;
      return token;
    }
  }
  return std::nullopt;
}

// A decimal number as atoi reads it, kept in 16 bits.
std::int16_t DecimalValue(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  std::int32_t value = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) value = value * 10 + (s[i] - '0');
  if (negative) value = -value;
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(value));
}

// The "(zone:net/node.point)" that heads a message of the netmail
// conference, the zone taken from origin when it is left out; `pos` moves
// past its closing parenthesis. Reports the error and gives none when the
// text has no valid address there.
std::optional<FidoAddress> ReadNetmailAddress(Context& ctx, const std::string& text, std::size_t& pos) {
  const std::size_t open = text.find('(');
  if (open == std::string::npos || open >= kNetmailAddressWindow) {
    ReportError(ctx, "ERROR: Message in MATRIX has no address!!!");
    return std::nullopt;
  }
  pos = open + 1;
  std::int16_t zone = ctx.cfg.origin.zone;
  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t point = 0;
  bool valid = false;
  if (const auto first = ReadToken(text, pos, "/:")) {
    std::optional<Token> netToken = first;
    if (first->delimiter == ':') {
      zone = DecimalValue(first->text);
      netToken = ReadToken(text, pos, "/");
    }
    if (netToken) {
      net = DecimalValue(netToken->text);
      if (const auto nodeToken = ReadToken(text, pos, ").")) {
        node = DecimalValue(nodeToken->text);
        valid = true;
        if (nodeToken->delimiter == '.') {
          const auto pointToken = ReadToken(text, pos, ")");
          valid = pointToken.has_value();
          if (valid) point = DecimalValue(pointToken->text);
        }
      }
    }
  }
  if (!valid) {
    ReportError(ctx, "ERROR: Message in MATRIX has invalid address!!!");
    return std::nullopt;
  }
  return FidoAddress{zone, net, node, point};
}

// The netmail conference: "(zone:net/node.point)" and an optional flags
// line such as "(CRASH,HOLD)" head the text.
int WriteNetmail(Context& ctx, const PackedStrings& strings, const std::string& text) {
  const Configuration& cfg = ctx.cfg;
  std::size_t pos = 0;
  const std::optional<FidoAddress> to = ReadNetmailAddress(ctx, text, pos);
  if (!to) return 1;
  const auto [zone, net, node, point] = *to;
  // The parenthesis and the two characters after it (normally CR LF).
  std::size_t start = pos - 1 + 3;

  OutboundNetmail m;
  m.forceZoneGate = false;
  const std::size_t flagsOpen = start < text.size() ? text.find('(', start) : std::string::npos;
  if (flagsOpen != std::string::npos && flagsOpen < start + kNetmailFlagsWindow) {
    std::size_t p = flagsOpen + 1;
    // An unknown or over-long word ends the flags; the line then stays in
    // the text, while the flags read before it hold.
    while (const auto word = ReadToken(text, p, ":),")) {
      const std::string name = AsciiUpper(word->text);
      if (name == "HOLD") {
        m.flags |= kFlagHold;
      } else if (name == "CRASH") {
        m.attribute |= kAttributeCrash;
      } else if (name == "IMM") {
        m.flags |= kFlagImmediate;
      } else if (name == "INTL") {
        m.forceZoneGate = true;
      } else {
        break;
      }
      if (word->delimiter != ',') {
        start = p - 1 + 3;
        break;
      }
    }
  }

  // The first node at the destination's net/node (any zone) decides the AKA.
  const FidoAddress* from = &cfg.origin;
  m.akaIndex = -1;
  for (const NodeRecord& n : cfg.nodes) {
    if (n.address.net != net || n.address.node != node) continue;
    if (const AkaRecord* aka = AkaTowards(cfg, n, &m.akaIndex)) from = &aka->address;
    break;
  }

  if (!cfg.useNetmailFlags) {
    m.attribute = kAttributePrivate | kAttributeKillSent;
    m.flags = kFlagLocal;
  }

  m.packed.origNode = static_cast<std::uint16_t>(from->node);
  m.packed.origNet = static_cast<std::uint16_t>(from->net);
  m.packed.destNode = static_cast<std::uint16_t>(node);
  m.packed.destNet = static_cast<std::uint16_t>(net);
  m.packed.attribute = 0;
  m.dateTime = strings.dateTime;
  m.fromName = strings.fromName;
  m.toName = strings.toName;
  m.subject = strings.subject;
  m.destZone = zone;
  m.destPoint = point;
  m.origZone = from->zone;

  // Skipped characters beyond the text leave an empty text.
  const std::string_view body =
      start < text.size() ? std::string_view(text).substr(start) : std::string_view();
  WriteStoredMessage(ctx, body, m);
  return 0;
}

// Marks the nodes linked to the area in `selected` and shows them; their
// net/node pairs start the SEEN-BY entries. A point has none of its own
// there: SEEN-BY names systems by net/node, and its boss has not seen the
// message for it.
std::vector<NetNode> SelectNodes(Context& ctx, int areaNumber, std::vector<bool>& selected) {
  std::vector<NetNode> entries;
  const auto number = static_cast<std::int16_t>(areaNumber);
  selected.assign(ctx.cfg.nodes.size(), false);
  for (std::size_t i = 0; i < ctx.cfg.nodes.size(); ++i) {
    const NodeRecord& node = ctx.cfg.nodes[i];
    if (std::find(node.areaList.begin(), node.areaList.end(), number) == node.areaList.end()) continue;
    selected[i] = true;
    ctx.console.Printf(" %d:%d/%d ", node.address.zone, node.address.net, node.address.node);
    if (node.address.point == 0) entries.push_back({node.address.net, node.address.node});
  }
  return entries;
}

// Sorted net/node entries, each once (a point's boss is also its origin's
// net/node), in SEEN-BY lines (see AddressLines).
std::string BuildSeenBy(std::vector<NetNode> entries) {
  std::sort(entries.begin(), entries.end(), [](const NetNode& a, const NetNode& b) {
    return a.net != b.net ? a.net < b.net : a.node < b.node;
  });
  entries.erase(std::unique(entries.begin(), entries.end(),
                            [](const NetNode& a, const NetNode& b) { return a.net == b.net && a.node == b.node; }),
                entries.end());
  std::vector<std::string> texts;
  for (const NetNode& e : entries) texts.push_back(Format("%d/%d", e.net, e.node));
  return AddressLines(texts, false);
}

void ReadText(Context& ctx, platform::File& messages, std::size_t length, std::string& text) {
  try {
    text.resize(length);
  } catch (const std::bad_alloc&) {
    FailWithSystemError(ctx, "Cannot allocate buffer for text from MSGS", ENOMEM);
  }
  // A message whose records run past the end of the file keeps what is there.
  text.resize(ReadOrFail(ctx, messages, text.data(), length));
}

}  // namespace

int ConvertMessage(Context& ctx, const ExportState& message, std::string_view echoTag, int areaIndex,
                   bool isPublic) {
  const Configuration& cfg = ctx.cfg;
  PackedStrings strings;
  strings.toName = HeaderName(cfg, message.header.toName);
  strings.fromName = HeaderName(cfg, message.header.fromName);
  strings.subject = ConvertSubject(message.header.subject);
  strings.dateTime = FidoDate(message.header);

  const ConvertedText converted = PcboardToFidoText(ctx, message.text);
  if (converted.hasOrigin && !ctx.forceOrigin) return 1;

  if (areaIndex == cfg.areaCount) return WriteNetmail(ctx, strings, converted.text);
  WriteEchomail(ctx, message, echoTag, isPublic, strings, converted);
  return 0;
}

int ExportArea(Context& ctx, std::string_view echoTag, std::int32_t& lastRead, int areaNumber,
               int areaIndex) {
  Configuration& cfg = ctx.cfg;
  if (areaIndex < 0 || static_cast<std::size_t>(areaIndex) >= cfg.areas.size()) {
    CloseReadBase(ctx);
    return 1;
  }
  AreaRecord& area = cfg.areas[static_cast<std::size_t>(areaIndex)];
  const bool echoArea = areaIndex != cfg.areaCount;

  ExportState state;
  if (echoArea) {
    std::vector<NetNode> entries = SelectNodes(ctx, areaNumber, state.selected);
    if (std::find(state.selected.begin(), state.selected.end(), true) == state.selected.end()) {
      ctx.console.Write("No selected nodes");
      CloseReadBase(ctx);
      return 1;
    }
    NewLogEntry(ctx);
    LogWrite(ctx, Format("Export (%d):", areaNumber));
    ctx.console.Write(" ->     ");
    entries.push_back({cfg.origin.net, cfg.origin.node});
    for (const AkaRecord& aka : cfg.akas) entries.push_back({aka.address.net, aka.address.node});
    state.pathText = Format("%d/%d", cfg.origin.net, cfg.origin.node);
    state.seenByText = BuildSeenBy(std::move(entries));
  }

  BaseFiles& base = ctx.bases.readBase;
  bool headerRead = false;
  std::int32_t lastNumber = 0;
  // Entries past the one of the highest message name no message: an empty
  // base's zero-filled index is not walked.
  std::int64_t entries = std::int64_t(base.highMessage) - std::max(lastRead, base.lowMessage) + 1;
  while (entries-- > 0) {
    const IndexedRead step = ReadIndexedHeader(ctx, base, state.header);
    if (step == IndexedRead::kEnd) break;
    if (step == IndexedRead::kEmpty) continue;
    headerRead = true;
    lastNumber = state.header.messageNumber;
    // What the gateway imported never goes back out, wherever the pointer
    // stood when it came in.
    const bool eligible = state.header.activeFlag == 0xE1 && !state.header.imported &&
                          (cfg.ignoreEcho || state.header.echoFlag == 'E');
    if (eligible) {
      ReadText(ctx, base.messages, TextBytes(state.header), state.text);
      const bool isPublic = state.header.status == ' ' || state.header.status == '-';
      if (ConvertMessage(ctx, state, echoTag, areaIndex, isPublic) == 0 && echoArea) {
        ++area.exportedCount;
        ctx.console.Printf("\b\b\b\b\b\b %4d ", area.exportedCount);
      }
    }
    state.text = std::string();
    if (lastNumber == base.highMessage || area.exportedCount >= cfg.maxMsgs) break;
  }

  if (echoArea) LogWrite(ctx, Format(" %4d ", area.exportedCount));
  // With no header read there is nothing to pass; the pointer stays.
  if (headerRead) lastRead = lastNumber + 1;
  CloseReadBase(ctx);
  return 0;
}

}  // namespace gateway
