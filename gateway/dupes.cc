#include "gateway/dupes.h"

#include <algorithm>
#include <new>

#include "gateway/commit.h"
#include "gateway/output.h"
#include "gateway/pcboard.h"
#include "platform/bytes.h"

namespace gateway {
namespace {

// Rings held in memory at once, in bytes: two hundred of the largest
// DUPE_CHECK a sysop uses (9999); a hub's thousand dupe-checked areas would
// hold 40 MB.
constexpr std::size_t kRingBudget = 8 << 20;

std::size_t WindowSize(const Context& ctx) { return std::size_t(std::max<int>(0, ctx.cfg.dupeCheckCount)); }

std::string DupeFilePath(const Context& ctx, int areaIndex) {
  return BaseMessagePath(ctx.cfg.areas.at(std::size_t(areaIndex))) + ".DUP";
}

std::string TempPath(const Context& ctx, int areaIndex) {
  return BaseMessagePath(ctx.cfg.areas.at(std::size_t(areaIndex))) + ".DU$";
}

std::string RingBytes(const DupeRing& ring) {
  std::string bytes(ring.slots.size() * 4, '\0');
  for (std::size_t i = 0; i < ring.slots.size(); ++i) {
    platform::PutLe32(reinterpret_cast<std::uint8_t*>(&bytes[4 * i]), ring.slots[i]);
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
  if (ReadOrFail(ctx, file, bytes.data(), bytes.size()) < bytes.size()) return;
  for (std::size_t i = 0; i < ring.slots.size(); ++i) ring.slots[i] = platform::GetLe32(&bytes[4 * i]);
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
      held += ring.slots.size() * 4;
      if (ring.slots.empty() || ring.area == dupes.ringArea) continue;
      if (!oldest || ring.lastUse < oldest->lastUse) oldest = &ring;
    }
    if (held + needed <= kRingBudget || oldest == nullptr) break;
    if (oldest->dirty) {
      WriteTemp(ctx, *oldest);
      oldest->inTemp = true;
      oldest->dirty = false;
    }
    oldest->slots = std::vector<std::uint32_t>();
  }
  std::erase_if(dupes.rings, [](const DupeRing& ring) { return ring.slots.empty() && !ring.inTemp; });
}

}  // namespace

void LoadDupeRing(Context& ctx, int areaIndex) {
  DupeState& dupes = ctx.import.dupes;
  AreaRecord& area = ctx.cfg.areas.at(std::size_t(areaIndex));
  if (dupes.allocationFailed) {
    area.kind = kNormal;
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
  MakeRoom(ctx, slots * 4);
  ring = FindRing(dupes, areaIndex);
  if (ring == nullptr) {
    dupes.rings.emplace_back();
    ring = &dupes.rings.back();
    ring->area = areaIndex;
  }
  try {
    ring->slots.assign(slots, 0);
  } catch (const std::bad_alloc&) {
    dupes.allocationFailed = true;
    std::erase_if(dupes.rings, [&](const DupeRing& r) { return r.area == areaIndex && !r.inTemp; });
    ReportError(ctx, "Cannot allocate buffer for duplicate checking");
    area.kind = kNormal;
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
  std::vector<std::uint32_t>& ring = current->slots;
  std::uint32_t checksum = ctx.import.message.messageChecksum;
  if (checksum == 0) checksum = 1;   // 0 marks an empty slot

  const std::size_t window = ring.size() - 1;
  for (std::size_t i = 0; i < window && ring[i] != 0; ++i) {
    if (ring[i] == checksum) return true;
  }
  // The oldest entry of the window moves to the last slot.
  std::copy_backward(ring.begin(), ring.begin() + std::ptrdiff_t(window), ring.begin() + std::ptrdiff_t(window) + 1);
  ring[0] = checksum;
  current->dirty = true;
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
