// Duplicate checking for dupe-checked echo areas (kind 2): the checksums of
// the area's most recent imported messages live in a file beside its
// message base (MSGS.DUP for MSGS). What a run adds to a ring is kept in
// memory and reaches the file at commits; the rings used most also stay in
// memory whole, within a budget, and the others are looked up in their
// files.
#pragma once

#include <cstddef>

#include "gateway/core/context.h"

namespace gateway {

// Makes area `areaIndex`'s ring the one IsDuplicate uses, creating an
// empty duplicate file when there is none; the ring is read into memory
// when the budget has room for it. When not even its record can be
// allocated, duplicate checking is off for the rest of the run and the area
// counts as a plain area (kind 1).
void LoadDupeRing(Context& ctx, int areaIndex);

// True when the current message's checksum is in the window; otherwise it
// is recorded as the newest entry.
bool IsDuplicate(Context& ctx);

// What a ring in memory takes for a DUPE_CHECK of `count`.
std::size_t ResidentRingBytes(int count);

// Writes area `areaIndex`'s ring to its duplicate file now (written beside
// it and renamed over it).
void SaveDupeRing(Context& ctx, int areaIndex);

// For the commit: every changed ring goes to a temporary file beside its
// duplicate file, which the commit renames over it.
void PrepareRingCommit(Context& ctx);

}  // namespace gateway
