/*
 * Takes ROUTE lines apart, joins them and checks them, without changing the editor's tables. The
 * checks rest on small readers that move a position through the text: TakeNumber serves
 * TakeAddress and IsPattern, and LeadingAddress wraps TakeAddress for values that may carry more
 * text. RouteError is the central check; RouteLineError adds one rule for lines from the file and
 * then calls it. Results are message box texts, in which ';' starts a new line and an empty string
 * means there is nothing to report.
 */
#include "editor/routes.h"

#include <cstdint>
#include <optional>

namespace editor {
namespace {

constexpr std::string_view kPatternKinds = "*, zone:*, zone:net/* or zone:net/node";

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlankOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlankOrTab(text.back())) text.remove_suffix(1);
  return text;
}

// An address as marlock holds it: four signed 16-bit numbers, zone 2 when
// none is written.
struct Address {
  // Kept by TakeAddress when the text names no zone, so 250/7 and 2:250/7 compare equal.
  std::int16_t zone = 2;
  std::int16_t net = 0;
  std::int16_t node = 0;
  std::int16_t point = 0;
  bool operator==(const Address&) const = default;
};

// marlock reads at most five digits of a number and keeps 16 bits of it.
bool TakeNumber(std::string_view text, std::size_t& pos, long& value) {
  // A sixth digit is left unread: after 123456 pos is at the 6, and the caller fails when it
  // expects a separator there. Five digits are at most 99999, which a long holds.
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && pos - start < 5 && IsDigit(text[pos])) value = value * 10 + (text[pos++] - '0');
  return pos > start;
}
// Keeps the low 16 bits: 65538 becomes 2, so such a zone compares equal to zone 2.
std::int16_t Int16(long value) { return static_cast<std::int16_t>(value); }

// zone:net/node[.point] or net/node from pos; pos ends after it.
bool TakeAddress(std::string_view text, std::size_t& pos, Address& address) {
  long first = 0, net = 0, node = 0, point = 0;
  // The first number may be a zone or a net; the character after it decides, so there must be one.
  if (!TakeNumber(text, pos, first) || pos == text.size()) return false;
  if (text[pos] == ':') {
    ++pos;
    if (!TakeNumber(text, pos, net) || pos == text.size() || text[pos] != '/') return false;
    address.zone = Int16(first);
  } else if (text[pos] == '/') {
    net = first;
  } else {
    return false;
  }
  ++pos;
  if (!TakeNumber(text, pos, node)) return false;
  address.net = Int16(net);
  address.node = Int16(node);
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    // A dot needs digits after it: "2:250/7." is refused.
    if (!TakeNumber(text, pos, point)) return false;
    address.point = Int16(point);
  }
  return true;
}

// An address followed by nothing or a blank (ORIGIN, AKA and NODE values);
// none when the text does not start with one.
std::optional<Address> LeadingAddress(std::string_view text) {
  text = Trimmed(text);
  Address address;
  std::size_t pos = 0;
  if (!TakeAddress(text, pos, address)) return std::nullopt;
  // "2:250/7 text" gives an address, "2:250/7x" does not.
  if (pos < text.size() && !IsBlankOrTab(text[pos])) return std::nullopt;
  return address;
}

// One word of the patterns: *, zone:*, zone:net/* or zone:net/node.
bool IsPattern(std::string_view word) {
  if (word == "*") return true;
  std::size_t at = 0;
  long zone = 0, net = 0, node = 0;
  if (!TakeNumber(word, at, zone) || at + 1 >= word.size() || word[at++] != ':') return false;
  if (word.substr(at) == "*") return true;
  if (!TakeNumber(word, at, net) || at + 1 >= word.size() || word[at++] != '/') return false;
  if (word.substr(at) == "*") return true;
  // The word must end with the node, so a pattern with a point such as 2:250/1.5 is refused.
  return TakeNumber(word, at, node) && at == word.size();
}

// What the sysop typed, fit to be shown inside a message box line.
std::string Shown(std::string_view text) {
  std::string shown(text.substr(0, 24));
  for (char& c : shown) {
    // A ';' would start a new line in the message box.
    if (c == ';') c = ',';
  }
  if (text.size() > 24) shown += "...";
  return shown;
}

bool IsOurs(const Editor& editor, const Address& address) {
  // All four numbers must agree, so a point of one of our addresses is not ours. A text without an
  // address gives an empty optional, which equals no address.
  if (LeadingAddress(editor.settings.originText.View()) == address) return true;
  for (const EditorAka& aka : editor.akas) {
    if (aka.InUse() && LeadingAddress(aka.addressText.View()) == address) return true;
  }
  return false;
}

std::vector<std::string_view> Words(std::string_view text) {
  // The words are views into text, which must outlive them.
  std::vector<std::string_view> words;
  for (std::size_t pos = 0; pos < text.size();) {
    if (IsBlankOrTab(text[pos])) {
      ++pos;
      continue;
    }
    std::size_t end = pos;
    while (end < text.size() && !IsBlankOrTab(text[end])) ++end;
    words.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return words;
}

}  // namespace

RouteParts SplitRoute(std::string_view line) {
  line = Trimmed(line);
  std::size_t end = 0;
  while (end < line.size() && !IsBlankOrTab(line[end])) ++end;
  return {std::string(line.substr(0, end)), std::string(Trimmed(line.substr(end)))};
}

std::string JoinRoute(std::string_view node, std::string_view patterns) {
  return std::string(node) + " " + std::string(patterns);
}

std::vector<std::string> FitRoute(std::string_view line) {
  const RouteParts parts = SplitRoute(line);
  // Returned as written, with its own spacing; only a line that is split gets rebuilt.
  if (parts.patterns.size() <= kRoutePatternsWidth) return {std::string(line)};
  std::vector<std::string> lines;
  std::string chunk;
  for (std::string_view word : Words(parts.patterns)) {
    // The 1 is the blank between words. A chunk of 60 takes a word of 3 (64 in all), but a word of
    // 4 would make 65 and starts the next line.
    if (!chunk.empty() && chunk.size() + 1 + word.size() > kRoutePatternsWidth) {
      lines.push_back(JoinRoute(parts.node, chunk));
      chunk.clear();
    }
    if (!chunk.empty()) chunk += ' ';
    chunk += word;
  }
  if (!chunk.empty()) lines.push_back(JoinRoute(parts.node, chunk));
  return lines;
}

std::string RouteError(const Editor& editor, std::string_view node, std::string_view patterns) {
  node = Trimmed(node);
  patterns = Trimmed(patterns);
  if (node.empty()) return "A route needs the node;that takes its netmail.";
  Address address;
  std::size_t pos = 0;
  // Unlike LeadingAddress, this wants the address to fill the node completely.
  if (!TakeAddress(node, pos, address) || pos != node.size()) {
    return "Node " + Shown(node) + " is not an address:;write it as zone:net/node or zone:net/node.point";
  }
  const std::vector<std::string_view> words = Words(patterns);
  for (std::string_view word : words) {
    if (!IsPattern(word)) return "Pattern " + Shown(word) + " is not one of;" + std::string(kPatternKinds);
  }
  if (words.empty()) return "A route needs at least one pattern:;" + std::string(kPatternKinds);
  // Comes last, when address is known to be complete.
  if (IsOurs(editor, address)) {
    return "Node " + Shown(node) + " is an address of this system:;netmail routed to it would come back";
  }
  return {};
}

std::string RouteLineError(const Editor& editor, std::string_view line) {
  // Trimmed first, so that the node starts at index 0 and its length is the index of the character
  // after it.
  line = Trimmed(line);
  const RouteParts parts = SplitRoute(line);
  // marlock ends the node at a blank only.
  if (parts.node.size() < line.size() && line[parts.node.size()] == '\t') {
    // SplitRoute accepts a tab as a separator, so RouteError would not notice it.
    return "Node " + Shown(parts.node) + " is followed by a tab;marlock takes only a blank there";
  }
  return RouteError(editor, parts.node, parts.patterns);
}

std::string RouteWarning(const Editor& editor, std::string_view node) {
  // A node that is no address gets no warning; RouteError is the one that reports it.
  const std::optional<Address> address = LeadingAddress(node);
  if (!address) return {};
  for (const EditorNode& n : editor.nodes) {
    if (n.declared != 0 && LeadingAddress(n.addressText.View()) == address) return {};
  }
  return "Node " + Shown(Trimmed(node)) +
         " has no Node declaration:;the route is kept, but its netmail goes;without a packet password, and binkd;must know the node";
}

}  // namespace editor
