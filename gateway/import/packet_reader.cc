#include "gateway/import/packet_reader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/import/held_mail.h"
#include "gateway/import/netmail.h"
#include "gateway/import/netmail_dupes.h"
#include "gateway/import/packet_check.h"
#include "gateway/import/retoss.h"
#include "gateway/import/toss.h"
#include "gateway/store/pcboard.h"
#include "platform/files.h"

namespace gateway {
namespace {

// A packet the reader has reported an error for is set aside, the log
// says as what and `why`.
void SetAsideAfterError(Context& ctx, std::string_view name, std::string_view directory, std::string_view why,
                        std::string_view extension = ".BAD") {
  const std::string aside = SetPacketAside(ctx, name, directory, extension);
  const std::string dir(directory);
  const std::string became = aside == name     ? " stays set aside, "
                             : aside.empty() ? " cannot be set aside, "
                                             : " set aside as " + Shown(dir + aside) + ", ";
  NewLogEntry(ctx);
  LogWrite(ctx, "Packet   : " + Shown(dir + std::string(name)) + became + std::string(why));
}

constexpr int kControl = 0x01;
constexpr int kMessageStart = 0x02;
// A control line longer than this can never be kept in kludgeBuffer; only
// its start is needed for parsing.
constexpr std::size_t kControlLineKept = kKludgeBufferSize;
// The text is read in blocks of this size; what a block took past the
// text's NUL is given back to the file.
constexpr std::size_t kTextBlock = 512;

// INTL, FMPT and TOPT of a netmail control line.
void ParseNetmailControl(ImportedMessage& m, std::string_view line) {
  NetmailKludges k;
  ReadNetmailKludge(line, k);
  if (k.destZone) m.destZone = *k.destZone;
  if (k.origZone) m.origZone = *k.origZone;
  if (k.origPoint) m.origPoint = *k.origPoint;
  if (k.destPoint) m.destPoint = *k.destPoint;
}

// Netmail is for this system when its destination is origin or an AKA, all
// four parts compared.
bool IsForUs(const Configuration& cfg, const ImportedMessage& m) {
  return IsOurAddress(cfg, FidoAddress{m.destZone, static_cast<std::int16_t>(m.fixed.destNet),
                                       static_cast<std::int16_t>(m.fixed.destNode), m.destPoint});
}

// The AREA line; true for echomail. A text that is no AREA line leaves in
// `taken` the characters the comparison took, so that a netmail text
// starting with "A", "AR", ... keeps them.
bool ReadAreaLine(PacketStream& in, ImportedMessage& m, std::string& taken) {
  static constexpr std::string_view kArea = "AREA:";
  for (char expected : kArea) {
    if (in.Peek() != static_cast<unsigned char>(expected)) return false;
    taken += static_cast<char>(in.Get());
  }
  // The tag runs to the CR; a NUL (the end of the text) also ends it.
  m.echoTag.clear();
  for (int c; (c = in.Peek()) != EOF && c != '\r' && c != 0;) {
    in.Get();
    if (m.echoTag.size() < kEchoTagLimit) m.echoTag += static_cast<char>(c);
  }
  return true;
}

void SkipLineEnd(PacketStream& in) {
  if (in.Peek() == '\r') in.Get();
  if (in.Peek() == '\n') in.Get();
}

// The control lines before the text. In mode 3, and always for netmail,
// they are kept in kludgeBuffer; a line that no longer fits is dropped whole
// (later shorter ones may still fit).
void ReadControlLines(Context& ctx, PacketStream& in, ReadMode mode) {
  ImportedMessage& m = ctx.import.message;
  while (in.Peek() == kControl) {
    // An empty control line ends them; its 0x01 begins the text.
    const int next = in.Peek(1);
    if (next == '\r' || next == 0 || next == EOF) break;
    in.Get();
    std::string line;
    const bool checksummed = !m.netmail && next == 'M';
    // A NUL ends the line as well: it is the end of the message text.
    for (int c; (c = in.Peek()) != EOF && c != '\r' && c != 0;) {
      in.Get();
      if (checksummed) m.messageChecksum = Crc32Update(m.messageChecksum, static_cast<std::uint8_t>(c));
      if (line.size() < kControlLineKept) line += static_cast<char>(c);
    }
    if (m.netmail) ParseNetmailControl(m, line);
    if ((mode == kReadToss || m.netmail) && m.kludgeBuffer.size() + line.size() + 2 < kKludgeBufferSize) {
      m.kludgeBuffer += '\x01';
      m.kludgeBuffer += line;
      m.kludgeBuffer += '\r';
    }
    SkipLineEnd(in);
  }
}

// The text: every byte up to the first NUL that is followed by 0x02 (the
// next message) or by the end of the file. The text proper ends at its first
// NUL; what follows up to the message end is read and dropped. `prefix` is
// what the AREA comparison took from a netmail text. False when not a single
// byte could be read.
bool ReadText(Context& ctx, PacketStream& in, std::string_view prefix) {
  ImportedMessage& m = ctx.import.message;
  char* const buffer = ctx.textBuffer.data();
  const std::size_t size = ctx.textBuffer.size();
  std::size_t length = 0;
  for (char c : prefix) {
    if (length < size) buffer[length++] = c;
  }
  bool any = false;
  bool ended = false;   // the first NUL has been read

  while (!ended) {
    std::array<char, kTextBlock> dropped;
    const bool keep = length < size;
    char* const into = keep ? buffer + length : dropped.data();
    const std::size_t want = keep ? size - length : kTextBlock;
    const PacketStream::Piece piece = in.ReadUntilNul(into, want);
    if (piece.copied == 0 && !piece.nul) break;   // the end of the packet
    any = true;
    if (keep) {
      length += piece.copied;
    } else if (piece.copied > 0) {
      m.textCut = true;
    }
    ended = piece.nul;
    if (!ended && piece.copied < want) break;
  }
  m.textEnded = ended;
  m.packetEnd = in.Position();
  // What follows the first NUL up to the message end is dropped.
  if (ended) {
    for (int next; (next = in.Peek()) != kMessageStart && next != EOF;) {
      int c;
      while ((c = in.Get()) != EOF && c != 0) {
      }
      if (c == EOF) break;
    }
  }
  m.textLength = length;
  if (length < size) buffer[length] = '\0';
  return any;
}

void StartMessage(Context& ctx, const PackedFixed& fixed) {
  ImportedMessage& m = ctx.import.message;
  m = ImportedMessage{};
  m.fixed = fixed;
  // Echomail carries no zones of its own; netmail's come from INTL.
  m.destZone = m.origZone = ctx.cfg.origin.zone;
}

}  // namespace

bool PacketStream::Fill(std::size_t wanted) {
  if (error_ != 0) return false;
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ < wanted) {
    const ssize_t got = ::read(fd_, buffer_.data() + end_, buffer_.size() - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    if (got <= 0) return false;
    end_ += std::size_t(got);
    offset_ += got;
  }
  return true;
}

PacketStream::Piece PacketStream::ReadUntilNul(char* into, std::size_t room) {
  Piece piece;
  while (piece.copied < room && (pos_ < end_ || Fill(1))) {
    const std::size_t take = std::min(room - piece.copied, end_ - pos_);
    const char* from = buffer_.data() + pos_;
    const void* nul = std::memchr(from, 0, take);
    const std::size_t text = nul ? std::size_t(static_cast<const char*>(nul) - from) : take;
    std::memcpy(into + piece.copied, from, text);
    piece.copied += text;
    pos_ += text;
    if (nul) {
      ++pos_;
      piece.nul = true;
      break;
    }
  }
  return piece;
}

bool PacketStream::Seek(std::int64_t offset) {
  pos_ = end_ = 0;
  if (::lseek(fd_, off_t(offset), SEEK_SET) < 0) {
    error_ = errno;
    return false;
  }
  offset_ = offset;
  return true;
}

std::size_t ReadString(Context& ctx, std::string& buffer, std::size_t limit, PacketStream& stream) {
  ImportedMessage& m = ctx.import.message;
  buffer.clear();
  for (std::size_t read = 0; read < limit; ++read) {
    const int c = stream.Get();
    if (c == EOF || c == 0) break;
    buffer += static_cast<char>(c);
    m.messageChecksum = Crc32Update(m.messageChecksum, static_cast<std::uint8_t>(c));
  }
  return buffer.size();
}

int ReadPacket(Context& ctx, std::string_view name, ReadMode mode, std::string_view directory) {
  const std::string path = std::string(directory) + std::string(name);
  // A link is never followed: one that an archive carried could point at
  // any file of this system.
  platform::File file = platform::File::OpenRegular(path);
  if (!file && (errno == ELOOP || errno == EINVAL)) {
    RejectPacket(ctx, name, directory, "is no regular file");
    return 1;
  }
  if (!file) file = OpenFile(ctx, path, "rb");
  ++ctx.import.dupes.packets;
  const std::string key = PacketKey(ctx, file);
  PacketStream in(fileno(file.Stream()));

  std::uint8_t header[kPacketHeaderSize];
  std::size_t got = 0;
  for (int c; got < sizeof header && (c = in.Get()) != EOF;) header[got++] = static_cast<std::uint8_t>(c);
  if (in.Failed()) FailWithSystemError(ctx, "Cannot read " + path, in.Error());
  // A packet that can never be tossed is set aside once, not read and
  // reported again by every run.
  if (got < sizeof header) {
    ReportError(ctx, "ERROR: Missing header in packet " + Shown(name));
    file.Close();
    SetAsideAfterError(ctx, name, directory, "has no header");
    return 1;
  }
  if (header[18] != 2) {
    ReportError(ctx, Format("ERROR: Packet %s is not type 2 !", Shown(name).c_str()));
    file.Close();
    SetAsideAfterError(ctx, name, directory, "is not type 2");
    return 1;
  }
  if (!CheckPacketHeader(ctx, name, directory, DecodePacketHeader(header))) return 1;
  // A held packet is this system's own: no mailer sends it again.
  const bool held = IsHeldName(name);
  if (!held && PacketTossedBefore(ctx, key)) {
    // Sent again after a session that broke when it had arrived.
    file.Close();
    DeleteAtCommit(ctx, path);
    NewLogEntry(ctx);
    LogWrite(ctx, "Packet   : " + Shown(name) + " was tossed before, deleted");
    CommitPoint(ctx, 0);
    return 0;
  }
  // An interrupted run delivered the messages before this offset.
  const std::int64_t resume = ResumeOffset(ctx, path);
  if (resume > std::int64_t(kPacketHeaderSize)) in.Seek(resume);
  SetInboundProgress(ctx, path, in.Position());
  bool delivered = resume > std::int64_t(kPacketHeaderSize);

  ImportedMessage& m = ctx.import.message;
  while (!in.AtEnd()) {
    const std::int64_t messageStart = in.Position();
    std::uint8_t fixedBytes[kPackedFixedSize];
    std::size_t n = 0;
    for (int c; n < sizeof fixedBytes && (c = in.Get()) != EOF;) fixedBytes[n++] = static_cast<std::uint8_t>(c);
    if (n < sizeof fixedBytes || (fixedBytes[0] == 0 && fixedBytes[1] == 0)) break;
    if (fixedBytes[0] != 2) {
      // The messages before this one have been handled completely.
      ReportError(ctx, "ERROR: Out of synchronisation in packet " + Shown(name));
      file.Close();
      ClearInboundProgress(ctx);
      // One whose first messages are delivered is no packet for RETOSS,
      // which would deliver them again.
      SetAsideAfterError(ctx, name, directory, delivered ? "its first messages are delivered" : "nothing of it is delivered",
                         delivered ? ".DLV" : ".BAD");
      return 1;
    }

    StartMessage(ctx, DecodePackedFixed(fixedBytes));
    m.packetStart = messageStart;
    ReadString(ctx, m.dateTime, kDateTimeLimit, in);
    ReadString(ctx, m.toUserName, kUserNameLimit, in);
    ReadString(ctx, m.fromUserName, kUserNameLimit, in);
    ReadString(ctx, m.subject, kSubjectLimit, in);

    std::string taken;
    m.netmail = !ReadAreaLine(in, m, taken);
    if (m.netmail) m.echoTag = "MATRIX";
    // The line end after an AREA line; a netmail text that began like one
    // ("AREA" and a CR) keeps its own.
    if (taken.empty() || !m.netmail) SkipLineEnd(in);
    ReadControlLines(ctx, in, mode);
    if (m.netmail) m.forUs = IsForUs(ctx.cfg, m);
    if (!ReadText(ctx, in, m.netmail ? std::string_view(taken) : std::string_view())) break;

    if (m.netmail) {
      HandleNetmail(ctx, mode);
    } else {
      TossEchomail(ctx, mode);
    }
    // Its area's base cannot be opened: it waits in a held packet.
    if (m.heldBack) HoldMessage(ctx, file, header);
    delivered = true;
    // Between two messages a commit may make what was delivered visible; the
    // size of what was read is only counted, its offset asked for then.
    if (CommitDue(ctx, std::int64_t(kPackedFixedSize + m.textLength + m.kludgeBuffer.size() + 100))) {
      SetInboundProgress(ctx, path, in.Position());
      Commit(ctx);
    }
  }

  // A packet that could not be read to its end stays for the next run.
  if (in.Failed()) FailWithSystemError(ctx, "Cannot read " + path, in.Error());
  file.Close();
  // The packet goes with the commit that makes its last messages visible.
  DeleteAtCommit(ctx, path);
  if (!held) NotePacketTossed(ctx, key);
  ClearInboundProgress(ctx);
  NewLogEntry(ctx);
  LogWrite(ctx, "Packet   : " + Shown(name));
  CommitPoint(ctx, 0);
  return 0;
}

}  // namespace gateway
