#include "gateway/dupes.h"

#include <algorithm>
#include <new>

#include "gateway/output.h"
#include "gateway/pcboard.h"
#include "platform/bytes.h"

namespace gateway {
namespace {

std::size_t WindowSize(const Context& ctx) { return std::size_t(std::max<int>(0, ctx.cfg.dupeCheckCount)); }

std::string DupeFilePath(const Context& ctx, int areaIndex) {
  return BaseMessagePath(ctx.cfg.areas.at(std::size_t(areaIndex))) + ".DUP";
}

}  // namespace

void LoadDupeRing(Context& ctx, int areaIndex) {
  DupeState& dupes = ctx.import.dupes;
  AreaRecord& area = ctx.cfg.areas.at(std::size_t(areaIndex));
  if (dupes.dupeRing.empty() && !dupes.allocationFailed) {
    try {
      dupes.dupeRing.assign(WindowSize(ctx) + 1, 0);
    } catch (const std::bad_alloc&) {
      dupes.allocationFailed = true;
      ReportError(ctx, "Cannot allocate buffer for duplicate checking");
    }
  }
  if (dupes.allocationFailed) {
    area.kind = kNormal;
    return;
  }
  const std::size_t window = dupes.dupeRing.size() - 1;

  // Read and append: a missing file is created empty, an existing one is
  // never truncated here.
  platform::File file = OpenFile(ctx, DupeFilePath(ctx, areaIndex), "a+b");
  file.Seek(0);
  std::vector<std::uint8_t> bytes((window + 1) * 4);
  const std::size_t got = file.Read(bytes.data(), bytes.size());
  if (got < bytes.size()) {
    // A short file (a new area, or a larger DUPE_CHECK than before) starts
    // an empty history.
    std::fill(dupes.dupeRing.begin(), dupes.dupeRing.end(), 0);
  } else {
    for (std::size_t i = 0; i <= window; ++i) dupes.dupeRing[i] = platform::GetLe32(&bytes[4 * i]);
  }
  dupes.ringArea = areaIndex;
}

bool IsDuplicate(Context& ctx) {
  std::vector<std::uint32_t>& ring = ctx.import.dupes.dupeRing;
  if (ring.empty()) return false;
  std::uint32_t checksum = ctx.import.message.messageChecksum;
  if (checksum == 0) checksum = 1;   // 0 marks an empty slot

  const std::size_t window = ring.size() - 1;
  for (std::size_t i = 0; i < window && ring[i] != 0; ++i) {
    if (ring[i] == checksum) return true;
  }
  // The oldest entry of the window moves to the last slot.
  std::copy_backward(ring.begin(), ring.begin() + std::ptrdiff_t(window), ring.begin() + std::ptrdiff_t(window) + 1);
  ring[0] = checksum;
  return false;
}

void SaveDupeRing(Context& ctx, int areaIndex) {
  DupeState& dupes = ctx.import.dupes;
  // A ring only ever goes back to the file it came from.
  if (dupes.dupeRing.empty() || dupes.ringArea != areaIndex) return;
  std::vector<std::uint8_t> bytes(dupes.dupeRing.size() * 4);
  for (std::size_t i = 0; i < dupes.dupeRing.size(); ++i) platform::PutLe32(&bytes[4 * i], dupes.dupeRing[i]);
  // Rewritten in place: the file keeps its size, and truncating it each time
  // costs the file system more than the write.
  const std::string path = DupeFilePath(ctx, areaIndex);
  platform::File file = platform::File::Open(path, "r+b");
  if (!file) file = OpenFile(ctx, path, "wb");
  file.Write(bytes.data(), bytes.size());
  if (file.Size() > std::int64_t(bytes.size())) file.Truncate(std::int64_t(bytes.size()));
}

}  // namespace gateway
