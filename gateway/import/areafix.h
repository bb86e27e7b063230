// AreaFix: requests by which linked nodes list, add and drop echo areas,
// sent as netmail to AREAFIX at this system. The report goes into MATRIX
// and back to the node as a stored message; changed links are written to
// the node's NODE line in MARLOCK.CFG and take effect from the next run.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "gateway/core/context.h"

namespace gateway {

// What one request does with a configured area.
enum AreaFixAction : std::uint8_t {
  kAreaNotNamed = 0,
  kAreaAdd = 1,
  kAreaDrop = 2,
  kAreaRefused = 3,   // the node's level is below the area's
};

// Answers one AreaFix request: the message being imported (sender, names,
// packed header in ctx.import.message), its text converted to PCBoard form
// and its subject, already upper-cased. Called after the request has been
// stored in MATRIX.
void ProcessAreaFixRequest(Context& ctx, std::string_view text, std::string_view subject);

// Writes the NODE line of `node` in MARLOCK.CFG anew with the links that
// `actions` (one per configured area) leave it. Every other byte of the
// file stays as it was. The new file replaces the old one in one rename at
// the next commit, with the rest of the batch: a run stopped before it
// leaves the old links, and the request is answered again.
void RewriteNodeLine(Context& ctx, const NodeRecord& node, std::span<const std::uint8_t> actions);

// Writes the changed configuration beside MARLOCK.CFG for the commit.
void PrepareConfigurationCommit(Context& ctx);

}  // namespace gateway
