#include "gateway/store/dupes.h"

#include <algorithm>
#include <new>

#include "gateway/core/commit.h"
#include "gateway/core/output.h"
#include "gateway/store/pcboard.h"
#include "platform/bytes.h"

namespace gateway {
namespace {

// A resident ring of the largest DUPE_CHECK a sysop uses (9999) takes some
// 100 KB; a ring out of memory only its `added`. A ring out of memory is
// looked up in its file (40 KB read from the cache) until it has been used
// this often, then taken in, the least recently used resident ring going
// out: a few hot rings stay in memory, and a hub's hundreds of rings used
// in turn cost a read each rather than a table built each.
constexpr unsigned kTakeInAfter = 32;

std::size_t WindowSize(const Context& ctx) { return std::size_t(std::max<int>(0, ctx.cfg.dupeCheckCount)); }
std::size_t SlotCount(const Context& ctx) { return WindowSize(ctx) + 1; }

std::string DupeFilePath(const Context& ctx, int areaIndex) {
  return BaseMessagePath(ctx.cfg.areas.at(std::size_t(areaIndex))) + ".DUP";
}

std::string TempPath(const Context& ctx, int areaIndex) {
  return BaseMessagePath(ctx.cfg.areas.at(std::size_t(areaIndex))) + ".DU$";
}

// --- The window's hash table ---

std::size_t Home(const DupeRing& ring, std::uint32_t key) {
  // Checksums are CRCs, but a ring file may hold anything: mixed first.
  return std::size_t((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & (ring.table.size() - 1);
}

// An entry of `key`, or the empty entry where it would go.
std::size_t Slot(const DupeRing& ring, std::uint32_t key) {
  const std::size_t mask = ring.table.size() - 1;
  std::size_t i = Home(ring, key);
  while (ring.table[i] != 0 && ring.table[i] != key) i = (i + 1) & mask;
  return i;
}

bool Contains(const DupeRing& ring, std::uint32_t key) { return ring.table[Slot(ring, key)] != 0; }

// A file written elsewhere may hold a checksum twice: each has its entry.
void Add(DupeRing& ring, std::uint32_t key) {
  const std::size_t mask = ring.table.size() - 1;
  std::size_t i = Home(ring, key);
  while (ring.table[i] != 0) i = (i + 1) & mask;
  ring.table[i] = key;
}

void Remove(DupeRing& ring, std::uint32_t key) {
  const std::size_t mask = ring.table.size() - 1;
  std::size_t hole = Slot(ring, key);
  if (ring.table[hole] == 0) return;
  // Linear probing without tombstones: later entries of the run move back
  // into the hole unless they already sit between their home and it.
  ring.table[hole] = 0;
  for (std::size_t i = (hole + 1) & mask; ring.table[i] != 0; i = (i + 1) & mask) {
    const std::size_t home = Home(ring, ring.table[i]);
    if (((i - home) & mask) >= ((i - hole) & mask)) {
      ring.table[hole] = ring.table[i];
      ring.table[i] = 0;
      hole = i;
    }
  }
}

std::size_t TableSize(std::size_t window) {
  std::size_t size = 16;
  while (size < window + window / 2) size *= 2;
  return size;
}

std::size_t ResidentMemory(std::size_t slots) { return slots * 4 + TableSize(slots - 1) * 4; }

bool Resident(const DupeRing& ring) { return !ring.slots.empty(); }

// Slot i of the window counted from the newest.
std::uint32_t& At(DupeRing& ring, std::size_t i) { return ring.slots[(ring.head + i) % ring.slots.size()]; }

// The table from the slots, which start at slot 0.
void IndexRing(DupeRing& ring) {
  ring.head = 0;
  ring.visible = 0;
  std::fill(ring.table.begin(), ring.table.end(), 0);
  const std::size_t window = ring.slots.size() - 1;
  while (ring.visible < window && ring.slots[ring.visible] != 0) Add(ring, ring.slots[ring.visible++]);
}

// Records `checksum` as the newest entry of a resident ring: every slot
// moves one place on, the oldest entry of the window to the last slot,
// whose entry goes.
void Shift(DupeRing& ring, std::uint32_t checksum) {
  const std::size_t window = ring.slots.size() - 1;
  if (ring.visible == window) {
    if (window > 0) Remove(ring, At(ring, window - 1));
  } else {
    ++ring.visible;   // the empty slot that ended the window moves on too
  }
  ring.head = (ring.head + ring.slots.size() - 1) % ring.slots.size();
  ring.slots[ring.head] = checksum;
  if (window > 0) Add(ring, checksum);
}

// The slots of the ring file, `count` of them; a short file (a new area, or
// a larger DUPE_CHECK than before) gives an empty history.
void ReadSlots(Context& ctx, const std::string& path, std::size_t count, std::vector<std::uint8_t>& bytes) {
  bytes.assign(count * 4, 0);
  platform::File file = OpenFile(ctx, path, "rb");
  file.SetUnbuffered();
  if (ReadOrFail(ctx, file, bytes.data(), bytes.size()) != bytes.size()) std::fill(bytes.begin(), bytes.end(), 0);
}

// The ring as it stands, newest first, from its file and `added`.
std::string ComposedBytes(Context& ctx, const DupeRing& ring) {
  const std::size_t count = SlotCount(ctx);
  std::vector<std::uint8_t>& file = ctx.import.dupes.fileBytes;
  const std::size_t fromAdded = std::min(count, ring.added.size());
  if (fromAdded < count) {
    ReadSlots(ctx, DupeFilePath(ctx, ring.area), count, file);
  }
  std::string bytes(count * 4, '\0');
  for (std::size_t i = 0; i < fromAdded; ++i) {
    platform::PutLe32(reinterpret_cast<std::uint8_t*>(&bytes[4 * i]), ring.added[ring.added.size() - 1 - i]);
  }
  std::copy_n(file.begin(), (count - fromAdded) * 4, bytes.begin() + std::ptrdiff_t(4 * fromAdded));
  return bytes;
}

std::string RingBytes(Context& ctx, DupeRing& ring) {
  if (!Resident(ring)) return ComposedBytes(ctx, ring);
  std::string bytes(ring.slots.size() * 4, '\0');
  for (std::size_t i = 0; i < ring.slots.size(); ++i) {
    platform::PutLe32(reinterpret_cast<std::uint8_t*>(&bytes[4 * i]), At(ring, i));
  }
  return bytes;
}

// Reads a resident ring from its file and records what was added since.
void ReadRing(Context& ctx, DupeRing& ring) {
  std::vector<std::uint8_t>& bytes = ctx.import.dupes.fileBytes;
  ReadSlots(ctx, DupeFilePath(ctx, ring.area), ring.slots.size(), bytes);
  for (std::size_t i = 0; i < ring.slots.size(); ++i) ring.slots[i] = platform::GetLe32(&bytes[4 * i]);
  IndexRing(ring);
  for (std::uint32_t checksum : ring.added) Shift(ring, checksum);
}

// --- The filter of a ring out of memory: 8 bits an entry, three probes ---

constexpr int kFilterProbes = 3;

std::uint64_t Mix(std::uint32_t key) {
  std::uint64_t h = std::uint64_t(key) + 0x9E3779B97F4A7C15ull;
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// Bit i of `probe` for `key`, in a filter of `bits` bits.
std::uint64_t FilterBit(std::uint64_t h, int probe, std::uint64_t bits) {
  const std::uint32_t x = std::uint32_t(h) + std::uint32_t(probe) * std::uint32_t(h >> 32);
  return (std::uint64_t(x) * bits) >> 32;
}

void FilterAdd(std::vector<std::uint64_t>& filter, std::uint32_t key) {
  const std::uint64_t bits = filter.size() * 64, h = Mix(key);
  for (int i = 0; i < kFilterProbes; ++i) {
    const std::uint64_t b = FilterBit(h, i, bits);
    filter[b / 64] |= 1ull << (b % 64);
  }
}

bool FilterMayHold(const std::vector<std::uint64_t>& filter, std::uint32_t key) {
  const std::uint64_t bits = filter.size() * 64, h = Mix(key);
  for (int i = 0; i < kFilterProbes; ++i) {
    const std::uint64_t b = FilterBit(h, i, bits);
    if ((filter[b / 64] & (1ull << (b % 64))) == 0) return false;
  }
  return true;
}

// The filter of the file's window and of `added`, sized for what they hold
// and a quarter more (at least the window, up to 1,024), so that the rings
// of a hub's hundreds of areas, most of them far from full, take little;
// built again once that room is used up.
void BuildFilter(Context& ctx, DupeRing& ring) {
  const std::size_t window = WindowSize(ctx);
  std::vector<std::uint8_t>& bytes = ctx.import.dupes.fileBytes;
  ReadSlots(ctx, DupeFilePath(ctx, ring.area), SlotCount(ctx), bytes);
  std::size_t held = 0;
  while (held < window && platform::GetLe32(&bytes[4 * held]) != 0) ++held;
  const std::size_t entries = held + ring.added.size();
  ring.filterRoom = std::max(entries / 4, std::min<std::size_t>(window, 1024));
  try {
    ring.filter.assign((std::max<std::size_t>(entries + ring.filterRoom, 8) * 8 + 63) / 64, 0);
  } catch (const std::bad_alloc&) {
    ring.filter = std::vector<std::uint64_t>();   // every lookup reads the file
    return;
  }
  for (std::size_t i = 0; i < held; ++i) FilterAdd(ring.filter, platform::GetLe32(&bytes[4 * i]));
  for (std::uint32_t checksum : ring.added) FilterAdd(ring.filter, checksum);
  ring.file = platform::IdentityOf(DupeFilePath(ctx, ring.area));
}

// True when `checksum` is in the window of a ring out of memory: among the
// newest of `added`, or in the file's slots that follow them up to the
// first empty one.
bool InFileWindow(Context& ctx, DupeRing& ring, std::uint32_t checksum) {
  const std::size_t window = WindowSize(ctx);
  if (window == 0) return false;
  if (ring.filter.empty()) BuildFilter(ctx, ring);
  if (!ring.filter.empty() && !FilterMayHold(ring.filter, checksum)) return false;
  const std::size_t fromAdded = std::min(window, ring.added.size());
  if (std::find(ring.added.end() - std::ptrdiff_t(fromAdded), ring.added.end(), checksum) != ring.added.end()) {
    return true;
  }
  if (fromAdded == window) return false;
  std::vector<std::uint8_t>& bytes = ctx.import.dupes.fileBytes;
  ReadSlots(ctx, DupeFilePath(ctx, ring.area), SlotCount(ctx), bytes);
  for (std::size_t i = 0; i < window - fromAdded; ++i) {
    const std::uint32_t slot = platform::GetLe32(&bytes[4 * i]);
    if (slot == 0) return false;
    if (slot == checksum) return true;
  }
  return false;
}

DupeRing* FindRing(DupeState& dupes, int areaIndex) {
  if (areaIndex < 0 || std::size_t(areaIndex) >= dupes.ringOf.size() || dupes.ringOf[std::size_t(areaIndex)] < 0) {
    return nullptr;
  }
  return &dupes.rings[std::size_t(dupes.ringOf[std::size_t(areaIndex)])];
}

void PutOut(DupeRing& ring) {
  ring.slots = std::vector<std::uint32_t>();
  ring.table = std::vector<std::uint32_t>();
  ring.filter = std::vector<std::uint64_t>();
  ring.file.reset();
  ring.fileLookups = 0;
}

// Takes `ring` into memory when it fits the budget, putting out the least
// recently used resident rings as needed when `evict`; what they added
// stays with them. False when it stays out.
bool TakeIn(Context& ctx, DupeRing& ring, bool evict) {
  DupeState& dupes = ctx.import.dupes;
  const std::size_t needed = ResidentMemory(SlotCount(ctx));
  for (;;) {
    std::size_t held = 0;
    DupeRing* oldest = nullptr;
    for (DupeRing& r : dupes.rings) {
      if (!Resident(r)) continue;
      held += ResidentMemory(r.slots.size());
      if (&r != &ring && (!oldest || r.lastUse < oldest->lastUse)) oldest = &r;
    }
    if (held + needed <= dupes.residentBudget) break;
    if (!evict || oldest == nullptr) return false;
    PutOut(*oldest);
  }
  try {
    ring.slots.assign(SlotCount(ctx), 0);
    ring.table.assign(TableSize(ring.slots.size() - 1), 0);
  } catch (const std::bad_alloc&) {
    PutOut(ring);
    return false;
  }
  ring.filter = std::vector<std::uint64_t>();
  ReadRing(ctx, ring);
  ring.file = platform::IdentityOf(DupeFilePath(ctx, ring.area));
  ring.fileLookups = 0;
  return true;
}

// Whether the ring's file is to be compared with what the ring was read
// from: once a packet.
bool CheckFileNow(DupeState& dupes, DupeRing& ring) {
  if (ring.fileChecked == dupes.packets) return false;
  ring.fileChecked = dupes.packets;
  return true;
}

}  // namespace

void LoadDupeRing(Context& ctx, int areaIndex) {
  DupeState& dupes = ctx.import.dupes;
  // Without a ring the area's messages are taken unchecked; its kind in
  // the configuration stays as configured.
  if (dupes.allocationFailed) {
    dupes.ringArea = -1;
    return;
  }
  const std::string path = DupeFilePath(ctx, areaIndex);
  DupeRing* ring = FindRing(dupes, areaIndex);
  if (ring == nullptr) {
    try {
      if (dupes.ringOf.size() <= std::size_t(areaIndex)) dupes.ringOf.resize(std::size_t(areaIndex) + 1, -1);
      dupes.rings.emplace_back();
      dupes.ringOf[std::size_t(areaIndex)] = int(dupes.rings.size() - 1);
    } catch (const std::bad_alloc&) {
      dupes.allocationFailed = true;
      ReportError(ctx, "Cannot allocate buffer for duplicate checking");
      return;
    }
    ring = &dupes.rings.back();
    ring->area = areaIndex;
    // Read and append: a missing file is created empty, an existing one is
    // never truncated here.
    OpenFile(ctx, path, "a+b");
    TakeIn(ctx, *ring, false);
  } else if (Resident(*ring) && ring->added.empty()) {
    // A ring that has not changed follows its file, should another program
    // have written it.
    if (CheckFileNow(dupes, *ring)) {
      const std::optional<platform::FileIdentity> now = platform::IdentityOf(path);
      if (ring->file && now != ring->file) ReadRing(ctx, *ring);
      ring->file = now;
    }
  } else if (!Resident(*ring) && !TakeIn(ctx, *ring, false) && !ring->filter.empty() &&
             CheckFileNow(dupes, *ring) && platform::IdentityOf(path) != ring->file) {
    ring->filter = std::vector<std::uint64_t>();   // another program wrote the file: built again
  }
  ring->lastUse = ++dupes.uses;
  dupes.ringArea = areaIndex;
}

bool IsDuplicate(Context& ctx) {
  DupeRing* current = FindRing(ctx.import.dupes, ctx.import.dupes.ringArea);
  if (current == nullptr) return false;
  DupeRing& ring = *current;
  std::uint32_t checksum = ctx.import.message.messageChecksum;
  if (checksum == 0) checksum = 1;   // 0 marks an empty slot

  if (!Resident(ring) && ++ring.fileLookups >= kTakeInAfter) TakeIn(ctx, ring, true);
  if (Resident(ring)) {
    if (ring.slots.size() > 1 && Contains(ring, checksum)) return true;
    Shift(ring, checksum);
  } else if (InFileWindow(ctx, ring, checksum)) {
    return true;
  }
  ring.added.push_back(checksum);
  if (!ring.filter.empty() && ring.filterRoom == 0) {
    ring.filter = std::vector<std::uint64_t>();   // full: built again at the next lookup
  } else if (!ring.filter.empty()) {
    FilterAdd(ring.filter, checksum);
    --ring.filterRoom;
  }
  return false;
}

std::size_t ResidentRingBytes(int count) { return ResidentMemory(std::size_t(std::max(0, count)) + 1); }

void SaveDupeRing(Context& ctx, int areaIndex) {
  DupeRing* ring = FindRing(ctx.import.dupes, areaIndex);
  if (ring == nullptr || (!Resident(*ring) && ring->added.empty())) return;
  const std::string path = DupeFilePath(ctx, areaIndex);
  if (!platform::ReplaceFile(path, TempPath(ctx, areaIndex), RingBytes(ctx, *ring))) FailWrite(ctx, path, errno);
  ring->added.clear();
  ring->filter = std::vector<std::uint64_t>();
  if (Resident(*ring)) ring->file = platform::IdentityOf(path);
}

void PrepareRingCommit(Context& ctx) {
  for (DupeRing& ring : ctx.import.dupes.rings) {
    if (ring.added.empty()) continue;
    std::string content = WriteAside(ctx, TempPath(ctx, ring.area), RingBytes(ctx, ring));
    RenameAtCommit(ctx, TempPath(ctx, ring.area), DupeFilePath(ctx, ring.area), std::move(content));
    ring.added.clear();
    ring.file.reset();   // the renamed file is read as ours next time
    ring.filter = std::vector<std::uint64_t>();
  }
}

}  // namespace gateway
