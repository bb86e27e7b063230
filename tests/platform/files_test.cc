/*
 * Checks DOS-style path translation, case-insensitive lookup, file calls, mask matching and kept
 * directory names against real files. Tests that touch the disk first create a TempDir, which
 * makes a fresh directory the working directory, so relative names such as "msgs" land there.
 * State is planted and inspected through the standard library or system calls, so a fault in the
 * tested layer cannot hide itself. The kept-name tests also need a live PathCacheScope before
 * names are kept. The drive map is an environment variable shared by the whole process, so tests
 * that set it unset it again. The expectations need a file system that tells upper from lower
 * case.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/entries.h"
#include "tests/platform/temp_dir.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using testing::TempDir;

// Written and read with the standard library, not with the code under test.
void Put(const std::string& path, const std::string& bytes) {
  std::filesystem::path p(path);
  // A bare name such as "msgs" has an empty parent path, which cannot be created.
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of this statement, so the bytes can be
  // read once Put returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string, so only a comparison with non-empty text
  // also proves that the file exists.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // A directory iterator has no defined order; sorting by bytes lets callers compare with a fixed
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(NativePathTest, BackslashesBecomeSlashes) {
  EXPECT_EQ(NativePath("C:\\PCB\\MAIN\\"), "C:/PCB/MAIN/");
  EXPECT_EQ(NativePath("work/in"), "work/in");
}

TEST(NativePathTest, MappedDriveLettersBecomeTheirDirectories) {
  ::setenv(kDriveMapVariable, " C=/srv/pcb ; d:=fido\\dos/;E=", 1);
  // The map above mixes blanks, a lower-case letter, an optional colon, a backslash and a trailing
  // slash, and all must be accepted. "D:\OUT\" becomes "fido/dos" plus "/OUT/" without a doubled
  // slash, and "C:PCB" gains the slash it lacks. Only a single letter at the very start counts as
  // a drive, so "CC:\X" merely has its slashes turned.
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\PCB\\SYSOP", "/srv/pcb/PCB/SYSOP"},
      {"c:/pcb/main/cnames.@@@", "/srv/pcb/pcb/main/cnames.@@@"},
      {"C:PCB", "/srv/pcb/PCB"},
      {"C:", "/srv/pcb"},
      {"C:\\", "/srv/pcb/"},
      {"D:\\OUT\\", "fido/dos/OUT/"},
      {"E:\\X", "E:/X"},              // mapped to nothing: left alone
      {"F:\\X", "F:/X"},              // not mapped
      {"/srv/pcb/C:", "/srv/pcb/C:"},
      {"CC:\\X", "CC:/X"},
  };
  for (const auto& [path, native] : cases) EXPECT_EQ(NativePath(path), native) << path;
  ::unsetenv(kDriveMapVariable);
  // C: was mapped a moment ago in this same process, so a map remembered from the earlier calls
  // would fail here.
  EXPECT_EQ(NativePath("C:\\PCB"), "C:/PCB");
}

TEST(ResolvePathTest, PathsOnAMappedDriveResolveInAnyCase) {
  TempDir dir;
  Put(dir / "pcb/Main/CNAMES.@@@", "conferences");
  ::setenv(kDriveMapVariable, ("C=" + (dir / "pcb")).c_str(), 1);
  // Mapping comes first and gives the "pcb" directory plus "/MAIN/cnames.@@@"; case is then
  // resolved on the result, turning "MAIN" into "Main".
  EXPECT_EQ(ResolvePath("C:\\MAIN\\cnames.@@@"), dir / "pcb/Main/CNAMES.@@@");
  EXPECT_EQ(ReadWholeFile("c:\\main\\CNAMES.@@@").value_or(""), "conferences");
  EXPECT_TRUE(IsDirectory("C:\\"));
  EXPECT_TRUE(MakeDirectory("C:\\NEW"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "pcb/NEW"));
  ::unsetenv(kDriveMapVariable);
}

TEST(ResolvePathTest, ResolvesEachComponent) {
  TempDir dir;
  Put("msgs", "m");
  Put("sub/msgs.ndx", "i");
  // These pairs differ only in case and test the choice between several matches.
  Put("Both", "");
  Put("both", "");
  Put("ZZ", "");
  Put("Zz", "");
  std::filesystem::create_directory("Mixed");

  // "BOTH" matches neither spelling exactly, so "Both" wins because 'B' (66) sorts before 'b'
  // (98). In "SUB/NEW/MSGS" the first part resolves, "NEW" is missing, and everything from there
  // on keeps its given spelling. A trailing slash survives, while a doubled one shrinks to one.
  struct Case {
    std::string given, want;
  } cases[] = {
      {"MSGS", "msgs"},
      {"msgs", "msgs"},
      {"SUB\\MSGS.NDX", "sub/msgs.ndx"},
      {"Sub/Msgs.Ndx", "sub/msgs.ndx"},
      {"both", "both"},                // exact spelling wins
      {"BOTH", "Both"},                // else the lowest in byte order
      {"zZ", "ZZ"},
      {"./SUB/../MSGS", "./sub/../msgs"},
      {"SUB/", "sub/"},
      {"MIXED/", "Mixed/"},
      {"SUB/NEW/MSGS", "sub/NEW/MSGS"},  // spelling kept from the first miss on
      {"NONE/SUB", "NONE/SUB"},
      {"MSGS/X", "msgs/X"},              // a file is no directory
      {"sub//msgs.NDX", "sub/msgs.ndx"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolvePath(c.given), c.want) << c.given;
  }
  EXPECT_EQ(ResolvePath(dir / "SUB\\MSGS.NDX"), dir / "sub/msgs.ndx");
  EXPECT_EQ(ResolvePath("/"), "/");
}

TEST(FileTest, OpensExistingFilesInAnyCase) {
  TempDir dir;
  Put("msgs", "base");
  Put("sub/msgs.ndx", "index");
  EXPECT_EQ(ReadWholeFile("MSGS"), "base");
  EXPECT_EQ(ReadWholeFile("SUB\\MSGS.NDX"), "index");
  EXPECT_EQ(ReadWholeFile(dir / "Sub\\Msgs.Ndx"), "index");
  File f = File::Open("MSGS", "r+b");
  ASSERT_TRUE(f);
  // Path gives the spelling found on disk, not the one asked for.
  EXPECT_EQ(f.Path(), "msgs");

  File missing = File::Open("NOTHERE", "rb");
  EXPECT_FALSE(missing);
  // errno belongs to the last failed call, so it has to be checked before another file operation
  // can overwrite it.
  EXPECT_EQ(errno, ENOENT);
  File directory = File::Open("SUB", "rb");
  EXPECT_FALSE(directory);
  // On Linux a read-only open of a directory succeeds at system level, so this refusal has to be
  // made by File::Open.
  EXPECT_EQ(errno, EISDIR);
}

TEST(FileTest, CreatingReplacesTheFileOfAnotherCase) {
  TempDir dir;
  Put("msgs", "old contents");
  ASSERT_TRUE(WriteWholeFile("MSGS", "new"));
  // Creating without resolving the name would leave "MSGS" beside "msgs".
  EXPECT_THAT(Names(dir / ""), ElementsAre("msgs"));
  EXPECT_EQ(Get("msgs"), "new");

  EXPECT_FALSE(WriteWholeFile("SUB\\NEW.PKT", "x"));  // no such directory
  std::filesystem::create_directory("sub");
  ASSERT_TRUE(WriteWholeFile("SUB\\NEW.PKT", "x"));
  EXPECT_THAT(Names(dir / "sub"), ElementsAre("NEW.PKT"));  // a new name as the program spells it
}

TEST(FileTest, NameOperationsResolveCase) {
  TempDir dir;
  Put("work/a.pkt", "12345");
  Put("work/target", "old");

  EXPECT_TRUE(FileExists("WORK\\A.PKT"));
  // Directories count as existing too; IsDirectory tells the two apart.
  EXPECT_TRUE(FileExists("Work"));
  EXPECT_FALSE(FileExists("WORK/B.PKT"));
  EXPECT_TRUE(IsDirectory("WORK/"));
  EXPECT_FALSE(IsDirectory("WORK/A.PKT"));

  std::optional<FileInfo> info = StatFile("WORK/A.PKT");
  ASSERT_TRUE(info);
  // The name is the last component as spelled on disk, without its directory.
  EXPECT_EQ(info->name, "a.pkt");
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(StatFile("WORK/B.PKT"));

  // Both sides resolve: the old "target" is replaced, not joined by "TARGET".
  EXPECT_TRUE(RenameFile("WORK/A.PKT", "WORK/TARGET"));
  EXPECT_THAT(Names(dir / "work"), ElementsAre("target"));
  EXPECT_EQ(Get("work/target"), "12345");
  // The rename above already took the source away, so a missing source must be reported as
  // failure.
  EXPECT_FALSE(RenameFile("WORK/A.PKT", "WORK/C.PKT"));

  EXPECT_TRUE(RemoveFile("WORK/TARGET"));
  EXPECT_FALSE(RemoveFile("WORK/TARGET"));
  EXPECT_THAT(Names(dir / "work"), ElementsAre());

  EXPECT_TRUE(MakeDirectory("WORK"));  // exists in another case: nothing made
  EXPECT_TRUE(MakeDirectory("WORK\\BAD\\"));
  EXPECT_THAT(Names(dir / ""), ElementsAre("work"));
  EXPECT_THAT(Names(dir / "work"), ElementsAre("BAD"));
  EXPECT_FALSE(MakeDirectory("NONE/BAD"));
  Put("plain", "");
  // An existing directory counts as success, but a regular file under the name does not.
  EXPECT_FALSE(MakeDirectory("PLAIN"));
}

TEST(FileTest, PositionSizeAndTruncate) {
  TempDir dir;
  File f = File::Open("DATA", "w+b");
  ASSERT_TRUE(f);
  EXPECT_EQ(f.Write("0123456789"), 10u);
  EXPECT_EQ(f.Size(), 10);  // counts what is still buffered
  EXPECT_EQ(f.Tell(), 10);
  ASSERT_TRUE(f.Seek(4));
  EXPECT_EQ(f.Size(), 10);
  EXPECT_EQ(f.Tell(), 4);
  EXPECT_FALSE(f.AtEnd());

  // Reading after writing and writing after reading need no seek in between.
  char c[3] = {};
  ASSERT_EQ(f.Read(c, 2), 2u);
  EXPECT_EQ(std::string(c, 2), "45");
  // The read moved the position from 4 to 6, so "xy" replaces "67". The next read returns the "8"
  // at offset 8, and the byte written after it replaces the "9" at offset 9, leaving the size at
  // 10.
  EXPECT_EQ(f.Write("xy"), 2u);
  ASSERT_EQ(f.Read(c, 1), 1u);
  EXPECT_EQ(c[0], '8');
  EXPECT_EQ(f.Write("\x1a"), 1u);
  EXPECT_EQ(f.Tell(), 10);
  // No read has run past the end, so the stream's own end-of-file flag could not answer this.
  EXPECT_TRUE(f.AtEnd());

  // Seven bytes keep offsets 0 to 6, so the "x" at 6 stays and the "y" at 7 goes.
  ASSERT_TRUE(f.Truncate(7));
  EXPECT_EQ(f.Size(), 7);
  f.Close();
  EXPECT_FALSE(f);
  EXPECT_EQ(Get("DATA"), "012345x");
}

TEST(FileTest, AppendModeAndOwnedBuffer) {
  TempDir dir;
  Put("log", "a");
  File f = File::Open("LOG", "at");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f.SetBuffer(4096));
  f.Write("bc");
  File moved = std::move(f);  // the buffer moves with the stream
  EXPECT_FALSE(f);
  // This is more than the 4096-byte buffer holds, so data must go out midway and still land after
  // "bc" and before "e".
  moved.Write(std::string(5000, 'd'));
  moved.Write("e");
  File other;
  other = std::move(moved);
  other.Close();
  EXPECT_EQ(Get("log"), "abc" + std::string(5000, 'd') + "e");
}

TEST(MatchDosMaskTest, DosMeaningOnNameAndExtension) {
  // Name and extension are matched apart, split at the last dot: "a.pkt.bak" has the extension
  // "bak" and fails "*.PKT". A mask without a dot wants a name without an extension, yet "*.*"
  // also takes "readme". In "A?B" the "?" uses up the "b" of "ab", leaving nothing for the "B".
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"0000fffb.mo0", "*.MO?", true},
      {"0000FFFB.MO0", "*.mo?", true},
      {"0000fffb.mo", "*.MO?", true},  // "?" also takes an absent character
      {"0000fffb.mox1", "*.MO?", false},
      {"a.pkt", "*.PKT", true},
      {"a.pkt.bak", "*.PKT", false},
      {"a.pkt.bak", "*.*", true},
      {"readme", "*.*", true},
      {"readme", "*", true},
      {"readme.txt", "*", false},
      {"12345678.pkt", "????????.PKT", true},
      {"1234.pkt", "????????.PKT", true},
      {"123456789.pkt", "????????.PKT", false},
      {"p000001a.we0", "P000001A.WE?", true},
      {"abc.msg", "A*C.MSG", true},  // DOS ignores what follows "*"
      {"axx.msg", "A*C.MSG", true},
      {"bxx.msg", "A*C.MSG", false},
      {"ab.msg", "A?B.MSG", false},
      {"fmrescan.now", "FMRESCAN.NOW", true},
      {"fmrescan.now", "FMRESCAN.NO", false},
      {"1.msg", "*.MSG", true},
      {"msg", "*.MSG", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchDosMask(c.name, c.mask), c.match) << c.name << " ~ " << c.mask;
  }
}

TEST(FindFilesTest, RegularFilesInByteOrderWithDosTime) {
  TempDir dir;
  for (const char* name : {"1A000001.PKT", "0f000002.pkt", "B.PKT", "a.pkt", "x.pkt.bak", "notes.txt"}) {
    Put("work/" + std::string(name), "pkt");
  }
  // A directory and a link whose names fit the mask, so only their type can keep them out of the
  // result.
  std::filesystem::create_directory("work/dir.pkt");
  std::filesystem::create_symlink("a.pkt", "work/link.pkt");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The zone is set to UTC above so that the expected DOS time does not depend on the machine.
  const timeval times[2] = {{1709214331, 0}, {1709214331, 0}};  // 2024-02-29 13:45:31 UTC
  ASSERT_EQ(::utimes("work/0f000002.pkt", times), 0);

  std::vector<FileInfo> found = FindFiles("WORK\\", "*.PKT");
  std::vector<std::string> names;
  for (const FileInfo& f : found) names.push_back(f.name);
  // A link is no regular file, whatever it leads to.
  EXPECT_THAT(names, ElementsAre("0f000002.pkt", "1A000001.PKT", "B.PKT", "a.pkt"));
  ASSERT_FALSE(found.empty());
  EXPECT_EQ(found[0].size, 3u);
  EXPECT_EQ(found[0].modified, 1709214331);
  // Years count from 1980 in steps of 512 and months in steps of 32: 22528 + 64 + 29 = 22621.
  EXPECT_EQ(found[0].dosTime.date, (2024 - 1980) * 512 + 2 * 32 + 29);
  // DOS time keeps seconds in units of two, so 31 becomes 15 and the odd second is lost.
  EXPECT_EQ(found[0].dosTime.time, 13 * 2048 + 45 * 32 + 15);

  EXPECT_EQ(FindFiles(dir / "work", "*.TXT").size(), 1u);
  EXPECT_TRUE(FindFiles("WORK", "*.MSG").empty());
  EXPECT_TRUE(FindFiles("MISSING", "*.*").empty());
  Put("here.msg", "");
  // An empty directory name means the working directory.
  EXPECT_EQ(FindFiles("", "*.MSG").size(), 1u);
}

// Made and removed the way another program (the mailer) does it, past the
// layer under test.
void MadeElsewhere(const std::string& path) {
  // O_EXCL makes the helper fail if the name already exists, so a test cannot pass on a leftover
  // file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

std::vector<std::string> FoundNames(const std::string& dir, const std::string& mask) {
  std::vector<std::string> names;
  // The order is left as FindFiles gives it, so callers check that too.
  for (const FileInfo& f : FindFiles(dir, mask)) names.push_back(f.name);
  return names;
}

TEST(KeptNamesTest, LookupsInAKeptDirectoryFollowWhatHappensThere) {
  TempDir dir;
  Put("out/0000FFFB.MO0", "bundle");
  Put("out/Mixed.Name", "");
  Put("out/gone.flo", "");
  const PathCacheScope scope;
  // The scope must already live, and the three files must already exist, for their names to be in
  // the kept set.
  KeepDirectoryNames("OUT");

  // Read when kept: found in any case, the lowest spelling first.
  EXPECT_EQ(ResolvePath("out/0000fffb.mo0"), "out/0000FFFB.MO0");
  EXPECT_EQ(ReadWholeFile("OUT\\0000FFFB.mo0"), "bundle");
  EXPECT_TRUE(FileExists("out/MIXED.NAME"));

  // Made, renamed and removed through this layer.
  ASSERT_TRUE(WriteWholeFile("out/New.Pkt", "p"));
  EXPECT_EQ(ResolvePath("out/NEW.PKT"), "out/New.Pkt");
  EXPECT_THAT(FoundNames("out", "*.PKT"), ElementsAre("New.Pkt"));
  ASSERT_TRUE(RenameFile("out/NEW.PKT", "out/Moved.Pkt"));
  EXPECT_FALSE(FileExists("out/new.pkt"));
  EXPECT_THAT(FoundNames("out", "*.PKT"), ElementsAre("Moved.Pkt"));
  ASSERT_TRUE(RemoveFile("out/MOVED.PKT"));
  EXPECT_FALSE(FileExists("out/moved.pkt"));
  EXPECT_THAT(FoundNames("out", "*.PKT"), ElementsAre());
  ASSERT_TRUE(MakeDirectory("out/0005000A.PNT"));
  EXPECT_TRUE(IsDirectory("out/0005000a.pnt"));

  // Another program took a name away: not given although the set had it.
  ASSERT_EQ(::unlink("out/gone.flo"), 0);
  // The kept set still holds this name, so a hit there must be checked against the disk before it
  // is given out.
  EXPECT_FALSE(FileExists("out/GONE.FLO"));
  EXPECT_THAT(FoundNames("out", "*.flo"), ElementsAre());

  // Another program made one in all lower or all upper case: found all the same.
  MadeElsewhere("out/0005000a.hlo");
  MadeElsewhere("out/00050007.BSY");
  EXPECT_EQ(ResolvePath("OUT/0005000A.HLO"), "out/0005000a.hlo");
  EXPECT_EQ(ResolvePath("out/00050007.bsy"), "out/00050007.BSY");

  // Made past the layer by this program in mixed case: known once noted.
  MadeElsewhere("out/Own.Hold.packing");
  MadeElsewhere("out/Other.packing");
  NoteEntry("OUT/Own.Hold.packing");
  EXPECT_EQ(ResolvePath("out/own.hold.PACKING"), "out/Own.Hold.packing");
  std::vector<std::string> holds;
  for (const DirectoryEntry& e : ListEntries("out", "*.packing")) holds.push_back(e.name);
  // "Other.packing" is on disk but was never noted; its absence shows that the listing comes from
  // the kept set.
  EXPECT_THAT(holds, ElementsAre("Own.Hold.packing"));
  ASSERT_EQ(::unlink("out/Own.Hold.packing"), 0);
  // Noting works both ways: a name that is gone from disk is dropped from the set.
  NoteEntry("out/Own.Hold.packing");
  EXPECT_TRUE(ListEntries("out", "*.packing").empty());
  // The two files made elsewhere are here because the lookups above found them, while
  // "Other.packing" is still unknown. Directories are included, and "0005000A.PNT" precedes
  // "0005000a.hlo" in byte order. The "none" fallback makes a directory that is not kept fail the
  // comparison.
  EXPECT_EQ(KeptNames("out", "*.*").value_or(std::vector<std::string>{"none"}),
            (std::vector<std::string>{"0000FFFB.MO0", "00050007.BSY", "0005000A.PNT", "0005000a.hlo", "Mixed.Name"}));
}

// Many removed at once, each by its DOS-style name: every failure is told
// for its own path, and a kept directory forgets what was removed.
TEST(KeptNamesTest, RemoveEachTellsEachPathAndKeepsNamesCurrent) {
  TempDir dir;
  const PathCacheScope scope;
  std::vector<std::string> paths;
  std::vector<int> expected;
  for (int i = 0; i < 40; ++i) {
    Put("work/" + std::to_string(i) + ".pkt", std::string(std::size_t(i) * 1000, 'x'));
    paths.push_back("WORK/" + std::to_string(i) + ".PKT");
    expected.push_back(0);
    // True for 4, 13, 22 and 31, so four missing paths sit among the forty real ones, and a result
    // shifted by one place would show.
    if (i % 9 == 4) {
      paths.push_back("WORK/MISSING" + std::to_string(i));
      expected.push_back(ENOENT);
    }
  }
  KeepDirectoryNames("work");
  // One result per path, in the order given: 0 for removed, else the error number.
  EXPECT_EQ(RemoveEach(paths), expected);
  EXPECT_THAT(FoundNames("work", "*.*"), ElementsAre());
  EXPECT_FALSE(FileExists("work/7.pkt"));
  EXPECT_TRUE(RemoveEach({}).empty());
}

TEST(KeptNamesTest, OnlyWhileAScopeLives) {
  TempDir dir;
  Put("out/a.pkt", "");
  KeepDirectoryNames("out");   // no scope: nothing kept
  EXPECT_FALSE(KeptNames("out", "*.*"));
  {
    const PathCacheScope scope;
    KeepDirectoryNames("out");
    EXPECT_TRUE(KeptNames("out", "*.*"));
  }
  EXPECT_FALSE(KeptNames("out", "*.*"));
  MadeElsewhere("out/Late.One");
  // Mixed case asked for in upper case: an outdated kept set would miss it.
  EXPECT_EQ(ResolvePath("out/LATE.ONE"), "out/Late.One");   // the directory read again
  EXPECT_THAT(FoundNames("out", "*.*"), ElementsAre("Late.One", "a.pkt"));
}

}  // namespace
}  // namespace platform
