#include "gateway/store/stats.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/store/control_file.h"
#include "platform/clock.h"

namespace gateway {
namespace {

// Counters from an old control file may stand anywhere; they wrap as the
// 32-bit fields do.
std::int32_t AddWrapping(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// A run's counts raise a total up to the largest the 32-bit field holds,
// never past it into the negative.
std::int32_t AddSaturating(std::int32_t total, std::int32_t count) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t(total) + count, INT32_MAX));
}

double Percent(double part, double whole) { return whole == 0 ? 0.0 : 100.0 * part / whole; }

}  // namespace

void WriteStatistics(Context& ctx) {
  platform::File file = OpenFile(ctx, kStatisticsFileName, "wt");
  std::int64_t traffic = 0;
  for (const AreaRecord& area : ctx.cfg.areas) traffic += std::int64_t(area.importedCount) + area.exportedCount;
  if (traffic == 0) return;

  const platform::LocalTime now = ctx.env.Now();
  const std::string stamp =
      Format("%s %s %02d %02d:%02d:%02d %4d\n", std::string(platform::WeekdayName(now.weekday)).c_str(),
             std::string(platform::MonthName(now.month)).c_str(), now.day, now.hour, now.minute, now.second,
             now.year);
  file.Write(stamp + "\n\n");
  file.Write("                       STATISTIC INFORMATION ON AREAS\n\n");
  file.Write("-----------------------------------------------------------------------\n");
  file.Write("Area name                     Imported                   Exported\n");
  file.Write("-----------------------------------------------------------------------\n");
  long long imported = 0;
  long long exported = 0;
  for (AreaRecord& area : ctx.cfg.areas) {
    if (std::int64_t(area.importedCount) + area.exportedCount == 0) continue;
    file.Write(Format("%-20s            %6d                     %6d\n", area.echoTag.c_str(), area.importedCount,
                      area.exportedCount));
    imported += area.importedCount;
    exported += area.exportedCount;
    area.totalImported = AddSaturating(area.totalImported, area.importedCount);
    area.totalExported = AddSaturating(area.totalExported, area.exportedCount);
  }
  file.Write("=======================================================================\n");
  file.Write(Format("Total:                          %6lld                     %6lld\n\n", imported, exported));
  file.Write(Format("--- Marlock %c.%c\n", kVersionMajor, kVersionMinor));
  ctx.totalsIncludeRun = true;
}

void StatCommand(Context& ctx, std::string_view word) {
  if (AsciiUpper(word) == "RESET") {
    ctx.console.Write("Reset AREA statistics\n\n");
    for (AreaRecord& area : ctx.cfg.areas) {
      area.totalImported = 0;
      area.totalExported = 0;
    }
    WriteControlFile(ctx);
    return;
  }

  ctx.console.Write("AREA statistics\n\n");
  double in = 0;
  double out = 0;
  for (AreaRecord& area : ctx.cfg.areas) {
    area.traffic = AddWrapping(area.totalImported, area.totalExported);
    in += area.totalImported;
    out += area.totalExported;
  }
  const double total = in + out;

  // The report is sorted, not the area table: the pseudo-areas keep their
  // places for whatever runs after.
  std::vector<std::size_t> order(ctx.cfg.areas.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return ctx.cfg.areas[a].traffic > ctx.cfg.areas[b].traffic;
  });

  ctx.console.Write("Area No. Area Name             In         %   Out        %   Traffic     %\n");
  ctx.console.Write("-------- --------------------- ------- ------ ------- ------ -------- ------\n");
  for (std::size_t i : order) {
    const AreaRecord& area = ctx.cfg.areas[i];
    ctx.console.Printf("  %3d    %-20s  %7ld %6.2f %7ld %6.2f %8ld %6.2f\n", area.number, area.echoTag.c_str(),
                       static_cast<long>(area.totalImported), Percent(area.totalImported, in),
                       static_cast<long>(area.totalExported), Percent(area.totalExported, out),
                       static_cast<long>(area.traffic), Percent(area.traffic, total));
  }
  ctx.console.Write("-------- --------------------- ======= ------ ======= ------ ======== ------\n");
  ctx.console.Printf("TOTAL:                        %8.0lf       %8.0lf        %8.0lf\n", in, out, total);
}

}  // namespace gateway
