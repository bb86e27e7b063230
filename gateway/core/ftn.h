// FidoNet's text conventions, written once: addresses as kludges, logs and
// replies show them, which of this system's addresses a node sees, the
// netmail kludges INTL, FMPT and TOPT, and the ASCII case folding that names,
// tags and keywords are compared in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/config_model.h"

namespace gateway {

// ASCII only: the bytes past 0x7F are code page 437 letters, which DOS
// programs did not fold, so they stay as they are.
std::string AsciiUpper(std::string_view text);
void AsciiUpperInPlace(std::string& text);
bool EqualNoCase(std::string_view a, std::string_view b);

// The decimal number at the start of the first `width` characters of
// `text`: blanks before it skipped, a sign allowed, kept within 32 bits;
// 0 when there is none.
std::int32_t LeadingNumber(std::string_view text, std::size_t width = std::string_view::npos);

// "zone:net/node", with ".point" for a point.
std::string AddressText(const FidoAddress& a);
// "zone:net/node.point", the point always written.
std::string FullAddressText(const FidoAddress& a);

// Whether `a` is origin or one of the AKAs, all four parts compared.
bool IsOurAddress(const Configuration& cfg, const FidoAddress& a);
// The address of this system that zone:net/node names, the point aside:
// origin, else the first AKA with them; none when it is not ours.
const FidoAddress* OurNodeAddress(const Configuration& cfg, int zone, std::uint16_t net, std::uint16_t node);
// Origin when it is in `zone`, else the first AKA there, else origin.
const FidoAddress& OurAddressInZone(const Configuration& cfg, int zone);
// The AKA a node is sent from: the first whose number is the node's useAka
// (`index` set to its place). None when useAka is 0 or names no AKA: origin
// is used then.
const AkaRecord* AkaTowards(const Configuration& cfg, const NodeRecord& node, int* index = nullptr);
// The address this system uses towards a node: that AKA's, or origin.
const FidoAddress& AddressTowards(const Configuration& cfg, const NodeRecord& node);

// What the netmail kludges of a message say; a part stays empty until its
// kludge is met. INTL gives both zones, FMPT the origin point, TOPT the
// destination point.
struct NetmailKludges {
  std::optional<std::int16_t> destZone;
  std::optional<std::int16_t> origZone;
  std::optional<std::int16_t> origPoint;
  std::optional<std::int16_t> destPoint;
};
// Reads one control line, its 0x01 taken off; other lines are passed over.
void ReadNetmailKludge(std::string_view line, NetmailKludges& kludges);
// The same for the first line of `text` that starts with 0x01 and `keyword`
// (as "INTL"), wherever it stands in the text.
NetmailKludges FindNetmailKludge(std::string_view text, std::string_view keyword);

// The bytes of the SEEN-BY or the PATH lines of one message, NUL included.
inline constexpr std::size_t kAddressLineSize = 4800;
// The SEEN-BY or PATH lines (isPath) of "net/node" entries in the order
// given: a net that repeats on a line is written as the node alone, a line
// past 62 characters goes on in a new "SEEN-BY:" or "\x01PATH:" line, and
// entries that no longer fit kAddressLineSize are left out (a PATH keeps
// room for its last entry). Without the leading keyword.
std::string AddressLines(const std::vector<std::string>& list, bool isPath);

}  // namespace gateway
