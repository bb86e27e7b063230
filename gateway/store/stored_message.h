// Stored netmail messages (*.MSG) in the mailer's netmail directory: the
// 190-byte header, the numbering of new files, and the writer of outbound
// netmail.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/core/context.h"
#include "gateway/core/packet.h"

namespace gateway {

inline constexpr std::size_t kStoredHeaderSize = 190;

struct StoredMessageHeader {
  std::string fromUserName;   // 36 bytes on disk
  std::string toUserName;     // 36
  std::string subject;        // 72
  std::string dateTime;       // 20
  std::uint16_t timesRead = 0;
  std::uint16_t destNode = 0;
  std::uint16_t origNode = 0;
  std::uint16_t cost = 0;
  std::uint16_t origNet = 0;
  std::uint16_t destNet = 0;
  std::uint16_t destZone = 0;
  std::uint16_t origZone = 0;
  std::uint16_t destPoint = 0;
  std::uint16_t origPoint = 0;
  std::uint16_t replyTo = 0;
  std::uint16_t attribute = 0;
  std::uint16_t nextReply = 0;
};

using StoredHeaderBytes = std::array<std::uint8_t, kStoredHeaderSize>;
// Text fields are NUL-filled and cut to their width less one.
StoredHeaderBytes EncodeStoredHeader(const StoredMessageHeader& h);
// Text fields end at their NUL or after their full width.
StoredMessageHeader DecodeStoredHeader(const std::uint8_t* bytes);   // 190 bytes

// The largest leading decimal number among the *.MSG names in mailPath; 0
// when there are none.
std::int32_t HighestMessageNumber(Context& ctx);
// The number for the next stored message of the run.
std::int32_t TakeMessageNumber(Context& ctx);

// The attribute word of a stored message we write, as two bytes: the low
// one (`attribute`) and the high one (`flags`, whose IMM bit becomes a
// FLAGS IMM kludge instead).
inline constexpr std::uint8_t kAttributePrivate = 0x01;
inline constexpr std::uint8_t kAttributeCrash = 0x02;
inline constexpr std::uint8_t kAttributeKillSent = 0x80;
inline constexpr std::uint8_t kFlagLocal = 0x01;
inline constexpr std::uint8_t kFlagHold = 0x02;
inline constexpr std::uint8_t kFlagImmediate = 0x04;

// What the netmail writer needs besides the text: the packed header's date,
// names and net/node fields, and the addressing decided by the caller.
struct OutboundNetmail {
  PackedFixed packed;          // origNode, origNet, destNode, destNet
  std::string dateTime;
  std::string fromName;
  std::string toName;
  std::string subject;
  std::int16_t destZone = 0;
  std::int16_t destPoint = 0;
  std::uint8_t attribute = kAttributePrivate | kAttributeKillSent;
  std::uint8_t flags = kFlagLocal;
  std::int16_t origZone = 0;
  int akaIndex = -1;           // the AKA used, -1 for origin
  bool forceZoneGate = false;
};

// Writes one netmail as a new stored message in mailPath, visible with the
// next commit; returns 0.
int WriteStoredMessage(Context& ctx, std::string_view text, const OutboundNetmail& m);

// Writes the stored message `name` ("N.MSG") in mailPath under a name the
// mailer does not look at ("N.MS$"), synced. `atCommit`: it takes its name
// with the next commit; otherwise at once. It never replaces a message that
// another program has given the name meanwhile: it takes the next free
// number then. Returns the name it was written under.
std::string SaveStoredMessage(Context& ctx, const std::string& name, std::string_view bytes, bool atCommit);
// The commit step of a saved message: `temp` takes the name `name`, or the
// next free number.
void PublishStoredMessage(Context& ctx, const std::string& temp, const std::string& name);
// Sets the Sent bit of the stored message at `path`, if it is still there.
void MarkStoredMessageSent(Context& ctx, const std::string& path);

// Creates (or empties) the mailer's rescan semaphore: FMRESCAN.NOW in
// mailerPath for FrontDoor, IMRESCAN.NOW for every other interface.
void TouchRescanSemaphore(Context& ctx);

}  // namespace gateway
