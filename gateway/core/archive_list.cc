#include "gateway/core/archive_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "platform/files.h"

namespace gateway {
namespace {

// Where the archive's bytes come from: a file read at offsets, or memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t Size() const = 0;
  // Exactly `size` bytes from `offset` into `out`; false when the archive
  // holds fewer or cannot be read.
  virtual bool Read(std::uint64_t offset, std::size_t size, std::string& out) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, std::size_t size, std::string& out) override {
    if (offset > bytes_.size() || size > bytes_.size() - offset) return false;
    out.assign(bytes_.substr(std::size_t(offset), size));
    return true;
  }

 private:
  std::string_view bytes_;
};

class FileSource : public Source {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  bool Read(std::uint64_t offset, std::size_t size, std::string& out) override {
    if (offset > size_ || size > size_ - offset) return false;
    out.resize(size);
    std::int64_t got = 0;
    while (got < std::int64_t(size)) {
      const ssize_t n = ::pread(fd_, out.data() + got, size - std::size_t(got), off_t(offset) + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        got = -1;
        break;
      }
      if (n == 0) break;
      got += n;
    }
    if (got < 0 && error_ == 0) error_ = errno != 0 ? errno : EIO;
    // Shorter than its size when it was opened: it changed under the reader.
    if (got >= 0 && got != std::int64_t(size) && error_ == 0) error_ = ESTALE;
    return got == std::int64_t(size);
  }
  int Error() const { return error_; }

 private:
  int fd_;
  std::uint64_t size_;
  int error_ = 0;
};

std::uint8_t U8(const std::string& b, std::size_t at) { return static_cast<std::uint8_t>(b[at]); }
std::uint16_t U16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(U8(b, at) | (U8(b, at + 1) << 8));
}
std::uint32_t U32(const std::string& b, std::size_t at) {
  return std::uint32_t(U16(b, at)) | (std::uint32_t(U16(b, at + 2)) << 16);
}
std::uint64_t U64(const std::string& b, std::size_t at) {
  return std::uint64_t(U32(b, at)) | (std::uint64_t(U32(b, at + 4)) << 32);
}

// The name without the directories DOS, Unix or LHA (0xFF) put before it:
// the unpacker drops them, so only the bare name meets the packets.
std::string BareName(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\\xFF");
  return std::string(cut == std::string_view::npos ? name : name.substr(cut + 1));
}

// A text field up to its NUL; false when the field has none.
bool Terminated(const std::string& b, std::size_t from, std::size_t end, std::string& text) {
  const std::size_t nul = b.find('\0', from);
  if (nul == std::string::npos || nul >= end) return false;
  text = b.substr(from, nul - from);
  return true;
}

std::string At(const char* what, std::uint64_t offset) {
  return Format("%s at byte %llu", what, static_cast<unsigned long long>(offset));
}

constexpr std::size_t kZipEndSize = 22;
constexpr std::size_t kZipEntrySize = 46;

// The central directory, found through the end record: its signature with
// a comment that reaches exactly the end of the file.
std::string ListZip(Source& in, std::vector<ArchiveMember>& members) {
  const std::uint64_t size = in.Size();
  if (size < kZipEndSize) return "ZIP archive without its end record";
  const std::size_t tail = std::size_t(std::min<std::uint64_t>(size, kZipEndSize + 0xFFFF));
  std::string t;
  if (!in.Read(size - tail, tail, t)) return "ZIP archive cannot be read";
  std::size_t end = std::string::npos;
  for (std::size_t p = tail - kZipEndSize + 1; p-- > 0;) {
    if (t.compare(p, 4, "PK\x05\x06") == 0 && p + kZipEndSize + U16(t, p + 20) == tail) {
      end = p;
      break;
    }
  }
  if (end == std::string::npos) return "ZIP archive without its end record";
  const std::uint64_t endAt = size - tail + end;
  const std::uint16_t disk = U16(t, end + 4), directoryDisk = U16(t, end + 6);
  const std::uint16_t here = U16(t, end + 8), total = U16(t, end + 10);
  const std::uint32_t directorySize = U32(t, end + 12), directoryAt = U32(t, end + 16);
  if (total == 0xFFFF || directorySize == 0xFFFFFFFFu || directoryAt == 0xFFFFFFFFu) {
    return "ZIP64 archive, not read";
  }
  if (disk != 0 || directoryDisk != 0 || here != total) return "ZIP archive on several disks";
  if (std::uint64_t(directoryAt) + directorySize > endAt) return "ZIP central directory runs past its end record";
  std::string cd;
  if (!in.Read(directoryAt, directorySize, cd)) return "ZIP central directory cannot be read";
  std::size_t at = 0;
  for (unsigned i = 0; i < total; ++i) {
    if (at + kZipEntrySize > cd.size() || cd.compare(at, 4, "PK\x01\x02") != 0) {
      return At("ZIP central directory damaged", directoryAt + at);
    }
    const std::size_t nameLength = U16(cd, at + 28), extraLength = U16(cd, at + 30);
    const std::size_t commentLength = U16(cd, at + 32);
    const std::size_t next = at + kZipEntrySize + nameLength + extraLength + commentLength;
    if (next > cd.size()) return At("ZIP central directory entry runs past the directory", directoryAt + at);
    const std::string name = cd.substr(at + kZipEntrySize, nameLength);
    // An encrypted member needs a password that nobody gave.
    if ((U16(cd, at + 8) & 1) != 0) return "ZIP archive with a password";
    std::uint64_t unpacked = U32(cd, at + 24);
    if (unpacked == 0xFFFFFFFFu) {
      // The size is in the ZIP64 extra field (id 1), its first value.
      bool found = false;
      const std::size_t extraEnd = at + kZipEntrySize + nameLength + extraLength;
      for (std::size_t x = at + kZipEntrySize + nameLength; x + 4 <= extraEnd;) {
        const std::size_t length = U16(cd, x + 2);
        if (U16(cd, x) == 1 && length >= 8 && x + 4 + 8 <= extraEnd) {
          unpacked = U64(cd, x + 4);
          found = true;
          break;
        }
        x += 4 + length;
      }
      if (!found) return At("ZIP entry without its size", directoryAt + at);
    }
    if (!name.empty() && name.back() != '/') members.push_back({BareName(name), unpacked});
    at = next;
  }
  if (at != cd.size()) return "ZIP central directory holds more than its entries";
  return "";
}

// Headers one after another, each followed by its packed data, up to the
// end mark 0x1A 0x00.
std::string ListArc(Source& in, std::vector<ArchiveMember>& members) {
  constexpr std::size_t kOldHeader = 25, kHeader = 29;
  std::uint64_t at = 0;
  std::string h;
  for (;;) {
    if (!in.Read(at, 2, h)) return At("ARC archive cut short, no end mark", at);
    if (U8(h, 0) != 0x1A) return At("no ARC header", at);
    const int method = U8(h, 1);
    if (method == 0) return "";
    // 1 stores without the unpacked size; up to 11 are the ways ARC and
    // PAK pack a file. Anything else this reader does not know.
    if (method > 11) return At(Format("ARC entry of unknown kind %d", method).c_str(), at);
    const std::size_t size = method == 1 ? kOldHeader : kHeader;
    if (!in.Read(at, size, h)) return At("ARC header cut short", at);
    std::string name;
    if (!Terminated(h, 2, 15, name) || name.empty()) return At("ARC header without a name", at);
    const std::uint32_t packed = U32(h, 15);
    members.push_back({BareName(name), method == 1 ? packed : U32(h, 25)});
    at += size + packed;
    if (at > in.Size()) return At("ARC archive cut short in the data", at);
  }
}

// The main header, then a header per file (basic header with its CRC,
// extended headers, packed data), up to a header of size 0.
std::string ListArj(Source& in, std::vector<ArchiveMember>& members) {
  constexpr std::size_t kMaxBasic = 2600, kMinFirst = 30;
  constexpr int kArjGarbled = 0x01, kArjVolume = 0x04, kArjContinued = 0x08;
  std::uint64_t at = 0;
  std::string b;
  for (bool main = true;; main = false) {
    if (!in.Read(at, 4, b)) return At("ARJ archive cut short, no end mark", at);
    if (U8(b, 0) != 0x60 || U8(b, 1) != 0xEA) return At("no ARJ header", at);
    const std::size_t basic = U16(b, 2);
    if (basic == 0) return main ? "ARJ archive without its main header" : "";
    if (basic > kMaxBasic || basic < kMinFirst) return At("ARJ header of impossible size", at);
    if (!in.Read(at + 4, basic + 4, b)) return At("ARJ header cut short", at);
    const std::uint32_t crc = Crc32Update(0xFFFFFFFFu, std::string_view(b).substr(0, basic)) ^ 0xFFFFFFFFu;
    if (crc != U32(b, basic)) return At("ARJ header damaged (CRC)", at);
    std::uint64_t next = at + 4 + basic + 4;
    std::string e;
    for (;;) {
      if (!in.Read(next, 2, e)) return At("ARJ extended header cut short", next);
      next += 2;
      const std::size_t size = U16(e, 0);
      if (size == 0) break;
      next += size + 4;
    }
    const std::size_t first = U8(b, 0);
    const int type = U8(b, 6);
    if (first < kMinFirst || first >= basic) return At("ARJ header damaged", at);
    // A volume of several (its files continued in the next one or begun in
    // the one before) is not the whole of its files; a garbled one asks for
    // a password.
    const int flags = U8(b, 4);
    if ((flags & (kArjVolume | kArjContinued)) != 0) return "ARJ archive on several volumes";
    if ((flags & kArjGarbled) != 0) return "ARJ archive with a password";
    if (main) {
      if (type != 2) return "ARJ archive without its main header";
      at = next;
      continue;
    }
    std::string name;
    if (!Terminated(b, first, basic, name)) return At("ARJ header without a name", at);
    // 0 binary and 1 text files are members; 3 directories and 4 volume
    // labels hold no file.
    if (type == 0 || type == 1) {
      members.push_back({BareName(name), U32(b, 16)});
    } else if (type != 3 && type != 4) {
      return At(Format("ARJ entry of unknown kind %d", type).c_str(), at);
    }
    at = next + U32(b, 12);
    if (at > in.Size()) return At("ARJ archive cut short in the data", at);
  }
}

// Headers of level 0 and 1 (size and checksum in the first two bytes; level
// 1 with extended headers counted in the packed size) and 2 (a 16-bit size,
// the name in an extended header), each followed by its packed data, up to
// a 0 byte.
std::string ListLzh(Source& in, std::vector<ArchiveMember>& members) {
  constexpr std::size_t kBase = 22;   // through the name's length (levels 0, 1), a level 2 needs 26
  std::uint64_t at = 0;
  std::string h, e;
  for (;;) {
    if (!in.Read(at, 1, h)) return At("LHA archive cut short, no end mark", at);
    if (U8(h, 0) == 0) return "";
    if (!in.Read(at, kBase, h)) return At("LHA header cut short", at);
    const std::string method = h.substr(2, 5);
    if (method[0] != '-' || method[1] != 'l' || method[4] != '-') return At("no LHA header", at);
    const std::uint32_t packed = U32(h, 7), unpacked = U32(h, 11);
    const int level = U8(h, 20);
    std::string name;
    std::uint64_t next = 0;
    if (level == 0 || level == 1) {
      const std::size_t size = std::size_t(U8(h, 0)) + 2;
      if (!in.Read(at, size, h)) return At("LHA header cut short", at);
      unsigned sum = 0;
      for (std::size_t i = 2; i < size; ++i) sum += U8(h, i);
      if ((sum & 0xFF) != U8(h, 1)) return At("LHA header damaged (checksum)", at);
      const std::size_t nameLength = h.size() > 21 ? U8(h, 21) : 0;
      // Level 1 ends with CRC, system and the first extended header's size.
      if (size < kBase + nameLength + (level == 1 ? 5 : 0)) return At("LHA header damaged", at);
      name = h.substr(kBase, nameLength);
      if (level == 1) {
        std::uint64_t extended = 0;
        for (std::size_t size2 = U16(h, size - 2); size2 != 0;) {
          if (size2 < 3 || extended + size2 > packed) return At("LHA extended header damaged", at);
          if (!in.Read(at + size + extended, size2, e)) return At("LHA extended header cut short", at);
          if (U8(e, 0) == 1) name = e.substr(1, size2 - 3);
          extended += size2;
          size2 = U16(e, size2 - 2);
        }
      }
      next = at + size + packed;   // level 1: the extended headers are part of `packed`
    } else if (level == 2) {
      const std::size_t size = U16(h, 0);
      if (size < 26) return At("LHA header damaged", at);
      if (!in.Read(at, size, h)) return At("LHA header cut short", at);
      std::size_t pos = 26;
      for (std::size_t size2 = U16(h, 24); size2 != 0;) {
        if (size2 < 3 || pos + size2 > size) return At("LHA extended header damaged", at);
        if (U8(h, pos) == 1) name = h.substr(pos + 1, size2 - 3);
        const std::size_t following = U16(h, pos + size2 - 2);
        pos += size2;
        size2 = following;
      }
      next = at + size + packed;
    } else {
      return At(Format("LHA header of level %d, not read", level).c_str(), at);
    }
    if (next > in.Size()) return At("LHA archive cut short in the data", at);
    if (method != "-lhd-") {   // a directory
      if (name.empty()) return At("LHA header without a name", at);
      members.push_back({BareName(name), unpacked});
    }
    at = next;
  }
}

ArchiveListing List(Source& in) {
  ArchiveListing listing;
  std::string head;
  in.Read(0, std::size_t(std::min<std::uint64_t>(in.Size(), 8)), head);
  listing.kind = SniffArchive(head);
  switch (listing.kind) {
    case ArchiveKind::kZip: listing.fault = ListZip(in, listing.members); break;
    case ArchiveKind::kArc: listing.fault = ListArc(in, listing.members); break;
    case ArchiveKind::kArj: listing.fault = ListArj(in, listing.members); break;
    case ArchiveKind::kLzh: listing.fault = ListLzh(in, listing.members); break;
    default: listing.fault = "no archive of a kind known here"; break;
  }
  return listing;
}

}  // namespace

std::string_view ArchiveKindName(ArchiveKind kind) {
  switch (kind) {
    case ArchiveKind::kZip: return "ZIP";
    case ArchiveKind::kArc: return "ARC";
    case ArchiveKind::kArj: return "ARJ";
    case ArchiveKind::kLzh: return "LZH";
    default: return "unknown";
  }
}

ArchiveKind SniffArchive(std::string_view head) {
  if (head.starts_with("PK\x03\x04") || head.starts_with("PK\x05\x06")) return ArchiveKind::kZip;
  // An LHA header's first byte is its size, which may well be 0x1A: the
  // method at 2..6 tells it from ARC.
  if (head.size() >= 7 && head[2] == '-' && head[3] == 'l' && head[6] == '-') return ArchiveKind::kLzh;
  if (head.starts_with("\x60\xEA")) return ArchiveKind::kArj;
  if (head.size() >= 2 && head[0] == '\x1A' && std::uint8_t(head[1]) <= 11) return ArchiveKind::kArc;
  return ArchiveKind::kUnknown;
}

ArchiveListing ListArchive(std::string_view path) {
  platform::Handle file = platform::Handle::Open(path, O_RDONLY);
  if (!file) {
    ArchiveListing listing;
    listing.error = errno;
    listing.fault = std::string("cannot be opened: ") + std::strerror(errno);
    return listing;
  }
  return ListArchiveOpen(file.Fd());
}

ArchiveListing ListArchiveOpen(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ArchiveListing listing;
    listing.error = errno;
    listing.fault = std::string("cannot be read: ") + std::strerror(errno);
    return listing;
  }
  FileSource source(fd, std::uint64_t(st.st_size));
  ArchiveListing listing = List(source);
  listing.error = source.Error();
  if (listing.error != 0 && listing.fault.empty()) listing.fault = "cannot be read";
  return listing;
}

ArchiveListing ListArchiveBytes(std::string_view bytes) {
  MemorySource source(bytes);
  return List(source);
}

}  // namespace gateway
