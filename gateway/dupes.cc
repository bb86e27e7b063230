#include "gateway/dupes.h"

#include <algorithm>
#include <new>

#include "gateway/commit.h"
#include "gateway/output.h"
#include "gateway/pcboard.h"
#include "platform/bytes.h"

namespace gateway {
namespace {

std::size_t WindowSize(const Context& ctx) { return std::size_t(std::max<int>(0, ctx.cfg.dupeCheckCount)); }

std::string DupeFilePath(const Context& ctx, int areaIndex) {
  return BaseMessagePath(ctx.cfg.areas.at(std::size_t(areaIndex))) + ".DUP";
}

std::string TempPath(const Context& ctx, int areaIndex) {
  return BaseMessagePath(ctx.cfg.areas.at(std::size_t(areaIndex))) + ".DU$";
}

// --- The window's hash table ---

constexpr std::uint64_t kKeyMask = 0xFFFFFFFFull;
constexpr std::uint64_t kOneCount = 1ull << 32;

std::size_t Home(const DupeRing& ring, std::uint32_t key) {
  // Checksums are CRCs, but a ring file may hold anything: mixed first.
  return std::size_t((std::uint64_t(key) * 0x9E3779B97F4A7C15ull) >> 32) & (ring.table.size() - 1);
}

// The entry of `key`, or the empty entry where it would go.
std::size_t Slot(const DupeRing& ring, std::uint32_t key) {
  const std::size_t mask = ring.table.size() - 1;
  std::size_t i = Home(ring, key);
  while (ring.table[i] != 0 && std::uint32_t(ring.table[i] & kKeyMask) != key) i = (i + 1) & mask;
  return i;
}

bool Contains(const DupeRing& ring, std::uint32_t key) { return ring.table[Slot(ring, key)] != 0; }

// A file written elsewhere may hold a checksum twice: entries count.
void Add(DupeRing& ring, std::uint32_t key) {
  std::uint64_t& entry = ring.table[Slot(ring, key)];
  entry = entry == 0 ? (kOneCount | key) : entry + kOneCount;
}

void Remove(DupeRing& ring, std::uint32_t key) {
  const std::size_t mask = ring.table.size() - 1;
  std::size_t hole = Slot(ring, key);
  if (ring.table[hole] == 0) return;
  if ((ring.table[hole] >> 32) > 1) {
    ring.table[hole] -= kOneCount;
    return;
  }
  // Linear probing without tombstones: later entries of the run move back
  // into the hole unless they already sit between their home and it.
  ring.table[hole] = 0;
  for (std::size_t i = (hole + 1) & mask; ring.table[i] != 0; i = (i + 1) & mask) {
    const std::size_t home = Home(ring, std::uint32_t(ring.table[i] & kKeyMask));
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

std::size_t RingMemory(const DupeRing& ring) { return ring.slots.size() * 4 + ring.table.size() * 8; }

std::size_t RingMemory(std::size_t slots) { return slots * 4 + TableSize(slots - 1) * 8; }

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

std::string RingBytes(DupeRing& ring) {
  std::string bytes(ring.slots.size() * 4, '\0');
  for (std::size_t i = 0; i < ring.slots.size(); ++i) {
    platform::PutLe32(reinterpret_cast<std::uint8_t*>(&bytes[4 * i]), At(ring, i));
  }
  return bytes;
}

void WriteTemp(Context& ctx, DupeRing& ring) {
  ring.tempContent = WriteAside(ctx, TempPath(ctx, ring.area), RingBytes(ring));
}

// Reads a ring from `path`. A short file (a new area, or a larger DUPE_CHECK
// than before) starts an empty history.
void ReadRing(Context& ctx, DupeRing& ring, const std::string& path) {
  std::fill(ring.slots.begin(), ring.slots.end(), 0);
  platform::File file = OpenFile(ctx, path, "rb");
  std::vector<std::uint8_t> bytes(ring.slots.size() * 4);
  if (ReadOrFail(ctx, file, bytes.data(), bytes.size()) == bytes.size()) {
    for (std::size_t i = 0; i < ring.slots.size(); ++i) ring.slots[i] = platform::GetLe32(&bytes[4 * i]);
  }
  IndexRing(ring);
}

DupeRing* FindRing(DupeState& dupes, int areaIndex) {
  for (DupeRing& ring : dupes.rings) {
    if (ring.area == areaIndex) return &ring;
  }
  return nullptr;
}

// Puts rings out of memory, oldest first, until one more fits the budget.
// A changed ring goes to its temporary file until the commit.
void MakeRoom(Context& ctx, std::size_t needed) {
  DupeState& dupes = ctx.import.dupes;
  for (;;) {
    std::size_t held = 0;
    DupeRing* oldest = nullptr;
    for (DupeRing& ring : dupes.rings) {
      held += RingMemory(ring);
      if (ring.slots.empty() || ring.area == dupes.ringArea) continue;
      if (!oldest || ring.lastUse < oldest->lastUse) oldest = &ring;
    }
    if (held + needed <= dupes.budget || oldest == nullptr) break;
    if (oldest->dirty) {
      WriteTemp(ctx, *oldest);
      oldest->inTemp = true;
      oldest->dirty = false;
    }
    oldest->slots = std::vector<std::uint32_t>();
    oldest->table = std::vector<std::uint64_t>();
  }
  std::erase_if(dupes.rings, [](const DupeRing& ring) { return ring.slots.empty() && !ring.inTemp; });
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
  if (ring && !ring->slots.empty()) {
    // A ring that has not changed follows its file, should another program
    // have written it.
    if (!ring->dirty && !ring->inTemp) {
      const std::optional<platform::FileIdentity> now = platform::IdentityOf(path);
      if (ring->file && now != ring->file) ReadRing(ctx, *ring, path);
      ring->file = now;
    }
    ring->lastUse = ++dupes.uses;
    dupes.ringArea = areaIndex;
    return;
  }

  const std::size_t slots = WindowSize(ctx) + 1;
  dupes.ringArea = -1;
  MakeRoom(ctx, RingMemory(slots));
  ring = FindRing(dupes, areaIndex);
  if (ring == nullptr) {
    dupes.rings.emplace_back();
    ring = &dupes.rings.back();
    ring->area = areaIndex;
  }
  try {
    ring->slots.assign(slots, 0);
    ring->table.assign(TableSize(slots - 1), 0);
  } catch (const std::bad_alloc&) {
    dupes.allocationFailed = true;
    std::erase_if(dupes.rings, [&](const DupeRing& r) { return r.area == areaIndex && !r.inTemp; });
    ReportError(ctx, "Cannot allocate buffer for duplicate checking");
    return;
  }
  if (ring->inTemp) {
    ReadRing(ctx, *ring, TempPath(ctx, areaIndex));
    ring->dirty = true;
    ring->inTemp = false;
  } else {
    // Read and append: a missing file is created empty, an existing one is
    // never truncated here.
    OpenFile(ctx, path, "a+b");
    ReadRing(ctx, *ring, path);
    ring->file = platform::IdentityOf(path);
  }
  ring->lastUse = ++dupes.uses;
  dupes.ringArea = areaIndex;
}

bool IsDuplicate(Context& ctx) {
  DupeRing* current = FindRing(ctx.import.dupes, ctx.import.dupes.ringArea);
  if (current == nullptr || current->slots.empty()) return false;
  DupeRing& ring = *current;
  std::uint32_t checksum = ctx.import.message.messageChecksum;
  if (checksum == 0) checksum = 1;   // 0 marks an empty slot

  const std::size_t window = ring.slots.size() - 1;
  if (window > 0 && Contains(ring, checksum)) return true;
  // Every slot moves one place on: the oldest entry of the window to the
  // last slot, whose entry goes.
  if (ring.visible == window) {
    if (window > 0) Remove(ring, At(ring, window - 1));
  } else {
    ++ring.visible;   // the empty slot that ended the window moves on too
  }
  ring.head = (ring.head + ring.slots.size() - 1) % ring.slots.size();
  ring.slots[ring.head] = checksum;
  if (window > 0) Add(ring, checksum);
  ring.dirty = true;
  return false;
}

void SaveDupeRing(Context& ctx, int areaIndex) {
  DupeRing* ring = FindRing(ctx.import.dupes, areaIndex);
  if (ring == nullptr || ring->slots.empty()) return;
  const std::string path = DupeFilePath(ctx, areaIndex);
  if (!platform::ReplaceFile(path, TempPath(ctx, areaIndex), RingBytes(*ring))) FailWrite(ctx, path, errno);
  ring->dirty = false;
  ring->file = platform::IdentityOf(path);
}

void PrepareRingCommit(Context& ctx) {
  for (DupeRing& ring : ctx.import.dupes.rings) {
    if (!ring.dirty && !ring.inTemp) continue;
    if (ring.dirty) WriteTemp(ctx, ring);
    RenameAtCommit(ctx, TempPath(ctx, ring.area), DupeFilePath(ctx, ring.area), std::move(ring.tempContent));
    ring.tempContent.clear();
    ring.dirty = false;
    ring.inTemp = false;
    ring.file.reset();   // the renamed file is read as ours next time
  }
  std::erase_if(ctx.import.dupes.rings, [](const DupeRing& ring) { return ring.slots.empty() && !ring.inTemp; });
}

}  // namespace gateway
