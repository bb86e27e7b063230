// AreaFix: requests by which linked nodes list, add and drop echo areas,
// sent as netmail to AREAFIX at this system.
#pragma once

#include <string_view>

#include "gateway/context.h"

namespace gateway {

// Answers one AreaFix request: the message being imported (sender, names,
// packed header in ctx.import.message), its text converted to PCBoard form
// and its subject, already upper-cased. Called after the request has been
// stored in MATRIX.
void ProcessAreaFixRequest(Context& ctx, std::string_view text, std::string_view subject);

}  // namespace gateway
