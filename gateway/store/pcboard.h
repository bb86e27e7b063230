// PCBoard message bases: the message file of 128-byte records and its .NDX
// index, the MBF numbers both hold, opening with the NETWORK lock, appending
// imported messages, and the special bases MATRIX and LOST. No other module
// knows these layouts.
//
// Bases written by the import stay open in a small cache across messages and
// packets (least recently used out). Their records and index entries are
// written past the header counts, which only a commit writes: until then
// PCBoard and the export see the base as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/core/context.h"

namespace gateway {

inline constexpr std::size_t kPcbRecordSize = 128;
// The one-byte blockCount limits a message to 253 full text records and 127
// bytes.
inline constexpr std::size_t kMaxPcbText = 32511;
// A new index holds 4,096 entries; it grows by the same step.
inline constexpr std::int64_t kIndexStep = 16384;
inline constexpr std::uint8_t kPcbLineEnd = 0xE3;

// Microsoft Binary Format single precision, b0 b1 b2 b3 with b3 the exponent.
using MbfBytes = std::array<std::uint8_t, 4>;
std::int32_t MbfToLong(const std::uint8_t* bytes);   // 4 bytes
MbfBytes LongToMbf(std::int32_t value);

// Field offsets of the base header (record 1).
inline constexpr std::size_t kHighMessageOffset = 0;
inline constexpr std::size_t kLowMessageOffset = 4;
inline constexpr std::size_t kActiveMessagesOffset = 8;
inline constexpr std::int64_t kLockOffset = 16;
inline constexpr std::int64_t kLockLength = 6;
inline constexpr std::size_t kHeaderCountsSize = 12;   // high, low and active
// Byte 122 of a message header marks a message the gateway imported, so that
// the export never sends it back, wherever the last-read pointer stands.
inline constexpr std::size_t kImportMarkOffset = 122;
inline constexpr std::uint8_t kImportMark = 'M';

// The first record of every message.
struct PcbMessageHeader {
  std::uint8_t status = ' ';          // ' ' public, '*' private
  std::int32_t messageNumber = 0;
  std::int32_t referenceNumber = 0;
  std::uint8_t blockCount = 0;        // records of the message, header included
  std::string date;                   // "mm-dd-yy"
  std::string time;                   // "hh:mm"
  std::string toName;                 // 25 characters, blank-padded
  std::string fromName;
  std::string subject;
  std::uint8_t activeFlag = 0xE1;
  std::uint8_t echoFlag = 'E';
  bool imported = false;              // kImportMark at byte 122
};

using PcbHeaderBytes = std::array<std::uint8_t, kPcbRecordSize>;
PcbHeaderBytes EncodeMessageHeader(const PcbMessageHeader& h);
PcbMessageHeader DecodeMessageHeader(const std::uint8_t* bytes);   // 128 bytes

// The packet fields of the message being imported.
struct PcbMessageFields {
  std::string dateTime;     // "DD MMM YY  HH:MM:SS"
  std::string toName;
  std::string fromName;
  std::string subject;
  std::uint16_t attribute = 0;
};

// The header's date and time from a packet date string.
struct PcbDate {
  std::string date;   // "mm-dd-yy", month 13 for an unknown month name
  std::string time;   // "hh:mm"
};
PcbDate ConvertPacketDate(std::string_view dateTime);

enum BaseMode { kExportRead = 0, kImportAppend = 1, kHeaderRead = 2 };

// The message file of an area: basePath, a separator and msgsName (the
// pseudo-areas' paths already end in one). The index adds ".NDX".
std::string BaseMessagePath(const AreaRecord& area);

// Opens the base of area `areaIndex`.
// kExportRead: no lock; `*nextPointer` is the area's lastRead and is
// raised to lowMessage when below it; the index stands at its entry. Returns
// 1, with nothing left open, when *nextPointer is above highMessage. The
// files are in ctx.bases.readBase; the caller closes them with CloseReadBase.
// kImportAppend: the base from the cache, locked when NETWORK is on,
// becomes ctx.bases.openArea, where AppendMessage writes.
// kHeaderRead: locked when NETWORK is on; in ctx.bases.readBase,
// closed by CloseReadBase.
// Returns 0 otherwise. Open, lock and header-read failures end the run.
int OpenBase(Context& ctx, int areaIndex, std::int32_t* nextPointer, BaseMode mode);
// No area is open for appending any more; the console line of the area
// ends. Its base stays in the cache.
void LeaveArea(Context& ctx);
// LeaveArea, then a commit: what was appended is visible.
void CloseBase(Context& ctx);
// Closes a base opened by kExportRead or kHeaderRead without writing to it.
void CloseReadBase(Context& ctx);
// The base of the cache that appends go to for area `areaIndex`, or for the
// special base `special` (its pseudo-area), opened and locked as needed.
AppendBase& UseAppendBase(Context& ctx, int areaIndex, int special = kNoSpecialBase);

// For the commit: writes out what the cached bases hold, to be synced, and
// adds a step for each base whose header counts must change.
void PrepareBaseCommit(Context& ctx);
// After a commit: the bases the cache keeps are unlocked, for PCBoard to
// write to them until they are used again.
void ReleaseBases(Context& ctx);
// Writes the header counts of a commit step unless the base holds them
// already. A base that another program has appended to since (PCBoard,
// while an interrupted run had left it unlocked) gets the step's messages
// appended again behind its own.
void ApplyBaseHeader(Context& ctx, const JournalStep& step);

// One step of reading a base in index order, as PCBoard lists it.
enum class IndexedRead { kMessage, kEmpty, kEnd };
// Reads the next index entry and the header it names; on kMessage the
// message file stands at the message's text. kEmpty for an entry that names
// no message, or a record beyond the message file (passed like an empty
// entry, so a damaged index cannot stop a walk at the same entry every
// time); kEnd at the end of the index or when a read fails.
IndexedRead ReadIndexedHeader(Context& ctx, BaseFiles& base, PcbMessageHeader& header);
// The bytes of text after a header: blockCount records less the header.
std::size_t TextBytes(const PcbMessageHeader& header);
// A message as PCBoard itself posts it (no import mark), for the tools and
// tests that stand in for PCBoard, outside a run: appended to area
// `areaIndex`, visible once WriteLocalPosts has written the header counts.
void PostLocalMessage(Context& ctx, int areaIndex, const PcbMessageFields& fields, std::string_view text);
void WriteLocalPosts(Context& ctx);

// Appends one message to the base opened in mode 1.
void AppendMessage(Context& ctx, const PcbMessageFields& fields, std::string_view text);

// Thrown by OpenBase (kImportAppend) when an area's base cannot be opened
// for a reason that lies with the system, not the disk (a missing file or
// directory, no permission): the run holds its mail back and goes on.
// Nothing was reported yet.
struct BaseUnavailable {
  std::string path;
  int error = 0;
};

void OpenSpecialBase(Context& ctx, int kind);      // kMatrixBase or kLostBase
// Ends the special base last written with its console summary line, and
// commits.
void CloseSpecialBase(Context& ctx);

// What a special message is: the base it goes to follows from it (an
// AreaFix report goes to MATRIX).
enum SpecialMessageKind { kLostMessage, kMatrixMessage, kAreaFixMessage };
// Appends a private message to LOST or MATRIX, switching the open special
// base as needed and counting it for the pseudo-area. `firstLine` ends with
// 0xE3 and precedes the text.
void AppendSpecialMessage(Context& ctx, SpecialMessageKind kind, std::string_view firstLine,
                          const PcbMessageFields& fields, std::string_view text);

// Creates the empty base of area `areaIndex` when its message file does not
// exist: one header record with zero counts, and an index of zeros.
void CreateBaseIfMissing(Context& ctx, int areaIndex);

}  // namespace gateway
