/*
 * Copies messages that could not be stored into a packet of their own and tosses such packets
 * again later. All state lives in ctx.import.held: the first HoldMessage after a commit opens a
 * new file and writes the packet header, later calls append at held.size, the running end of the
 * file. PrepareHeldCommit ends the packet, hands its sync and rename to the commit and clears the
 * state, so the next held message starts another packet.
 */
#include "gateway/import/held_mail.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/import/packet_reader.h"
#include "platform/entries.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr const char* kHeldExtension = ".HLD";
constexpr const char* kHeldTempExtension = ".HL$";

// A stem neither a held packet nor one being written has.
std::string FreeHeldStem(const Configuration& cfg) {
  // Both extensions are tested because the temporary name later turns into the final one: with
  // 00000001.HLD and 00000002.HL$ present the stem is 00000003.
  for (std::uint32_t n = 1;; ++n) {
    const std::string stem = Format("%08x", n);
    if (!platform::FileExists(cfg.workPath + stem + kHeldExtension) &&
        !platform::FileExists(cfg.workPath + stem + kHeldTempExtension)) {
      return stem;
    }
  }
}

}  // namespace

bool IsHeldName(std::string_view name) {
  // More than four characters are asked for, so a file named just ".HLD" does not count.
  return name.size() > 4 && EqualNoCase(name.substr(name.size() - 4), kHeldExtension);
}

std::vector<std::string> HeldPackets(const std::string& directory) {
  std::vector<std::string> names;
  for (const platform::DirectoryEntry& e : platform::ListEntries(directory)) {
    if (e.kind == platform::EntryKind::kRegular && IsHeldName(e.name)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t TossHeldPackets(Context& ctx) {
  if (ctx.cfg.workPath.empty()) return 0;
  // The list is complete before the first packet is read, so a message held again during this pass
  // is not picked up a second time by the loop.
  const std::vector<std::string> held = HeldPackets(ctx.cfg.workPath);
  for (const std::string& name : held) ReadPacket(ctx, name, kReadImport, ctx.cfg.workPath);
  return held.size();
}

void HoldMessage(Context& ctx, platform::File& source, const std::uint8_t* header) {
  HeldPacket& held = ctx.import.held;
  const ImportedMessage& m = ctx.import.message;
  if (!held.file) {
    const std::string stem = FreeHeldStem(ctx.cfg);
    held.temp = ctx.cfg.workPath + stem + kHeldTempExtension;
    held.target = ctx.cfg.workPath + stem + kHeldExtension;
    // O_EXCL makes the open fail rather than overwrite a file that appeared since the stem was
    // tested.
    held.file = platform::Handle::Open(held.temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!held.file) FailWithSystemError(ctx, "Cannot open " + held.temp, errno);
    WriteAtOrFail(ctx, held.file, std::string_view(reinterpret_cast<const char*>(header), kPacketHeaderSize), 0);
    held.size = std::int64_t(kPacketHeaderSize);
  }
  std::string bytes(std::size_t(m.packetEnd - m.packetStart), '\0');
  const int fd = fileno(source.Stream());
  std::size_t got = 0;
  while (got < bytes.size()) {
    // pread leaves the position of the descriptor alone, so whoever is reading the source packet
    // goes on where it was. A read may return less than asked for, hence the loop.
    const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(m.packetStart + std::int64_t(got)));
    if (n < 0 && errno == EINTR) continue;
    // End of file inside the message's range sets no errno, so ENODATA stands in for it.
    if (n <= 0) FailWithSystemError(ctx, "Cannot read from " + source.Path(), n < 0 ? errno : ENODATA);
    got += std::size_t(n);
  }
  // Without its closing NUL the text would run on into the next message appended here.
  if (!m.textEnded) bytes += '\0';
  WriteAtOrFail(ctx, held.file, bytes, held.size);
  held.size += std::int64_t(bytes.size());
}

void PrepareHeldCommit(Context& ctx) {
  HeldPacket& held = ctx.import.held;
  if (!held.file) return;
  // Two zero bytes end a packet. The length is given because a plain literal would stop at the
  // first NUL.
  WriteAtOrFail(ctx, held.file, std::string_view("\0\0", 2), held.size);
  held.file.Close();
  SyncAtCommit(ctx, held.temp);
  RenameAtCommit(ctx, held.temp, held.target);
  held = HeldPacket();
}

void RemoveUncommittedHeld(Context& ctx) {
  if (!ctx.cfg.workPath.empty()) RemoveUncommittedFiles(ctx, ctx.cfg.workPath, "*.HL$");
}

}  // namespace gateway
