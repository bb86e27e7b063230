#include "gateway/control_file.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "gateway/mailer.h"
#include "gateway/output.h"
#include "gateway/pcboard.h"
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

constexpr const char* kListDashes = "----------  -------------------  ---------------- -------\n";

std::string Upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

int AreaOfRecord(const Configuration& cfg, const std::uint8_t* record) {
  const std::string tag = platform::GetText(record, kTagSize);
  for (std::size_t i = 0; i < cfg.areas.size(); ++i) {
    if (cfg.areas[i].echoTag == tag) return static_cast<int>(i);
  }
  return -1;
}

bool HoldsScanTime(const Configuration& cfg, int areaIndex) {
  return areaIndex == cfg.NetmailArea() && cfg.netTossMode != kTossFrontDoor;
}

void PutScanTime(std::uint8_t* record, std::uint32_t lastMsgScan) {
  platform::PutLe16(record + kScanDateOffset, static_cast<std::uint16_t>(lastMsgScan >> 16));
  platform::PutLe16(record + kScanTimeOffset, static_cast<std::uint16_t>(lastMsgScan));
}

void PutNumbers(std::uint8_t* record, const AreaRecord& area) {
  platform::PutLe32(record + kLastReadOffset, static_cast<std::uint32_t>(area.lastRead));
  platform::PutLe32(record + kExportedOffset, static_cast<std::uint32_t>(area.totalExported));
  platform::PutLe32(record + kImportedOffset, static_cast<std::uint32_t>(area.totalImported));
}

// A signed decimal number as atol reads it (leading blanks, a sign, digits
// up to the first other character), held to 32 bits.
std::int64_t ParseSigned32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = std::min<std::int64_t>(value * 10 + (text[i] - '0'), std::int64_t(1) << 32);
  }
  if (negative) value = -value;
  return std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                  std::numeric_limits<std::int32_t>::max());
}

}  // namespace

void ReadControlFile(Context& ctx) {
  ctx.console.Write("Reading last read pointers...\n");
  platform::File file = platform::FileExists(kControlFileName) ? OpenFile(ctx, kControlFileName, "rb")
                                                               : OpenFile(ctx, kControlFileName, "w+b");
  std::uint8_t record[kRecordSize];
  while (file.Read(record, kRecordSize) == kRecordSize) {   // a record cut short ends reading
    const int index = AreaOfRecord(ctx.cfg, record);
    if (index < 0) continue;
    AreaRecord& area = ctx.cfg.areas[static_cast<std::size_t>(index)];
    area.lastRead = static_cast<std::int32_t>(platform::GetLe32(record + kLastReadOffset));
    area.totalExported = static_cast<std::int32_t>(platform::GetLe32(record + kExportedOffset));
    area.totalImported = static_cast<std::int32_t>(platform::GetLe32(record + kImportedOffset));
    if (HoldsScanTime(ctx.cfg, index)) {
      ctx.cfg.lastMsgScan = (std::uint32_t(platform::GetLe16(record + kScanDateOffset)) << 16) |
                            platform::GetLe16(record + kScanTimeOffset);
    }
  }
}

namespace {

// Writes the records of every area, or of area `only` alone.
void WriteRecords(Context& ctx, platform::File& file, int only = -1) {
  for (AreaRecord& area : ctx.cfg.areas) area.inControlFile = 0;

  std::int64_t end = 0;   // the end of the last whole record
  std::uint8_t record[kRecordSize];
  for (;;) {
    file.Seek(end);
    if (file.Read(record, kRecordSize) != kRecordSize) break;
    const int index = AreaOfRecord(ctx.cfg, record);
    if (index >= 0 && (only < 0 || index == only)) {
      AreaRecord& area = ctx.cfg.areas[static_cast<std::size_t>(index)];
      area.inControlFile = 1;
      if (HoldsScanTime(ctx.cfg, index)) PutScanTime(record, ctx.cfg.lastMsgScan);
      PutNumbers(record, area);
      file.Seek(end);
      file.Write(record, kRecordSize);
    }
    end += kRecordSize;
  }

  // New records follow the last whole one, so a record cut short at the end
  // cannot shift them out of step.
  file.Seek(end);
  const std::size_t count = std::min<std::size_t>(ctx.cfg.areas.size(), ctx.cfg.areaCount + 2u);
  for (std::size_t i = 0; i < count; ++i) {
    const AreaRecord& area = ctx.cfg.areas[i];
    if (area.inControlFile || (only >= 0 && int(i) != only)) continue;
    std::uint8_t added[kRecordSize] = {};
    platform::PutText(added, kTagSize, area.echoTag, false);
    if (HoldsScanTime(ctx.cfg, static_cast<int>(i))) PutScanTime(added, ctx.cfg.lastMsgScan);
    PutNumbers(added, area);
    file.Write(added, kRecordSize);
  }
}

}  // namespace

void WriteControlFile(Context& ctx) {
  ctx.console.Write("\nWriting last read pointers...\n");
  platform::File file = OpenFile(ctx, kControlFileName, "r+b");
  WriteRecords(ctx, file);
}

void StoreAreaPointer(Context& ctx, int areaIndex) {
  platform::File file = platform::File::Open(kControlFileName, "r+b");
  if (file) WriteRecords(ctx, file, areaIndex);
}

void ListAreas(Context& ctx, std::string_view name) {
  const std::string wanted = Upper(name);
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

void SetLastRead(Context& ctx, std::string_view name, std::string_view value) {
  const std::string wanted = Upper(name);
  const std::string setting = Upper(value);
  const bool all = wanted == "ALL";
  const int netmail = ctx.cfg.NetmailArea();
  for (int i = 0; i <= netmail && static_cast<std::size_t>(i) < ctx.cfg.areas.size(); ++i) {
    AreaRecord& area = ctx.cfg.areas[static_cast<std::size_t>(i)];
    if (!all && area.echoTag != wanted) continue;
    ctx.console.Printf("%-20s: ", area.echoTag.c_str());

    // A transit area has no base to read: it holds no messages.
    std::int32_t high = 0;
    if (area.kind != kPassthru) {
      OpenBase(ctx, i, nullptr, kHeaderRead);
      high = ctx.bases.readBase.highMessage;
      CloseReadBase(ctx);
    }

    std::int64_t message = 0;
    if (setting == "TOP") {
      message = high;
      if (i == netmail && ctx.cfg.netTossMode != kTossFrontDoor) ScanStoredMessages(ctx, 0);
    } else {
      const std::int64_t v = std::min<std::int64_t>(ParseSigned32(setting), high);
      // A step back past the first message stops at 0.
      message = v >= 0 ? v : std::max<std::int64_t>(0, std::int64_t(area.lastRead) - 1 + v);
    }
    ctx.console.Printf("Last read pointer is SET to %ld\n", static_cast<long>(message));
    area.lastRead = static_cast<std::int32_t>(message + 1);

    if (!all || i == netmail) {
      WriteControlFile(ctx);
      throw ProgramExit{0};
    }
  }
  Fail(ctx, Format("ERROR: Unknown area %s in SET command!\n", wanted.c_str()));
}

int ReservePacketCounters(Context&, std::uint32_t minute, int start, int count) {
  // No echo tag can hold the 0x01 byte, so this record is never an area's.
  static constexpr char kTag[] = "\x01PACKET NAMES";
  platform::File file = platform::File::Open(kControlFileName, "r+b");
  if (!file) return start;
  std::uint8_t record[kRecordSize] = {};
  std::int64_t at = 0;
  bool found = false;
  for (;; at += kRecordSize) {
    file.Seek(at);
    if (file.Read(record, kRecordSize) != kRecordSize) break;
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
  file.Seek(at);
  file.Write(record, kRecordSize);
  file.Flush();
  return start;
}

}  // namespace gateway
