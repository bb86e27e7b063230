// Export of PCBoard mail: the per-area scan that walks the new messages of a
// base opened for export reading, and the conversion of each message into a
// packed message for the packets of the linked nodes or, in the netmail
// conference, into a stored netmail message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/core/context.h"
#include "gateway/store/pcboard.h"

namespace gateway {

// The message being exported and the area's SEEN-BY and PATH texts, which
// are built once per area.
struct ExportState {
  PcbMessageHeader header;
  std::string text;          // the message text as read, 0xE3 between lines
  std::string seenByText;    // entries after "SEEN-BY: ", further lines joined with CR LF
  std::string pathText;      // origin's net/node
  std::vector<bool> selected;   // by node: linked to the area, gets the message
};

// Exports the new messages of area `areaIndex`, whose base OpenBase (mode 0)
// has just opened. Selects the nodes linked to `areaNumber` (echo areas
// only), converts every eligible message and moves `lastRead` past the last
// header read. Closes the base in every case. Returns 1 when no node takes
// the area (nothing read), else 0.
int ExportArea(Context& ctx, std::string_view echoTag, std::int32_t& lastRead, int areaNumber,
               int areaIndex);

// Converts the loaded message: echomail into the export packet of every
// selected node, or for the netmail pseudo-area (areaIndex == areaCount) one
// stored netmail message. Returns 0 when written, 1 when refused (origin line
// without FORCE, netmail without a valid address).
int ConvertMessage(Context& ctx, const ExportState& message, std::string_view echoTag, int areaIndex,
                   bool isPublic);

}  // namespace gateway
