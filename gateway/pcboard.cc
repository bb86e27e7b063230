#include "gateway/pcboard.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>

#include "gateway/dupes.h"
#include "gateway/control_file.h"
#include "gateway/output.h"

namespace gateway {
namespace {

constexpr int kLockAttempts = 29;
constexpr std::size_t kAppendBufferSize = 32768;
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
std::string HeaderName(std::string_view name) {
  std::string result(name.substr(0, 25));
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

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
void LockBase(Context& ctx, BaseFiles& files) {
  for (int attempt = 1;; ++attempt) {
    if (files.messages.TryLock(kLockOffset, kLockLength)) {
      files.locked = true;
      return;
    }
    const int error = errno;
    ctx.console.SaveCursor();
    ctx.console.Printf("Cannot lock message base, retry (%d)...", attempt);
    ctx.console.RestoreCursor();
    ctx.env.SleepMilliseconds(ctx.lockRetryMilliseconds);
    if (attempt == kLockAttempts) {
      ctx.console.Write("\n");
      FailWithSystemError(ctx, "Cannot lock " + files.messagesPath, error);
    }
  }
}

void CloseFiles(BaseFiles& files) {
  files.index.Close();
  if (files.locked) files.messages.Unlock(kLockOffset, kLockLength);
  files.messages.Close();
  files = BaseFiles{};
}

void WriteHeaderCounts(BaseFiles& base) {
  const MbfBytes high = LongToMbf(base.highMessage);
  const MbfBytes active = LongToMbf(base.activeMessages);
  base.messages.Seek(kHighMessageOffset);
  base.messages.Write(high.data(), high.size());
  base.messages.Seek(kActiveMessagesOffset);
  base.messages.Write(active.data(), active.size());
}

// Entry k stays at byte 4k: an entry that falls at the end of the index
// first extends it by one zero-filled step.
void WriteIndexEntry(BaseFiles& base, std::int32_t record) {
  const std::int64_t position = std::max<std::int64_t>(0, base.indexPosition);
  if (position == base.index.PendingSize()) {
    const std::string zeros(static_cast<std::size_t>(kIndexStep), '\0');
    base.index.Seek(0, SEEK_END);
    base.index.Write(zeros);
  }
  const MbfBytes entry = LongToMbf(record);
  // A seek in place would only make the stream read its block back.
  if (base.index.Tell() != position) base.index.Seek(position);
  base.index.Write(entry.data(), entry.size());
  base.indexPosition = position + 4;
}

void WriteMessage(BaseFiles& base, std::uint8_t status, std::string_view firstLine,
                  const PcbMessageFields& fields, std::string_view text) {
  std::string body;
  body.reserve(std::min(firstLine.size() + text.size(), kMaxPcbText));
  body.append(firstLine).append(text);
  if (body.size() > kMaxPcbText) body.resize(kMaxPcbText);

  // A message starts on a record boundary; a message file whose length is
  // not a multiple of 128 keeps its odd tail.
  const std::int64_t end = base.messages.PendingSize();
  const std::int64_t record =
      std::max<std::int64_t>(2, (end + std::int64_t(kPcbRecordSize) - 1) / std::int64_t(kPcbRecordSize) + 1);
  WriteIndexEntry(base, static_cast<std::int32_t>(record));
  base.highMessage += 1;
  base.activeMessages += 1;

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
  const PcbHeaderBytes bytes = EncodeMessageHeader(header);

  const std::size_t padding = header.blockCount * kPcbRecordSize - kPcbRecordSize - body.size();
  const std::int64_t at = (record - 1) * std::int64_t(kPcbRecordSize);
  if (base.messages.Tell() != at) base.messages.Seek(at);
  base.messages.Write(bytes.data(), bytes.size());
  base.messages.Write(body);
  base.messages.Write(std::string(padding, ' '));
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
  PcbHeaderBytes b{};   // bytes 122-127 stay zero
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

int OpenBase(Context& ctx, int areaIndex, std::int32_t* nextPointer, int mode) {
  AreaRecord* area = AreaAt(ctx, areaIndex);
  if (area == nullptr) return 1;
  if (mode == kImportAppend) {
    CloseBase(ctx);   // one import base at a time; its header must be written back
    if (area->kind == kDupeChecked) LoadDupeRing(ctx, areaIndex);
  }

  BaseFiles files;
  files.messagesPath = BaseMessagePath(*area);
  const char* openMode = mode == kExportRead ? "rb" : "r+b";
  files.messages = OpenFile(ctx, files.messagesPath, openMode);
  // Appends go out in large writes; the default buffer would cost a write
  // call per 4 KB.
  if (mode == kImportAppend) files.messages.SetBuffer(kAppendBufferSize);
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

  files.index = OpenFile(ctx, files.messagesPath + ".NDX", openMode);
  files.index.Seek(files.indexPosition);

  if (mode == kImportAppend) {
    files.messages.Seek(0, SEEK_END);
    ctx.bases.area = std::move(files);
    ctx.bases.openArea = areaIndex;
  } else {
    ctx.bases.readBase = std::move(files);
  }
  return 0;
}

void CloseBase(Context& ctx) {
  if (ctx.bases.openArea < 0) return;
  BaseFiles& base = ctx.bases.area;
  base.index.Close();
  WriteHeaderCounts(base);
  const std::int32_t high = base.highMessage;
  CloseFiles(base);

  const int closed = ctx.bases.openArea;
  ctx.bases.openArea = -1;
  if (AreaRecord* area = AreaAt(ctx, closed)) {
    area->lastRead = high + 1;
    if (area->kind == kDupeChecked) SaveDupeRing(ctx, closed);
  }
  ctx.console.Write("\n");
}

IndexedRead ReadIndexedHeader(BaseFiles& base, PcbMessageHeader& header) {
  std::uint8_t entry[4];
  if (base.index.Read(entry, sizeof entry) != sizeof entry) return IndexedRead::kEnd;
  const std::int32_t record = MbfToLong(entry);
  if (record <= 1) return IndexedRead::kEmpty;
  const std::int64_t offset = (std::int64_t(record) - 1) * std::int64_t(kPcbRecordSize);
  if (offset + std::int64_t(kPcbRecordSize) > base.messages.Size()) return IndexedRead::kEmpty;
  if (!base.messages.Seek(offset)) return IndexedRead::kEnd;
  std::uint8_t raw[kPcbRecordSize];
  if (base.messages.Read(raw, sizeof raw) != sizeof raw) return IndexedRead::kEnd;
  header = DecodeMessageHeader(raw);
  return IndexedRead::kMessage;
}

std::size_t TextBytes(const PcbMessageHeader& header) {
  return header.blockCount > 1 ? (std::size_t(header.blockCount) - 1) * kPcbRecordSize : 0;
}

void CloseReadBase(Context& ctx) { CloseFiles(ctx.bases.readBase); }

void FlushBases(Context& ctx) {
  // Appends seek to their record explicitly, so the header writes may move
  // the file position.
  auto flush = [](BaseFiles& base) {
    base.index.Flush();
    WriteHeaderCounts(base);
    base.messages.Flush();
  };
  if (ctx.bases.openArea >= 0) flush(ctx.bases.area);
  if (ctx.bases.special != kNoSpecialBase) flush(ctx.bases.specialFiles);
  AreaRecord* area = AreaAt(ctx, ctx.bases.openArea);
  if (area && area->kind == kDupeChecked) SaveDupeRing(ctx, ctx.bases.openArea);

  // The pointers of the bases written move past what was appended, as
  // closing would move them, and are saved: a run killed after this must
  // not export the mail it imported (MATRIX netmail would go back to its
  // senders).
  if (area) {
    area->lastRead = ctx.bases.area.highMessage + 1;
    StoreAreaPointer(ctx, ctx.bases.openArea);
  }
  if (ctx.bases.special != kNoSpecialBase) {
    const int pseudo = ctx.bases.special == kLostBase ? ctx.cfg.LostArea() : ctx.cfg.NetmailArea();
    if (AreaRecord* special = AreaAt(ctx, pseudo)) {
      special->lastRead = ctx.bases.specialFiles.highMessage + 1;
      StoreAreaPointer(ctx, pseudo);
    }
  }
}

void AppendMessage(Context& ctx, const PcbMessageFields& fields, std::string_view text) {
  if (ctx.bases.openArea < 0) return;
  const std::uint8_t status = (fields.attribute & 0x0001) ? '*' : ' ';
  WriteMessage(ctx.bases.area, status, "", fields, text);
}

void OpenSpecialBase(Context& ctx, int kind) {
  if (ctx.bases.special != kNoSpecialBase) CloseSpecialBase(ctx);
  if (kind != kLostBase) kind = kMatrixBase;
  BaseFiles files;
  files.messagesPath = SpecialBasePath(ctx.cfg, kind);
  files.messages = OpenFile(ctx, files.messagesPath, "r+b");
  std::uint8_t head[12] = {};
  files.messages.Read(head, sizeof head);
  files.highMessage = MbfToLong(head + kHighMessageOffset);
  files.lowMessage = MbfToLong(head + kLowMessageOffset);
  files.activeMessages = MbfToLong(head + kActiveMessagesOffset);
  files.index = OpenFile(ctx, files.messagesPath + ".NDX", "r+b");
  files.indexPosition = NextEntryPosition(files.highMessage, files.lowMessage);
  files.index.Seek(files.indexPosition);
  files.messages.Seek(0, SEEK_END);
  ctx.bases.specialFiles = std::move(files);
  ctx.bases.special = kind;
}

void CloseSpecialBase(Context& ctx) {
  const int kind = ctx.bases.special;
  if (kind == kNoSpecialBase) return;
  BaseFiles& base = ctx.bases.specialFiles;
  base.index.Close();
  WriteHeaderCounts(base);
  const std::int32_t high = base.highMessage;
  CloseFiles(base);
  ctx.bases.special = kNoSpecialBase;

  if (kind == kLostBase) {
    AreaRecord* lost = AreaAt(ctx, ctx.cfg.LostArea());
    ctx.console.Printf("\nLostMail/Duplicates : %6d\n", lost ? lost->importedCount : 0);
    if (lost) lost->lastRead = high + 1;
  } else {
    AreaRecord* matrix = AreaAt(ctx, ctx.cfg.NetmailArea());
    if (matrix) matrix->lastRead = high + 1;
    ctx.console.Printf("\nNetMail - MATRIX    : %6d\n", matrix ? matrix->importedCount : 0);
  }
}

void AppendSpecialMessage(Context& ctx, SpecialMessageKind kind, std::string_view firstLine,
                          const PcbMessageFields& fields, std::string_view text) {
  const int needed = kind == kLostMessage ? kLostBase : kMatrixBase;
  if (ctx.bases.special != needed) OpenSpecialBase(ctx, needed);   // closes the other one first
  const int areaIndex = needed == kLostBase ? ctx.cfg.LostArea() : ctx.cfg.NetmailArea();
  if (AreaRecord* area = AreaAt(ctx, areaIndex)) area->importedCount++;
  WriteMessage(ctx.bases.specialFiles, '*', firstLine, fields, text);
}

void CreateBaseIfMissing(Context& ctx, int areaIndex) {
  std::string path = BaseMessagePath(ctx.cfg.areas.at(areaIndex));
  if (platform::FileExists(path)) return;
  std::string header(kPcbRecordSize, ' ');
  std::fill(header.begin(), header.begin() + 12, '\0');
  platform::File messages = OpenFile(ctx, path, "wb");
  messages.Write(header);
  platform::File index = OpenFile(ctx, path + ".NDX", "wb");
  index.Write(std::string(kIndexStep, '\0'));
}

}  // namespace gateway
