// Traffic statistics: the run's counts per area in MARLOCK.STA, added to the
// cumulative totals of the control file, and the STAT command that shows
// those totals (or, with RESET, clears them).
#pragma once

#include <string_view>

#include "gateway/core/context.h"

namespace gateway {

inline constexpr const char* kStatisticsFileName = "MARLOCK.STA";

// Rewrites MARLOCK.STA with the areas that had traffic in this run and adds
// their counts to the totals. A run without traffic leaves the file empty.
void WriteStatistics(Context& ctx);

// STAT: the totals sorted by traffic; STAT RESET sets them to 0 and writes
// the control file.
void StatCommand(Context& ctx, std::string_view word);

}  // namespace gateway
