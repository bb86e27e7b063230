#include "gateway/store/pcboard.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/store/dupes.h"

namespace gateway {
namespace {

constexpr int kLockAttempts = 29;
// Values of 2^24 and more do not occur in a base; larger exponents are read
// as the largest supported number, which keeps record arithmetic in range.
constexpr std::int32_t kMaxMbfValue = 0xFFFFFF;

constexpr std::string_view kMonthNames = "JanFebMarAprMayJunJulAugSepOctNovDec";

// Character i of a packet date, a blank where the string is too short.
char DateChar(std::string_view date, std::size_t i) { return i < date.size() ? date[i] : ' '; }

void PutBlankPadded(std::uint8_t* p, std::size_t width, std::string_view text) {
  for (std::size_t i = 0; i < width; ++i) {
    p[i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
  }
}

std::string GetFixed(const std::uint8_t* p, std::size_t width) {
  return std::string(reinterpret_cast<const char*>(p), width);
}

// The first 25 characters of a name with a-z upper-cased.
std::string HeaderName(std::string_view name) { return AsciiUpper(name.substr(0, 25)); }

AreaRecord* AreaAt(Context& ctx, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= ctx.cfg.areas.size()) return nullptr;
  return &ctx.cfg.areas[static_cast<std::size_t>(index)];
}

std::string SpecialBasePath(const Configuration& cfg, int kind) {
  return kind == kLostBase ? platform::NativePath(cfg.lostMailPath + "LOST")
                           : platform::NativePath(cfg.netMailPath + "MATRIX");
}

// The index position of the next entry from the header numbers; a damaged
// header never sends it before the start of the file.
std::int64_t NextEntryPosition(std::int32_t high, std::int32_t low) {
  return std::max<std::int64_t>(0, (std::int64_t(high) - low + 1) * 4);
}

// Up to 29 attempts at the DOS record lock on bytes 16-21, each failure
// shown in place on the console line.
template <typename TryLock>
void LockWithRetries(Context& ctx, const std::string& path, TryLock tryLock) {
  for (int attempt = 1;; ++attempt) {
    if (tryLock()) return;
    const int error = errno;
    ctx.console.SaveCursor();
    ctx.console.Printf("Cannot lock message base, retry (%d)...", attempt);
    ctx.console.RestoreCursor();
    ctx.console.SendPending();
    ctx.env.SleepMilliseconds(ctx.lockRetryMilliseconds);
    if (attempt == kLockAttempts) {
      ctx.console.Write("\n");
      FailWithSystemError(ctx, "Cannot lock " + path, error);
    }
  }
}

void LockBase(Context& ctx, BaseFiles& files) {
  LockWithRetries(ctx, files.messagesPath, [&] { return files.messages.TryLock(kLockOffset, kLockLength); });
  files.locked = true;
}

void CloseFiles(BaseFiles& files) {
  files.index.Close();
  if (files.locked) files.messages.Unlock(kLockOffset, kLockLength);
  files.messages.Close();
  files = BaseFiles{};
}

// --- Bases open for appending ---

using HeaderCounts = std::array<std::uint8_t, kHeaderCountsSize>;


std::int64_t RecordStart(std::int64_t record) { return (record - 1) * std::int64_t(kPcbRecordSize); }

// A message starts on a record boundary; a message file whose length is not
// a multiple of 128 keeps its odd tail.
std::int64_t NextMessageStart(std::int64_t fileSize) {
  const std::int64_t record =
      std::max<std::int64_t>(2, (fileSize + std::int64_t(kPcbRecordSize) - 1) / std::int64_t(kPcbRecordSize) + 1);
  return RecordStart(record);
}

HeaderCounts CountsOf(const AppendBase& base) {
  HeaderCounts counts = base.onDisk;   // lowMessage goes back as it was read
  const MbfBytes high = LongToMbf(base.highMessage);
  const MbfBytes active = LongToMbf(base.activeMessages);
  std::copy(high.begin(), high.end(), counts.begin() + kHighMessageOffset);
  std::copy(active.begin(), active.end(), counts.begin() + kActiveMessagesOffset);
  return counts;
}

void ParseCounts(AppendBase& base) {
  base.highMessage = MbfToLong(&base.onDisk[kHighMessageOffset]);
  base.lowMessage = MbfToLong(&base.onDisk[kLowMessageOffset]);
  base.activeMessages = MbfToLong(&base.onDisk[kActiveMessagesOffset]);
}

// Reads the header counts and where the files end. `again`: the base was
// open before; what it held stays unless another program changed the base.
void ReadCounts(Context& ctx, AppendBase& base, bool again) {
  HeaderCounts counts{};
  errno = 0;
  const std::int64_t got = base.messages.ReadAt(counts.data(), counts.size(), 0);
  if (got < 4) FailWithSystemError(ctx, "Cannot read from " + base.path, errno ? errno : ENODATA);
  const std::int64_t size = base.messages.Size();
  const std::int64_t indexSize = base.index.Size();
  if (size < 0 || indexSize < 0) FailWithSystemError(ctx, "Cannot read from " + base.path, errno);
  if (again && counts == base.onDisk) {
    base.end = std::max(base.end, NextMessageStart(size));
    base.indexSize = std::max(base.indexSize, indexSize);
    return;
  }
  base.onDisk = counts;
  ParseCounts(base);
  base.end = NextMessageStart(size);
  base.indexSize = indexSize;
}

// What keeps a base from being opened that the sysop mends: the run goes on
// without it. Anything else (EIO, no descriptors left) ends the run.
bool Unavailable(int error) {
  return error == ENOENT || error == ENOTDIR || error == EACCES || error == EPERM || error == EROFS ||
         error == ELOOP;
}

void OpenAppendFiles(Context& ctx, AppendBase& base, bool again) {
  if (std::find(ctx.bases.open.begin(), ctx.bases.open.end(), &base) == ctx.bases.open.end()) {
    ctx.bases.open.push_back(&base);
  }
  // Opened again, a base's files are where they were found the first time.
  base.messages = again && !base.resolvedPath.empty() ? platform::Handle::OpenResolved(base.resolvedPath, O_RDWR)
                                                      : platform::Handle::Open(base.path, O_RDWR);
  if (!base.messages && !again && base.areaIndex < ctx.cfg.areaCount && Unavailable(errno)) {
    throw BaseUnavailable{base.path, errno};
  }
  if (!base.messages) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, base.path), errno);
  base.resolvedPath = base.messages.Path();
  if (ctx.cfg.networkMode) {
    LockWithRetries(ctx, base.path, [&] { return base.messages.TryLock(kLockOffset, kLockLength); });
    base.locked = true;
  }
  ctx.console.ClearToEndOfLine();
  base.index = again && !base.resolvedIndex.empty() ? platform::Handle::OpenResolved(base.resolvedIndex, O_RDWR)
                                                    : platform::Handle::Open(base.path + ".NDX", O_RDWR);
  if (!base.index && !again && base.areaIndex < ctx.cfg.areaCount && Unavailable(errno)) {
    throw BaseUnavailable{base.path + ".NDX", errno};
  }
  if (!base.index) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, base.path + ".NDX"), errno);
  base.resolvedIndex = base.index.Path();
  ReadCounts(ctx, base, again);
  base.stale = false;
}

// Records of all bases are held together in one arena up to this many
// bytes, then those of the bases that hold the most are written base by
// base, as few calls as the records that follow each other in a file
// allow (see WriteLargest); index entries, four bytes a message, are held
// by each base up to kEntriesFlush. Once a base has kWritebackBytes written
// that the disk was not started on, it is started on them, so that it works
// while the run goes on and the commit's fdatasync finds little left to
// write. A base given less waits: a hub's thousand bases started at every
// write of the arena, a few KB each, would cost a call each time and the
// run would wait on the disk's queue.
constexpr std::size_t kArenaBytes = 3 << 20;
constexpr std::int64_t kWritebackBytes = 256 << 10;
constexpr std::size_t kEntriesFlush = 1024;
constexpr int kVectorsPerWrite = 64;
// What a base holds on average when a full arena is written whole.
constexpr std::size_t kLargeRun = 64 << 10;

// Writes `count` pieces of the arena that follow each other in the message
// file of `base`, up to 64 pieces a call.
void WritePieces(Context& ctx, AppendBase& base, const HeldRecords* pieces, std::size_t count) {
  std::string& arena = ctx.bases.arena;
  std::size_t i = 0;
  while (i < count) {
    iovec vectors[kVectorsPerWrite];
    int used = 0;
    std::int64_t offset = pieces[i].offset;
    for (; i < count && used < kVectorsPerWrite; ++i, ++used) {
      vectors[used].iov_base = arena.data() + pieces[i].at;
      vectors[used].iov_len = pieces[i].size;
    }
    iovec* next = vectors;
    while (used > 0) {
      const ssize_t n = ::pwritev(base.messages.Fd(), next, used, off_t(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) FailWrite(ctx, base.messages.Path(), n == 0 ? ENOSPC : errno);
      offset += n;
      for (std::size_t done = std::size_t(n); used > 0 && done > 0;) {
        if (done < next->iov_len) {
          next->iov_base = static_cast<char*>(next->iov_base) + done;
          next->iov_len -= done;
          done = 0;
        } else {
          done -= next->iov_len;
          ++next;
          --used;
        }
      }
    }
  }
}

// Writes `pieces`, grouped base by base, each run of records that follow
// each other in a file with one call, to be synced at the commit.
void WriteGrouped(Context& ctx, const std::vector<HeldRecords>& pieces) {
  for (std::size_t i = 0; i < pieces.size();) {
    AppendBase& base = *pieces[i].base;
    std::size_t j = i + 1;
    while (j < pieces.size() && pieces[j].base == &base &&
           pieces[j].offset == pieces[j - 1].offset + std::int64_t(pieces[j - 1].size)) {
      ++j;
    }
    WritePieces(ctx, base, &pieces[i], j - i);
    if (base.writebackFrom < 0) base.writebackFrom = pieces[i].offset;
    const std::int64_t written = pieces[j - 1].offset + std::int64_t(pieces[j - 1].size);
    if (written - base.writebackFrom >= kWritebackBytes) {
      platform::StartWriteback(base.messages.Fd(), base.writebackFrom, written - base.writebackFrom);
      base.writebackFrom = written;
    }
    if (j == pieces.size() || pieces[j].base != &base) {
      base.heldFrom = -1;
      SyncAppendAtCommit(ctx, base.path);
    }
    i = j;
  }
}

// Writes the records held for `only`, or for every base: base by base in
// the order they were first used, each run of records that follow each
// other in a file with one call, to be synced at the commit.
void WriteHeld(Context& ctx, AppendBase* only) {
  std::vector<HeldRecords>& held = ctx.bases.held;
  if (held.empty() || (only && only->heldFrom < 0)) return;
  std::vector<HeldRecords> mine;
  if (only) {
    std::copy_if(held.begin(), held.end(), std::back_inserter(mine), [&](const HeldRecords& h) { return h.base == only; });
  } else {
    std::stable_sort(held.begin(), held.end(),
                     [](const HeldRecords& a, const HeldRecords& b) { return a.base->serial < b.base->serial; });
  }
  WriteGrouped(ctx, only ? mine : held);
  if (only) {
    std::erase_if(held, [&](const HeldRecords& h) { return h.base == only; });
  } else {
    held.clear();
  }
  if (held.empty()) ctx.bases.arena.clear();
}

// Makes room in a full arena: the records of the bases that hold the most
// are written, until at least half the arena is free, and the others move
// to the front of it. A base's records thus wait until they are among the
// largest runs, so that a hub's thousand bases each get one call for many
// messages in place of one call a message.
void WriteLargest(Context& ctx) {
  std::string& arena = ctx.bases.arena;
  std::vector<HeldRecords>& held = ctx.bases.held;
  std::vector<std::pair<AppendBase*, std::size_t>> totals;
  {
    std::vector<HeldRecords> byBase = held;
    std::sort(byBase.begin(), byBase.end(),
              [](const HeldRecords& a, const HeldRecords& b) { return a.base->serial < b.base->serial; });
    for (const HeldRecords& h : byBase) {
      if (totals.empty() || totals.back().first != h.base) totals.emplace_back(h.base, 0);
      totals.back().second += h.size;
    }
  }
  // A few bases already get large runs each: all of it goes, and nothing
  // is moved.
  if (totals.size() * kLargeRun <= arena.size()) {
    WriteHeld(ctx, nullptr);
    return;
  }
  std::sort(totals.begin(), totals.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first->serial < b.first->serial;
  });
  std::vector<AppendBase*> chosen;
  std::size_t freed = 0;
  for (const auto& [base, bytes] : totals) {
    if (freed >= arena.size() / 2) break;
    chosen.push_back(base);
    freed += bytes;
  }
  std::sort(chosen.begin(), chosen.end());
  const auto isChosen = [&](const AppendBase* base) { return std::binary_search(chosen.begin(), chosen.end(), base); };
  std::vector<HeldRecords> out, kept;
  for (const HeldRecords& h : held) (isChosen(h.base) ? out : kept).push_back(h);
  std::stable_sort(out.begin(), out.end(),
                   [](const HeldRecords& a, const HeldRecords& b) { return a.base->serial < b.base->serial; });
  WriteGrouped(ctx, out);
  // The kept pieces stay in the order appended, each moved to lower bytes.
  std::size_t to = 0;
  for (HeldRecords& h : kept) {
    if (h.at != to) std::memmove(arena.data() + to, arena.data() + h.at, h.size);
    h.at = to;
    to += h.size;
  }
  arena.resize(to);
  held = std::move(kept);
}

void WriteEntries(Context& ctx, AppendBase& base) {
  if (base.entries.empty()) return;
  WriteAtOrFail(ctx, base.index, base.entries, base.entriesAt);
  base.entries.clear();
  SyncAppendAtCommit(ctx, base.path + ".NDX");
}

// Writes what the base holds in memory, to be synced at the commit.
void WritePending(Context& ctx, AppendBase& base) {
  WriteHeld(ctx, &base);
  WriteEntries(ctx, base);
}

bool Dirty(const AppendBase& base) { return base.firstRecord != 0; }

void CloseAppendFiles(AppendBase& base) {
  base.index.Close();
  if (base.locked) base.messages.Unlock(kLockOffset, kLockLength);
  base.locked = false;
  base.messages.Close();
}

bool InUse(const Context& ctx, const AppendBase& base) {
  const int special = ctx.bases.special == kLostBase     ? ctx.cfg.LostArea()
                      : ctx.bases.special == kMatrixBase ? ctx.cfg.NetmailArea()
                                                         : -1;
  return base.lastUse == ctx.bases.uses || base.areaIndex == ctx.bases.openArea || base.areaIndex == special;
}

// Makes room for one more open base. A base with uncommitted messages keeps
// its lock until its header is written, so with NETWORK on it is only
// closed after a commit: until the next commit point (between two messages)
// the cache holds one more. `keep` is about to be opened again.
void MakeRoom(Context& ctx) {
  std::vector<AppendBase*>& open = ctx.bases.open;
  while (open.size() >= std::max<std::size_t>(1, ctx.openBaseLimit)) {
    auto oldest = open.end();
    for (auto it = open.begin(); it != open.end(); ++it) {
      if (InUse(ctx, **it)) continue;
      if (oldest == open.end() || (*it)->lastUse < (*oldest)->lastUse) oldest = it;
    }
    if (oldest == open.end()) return;
    AppendBase& base = **oldest;
    if (Dirty(base) && ctx.cfg.networkMode) {
      ctx.commit.wanted = true;
      return;
    }
    WritePending(ctx, base);
    CloseAppendFiles(base);
    open.erase(oldest);
    std::string().swap(base.entries);
  }
}

void AddIndexEntry(Context& ctx, AppendBase& base, std::int64_t position, std::int32_t record) {
  // Entry k stays at byte 4k: an entry that falls at the end of the index
  // first extends it by one zero-filled step.
  if (position == base.indexSize) {
    WriteEntries(ctx, base);
    const std::string zeros(static_cast<std::size_t>(kIndexStep), '\0');
    WriteAtOrFail(ctx, base.index, zeros, base.indexSize);
    SyncAppendAtCommit(ctx, base.path + ".NDX");
    base.indexSize += kIndexStep;
  }
  if (!base.entries.empty() && (base.entriesAt + std::int64_t(base.entries.size()) != position ||
                                 base.entries.size() >= kEntriesFlush)) {
    WriteEntries(ctx, base);
  }
  if (base.entries.empty()) base.entriesAt = position;
  const MbfBytes entry = LongToMbf(record);
  base.entries.append(reinterpret_cast<const char*>(entry.data()), entry.size());
  base.indexSize = std::max(base.indexSize, position + 4);
}

// Appends to the records held in the arena; a full arena is written first.
void AddData(Context& ctx, AppendBase& base, std::string_view bytes) {
  std::string& arena = ctx.bases.arena;
  std::vector<HeldRecords>& held = ctx.bases.held;
  if (!held.empty() && arena.size() + bytes.size() > kArenaBytes) WriteLargest(ctx);
  // Still no room: a message larger than what the largest bases held.
  if (!held.empty() && arena.size() + bytes.size() > kArenaBytes) WriteHeld(ctx, nullptr);
  if (arena.capacity() < kArenaBytes) arena.reserve(kArenaBytes);
  HeldRecords* last = held.empty() ? nullptr : &held.back();
  if (last && last->base == &base && last->offset + std::int64_t(last->size) == base.end &&
      last->at + last->size == arena.size()) {
    last->size += bytes.size();
  } else {
    held.push_back(HeldRecords{&base, base.end, arena.size(), bytes.size()});
  }
  if (base.heldFrom < 0) base.heldFrom = base.end;
  arena.append(bytes);
  base.end += std::int64_t(bytes.size());
}

void WriteMessage(Context& ctx, AppendBase& base, std::uint8_t status, std::string_view firstLine,
                  const PcbMessageFields& fields, std::string_view text, bool imported) {
  std::string body;
  body.reserve(std::min(firstLine.size() + text.size(), kMaxPcbText) + 2 * kPcbRecordSize);
  body.append(firstLine).append(text);
  if (body.size() > kMaxPcbText) body.resize(kMaxPcbText);

  const std::int64_t record = base.end / std::int64_t(kPcbRecordSize) + 1;
  AddIndexEntry(ctx, base, NextEntryPosition(base.highMessage, base.lowMessage), static_cast<std::int32_t>(record));
  const std::int32_t highBefore = base.highMessage;
  base.highMessage += 1;
  base.activeMessages += 1;
  if (base.firstRecord == 0) base.firstRecord = record;

  PcbMessageHeader header;
  header.status = status;
  header.messageNumber = base.highMessage;
  header.blockCount = static_cast<std::uint8_t>(body.size() / kPcbRecordSize + 2);
  const PcbDate date = ConvertPacketDate(fields.dateTime);
  header.date = date.date;
  header.time = date.time;
  header.toName = HeaderName(fields.toName);
  header.fromName = HeaderName(fields.fromName);
  header.subject = fields.subject.substr(0, 25);
  header.imported = imported;
  const PcbHeaderBytes bytes = EncodeMessageHeader(header);

  const std::size_t padding = header.blockCount * kPcbRecordSize - kPcbRecordSize - body.size();
  body.insert(0, reinterpret_cast<const char*>(bytes.data()), bytes.size());
  body.append(padding, ' ');
  AddData(ctx, base, body);

  // The pointer follows the imported messages only while it stands at the
  // top: local messages still to be exported keep it where it is, and the
  // export passes over imported ones by their mark.
  if (AreaRecord* area = AreaAt(ctx, base.areaIndex)) {
    const std::int32_t next = std::max({area->lastRead, base.lowMessage, std::int32_t(1)});
    if (base.areaIndex == ctx.cfg.LostArea() || next > highBefore) {
      area->lastRead = std::max(area->lastRead, base.highMessage + 1);
    }
  }
}

AppendBase* FindAppendBase(Context& ctx, const std::string& path) {
  const auto found = ctx.bases.appending.find(path);
  return found == ctx.bases.appending.end() ? nullptr : found->second.get();
}

// Appends an interrupted run's committed messages, records [first, last],
// again behind what another program appended meanwhile: new numbers, new
// index entries, the counts that result.
void Relink(Context& ctx, platform::Handle& messages, platform::Handle& index, const JournalStep& step,
            HeaderCounts counts) {
  AppendBase base;
  base.path = step.path;
  base.onDisk = counts;
  ParseCounts(base);
  base.indexSize = index.Size();
  // Appended again already, when a message numbered after the stopped run's
  // first one points at its first record.
  const std::int32_t before = MbfToLong(reinterpret_cast<const std::uint8_t*>(step.bytes.data()) + kHighMessageOffset);
  for (std::int32_t n = std::max(before, base.lowMessage - 1) + 1; n <= base.highMessage; ++n) {
    std::uint8_t entry[4];
    const std::int64_t got = index.ReadAt(entry, sizeof entry, NextEntryPosition(n - 1, base.lowMessage));
    if (got < 0) FailWithSystemError(ctx, "Cannot read from " + step.path + ".NDX", errno);
    if (got != 4) break;
    if (MbfToLong(entry) == step.first) return;
  }
  int relinked = 0;
  for (std::int64_t record = step.first; record <= step.last;) {
    std::uint8_t raw[kPcbRecordSize];
    const std::int64_t got = messages.ReadAt(raw, sizeof raw, RecordStart(record));
    if (got < 0) FailWithSystemError(ctx, "Cannot read from " + step.path, errno);
    if (got != std::int64_t(sizeof raw) || raw[9] == 0) break;
    base.highMessage += 1;
    base.activeMessages += 1;
    const MbfBytes number = LongToMbf(base.highMessage);
    WriteAtOrFail(ctx, messages, std::string_view(reinterpret_cast<const char*>(number.data()), number.size()),
                  RecordStart(record) + 1);
    const std::int64_t position = NextEntryPosition(base.highMessage - 1, base.lowMessage);
    if (position >= base.indexSize) {
      const std::string zeros(static_cast<std::size_t>(position + kIndexStep - base.indexSize), '\0');
      WriteAtOrFail(ctx, index, zeros, base.indexSize);
      base.indexSize += std::int64_t(zeros.size());
    }
    const MbfBytes entry = LongToMbf(static_cast<std::int32_t>(record));
    WriteAtOrFail(ctx, index, std::string_view(reinterpret_cast<const char*>(entry.data()), entry.size()), position);
    record += raw[9];
    ++relinked;
  }
  const HeaderCounts after = CountsOf(base);
  WriteAtOrFail(ctx, messages, std::string_view(reinterpret_cast<const char*>(after.data()), after.size()), 0);
  SyncAtCommit(ctx, step.path + ".NDX");
  NewLogEntry(ctx);
  LogWrite(ctx, Format("Recovery : %s was changed meanwhile, %d messages appended again", step.path.c_str(), relinked));
}

}  // namespace

std::int32_t MbfToLong(const std::uint8_t* bytes) {
  const int exponent = bytes[3];
  if (exponent <= 128) return 0;
  if (exponent > 152) return kMaxMbfValue;
  const std::uint32_t mantissa =
      std::uint32_t(bytes[0]) | (std::uint32_t(bytes[1]) << 8) | (std::uint32_t(bytes[2] | 0x80) << 16);
  return static_cast<std::int32_t>(mantissa >> (152 - exponent));
}

MbfBytes LongToMbf(std::int32_t value) {
  MbfBytes bytes{};
  if (value == 0) return bytes;
  const std::uint32_t magnitude = value < 0 ? 0u - std::uint32_t(value) : std::uint32_t(value);
  const int bits = std::bit_width(magnitude);
  const std::uint32_t mantissa = bits <= 24 ? magnitude << (24 - bits) : magnitude >> (bits - 24);
  bytes[0] = static_cast<std::uint8_t>(mantissa);
  bytes[1] = static_cast<std::uint8_t>(mantissa >> 8);
  bytes[2] = static_cast<std::uint8_t>(((mantissa >> 16) & 0x7F) | (value < 0 ? 0x80 : 0));
  bytes[3] = static_cast<std::uint8_t>(128 + bits);
  return bytes;
}

PcbHeaderBytes EncodeMessageHeader(const PcbMessageHeader& h) {
  PcbHeaderBytes b{};   // bytes 122-127 stay zero but for the import mark
  b[0] = h.status;
  const MbfBytes number = LongToMbf(h.messageNumber);
  const MbfBytes reference = LongToMbf(h.referenceNumber);
  std::copy(number.begin(), number.end(), b.begin() + 1);
  std::copy(reference.begin(), reference.end(), b.begin() + 5);
  b[9] = h.blockCount;
  PutBlankPadded(&b[10], 8, h.date);
  PutBlankPadded(&b[18], 5, h.time);
  PutBlankPadded(&b[23], 25, h.toName);
  PutBlankPadded(&b[52], 6, "");
  PutBlankPadded(&b[58], 25, h.fromName);
  PutBlankPadded(&b[83], 25, h.subject);
  PutBlankPadded(&b[108], 12, "");
  b[120] = h.activeFlag;
  b[121] = h.echoFlag;
  if (h.imported) b[kImportMarkOffset] = kImportMark;
  return b;
}

PcbMessageHeader DecodeMessageHeader(const std::uint8_t* bytes) {
  PcbMessageHeader h;
  h.status = bytes[0];
  h.messageNumber = MbfToLong(bytes + 1);
  h.referenceNumber = MbfToLong(bytes + 5);
  h.blockCount = bytes[9];
  h.date = GetFixed(bytes + 10, 8);
  h.time = GetFixed(bytes + 18, 5);
  h.toName = GetFixed(bytes + 23, 25);
  h.fromName = GetFixed(bytes + 58, 25);
  h.subject = GetFixed(bytes + 83, 25);
  h.activeFlag = bytes[120];
  h.echoFlag = bytes[121];
  h.imported = bytes[kImportMarkOffset] == kImportMark;
  return h;
}

PcbDate ConvertPacketDate(std::string_view dateTime) {
  int month = 13;
  for (int m = 0; m < 12; ++m) {
    if (DateChar(dateTime, 3) == kMonthNames[3 * m] && DateChar(dateTime, 4) == kMonthNames[3 * m + 1] &&
        DateChar(dateTime, 5) == kMonthNames[3 * m + 2]) {
      month = m + 1;
      break;
    }
  }
  PcbDate result;
  result.date = Format("%02d", month);
  result.date += '-';
  result.date += DateChar(dateTime, 0);
  result.date += DateChar(dateTime, 1);
  result.date += '-';
  result.date += DateChar(dateTime, 7);
  result.date += DateChar(dateTime, 8);
  // "DD MMM YY HH:MM:SS" with a single blank puts the time one place earlier.
  const std::size_t start = DateChar(dateTime, 10) == ' ' ? 11 : 10;
  for (std::size_t i = start; i < start + 5; ++i) result.time += DateChar(dateTime, i);
  return result;
}

std::string BaseMessagePath(const AreaRecord& area) {
  std::string path = platform::NativePath(area.basePath);
  if (!path.empty() && path.back() != '/') path += '/';
  return path + area.msgsName;
}

int OpenBase(Context& ctx, int areaIndex, std::int32_t* nextPointer, BaseMode mode) {
  AreaRecord* area = AreaAt(ctx, areaIndex);
  if (area == nullptr) return 1;
  if (mode == kImportAppend) {
    UseAppendBase(ctx, areaIndex);
    if (area->kind == kDupeChecked) LoadDupeRing(ctx, areaIndex);
    ctx.bases.openArea = areaIndex;
    return 0;
  }

  BaseFiles files;
  files.messagesPath = BaseMessagePath(*area);
  const char* openMode = mode == kExportRead ? "rb" : "r+b";
  // An area the export cannot open waits (its pointer stays) while the
  // others are exported.
  const bool mayWait = mode == kExportRead && areaIndex < ctx.cfg.areaCount;
  // A cron run finds most bases with nothing new: their header tells, read
  // without a stream. Anything else takes the way below, which reports.
  if (mode == kExportRead && nextPointer != nullptr) {
    std::uint8_t peek[8] = {};
    if (platform::ReadHead(files.messagesPath, peek, sizeof peek) == std::int64_t(sizeof peek) &&
        *nextPointer > MbfToLong(peek + kHighMessageOffset)) {
      ctx.console.ClearToEndOfLine();
      return 1;
    }
  }
  auto open = [&](const std::string& path) {
    platform::File file = platform::File::Open(path, openMode);
    if (!file && mayWait && Unavailable(errno)) throw BaseUnavailable{path, errno};
    return file ? std::move(file) : OpenFile(ctx, path, openMode);
  };
  files.messages = open(files.messagesPath);
  if (mode != kExportRead && ctx.cfg.networkMode) LockBase(ctx, files);
  ctx.console.ClearToEndOfLine();

  std::uint8_t head[12] = {};
  errno = 0;
  const std::size_t got = files.messages.Read(head, mode == kExportRead ? 8 : 12);
  if (got < 4) {
    // A short read at the end of the file sets no errno of its own.
    FailWithSystemError(ctx, "Cannot read from " + files.messagesPath, errno ? errno : ENODATA);
  }
  files.highMessage = MbfToLong(head + kHighMessageOffset);
  files.lowMessage = MbfToLong(head + kLowMessageOffset);
  if (mode == kExportRead) {
    std::int32_t unused = 0;
    std::int32_t& next = nextPointer ? *nextPointer : unused;
    if (next > files.highMessage) return 1;   // files close as they go out of scope
    if (next < files.lowMessage) next = files.lowMessage;
    files.indexPosition = (std::int64_t(next) - files.lowMessage) * 4;
  } else {
    files.activeMessages = MbfToLong(head + kActiveMessagesOffset);
    files.indexPosition = NextEntryPosition(files.highMessage, files.lowMessage);
  }
  // Read after the header: every message it counts lies inside this size.
  // (A base with nothing new for the export has not asked for it.)
  files.messagesSize = files.messages.Size();

  files.index = open(files.messagesPath + ".NDX");
  files.index.Seek(files.indexPosition);
  ctx.bases.readBase = std::move(files);
  return 0;
}

AppendBase& UseAppendBase(Context& ctx, int areaIndex, int special) {
  const AreaRecord* area = AreaAt(ctx, areaIndex);
  if (area == nullptr) Fail(ctx, Format("ERROR: No area %d to append to", areaIndex));
  const std::string path = special == kNoSpecialBase ? BaseMessagePath(*area) : SpecialBasePath(ctx.cfg, special);
  AppendBase* base = FindAppendBase(ctx, path);
  if (base == nullptr) {
    MakeRoom(ctx);
    auto fresh = std::make_unique<AppendBase>();
    fresh->areaIndex = areaIndex;
    fresh->path = path;
    fresh->serial = ++ctx.bases.serials;
    base = fresh.get();
    ctx.bases.appending.emplace(path, std::move(fresh));
    try {
      OpenAppendFiles(ctx, *base, false);
    } catch (...) {
      std::erase(ctx.bases.open, base);
      ctx.bases.appending.erase(path);
      throw;
    }
  } else if (!base->messages) {
    MakeRoom(ctx);
    OpenAppendFiles(ctx, *base, true);
  } else if (base->stale) {
    // A commit released the lock: PCBoard may have written meanwhile.
    if (ctx.cfg.networkMode && !base->locked) {
      LockWithRetries(ctx, base->path, [&] { return base->messages.TryLock(kLockOffset, kLockLength); });
      base->locked = true;
      ctx.console.ClearToEndOfLine();
    }
    ReadCounts(ctx, *base, true);
    base->stale = false;
  }
  base->lastUse = ++ctx.bases.uses;
  return *base;
}

void LeaveArea(Context& ctx) {
  if (ctx.bases.openArea < 0) return;
  ctx.bases.openArea = -1;
  ctx.console.Write("\n");
}

void CloseBase(Context& ctx) {
  if (ctx.bases.openArea < 0) return;
  LeaveArea(ctx);
  Commit(ctx);
}

IndexedRead ReadIndexedHeader(Context& ctx, BaseFiles& base, PcbMessageHeader& header) {
  std::uint8_t entry[4];
  if (ReadOrFail(ctx, base.index, entry, sizeof entry) != sizeof entry) return IndexedRead::kEnd;
  const std::int32_t record = MbfToLong(entry);
  if (record <= 1) return IndexedRead::kEmpty;
  const std::int64_t offset = (std::int64_t(record) - 1) * std::int64_t(kPcbRecordSize);
  if (offset + std::int64_t(kPcbRecordSize) > base.messagesSize) return IndexedRead::kEmpty;
  if (!base.messages.Seek(offset)) FailWithSystemError(ctx, "Cannot read from " + base.messagesPath, errno);
  std::uint8_t raw[kPcbRecordSize];
  if (ReadOrFail(ctx, base.messages, raw, sizeof raw) != sizeof raw) return IndexedRead::kEnd;
  header = DecodeMessageHeader(raw);
  return IndexedRead::kMessage;
}

std::size_t TextBytes(const PcbMessageHeader& header) {
  return header.blockCount > 1 ? (std::size_t(header.blockCount) - 1) * kPcbRecordSize : 0;
}

void CloseReadBase(Context& ctx) { CloseFiles(ctx.bases.readBase); }

void PrepareBaseCommit(Context& ctx) {
  WriteHeld(ctx, nullptr);
  for (const auto& [path, cached] : ctx.bases.appending) {
    AppendBase& base = *cached;
    if (!Dirty(base)) continue;
    if (base.messages) WritePending(ctx, base);
    const HeaderCounts after = CountsOf(base);
    JournalStep step;
    step.kind = JournalStep::kBaseHeader;
    step.path = base.path;
    step.bytes.assign(reinterpret_cast<const char*>(base.onDisk.data()), base.onDisk.size());
    step.bytes.append(reinterpret_cast<const char*>(after.data()), after.size());
    step.first = base.firstRecord;
    step.last = base.end / std::int64_t(kPcbRecordSize);
    AddCommitStep(ctx, std::move(step));
  }
}

void ReleaseBases(Context& ctx) {
  for (auto it = ctx.bases.appending.begin(); it != ctx.bases.appending.end();) {
    AppendBase& base = *it->second;
    if (Dirty(base)) {
      ++it;
    } else if (!base.messages && !InUse(ctx, base)) {
      // Out of the cache and nothing to commit: no entry is needed.
      it = ctx.bases.appending.erase(it);
    } else {
      if (base.locked) base.messages.Unlock(kLockOffset, kLockLength);
      base.locked = false;
      base.stale = true;
      ++it;
    }
  }
}

void ApplyBaseHeader(Context& ctx, const JournalStep& step) {
  if (step.bytes.size() != 2 * kHeaderCountsSize) return;
  HeaderCounts before{}, after{};
  std::copy_n(step.bytes.begin(), kHeaderCountsSize, before.begin());
  std::copy_n(step.bytes.begin() + kHeaderCountsSize, kHeaderCountsSize, after.begin());

  AppendBase* cached = FindAppendBase(ctx, step.path);
  AppendBase opened;
  if (cached == nullptr || !cached->messages) {
    opened.path = step.path;
    opened.messages = platform::Handle::Open(step.path, O_RDWR);
    if (!opened.messages) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, step.path), errno);
    opened.index = platform::Handle::Open(step.path + ".NDX", O_RDWR);
    if (!opened.index) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, step.path + ".NDX"), errno);
    if (ctx.cfg.networkMode) {
      LockWithRetries(ctx, step.path, [&] { return opened.messages.TryLock(kLockOffset, kLockLength); });
      opened.locked = true;
    }
  }
  AppendBase& base = cached && cached->messages ? *cached : opened;

  HeaderCounts current{};
  if (base.messages.ReadAt(current.data(), current.size(), 0) < 0) FailWithSystemError(ctx, "Cannot read from " + step.path, errno);
  if (current == before) {
    WriteAtOrFail(ctx, base.messages, std::string_view(reinterpret_cast<const char*>(after.data()), after.size()), 0);
    current = after;
  } else if (current != after) {
    Relink(ctx, base.messages, base.index, step, current);
    if (base.messages.ReadAt(current.data(), current.size(), 0) < 0) {
      FailWithSystemError(ctx, "Cannot read from " + step.path, errno);
    }
  }
  SyncAppendAtCommit(ctx, step.path);
  if (opened.messages) CloseAppendFiles(opened);

  if (cached) {
    cached->onDisk = current;
    if (current != after) ParseCounts(*cached);
    cached->firstRecord = 0;
    // Between commits PCBoard may write to the base again.
    if (cached->locked) cached->messages.Unlock(kLockOffset, kLockLength);
    cached->locked = false;
    cached->stale = true;
  }
}

void AppendMessage(Context& ctx, const PcbMessageFields& fields, std::string_view text) {
  if (ctx.bases.openArea < 0) return;
  const std::uint8_t status = (fields.attribute & 0x0001) ? '*' : ' ';
  WriteMessage(ctx, UseAppendBase(ctx, ctx.bases.openArea), status, "", fields, text, true);
}

void PostLocalMessage(Context& ctx, int areaIndex, const PcbMessageFields& fields, std::string_view text) {
  const std::uint8_t status = (fields.attribute & 0x0001) ? '*' : ' ';
  WriteMessage(ctx, UseAppendBase(ctx, areaIndex), status, "", fields, text, false);
}

void WriteLocalPosts(Context& ctx) {
  WriteHeld(ctx, nullptr);
  for (const auto& [path, cached] : ctx.bases.appending) {
    AppendBase& base = *cached;
    if (!Dirty(base)) continue;
    if (base.messages) WritePending(ctx, base);
    const HeaderCounts after = CountsOf(base);
    // Through the handle that holds the lock: closing another descriptor of
    // the file would give the lock up.
    if (!base.messages) OpenAppendFiles(ctx, base, true);
    WriteAtOrFail(ctx, base.messages, std::string_view(reinterpret_cast<const char*>(after.data()), after.size()), 0);
    base.onDisk = after;
    base.firstRecord = 0;
  }
  ctx.commit.toSync.clear();
}

namespace {

// The console summary of the special base last written; it stays in the
// cache.
void EndSpecialBase(Context& ctx) {
  const int kind = ctx.bases.special;
  if (kind == kNoSpecialBase) return;
  ctx.bases.special = kNoSpecialBase;
  if (kind == kLostBase) {
    AreaRecord* lost = AreaAt(ctx, ctx.cfg.LostArea());
    ctx.console.Printf("\nLostMail/Duplicates : %6d\n", lost ? lost->importedCount : 0);
  } else {
    AreaRecord* matrix = AreaAt(ctx, ctx.cfg.NetmailArea());
    ctx.console.Printf("\nNetMail - MATRIX    : %6d\n", matrix ? matrix->importedCount : 0);
  }
}

}  // namespace

void OpenSpecialBase(Context& ctx, int kind) {
  if (kind != kLostBase) kind = kMatrixBase;
  if (ctx.bases.special != kind) EndSpecialBase(ctx);
  ctx.bases.special = kind;
  UseAppendBase(ctx, kind == kLostBase ? ctx.cfg.LostArea() : ctx.cfg.NetmailArea(), kind);
}

void CloseSpecialBase(Context& ctx) {
  if (ctx.bases.special == kNoSpecialBase) return;
  EndSpecialBase(ctx);
  Commit(ctx);
}

void AppendSpecialMessage(Context& ctx, SpecialMessageKind kind, std::string_view firstLine,
                          const PcbMessageFields& fields, std::string_view text) {
  const int needed = kind == kLostMessage ? kLostBase : kMatrixBase;
  if (ctx.bases.special != needed) OpenSpecialBase(ctx, needed);   // ends the other one first
  const int areaIndex = needed == kLostBase ? ctx.cfg.LostArea() : ctx.cfg.NetmailArea();
  if (AreaRecord* area = AreaAt(ctx, areaIndex)) area->importedCount++;
  WriteMessage(ctx, UseAppendBase(ctx, areaIndex, needed), '*', firstLine, fields, text, true);
}

void CreateBaseIfMissing(Context& ctx, int areaIndex) {
  std::string path = BaseMessagePath(ctx.cfg.areas.at(areaIndex));
  if (platform::FileExists(path)) return;
  platform::Handle index = platform::Handle::Open(path + ".NDX", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW);
  if (!index) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, path + ".NDX"), errno);
  WriteAtOrFail(ctx, index, std::string(kIndexStep, '\0'), 0);
  // The message file appears whole, and only where there is none: a base
  // that could not be looked at is never emptied.
  const std::string temp = path + "$";
  ::unlink(platform::ResolvePath(temp).c_str());
  platform::Handle messages = platform::Handle::Open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!messages) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, temp), errno);
  std::string header(kPcbRecordSize, ' ');
  std::fill(header.begin(), header.begin() + 12, '\0');
  WriteAtOrFail(ctx, messages, header, 0);
  messages.Close();
  const std::string target = platform::ResolvePath(path);
  int linked = ::link(messages.Path().c_str(), target.c_str()) == 0 ? 0 : errno;
  if (linked == EPERM || linked == ENOTSUP || linked == EOPNOTSUPP || linked == EMLINK) {
    // A file system without links: there was no base a moment ago.
    linked = ::rename(messages.Path().c_str(), target.c_str()) == 0 ? 0 : errno;
  }
  ::unlink(messages.Path().c_str());
  if (linked != 0 && linked != EEXIST) FailWithSystemError(ctx, "Cannot create " + path, linked);
}

}  // namespace gateway
