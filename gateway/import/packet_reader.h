// The packet reader: validates an inbound type-2 packet, splits it into
// messages, parses each message's strings, AREA line and control lines into
// the message being imported (Context::import.message, text in textBuffer)
// and hands echomail to the toss and netmail to the netmail handling. A
// packet read to its end is deleted; a rejected one is set aside once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

inline constexpr std::size_t kPacketBufferSize = 128 * 1024;
inline constexpr std::size_t kEchoTagLimit = 20;

// Byte input of a packet, read from `fd` in large blocks, with a lookahead
// of two bytes (Peek(0), Peek(1)); EOF at the end, and also after a failed
// read, which Failed() then tells.
class PacketStream {
 public:
  explicit PacketStream(int fd) : fd_(fd), buffer_(kPacketBufferSize) {}
  int Peek(std::size_t ahead = 0) {
    if (end_ - pos_ <= ahead && !Fill(ahead + 1)) return EOF;
    return static_cast<unsigned char>(buffer_[pos_ + ahead]);
  }
  int Get() {
    const int c = Peek();
    if (c != EOF) ++pos_;
    return c;
  }
  bool AtEnd() { return Peek() == EOF; }
  // Copies bytes into `into` up to the next NUL, which is taken and not
  // copied, or until `room` bytes are copied or the packet ends.
  struct Piece {
    std::size_t copied = 0;
    bool nul = false;
  };
  Piece ReadUntilNul(char* into, std::size_t room);
  // The offset of the next byte Get returns.
  std::int64_t Position() const { return offset_ - std::int64_t(end_ - pos_); }
  // Goes on from `offset`, forgetting what was read ahead.
  bool Seek(std::int64_t offset);
  bool Failed() const { return error_ != 0; }
  int Error() const { return error_; }

 private:
  // Reads on until at least `wanted` bytes are ahead; false at the end.
  bool Fill(std::size_t wanted);

  int fd_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::int64_t offset_ = 0;   // of buffer_[end_] in the file
  int error_ = 0;
};

// Reads the packet `name` in `directory` (workPath) in kReadImport or
// 3 (TOSS, echomail is also forwarded). Returns 0 when the packet was read
// to its end (it is deleted with the commit that covers its last message),
// 1 when it was rejected: it is then renamed aside ("*.BAD") by a commit made
// at once, with its reason in the log, so that no later run reads it again
// (nor delivers again what it had delivered). A packet an interrupted run had begun is read on from
// where that run's last commit left it. A packet that cannot be opened ends
// the run.
int ReadPacket(Context& ctx, std::string_view name, ReadMode mode, std::string_view directory);

// Reads bytes up to a NUL or until `limit` bytes have been read into
// `buffer` (without the NUL) and adds each stored byte to the message
// checksum. Returns the number of characters stored.
std::size_t ReadString(Context& ctx, std::string& buffer, std::size_t limit, PacketStream& stream);

}  // namespace gateway
