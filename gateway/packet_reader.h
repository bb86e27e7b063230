// The packet reader: validates an inbound type-2 packet, splits it into
// messages, parses each message's strings, AREA line and control lines into
// the message being imported (Context::import.message, text in textBuffer)
// and hands echomail to the toss and netmail to the netmail handling. A
// packet read to its end is deleted; a rejected one stays where it is.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "gateway/context.h"

namespace gateway {

inline constexpr std::size_t kPacketBufferSize = 20480;
inline constexpr std::size_t kEchoTagLimit = 20;

// Byte input of a packet with a lookahead of two bytes (Peek(0), Peek(1));
// EOF at the end.
class PacketStream {
 public:
  explicit PacketStream(std::FILE* stream) : stream_(stream) {}
  int Peek(std::size_t ahead = 0);
  int Get();
  bool AtEnd() { return Peek() == EOF; }
  // The offset of the next byte Get returns.
  std::int64_t Position();
  // Goes on from `offset`, forgetting the lookahead.
  bool Seek(std::int64_t offset);

 private:
  std::FILE* stream_;
  std::array<int, 2> pending_{};
  std::size_t pendingCount_ = 0;
};

// Reads the packet `name` in `directory` (workPath) in mode 2 (IMPORT) or
// 3 (TOSS, echomail is also forwarded). Returns 0 when the packet was read
// to its end (it is deleted with the commit that covers its last message),
// 1 when it was rejected and stays; one rejected after some of its messages
// were delivered is renamed aside by that commit, so that they are not
// delivered again. A packet an interrupted run had begun is read on from
// where that run's last commit left it. A packet that cannot be opened ends
// the run.
int ReadPacket(Context& ctx, std::string_view name, int mode, std::string_view directory);
// Renames an inbound packet aside ("*.BAD" in its directory) with the next
// commit, which is made at once.
void SetPacketAside(Context& ctx, const std::string& path);

// Reads bytes up to a NUL or until `limit` bytes have been read into
// `buffer` (without the NUL) and adds each stored byte to the message
// checksum. Returns the number of characters stored.
std::size_t ReadString(Context& ctx, std::string& buffer, std::size_t limit, PacketStream& stream);

}  // namespace gateway
