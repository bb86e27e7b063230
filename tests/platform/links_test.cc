// What the file primitives do with a name under which another program put a
// link (to a file elsewhere, or to nothing) or a pipe: nothing is opened,
// created, written or truncated through it, nothing waits on it, and a
// name taken by a link, even one that leads nowhere, is not free.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/entries.h"
#include "platform/files.h"
#include "tests/platform/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char chunk[256];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) bytes.append(chunk, n);
    std::fclose(f);
  }
  return bytes;
}

void Write(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

enum class Planted { kLinkToFile, kLinkToNothing, kPipe };

const char* NameOf(Planted p) {
  return p == Planted::kLinkToFile ? "a link to a file" : p == Planted::kLinkToNothing ? "a dangling link" : "a pipe";
}

// Every way the gateway opens or creates a file by name, each on a name
// that something is planted under.
struct Opening {
  const char* what;
  std::function<bool(const std::string&)> open;   // true when it opened or wrote
};

const std::vector<Opening>& Openings() {
  static const std::vector<Opening> openings = {
      {"File rb", [](const std::string& p) { return bool(platform::File::Open(p, "rb")); }},
      {"File r+b", [](const std::string& p) { return bool(platform::File::Open(p, "r+b")); }},
      {"File wb", [](const std::string& p) { return bool(platform::File::Open(p, "wb")); }},
      {"File w+b", [](const std::string& p) { return bool(platform::File::Open(p, "w+b")); }},
      {"File ab", [](const std::string& p) { return bool(platform::File::Open(p, "ab")); }},
      {"File a+b", [](const std::string& p) { return bool(platform::File::Open(p, "a+b")); }},
      {"File wt", [](const std::string& p) { return bool(platform::File::Open(p, "wt")); }},
      {"File w+bx", [](const std::string& p) { return bool(platform::File::Open(p, "w+bx")); }},
      {"File regular", [](const std::string& p) { return bool(platform::File::OpenRegular(p)); }},
      {"Handle read", [](const std::string& p) { return bool(platform::Handle::Open(p, O_RDONLY)); }},
      {"Handle update", [](const std::string& p) { return bool(platform::Handle::Open(p, O_RDWR)); }},
      {"Handle create", [](const std::string& p) { return bool(platform::Handle::Open(p, O_RDWR | O_CREAT)); }},
      {"Handle append", [](const std::string& p) {
         return bool(platform::Handle::Open(p, O_WRONLY | O_APPEND | O_CREAT));
       }},
      {"Handle truncate", [](const std::string& p) {
         return bool(platform::Handle::Open(p, O_WRONLY | O_CREAT | O_TRUNC));
       }},
      {"read whole", [](const std::string& p) { return platform::ReadWholeFile(p).has_value(); }},
      {"write whole", [](const std::string& p) { return platform::WriteWholeFile(p, "intruder"); }},
  };
  return openings;
}

// A watchdog for a call that must not wait: the test process is killed
// (and so fails) when the call has not returned in a minute.
struct Watchdog {
  Watchdog() { ::alarm(60); }
  ~Watchdog() { ::alarm(0); }
};

TEST(LinksTest, NothingIsOpenedOrCreatedThroughALinkOrAPipe) {
  platform::testing::TempDir dir;
  fs::create_directories("elsewhere");
  fs::create_directories("sys");
  const std::string victim = dir / "elsewhere/private";
  Write(victim, "private bytes\n");
  ::chmod(victim.c_str(), 0600);
  struct stat before {};
  ASSERT_EQ(::stat(victim.c_str(), &before), 0);
  for (Planted planted : {Planted::kLinkToFile, Planted::kLinkToNothing, Planted::kPipe}) {
    for (const Opening& opening : Openings()) {
      SCOPED_TRACE(std::string(opening.what) + " on " + NameOf(planted));
      const std::string name = "sys/NAME.PK$";
      fs::remove(name);
      switch (planted) {
        case Planted::kLinkToFile: ASSERT_EQ(::symlink(victim.c_str(), name.c_str()), 0); break;
        case Planted::kLinkToNothing: ASSERT_EQ(::symlink((dir / "elsewhere/made").c_str(), name.c_str()), 0); break;
        case Planted::kPipe: ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0); break;
      }
      {
        Watchdog watchdog;
        EXPECT_FALSE(opening.open(name));
      }
      struct stat after {};
      ASSERT_EQ(::stat(victim.c_str(), &after), 0);
      EXPECT_EQ(Read(victim), "private bytes\n");
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_FALSE(fs::exists(dir / "elsewhere/made"));
      // Still there as planted: refused, not removed or replaced.
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(name)) || fs::is_fifo(fs::symlink_status(name)));
      EXPECT_TRUE(platform::FileExists(name)) << "a name something stands under is not free";
    }
  }
}

// The same openings on a regular file do what they did: read, rewrite,
// append, create anew where nothing stands.
TEST(LinksTest, RegularFilesOpenAsBefore) {
  platform::testing::TempDir dir;
  const std::set<std::string> keeping = {"File rb",     "File r+b",      "File ab",       "File a+b",
                                         "File regular", "Handle read",  "Handle update", "Handle create",
                                         "Handle append", "read whole",  "File w+bx"};
  const std::set<std::string> cutting = {"File wb", "File w+b", "File wt", "Handle truncate"};
  const std::set<std::string> creating = {"File wb",       "File w+b",      "File ab",         "File a+b",
                                          "File wt",       "File w+bx",     "Handle create",   "Handle append",
                                          "Handle truncate", "write whole"};
  for (const Opening& opening : Openings()) {
    SCOPED_TRACE(opening.what);
    const std::string what = opening.what;
    Write("FILE.DAT", "old");
    // Exclusive: the name is taken.
    EXPECT_EQ(opening.open("FILE.DAT"), what != "File w+bx");
    if (keeping.count(what)) {
      EXPECT_EQ(Read("FILE.DAT"), "old");
    }
    if (cutting.count(what)) {
      EXPECT_EQ(Read("FILE.DAT"), "");
    }
    if (what == "write whole") {
      EXPECT_EQ(Read("FILE.DAT"), "intruder");
    }
    fs::remove("FILE.DAT");
    const bool creates = creating.count(what) > 0;
    EXPECT_EQ(opening.open("FILE.DAT"), creates);
    EXPECT_EQ(fs::exists("FILE.DAT"), creates);
    fs::remove("FILE.DAT");
  }
}

// FindFiles lists regular files only: a link that looks like one is left out.
TEST(LinksTest, FindFilesLeavesLinksOut) {
  platform::testing::TempDir dir;
  Write("REAL.PKT", "p");
  ASSERT_EQ(::symlink((dir / "REAL.PKT").c_str(), "LINK.PKT"), 0);
  ASSERT_EQ(::mkfifo("PIPE.PKT", 0600), 0);
  std::vector<std::string> names;
  for (const platform::FileInfo& f : platform::FindFiles(".", "*.PKT")) names.push_back(f.name);
  EXPECT_EQ(names, std::vector<std::string>{"REAL.PKT"});
}

// Removing a tree removes links as links: what they lead to stays, whether
// the link is inside the tree or is the tree's own name.
TEST(RemoveTreeTest, NeverFollowsALink) {
  platform::testing::TempDir dir;
  fs::create_directories("outside/keep");
  Write("outside/keep/file", "keep me");
  for (const bool top : {false, true}) {
    for (const char* spelled : {"tree", "tree/"}) {
      SCOPED_TRACE(std::string(top ? "a link as the tree" : "links inside the tree") + ", removed as " + spelled);
      if (top) {
        ASSERT_EQ(::symlink((dir / "outside").c_str(), "tree"), 0);
      } else {
        fs::create_directories("tree/sub/deeper");
        Write("tree/sub/deeper/f", "x");
        Write("tree/g", "y");
        ASSERT_EQ(::symlink((dir / "outside").c_str(), "tree/sub/to-dir"), 0);
        ASSERT_EQ(::symlink((dir / "outside/keep/file").c_str(), "tree/to-file"), 0);
        ASSERT_EQ(::symlink((dir / "nothing").c_str(), "tree/sub/deeper/dangling"), 0);
        ASSERT_EQ(::mkfifo("tree/sub/pipe", 0600), 0);
      }
      EXPECT_TRUE(platform::RemoveTree(spelled));
      EXPECT_FALSE(fs::exists(fs::symlink_status("tree")));
      EXPECT_EQ(Read("outside/keep/file"), "keep me");
      EXPECT_TRUE(fs::is_directory("outside/keep"));
    }
  }
  EXPECT_TRUE(platform::RemoveTree("missing"));
}

}  // namespace
