/*
 * Folds ASCII case, turns addresses and control lines from text to numbers and back, and picks
 * which configured address applies. LeadingNumber parses the zones and points of the kludges, so a
 * part without digits becomes 0 and not a failure. FindNetmailKludge cuts one line out of a
 * message and hands it to ReadNetmailKludge, which fills in the caller's struct. The lookups
 * return pointers and references into the Configuration, which must outlive them with its AKA list
 * unchanged. No state is kept between calls.
 */
#include "gateway/core/ftn.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace gateway {
namespace {

// SEEN-BY and PATH lines are broken once they are longer than this.
constexpr std::size_t kLineLengthLimit = 62;
// Room kept in a PATH line for its last entry (this system): a line break,
// a blank and the widest "net/node".
constexpr std::size_t kLastPathEntryRoom = 24;

}  // namespace

std::string AsciiUpper(std::string_view text) {
  std::string upper(text);
  AsciiUpperInPlace(upper);
  return upper;
}

void AsciiUpperInPlace(std::string& text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// Parsing stops at the first character that is no digit, so "-12x" gives -12 and a lone sign gives
// 0.
std::int32_t LeadingNumber(std::string_view text, std::size_t width) {
  text = text.substr(0, width);
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Clamping after each digit keeps the 64-bit product from overflowing however many digits
    // follow; the lowest result is therefore -INT32_MAX.
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), INT32_MAX);
  }
  return static_cast<std::int32_t>(negative ? -value : value);
}

std::string AddressText(const FidoAddress& a) {
  if (a.point != 0) return FullAddressText(a);
  char text[24];
  std::snprintf(text, sizeof text, "%d:%d/%d", a.zone, a.net, a.node);
  return text;
}

std::string FullAddressText(const FidoAddress& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%d:%d/%d.%d", a.zone, a.net, a.node, a.point);
  return text;
}

bool IsOurAddress(const Configuration& cfg, const FidoAddress& a) {
  if (a == cfg.origin) return true;
  for (const AkaRecord& aka : cfg.akas) {
    if (a == aka.address) return true;
  }
  return false;
}

const FidoAddress* OurNodeAddress(const Configuration& cfg, int zone, std::uint16_t net, std::uint16_t node) {
  auto same = [&](const FidoAddress& a) {
    // The casts bring both sides to the same unsigned 16 bits, so a net or node held as -1 matches
    // 65535.
    return a.zone == zone && std::uint16_t(a.net) == net && std::uint16_t(a.node) == node;
  };
  if (same(cfg.origin)) return &cfg.origin;
  for (const AkaRecord& aka : cfg.akas) {
    if (same(aka.address)) return &aka.address;
  }
  return nullptr;
}

const FidoAddress& OurAddressInZone(const Configuration& cfg, int zone) {
  if (cfg.origin.zone == zone) return cfg.origin;
  for (const AkaRecord& aka : cfg.akas) {
    if (aka.address.zone == zone) return aka.address;
  }
  return cfg.origin;
}

const AkaRecord* AkaTowards(const Configuration& cfg, const NodeRecord& node, int* index) {
  // Checked before the search, so an AKA whose own number is 0 is never chosen.
  if (node.useAka == 0) return nullptr;
  for (std::size_t i = 0; i < cfg.akas.size(); ++i) {
    if (cfg.akas[i].number != node.useAka) continue;
    if (index) *index = static_cast<int>(i);
    return &cfg.akas[i];
  }
  return nullptr;
}

const FidoAddress& AddressTowards(const Configuration& cfg, const NodeRecord& node) {
  const AkaRecord* aka = AkaTowards(cfg, node);
  return aka ? aka->address : cfg.origin;
}

namespace {

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// A zone is read from the digits before the colon, at most six characters.
std::int16_t ZoneOf(std::string_view address) {
  return static_cast<std::int16_t>(LeadingNumber(address, std::min<std::size_t>(6, address.find(':'))));
}

}  // namespace

// Only the parts the line names are set, so one struct can gather INTL, FMPT and TOPT over several
// calls; a repeated kludge overwrites the earlier value.
void ReadNetmailKludge(std::string_view line, NetmailKludges& k) {
  if (StartsWith(line, "INTL ")) {
    // "INTL destination origin": the origin address follows the next blank.
    const std::string_view rest = line.substr(5);
    k.destZone = ZoneOf(rest);
    // With "2:5020/100 1:2/3" the blank is at 10, giving destZone 2 and origZone 1.
    const std::size_t blank = rest.substr(0, 14).find(' ');
    if (blank != std::string_view::npos) k.origZone = ZoneOf(rest.substr(blank + 1));
  } else if (StartsWith(line, "FMPT ")) {
    k.origPoint = static_cast<std::int16_t>(LeadingNumber(line.substr(5), 6));
  } else if (StartsWith(line, "TOPT ")) {
    k.destPoint = static_cast<std::int16_t>(LeadingNumber(line.substr(5), 6));
  }
}

NetmailKludges FindNetmailKludge(std::string_view text, std::string_view keyword) {
  NetmailKludges k;
  // The closing blank keeps a longer keyword with the same beginning from matching.
  const std::string prefix = "\x01" + std::string(keyword) + " ";
  const std::size_t at = text.find(prefix);
  if (at == std::string_view::npos) return k;
  // Skips the 0x01, which ReadNetmailKludge expects to be gone already.
  std::string_view line = text.substr(at + 1);
  ReadNetmailKludge(line.substr(0, line.find_first_of("\r\n")), k);
  return k;
}

// For example 1/2, 1/3, 2/3 become "1/2 3 2/3". An empty list gives an empty string.
std::string AddressLines(const std::vector<std::string>& list, bool isPath) {
  const std::string_view lineBreak = isPath ? "\r\n\x01PATH:" : "\r\nSEEN-BY:";
  const std::size_t keywordOffset = isPath ? 3 : 2;   // where PATH: or SEEN-BY: begins in the break
  const std::size_t room = kAddressLineSize - 1;      // and the NUL

  std::string line;
  std::size_t lineStart = 0;
  std::string previousNet;
  bool breakDue = false;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string& entry = list[i];
    const std::size_t slash = entry.find('/');
    const std::string net = entry.substr(0, slash);
    std::string piece;
    std::size_t breakAt = std::string::npos;
    if (line.empty()) {
      piece = entry;
    } else if (breakDue) {
      // The first entry after a break is written in full even when its net repeats, since the
      // short form holds only within a line.
      breakAt = line.size();
      piece = std::string(lineBreak) + " " + entry;
    } else if (net == previousNet && slash != std::string::npos) {
      piece = " " + entry.substr(slash + 1);
    } else {
      piece = " " + entry;
    }
    // An over-long list loses the entries that no longer fit; a PATH keeps
    // room for its last entry, this system.
    const std::size_t reserve = isPath && i + 1 < list.size() ? kLastPathEntryRoom : 0;
    // Skipping leaves previousNet and breakDue as they were, so a shorter entry further on can
    // still be added correctly. In a PATH, entries before the last may fill 4775 of the 4799
    // bytes.
    if (line.size() + piece.size() + reserve > room) continue;
    line += piece;
    previousNet = net;
    // Later lines are measured from their keyword, leaving out the line break and the 0x01.
    if (breakAt != std::string::npos) lineStart = breakAt + keywordOffset;
    // The break is only noted here and written with the next entry, so the text never ends in an
    // empty line.
    breakDue = line.size() - lineStart > kLineLengthLimit;
  }
  return line;
}

}  // namespace gateway
