#include "gateway/store/control_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/store/pcboard.h"
#include "platform/bytes.h"
#include "platform/files.h"

namespace gateway {
namespace {

// One 32-byte record: the tag, ended by a zero byte unless it fills all 20
// bytes, then three signed 32-bit numbers. The NET_MAIL record keeps the
// stored-netmail scan time in tag bytes 16-19.
constexpr std::size_t kRecordSize = 32;
constexpr std::size_t kTagSize = 20;
constexpr std::size_t kScanDateOffset = 16;
constexpr std::size_t kScanTimeOffset = 18;
constexpr std::size_t kLastReadOffset = 20;
constexpr std::size_t kExportedOffset = 24;
constexpr std::size_t kImportedOffset = 28;

// The last MSGID serial a committed run gave out, so that a run right after
// it (within one tick of the clock) gives out none of them again. No echo
// tag can hold the 0x01 byte, so the record is never an area's.
constexpr const char* kSerialTag = "\x01MSGID SERIAL";

std::string SerialRecord(std::uint32_t serial) {
  std::uint8_t record[kRecordSize] = {};
  platform::PutText(record, kTagSize, kSerialTag);
  platform::PutLe32(record + kLastReadOffset, serial);
  return std::string(reinterpret_cast<const char*>(record), kRecordSize);
}

constexpr const char* kListDashes = "----------  -------------------  ---------------- -------\n";

int AreaOfRecord(const Configuration& cfg, const std::uint8_t* record) {
  return FindAreaByTag(cfg, platform::GetText(record, kTagSize));
}

bool HoldsScanTime(const Configuration& cfg, int areaIndex) {
  return areaIndex == cfg.NetmailArea() && cfg.netTossMode != kTossFrontDoor;
}

void PutScanTime(std::uint8_t* record, std::uint32_t lastMsgScan) {
  platform::PutLe16(record + kScanDateOffset, static_cast<std::uint16_t>(lastMsgScan >> 16));
  platform::PutLe16(record + kScanTimeOffset, static_cast<std::uint16_t>(lastMsgScan));
}

// The totals with this run's counts, which the statistics add to them at
// the end of the run: a record committed before that carries them already.
void PutNumbers(std::uint8_t* record, const AreaRecord& area, bool addCounts) {
  // As the statistics add them: up to the largest total, never negative.
  const auto total = [](std::int32_t total, std::int32_t count) {
    return std::uint32_t(std::min<std::int64_t>(std::int64_t(total) + count, INT32_MAX));
  };
  const std::uint32_t exported = addCounts ? total(area.totalExported, area.exportedCount) : std::uint32_t(area.totalExported);
  const std::uint32_t imported = addCounts ? total(area.totalImported, area.importedCount) : std::uint32_t(area.totalImported);
  platform::PutLe32(record + kLastReadOffset, static_cast<std::uint32_t>(area.lastRead));
  platform::PutLe32(record + kExportedOffset, exported);
  platform::PutLe32(record + kImportedOffset, imported);
}

// The record of area i as the control file should hold it now.
std::string RecordOf(const Context& ctx, std::size_t i) {
  const AreaRecord& area = ctx.cfg.areas[i];
  std::uint8_t record[kRecordSize] = {};
  platform::PutText(record, kTagSize, area.echoTag, false);
  if (HoldsScanTime(ctx.cfg, static_cast<int>(i))) PutScanTime(record, ctx.cfg.lastMsgScan);
  PutNumbers(record, area, !ctx.totalsIncludeRun);
  return std::string(reinterpret_cast<const char*>(record), kRecordSize);
}

std::size_t RecordedAreas(const Configuration& cfg) {
  return std::min<std::size_t>(cfg.areas.size(), cfg.areaCount + 2u);
}

}  // namespace

void ReadControlFile(Context& ctx) {
  ctx.console.Write("Reading last read pointers...\n");
  platform::File file = platform::FileExists(kControlFileName) ? OpenFile(ctx, kControlFileName, "rb")
                                                               : OpenFile(ctx, kControlFileName, "w+b");
  for (AreaRecord& area : ctx.cfg.areas) area.inControlFile = 0;
  std::uint8_t record[kRecordSize];
  while (ReadOrFail(ctx, file, record, kRecordSize) == kRecordSize) {   // a record cut short ends reading
    if (platform::GetText(record, kTagSize) == kSerialTag) {
      ctx.lastMsgidSerial = std::max(ctx.lastMsgidSerial, platform::GetLe32(record + kLastReadOffset));
      ctx.control.committedSerial = ctx.lastMsgidSerial;
      continue;
    }
    const int index = AreaOfRecord(ctx.cfg, record);
    if (index < 0) continue;
    AreaRecord& area = ctx.cfg.areas[static_cast<std::size_t>(index)];
    area.inControlFile = 1;
    area.lastRead = static_cast<std::int32_t>(platform::GetLe32(record + kLastReadOffset));
    area.totalExported = static_cast<std::int32_t>(platform::GetLe32(record + kExportedOffset));
    area.totalImported = static_cast<std::int32_t>(platform::GetLe32(record + kImportedOffset));
    if (HoldsScanTime(ctx.cfg, index)) {
      ctx.cfg.lastMsgScan = (std::uint32_t(platform::GetLe16(record + kScanDateOffset)) << 16) |
                            platform::GetLe16(record + kScanTimeOffset);
    }
  }
  // What the file holds now; a commit writes the records that differ.
  ctx.control.committedRecords.assign(RecordedAreas(ctx.cfg), std::string());
  for (std::size_t i = 0; i < ctx.control.committedRecords.size(); ++i) {
    if (ctx.cfg.areas[i].inControlFile) ctx.control.committedRecords[i] = RecordOf(ctx, i);
  }
}

namespace {

// Writes the records of every area: in place where the file has one, after
// its last whole record where it has none.
void WriteRecords(Context& ctx, platform::File& file) {
  for (AreaRecord& area : ctx.cfg.areas) area.inControlFile = 0;

  std::int64_t end = 0;   // the end of the last whole record
  std::uint8_t record[kRecordSize];
  for (;;) {
    SeekOrFail(ctx, file, end);
    if (ReadOrFail(ctx, file, record, kRecordSize) != kRecordSize) break;
    const int index = AreaOfRecord(ctx.cfg, record);
    if (index >= 0) {
      AreaRecord& area = ctx.cfg.areas[static_cast<std::size_t>(index)];
      area.inControlFile = 1;
      if (HoldsScanTime(ctx.cfg, index)) PutScanTime(record, ctx.cfg.lastMsgScan);
      PutNumbers(record, area, !ctx.totalsIncludeRun);
      SeekOrFail(ctx, file, end);
      WriteOrFail(ctx, file, std::string_view(reinterpret_cast<const char*>(record), kRecordSize));
    }
    end += kRecordSize;
  }

  // New records follow the last whole one, so a record cut short at the end
  // cannot shift them out of step.
  SeekOrFail(ctx, file, end);
  for (std::size_t i = 0; i < RecordedAreas(ctx.cfg); ++i) {
    if (ctx.cfg.areas[i].inControlFile) continue;
    WriteOrFail(ctx, file, RecordOf(ctx, i));
  }
  FlushOrFail(ctx, file);
}

}  // namespace

void WriteControlFile(Context& ctx) {
  ctx.console.Write("\nWriting last read pointers...\n");
  platform::File file = OpenFile(ctx, kControlFileName, "r+b");
  WriteRecords(ctx, file);
  if (!file.Sync()) FailWrite(ctx, kControlFileName, errno);
  for (std::size_t i = 0; i < ctx.control.committedRecords.size(); ++i) {
    ctx.control.committedRecords[i] = RecordOf(ctx, i);
  }
}

void PrepareControlCommit(Context& ctx) {
  std::vector<std::string>& committed = ctx.control.committedRecords;
  committed.resize(RecordedAreas(ctx.cfg));
  for (std::size_t i = 0; i < committed.size(); ++i) {
    std::string record = RecordOf(ctx, i);
    if (record == committed[i]) continue;
    JournalStep step;
    step.kind = JournalStep::kControl;
    step.bytes = record;
    AddCommitStep(ctx, std::move(step));
    committed[i] = std::move(record);
  }
  if (ctx.lastMsgidSerial != ctx.control.committedSerial) {
    JournalStep step;
    step.kind = JournalStep::kControl;
    step.bytes = SerialRecord(ctx.lastMsgidSerial);
    AddCommitStep(ctx, std::move(step));
    ctx.control.committedSerial = ctx.lastMsgidSerial;
  }
}

void ApplyControlRecords(Context& ctx, const std::vector<std::string>& records) {
  platform::File file = platform::File::Open(kControlFileName, "r+b");
  // Made anew only where there is none: any other failure would empty it.
  if (!file && errno != ENOENT) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, kControlFileName), errno);
  if (!file) file = OpenFile(ctx, kControlFileName, "w+b");
  std::vector<std::int64_t> at(records.size(), -1);
  std::int64_t end = 0;
  std::uint8_t record[kRecordSize];
  for (;; end += kRecordSize) {
    SeekOrFail(ctx, file, end);
    if (ReadOrFail(ctx, file, record, kRecordSize) != kRecordSize) break;
    const std::string tag = platform::GetText(record, kTagSize);
    for (std::size_t k = 0; k < records.size(); ++k) {
      const std::string& bytes = records[k];
      if (bytes.size() == kRecordSize &&
          platform::GetText(reinterpret_cast<const std::uint8_t*>(bytes.data()), kTagSize) == tag) {
        at[k] = end;
      }
    }
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (records[k].size() != kRecordSize) continue;
    if (at[k] < 0) {
      at[k] = end;
      end += kRecordSize;
    }
    SeekOrFail(ctx, file, at[k]);
    WriteOrFail(ctx, file, records[k]);
  }
  FlushOrFail(ctx, file);
  SyncAtCommit(ctx, kControlFileName);
}

void ListAreas(Context& ctx, std::string_view name) {
  const std::string wanted = AsciiUpper(name);
  const bool all = wanted == "ALL";
  ctx.console.Write("AREA listing\n\n");
  ctx.console.Write(" Area No.   Area Name            Lastread pointer Type\n");
  ctx.console.Write(kListDashes);
  const int lost = ctx.cfg.LostArea();
  for (int i = 0; i <= lost && static_cast<std::size_t>(i) < ctx.cfg.areas.size(); ++i) {
    const AreaRecord& area = ctx.cfg.areas[static_cast<std::size_t>(i)];
    if (!all && area.echoTag != wanted) continue;
    ctx.console.Printf("  %3d       %-20s    %8ld      ", area.number, area.echoTag.c_str(),
                       static_cast<long>(area.lastRead) - 1);
    if (area.kind == kPassthru) {
      ctx.console.Write("Transit\n");
    } else if (i == lost) {
      ctx.console.Write("In\n");
    } else {
      ctx.console.Write("In/Out\n");
    }
    if (!all || i == lost) {
      ctx.console.Write(kListDashes);
      return;
    }
  }
  Fail(ctx, Format("ERROR: Unknown area %s in LIST command!", wanted.c_str()));
}

int ReservePacketCounters(Context& ctx, std::uint32_t minute, int start, int count) {
  // No echo tag can hold the 0x01 byte, so this record is never an area's.
  static constexpr char kTag[] = "\x01PACKET NAMES";
  platform::File file = platform::File::Open(kControlFileName, "r+b");
  if (!file && errno == ENOENT) return start;
  if (!file) FailWithSystemError(ctx, "Cannot open " + FullPath(ctx, kControlFileName), errno);
  std::uint8_t record[kRecordSize] = {};
  std::int64_t at = 0;
  bool found = false;
  for (;; at += kRecordSize) {
    SeekOrFail(ctx, file, at);
    if (ReadOrFail(ctx, file, record, kRecordSize) != kRecordSize) break;
    if (platform::GetText(record, kTagSize) == kTag) {
      found = true;
      break;
    }
  }
  if (!found) {
    std::fill(std::begin(record), std::end(record), 0);
    platform::PutText(record, kTagSize, kTag);
  } else if (platform::GetLe32(record + kLastReadOffset) == minute) {
    start = std::max<int>(start, static_cast<int>(platform::GetLe32(record + kExportedOffset)));
  }
  platform::PutLe32(record + kLastReadOffset, minute);
  // Unsigned: a damaged record may hold a start near the top of the range.
  platform::PutLe32(record + kExportedOffset, static_cast<std::uint32_t>(start) + static_cast<std::uint32_t>(count));
  SeekOrFail(ctx, file, at);
  WriteOrFail(ctx, file, std::string_view(reinterpret_cast<const char*>(record), kRecordSize));
  FlushOrFail(ctx, file);
  return start;
}

namespace {

// "\x01BUNDLE 0000fffb": the character of the stem's newest bundle at the
// pointer's place, its day suffix in the first counter's bytes. One record
// for every node whose bundles are named so (nodes of several zones, or
// every node of a point system), since they share the names.
std::string BundleTag(std::string_view stem) { return "\x01" "BUNDLE " + std::string(stem); }

constexpr int kBundleCharacters = 36;   // 0-9, a-z

// The place of the record tagged `tag` (read into `record`), or of the end
// of the last whole record when there is none (`found` false).
std::int64_t FindRecord(Context& ctx, platform::File& file, const std::string& tag, std::uint8_t* record,
                        bool& found) {
  found = false;
  std::int64_t at = 0;
  for (;; at += kRecordSize) {
    SeekOrFail(ctx, file, at);
    if (ReadOrFail(ctx, file, record, kRecordSize) != kRecordSize) return at;
    if (platform::GetText(record, kTagSize) == tag) {
      found = true;
      return at;
    }
  }
}

}  // namespace

std::optional<BundleCharacter> RecordedBundleCharacter(Context& ctx, std::string_view stem) {
  if (!platform::FileExists(kControlFileName)) return std::nullopt;
  platform::File file = OpenFile(ctx, kControlFileName, "rb");
  std::uint8_t record[kRecordSize];
  bool found = false;
  FindRecord(ctx, file, BundleTag(stem), record, found);
  if (!found) return std::nullopt;
  BundleCharacter character;
  character.index = int(platform::GetLe32(record + kLastReadOffset) % kBundleCharacters);
  character.daySuffix = platform::GetText(record + kExportedOffset, 4);
  return character;
}

void RecordBundleCharacter(Context& ctx, std::string_view stem, const BundleCharacter& character) {
  const bool existed = platform::FileExists(kControlFileName);
  platform::File file = existed ? OpenFile(ctx, kControlFileName, "r+b") : OpenFile(ctx, kControlFileName, "w+bx");
  const std::string tag = BundleTag(stem);
  std::uint8_t record[kRecordSize] = {};
  bool found = false;
  const std::int64_t at = FindRecord(ctx, file, tag, record, found);
  std::fill(std::begin(record), std::end(record), 0);
  platform::PutText(record, kTagSize, tag);
  platform::PutLe32(record + kLastReadOffset, std::uint32_t(character.index));
  platform::PutText(record + kExportedOffset, 4, character.daySuffix);
  SeekOrFail(ctx, file, at);
  WriteOrFail(ctx, file, std::string_view(reinterpret_cast<const char*>(record), kRecordSize));
  FlushOrFail(ctx, file);
  if (!file.Sync()) FailWrite(ctx, kControlFileName, errno);
  if (!existed && !platform::SyncDirectory(".")) FailWrite(ctx, ".", errno);
}

}  // namespace gateway
