// The echomail toss: where a message read from a packet goes. In TOSS runs
// it is first forwarded to the linked nodes that have not seen it, with
// merged SEEN-BY and PATH lines; then, unless it has passed through this
// system before, it is converted to PCBoard form and appended to its area's
// base, or to LOST (unknown area, duplicate). Passthru areas only forward.
// The conversion to PCBoard text is shared with the netmail import.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/core/context.h"
#include "gateway/store/pcboard.h"

namespace gateway {

// What SelectArea found for a tag.
enum AreaSelection { kNoArea = 0, kAreaOpen = 1, kMatrixTag = 2, kPassthruArea = 3, kAreaUnavailable = 4 };

// Tosses the message being imported.
void TossEchomail(Context& ctx, ReadMode mode);

// Finds the SEEN-BY and PATH parts of the text (import.toss.seenByStart and
// pathStart) and ends the text before them.
void SplitTrailer(Context& ctx);

// The number of the configured area whose echo tag is `tag` (exact
// comparison), or -1; the last look-up is cached for the run.
int FindAreaNumber(Context& ctx, std::string_view tag);

// The "net/node" entries of the SEEN-BY part, the nodes of `selected` (by
// index) not listed there (those listed are taken out of it) and the AKAs
// not listed.
std::vector<std::string> MergeSeenBy(Context& ctx, std::string_view seenBy, std::vector<bool>& selected);

// Reads the PATH part's entries. In kReadToss adds this system when it
// is not listed and writes the PATH lines and the message end to every
// node of `selected`. Returns 1 when origin's net/node is not in the PATH,
// else 0.
int CheckPath(Context& ctx, ReadMode mode, std::optional<std::string_view> path, const std::vector<bool>& selected);

// The SEEN-BY (sorted) or PATH (as it stands) lines of the "net/node"
// entries of `list`, with repeated nets written as the node alone.
std::string BuildAddressLine(std::vector<std::string> list, bool isPath);

// Order of two "net/node" texts: negative, 0 or positive.
int CompareNetNode(std::string_view a, std::string_view b);

// Opens the base of the area tagged `tag` for appending when needed.
AreaSelection SelectArea(Context& ctx, std::string_view tag);

// Converts the text in textBuffer in place into PCBoard form (lines ended
// by 0xE3, word-wrapped at 79 columns) and returns its length. With
// parseKludges the INTL and FMPT lines set the message's origin zone and
// point.
int FidoToPcboardText(Context& ctx, bool parseKludges);

// Starts the forwarded copy of the message in node `node`'s forward packet:
// the fixed part addressed to the node, the strings, the AREA line and the
// kept control lines.
void ForwardHeader(Context& ctx, int node);

// The PCBoard fields of the message being imported.
PcbMessageFields ImportedFields(const Context& ctx);

// Adds the first 20 bytes of the converted text (of `length`) to the
// message checksum.
void AddTextToChecksum(Context& ctx, int length);

// Appends the converted text (`length` bytes) to the area base that
// SelectArea opened, counting it, unless the area is dupe-checked and the
// message a duplicate: that goes to LOST, as does everything for an unknown
// area (kNoArea).
void StoreEchomail(Context& ctx, AreaSelection selection, int length);

}  // namespace gateway
