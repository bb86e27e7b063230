// Duplicate checking for dupe-checked echo areas (kind 2): the checksums of
// the area's most recent imported messages live in a file beside its
// message base (MSGS.DUP for MSGS), are loaded when the base is opened for
// import and written back when it is closed.
#pragma once

#include "gateway/context.h"

namespace gateway {

// Loads area `areaIndex`'s ring from its duplicate file, creating an empty
// file when there is none. When the ring cannot be allocated, duplicate
// checking is off for the rest of the run and the area counts as a plain
// area (kind 1).
void LoadDupeRing(Context& ctx, int areaIndex);

// True when the current message's checksum is in the window; otherwise it
// is recorded as the newest entry.
bool IsDuplicate(Context& ctx);

// Writes the ring back to area `areaIndex`'s duplicate file.
void SaveDupeRing(Context& ctx, int areaIndex);

}  // namespace gateway
