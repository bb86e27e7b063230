// The control file MARLOCK.CNF: per area the last-read pointer and the
// cumulative traffic counters, and in the NET_MAIL record the time of the
// stored-netmail scan. Also the LIST and SET commands, which show and change
// the pointers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

inline constexpr const char* kControlFileName = "MARLOCK.CNF";

// Loads the pointers and counters of every area that has a record; creates
// an empty file when there is none.
void ReadControlFile(Context& ctx);
// Updates the records of known areas in place, keeps the others untouched
// and appends records for areas that have none (SET, STAT RESET).
void WriteControlFile(Context& ctx);
// For the commit: a step for every area whose record must change.
void PrepareControlCommit(Context& ctx);
// Writes control records: in place where the file has a record of the tag,
// else after the last one.
void ApplyControlRecords(Context& ctx, const std::vector<std::string>& records);

// The first packet-name counter for `count` names made in `minute` (day,
// hour and minute as ddhhmm), wanted from `start` on: past the counters an
// earlier run of the same minute took, so that no packet of this run takes
// the name of one already packed into a node's bundle. The range is recorded
// in MARLOCK.CNF at once, before any packet exists.
int ReservePacketCounters(Context& ctx, std::uint32_t minute, int start, int count);

// The last character of the newest bundle made under `stem` (a bundle name
// without its extension, "0000fffb" or "P0000003"): its place in 0-9, a-z
// and the day suffix of its extension. Nothing when MARLOCK.CNF has no
// record of the stem.
struct BundleCharacter {
  int index = 0;
  std::string daySuffix;
};
std::optional<BundleCharacter> RecordedBundleCharacter(Context& ctx, std::string_view stem);
// Records the character of a new bundle of `stem` in MARLOCK.CNF and forces
// it to the disk: done before the mailer hears of the bundle, so that no
// later run, also after a kill, names a new bundle the same while the
// mailer may have it.
void RecordBundleCharacter(Context& ctx, std::string_view stem, const BundleCharacter& character);

// LIST: one area by its tag, or ALL. An unknown name ends the run.
void ListAreas(Context& ctx, std::string_view name);

}  // namespace gateway
