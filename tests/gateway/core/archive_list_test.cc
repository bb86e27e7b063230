// The member lists of bundles, read from the archives' own headers: real
// bundles made by the front-ends (zip, arc, arj, jlha) and by jlha with the
// older LHA header levels list exactly what was packed; a bundle cut short
// or damaged is never listed in part, and no damage makes the reader read
// past what it was given.
#include "gateway/core/archive_list.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using gateway::ArchiveKind;
using gateway::ArchiveListing;
using testing_support::RunProgram;

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Bytes of a packet's size that pack to something (text) or hardly at all.
std::string PacketBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed;
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1664525u + 1013904223u;
    bytes[i] = seed % 2 ? char(state >> 24) : "Line of a packed message\r"[i % 25];
  }
  return bytes;
}

struct Packer {
  const char* what;
  ArchiveKind kind;
  // Adds the files (bare names in the current directory) to the archive.
  std::function<testing_support::ProgramResult(const std::string& archive, const std::vector<std::string>& files)> add;
};

testing_support::ProgramResult FrontEnd(const char* name, const char* move, const std::string& archive,
                                        const std::vector<std::string>& files) {
  testing_support::ProgramResult r;
  for (const std::string& file : files) {
    r = RunProgram({testing_support::ArchiversDir() + "/" + name, move, archive, file});
    if (r.status != 0) break;
  }
  return r;
}

testing_support::ProgramResult Jlha(const char* command, const std::string& archive,
                                    const std::vector<std::string>& files) {
  std::vector<std::string> argv = {testing_support::FindProgram("jlha"), command, archive};
  argv.insert(argv.end(), files.begin(), files.end());
  return RunProgram(argv);
}

const std::vector<Packer>& Packers() {
  static const std::vector<Packer> packers = {
      {"PKZIP (zip)", ArchiveKind::kZip, [](auto& a, auto& f) { return FrontEnd("PKZIP", "-M", a, f); }},
      {"PKARC (arc)", ArchiveKind::kArc, [](auto& a, auto& f) { return FrontEnd("PKARC", "-M", a, f); }},
      {"ARJ (arj)", ArchiveKind::kArj, [](auto& a, auto& f) { return FrontEnd("ARJ", "M", a, f); }},
      {"LZH (jlha, level 2)", ArchiveKind::kLzh, [](auto& a, auto& f) { return FrontEnd("LZH", "M", a, f); }},
      {"jlha, level 1", ArchiveKind::kLzh, [](auto& a, auto& f) { return Jlha("a1", a, f); }},
      {"jlha, level 0", ArchiveKind::kLzh, [](auto& a, auto& f) { return Jlha("a0", a, f); }},
  };
  return packers;
}

class ArchiveListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"zip", "arc", "arj", "jlha"}) {
      if (testing_support::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // A bundle of `packets` (name, size) made by `packer`; its bytes.
  std::string Make(const Packer& packer, const std::vector<std::pair<std::string, std::size_t>>& packets) {
    const std::string archive = (dir_.path() / ("bundle" + std::to_string(++made_))).string();
    std::vector<std::string> files;
    unsigned seed = 0;
    for (const auto& [name, size] : packets) {
      EXPECT_TRUE(platform::WriteWholeFile(name, PacketBytes(size, ++seed)));
      files.push_back(name);
    }
    const auto r = packer.add(archive, files);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& file : files) fs::remove(file);
    return platform::ReadWholeFile(archive).value_or("");
  }

  testing_support::TempDir dir_;
  int made_ = 0;
};

TEST_F(ArchiveListTest, RealBundlesListEveryPacketByNameAndSize) {
  // A packet that stays stored, one that packs well, one of header and end
  // only, and names in both letter cases.
  const std::vector<std::pair<std::string, std::size_t>> packets = {
      {"0307043b.PKT", 3001}, {"0307043C.PKT", 40000}, {"03070500.PKT", 60}, {"0c0ffee0.pkt", 777}};
  for (const Packer& packer : Packers()) {
    SCOPED_TRACE(packer.what);
    const std::string bytes = Make(packer, packets);
    EXPECT_EQ(gateway::SniffArchive(bytes.substr(0, 8)), packer.kind);
    const std::string path = (dir_.path() / ("bundle" + std::to_string(made_))).string();
    const ArchiveListing listing = gateway::ListArchive(path);
    EXPECT_EQ(listing.kind, packer.kind);
    EXPECT_TRUE(listing.Readable()) << listing.fault;
    // ARC keeps its members in name order, the others in the order packed.
    std::set<std::pair<std::string, std::uint64_t>> listed, packed;
    for (const gateway::ArchiveMember& m : listing.members) listed.insert({Upper(m.name), m.size});
    for (const auto& [name, size] : packets) packed.insert({Upper(name), size});
    EXPECT_EQ(listed, packed);
    EXPECT_EQ(listing.members.size(), packets.size());
    const ArchiveListing same = gateway::ListArchiveBytes(bytes);
    EXPECT_TRUE(same.Readable()) << same.fault;
    EXPECT_EQ(same.members.size(), packets.size());
  }
}

// Cut short anywhere, the bundle is not listed at all: a part would miss the
// members that the rest of it holds. Any byte of it damaged, the reader
// still answers (under the sanitizers: without reading past the bytes).
TEST_F(ArchiveListTest, BundleCutShortOrDamagedAnywhereGetsAClearAnswer) {
  for (const Packer& packer : Packers()) {
    SCOPED_TRACE(packer.what);
    const std::string bytes = Make(packer, {{"03070400.PKT", 300}, {"03070401.PKT", 120}});
    ASSERT_TRUE(gateway::ListArchiveBytes(bytes).Readable());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      const ArchiveListing listing = gateway::ListArchiveBytes(std::string_view(bytes).substr(0, cut));
      EXPECT_FALSE(listing.Readable()) << "cut after " << cut << " of " << bytes.size() << " bytes";
      if (listing.Readable()) break;
    }
    for (std::size_t at = 0; at < bytes.size(); ++at) {
      for (unsigned char flip : {0x01, 0x80, 0xFF}) {
        std::string damaged = bytes;
        damaged[at] = char(damaged[at] ^ flip);
        const ArchiveListing listing = gateway::ListArchiveBytes(damaged);
        EXPECT_TRUE(listing.Readable() || !listing.fault.empty());
        EXPECT_LE(listing.members.size(), bytes.size());
      }
    }
  }
}

// What the reader says of damage it knows by name, and of files that are
// no bundle at all.
TEST_F(ArchiveListTest, DamageIsNamed) {
  const Packer& zip = Packers()[0];
  const Packer& arc = Packers()[1];
  const Packer& arj = Packers()[2];
  const Packer& lzh0 = Packers()[5];
  struct Case {
    const char* what;
    const Packer* packer;   // nullptr: `change` makes the bytes from nothing
    std::function<void(std::string&)> change;
    ArchiveKind kind;
    const char* fault;
  };
  auto at_end = [](std::size_t back, char value) {
    return [=](std::string& b) { b[b.size() - back] = value; };
  };
  const Case cases[] = {
      // The end record's count of entries (22 bytes from the end, at 10).
      {"ZIP entry count one too many", &zip, [](std::string& b) { b[b.size() - 14] = b[b.size() - 12] = 3; },
       ArchiveKind::kZip, "ZIP central directory"},
      {"ZIP end record overwritten", &zip, at_end(22, 'X'), ArchiveKind::kZip, "without its end record"},
      {"ZIP comment length past the end", &zip, at_end(2, 9), ArchiveKind::kZip, "without its end record"},
      {"ARC entry of an unknown method", &arc,
       [](std::string& b) {
         const std::size_t packed = std::uint8_t(b[15]) | std::uint8_t(b[16]) << 8;   // the first's, small
         b[29 + packed + 1] = 0x7F;
       },
       ArchiveKind::kArc, "ARC entry of unknown kind 127"},
      {"ARC without its end mark", &arc, [](std::string& b) { b.resize(b.size() - 2); }, ArchiveKind::kArc,
       "no end mark"},
      {"ARJ main header's CRC", &arj, [](std::string& b) { b[10] = char(b[10] ^ 1); }, ArchiveKind::kArj, "CRC"},
      {"LHA level 0 checksum", &lzh0, [](std::string& b) { b[1] = char(b[1] ^ 1); }, ArchiveKind::kLzh, "checksum"},
      {"LHA of level 3", &lzh0, [](std::string& b) { b[20] = 3; }, ArchiveKind::kLzh, "level 3"},
      {"plain text", nullptr, [](std::string& b) { b = "no archive at all\r\n"; }, ArchiveKind::kUnknown,
       "no archive of a kind"},
      {"an empty file", nullptr, [](std::string& b) { b.clear(); }, ArchiveKind::kUnknown, "no archive of a kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = c.packer ? Make(*c.packer, {{"03070400.PKT", 300}, {"03070401.PKT", 120}}) : "";
    c.change(bytes);
    const ArchiveListing listing = gateway::ListArchiveBytes(bytes);
    EXPECT_EQ(listing.kind, c.kind);
    EXPECT_NE(listing.fault.find(c.fault), std::string::npos) << listing.fault;
  }
  const ArchiveListing missing = gateway::ListArchive("no-such-bundle.MO0");
  EXPECT_NE(missing.fault.find("cannot be opened"), std::string::npos) << missing.fault;
}

}  // namespace
