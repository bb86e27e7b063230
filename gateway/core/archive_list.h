// The members of an ARCmail bundle as its own headers list them, for the
// four kinds the archivers make: ZIP (its central directory), ARC, ARJ and
// LHA (header levels 0, 1 and 2). The kind is told by the first bytes, not
// by the name. Only names and sizes are read, never the packed data, so a
// bundle is listed without unpacking it.
//
// A bundle that does not read cleanly to its end mark is not listed in
// part: the listing then has a fault, and whatever members it holds are not
// to be trusted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gateway {

enum class ArchiveKind { kUnknown, kZip, kArc, kArj, kLzh };

// "ZIP", "ARC", "ARJ", "LZH"; "unknown" for kUnknown.
std::string_view ArchiveKindName(ArchiveKind kind);

// The kind the first bytes of a file show (at least 7 are needed for LHA).
ArchiveKind SniffArchive(std::string_view head);

struct ArchiveMember {
  std::string name;         // as stored, without any directory in front
  std::uint64_t size = 0;   // unpacked
};

struct ArchiveListing {
  ArchiveKind kind = ArchiveKind::kUnknown;
  std::vector<ArchiveMember> members;   // in the order stored
  std::string fault;                    // why it cannot be read; empty when read to its end
  // The system's error when the file itself could not be read (the fault
  // says where), 0 when what was read is not a whole archive: only then
  // is the archive known to be damaged.
  int error = 0;
  bool Readable() const { return fault.empty(); }
};

// Lists the archive in the file at `path`; a file that cannot be opened or
// read is a fault too.
ArchiveListing ListArchive(std::string_view path);
// The same for a file open as `fd` (read at offsets, its position kept).
ArchiveListing ListArchiveOpen(int fd);
// The same for an archive held in memory.
ArchiveListing ListArchiveBytes(std::string_view bytes);

}  // namespace gateway
