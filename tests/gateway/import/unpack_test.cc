// Inbound unpacking: every bundle taken, the node from its name or the
// archive kind from its first bytes; the unpacker run through the front-ends
// on bundles made by Debian's archivers; hostile archives; failures and the
// BAD directory; the order of the packet list.
#include "gateway/import/unpack.h"

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/import/packet_reader.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>

#include "tests/gateway/fixture_bytes.h"
#include "tests/gateway/mailer_fixture.h"

namespace {

using namespace mailer_testing;
using fixture_bytes::Le16;
using fixture_bytes::Le32;
using gateway::FidoAddress;

// A member of a ZIP archive written byte by byte, so that an archive can hold
// what zip would never write: names with "../" or a leading "/", links.
struct ZipMember {
  std::string name;
  std::string data;          // for a link, its target
  std::uint32_t mode = 0;    // Unix mode bits; 0120777 makes a link
};

std::uint32_t ZipCrc(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

// A stored (uncompressed) ZIP archive.
std::string ZipArchive(const std::vector<ZipMember>& members) {
  std::string local, central;
  for (const ZipMember& m : members) {
    const std::string common = Le16(0) + Le16(0) + Le16(0) + Le16(0x21) + Le32(ZipCrc(m.data)) +
                               Le32(std::uint32_t(m.data.size())) + Le32(std::uint32_t(m.data.size())) +
                               Le16(std::uint16_t(m.name.size())) + Le16(0);
    central += Le32(0x02014b50) + Le16(0x031E) + Le16(10) + common + Le16(0) + Le16(0) + Le16(0) +
               Le32(m.mode << 16) + Le32(std::uint32_t(local.size())) + m.name;
    local += Le32(0x04034b50) + Le16(10) + common + m.name + m.data;
  }
  return local + central + Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(std::uint16_t(members.size())) +
         Le16(std::uint16_t(members.size())) + Le32(std::uint32_t(central.size())) +
         Le32(std::uint32_t(local.size())) + Le16(0);
}

// A bundle that has lain in the inbound for a while: no mailer is still
// writing it.
void ArrivedAnHourAgo(const std::string& path) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// The regular files below `dir`, by their paths relative to it, with their
// contents; links and other entries as "<link>" and "<other>".
std::map<std::string, std::string> Tree(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      files[rel] = "<link>";
    } else if (e.is_regular_file()) {
      files[rel] = Read(e.path());
    } else if (!e.is_directory()) {
      files[rel] = "<other>";
    } else {
      files[rel + "/"] = "";
    }
  }
  return files;
}

class UnpackTest : public MailerTest {
 protected:
  // A ZIP bundle in in/ holding one packet `packet` with `bytes`.
  void MakeBundle(const std::string& name, const std::string& packet, const std::string& bytes) {
    fs::create_directories("scratch");
    ASSERT_TRUE(platform::WriteWholeFile("scratch/" + packet, bytes));
    auto r = testing_support::RunProgram({"/usr/bin/zip", "-q", "-j", "-m", "scratch/bundle.zip", "scratch/" + packet});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::rename("scratch/bundle.zip", fs::path("in") / name);
  }
};

TEST_F(UnpackTest, EveryBundleIsTakenTheNodeFromItsNameWhereItTells) {
  // by: 'n' the name names a node, 'k' no node: the archive kind from its
  // first bytes, '-' no bundle name: left alone.
  struct Case {
    const char* what;
    FidoAddress origin;
    std::vector<std::pair<FidoAddress, int>> akas;
    std::vector<std::pair<gateway::NodeRecord, int>> nodes;   // node, useAka
    const char* bundle;
    char by;
  };
  const Case cases[] = {
      {"node 7 to origin 2", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00000005.TU3", 'n'},
      {"negative node difference", {2, 5, 7, 0}, {}, {{Node(2, 5, 2), 0}}, "0000FFFB.MO0", 'n'},
      {"hexadecimal in lower case", {2, 5, 7, 0}, {}, {{Node(2, 5, 2), 0}}, "0000fffb.mo0", 'n'},
      {"today or another day", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00000005.SA9", 'n'},
      {"net difference", {2, 5, 2, 0}, {}, {{Node(2, 7, 2), 0}}, "00020000.SU0", 'n'},
      {"not from this node", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00010005.TU3", 'k'},
      {"second node", {2, 5, 2, 0}, {}, {{Node(2, 5, 8), 0}, {Node(2, 5, 7), 0}}, "00000005.TH0", 'n'},
      {"boss of this point", {2, 5, 2, 26}, {}, {{Node(2, 5, 2), 0}}, "P000001A.WE0", 'n'},
      {"another point's boss", {2, 5, 2, 26}, {}, {{Node(2, 5, 2), 0}}, "P000001B.WE0", 'k'},
      {"through the node's AKA", {2, 5, 2, 0}, {{{2, 6, 1, 0}, 1}}, {{Node(2, 6, 9), 1}}, "00000008.FR1", 'n'},
      {"AKA node against origin", {2, 5, 2, 0}, {{{2, 6, 1, 0}, 1}}, {{Node(2, 6, 9), 1}}, "00010007.FR1", 'k'},
      {"useAka naming no AKA", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 4}}, "00000005.FR1", 'n'},
      {"named by time", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "6b3621cd.th0", 'k'},
      {"named by time, last letter", {2, 5, 2, 0}, {}, {}, "6B3621CD.WEZ", 'k'},
      {"no hexadecimal name", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "0000000G.MO0", 'k'},
      {"no weekday extension", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00000005.ZIP", '-'},
      {"no digit or letter last", {2, 5, 2, 0}, {}, {{Node(2, 5, 7), 0}}, "00000005.MO_", '-'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"in", "work"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    fs::remove("MARLOCK.LOG");
    ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
    ctx_.cfg.origin = c.origin;
    ctx_.cfg.akas.clear();
    for (const auto& [address, number] : c.akas) AddAka(address, std::uint8_t(number));
    ctx_.cfg.nodes.clear();
    for (const auto& [node, useAka] : c.nodes) {
      AddNode(node);
      ctx_.cfg.nodes.back().useAka = std::uint8_t(useAka);
    }
    MakeBundle(c.bundle, "0F000002.PKT", "packet bytes");
    EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
    ctx_.logFile.Close();
    EXPECT_EQ(Read("work/0F000002.PKT"), c.by != '-' ? "packet bytes" : "<missing>");
    EXPECT_EQ(Exists(fs::path("in") / c.bundle), c.by == '-');
    const std::string byKind =
        std::string("ArcMail  : ") + c.bundle + " is a ZIP archive";
    EXPECT_EQ(Read("MARLOCK.LOG").find(byKind) != std::string::npos, c.by == 'k') << Read("MARLOCK.LOG");
    EXPECT_EQ(Entries("work"), std::vector<std::string>(c.by != '-', "0F000002.PKT"));
  }
}

TEST_F(UnpackTest, HostileArchivesTouchNothingButTheirOwnPackets) {
  struct Bundle {
    const char* name;
    std::string bytes;
  };
  const std::string good = ZipArchive({{"GOOD.PKT", "good"}});
  std::string corruptSecond = ZipArchive({{"A.PKT", "first"}, {"B.PKT", "second"}});
  corruptSecond[corruptSecond.find("second")] = 'S';   // its CRC no longer holds
  std::string arj;   // an ARJ archive under a name whose node packs with ZIP
  {
    fs::create_directories("scratch");
    platform::WriteWholeFile("scratch/ARJ.PKT", "arj packet");
    auto r = testing_support::RunProgram({"/usr/bin/arj", "a", "-e", "-y", "scratch/b.arj", "scratch/ARJ.PKT"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    arj = Read("scratch/b.arj");
  }
  // Debian's archivers make the rest, in a scratch directory.
  auto made = [](const std::vector<std::string>& argv) {
    const auto r = testing_support::RunProgram(argv);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  // A bomb made small by compression: 16 MiB of zeros in 16 KB; and the
  // same one whose headers claim 10 bytes, so that only unpacking shows.
  platform::WriteWholeFile("scratch/ZERO.PKT", std::string(16 << 20, '\0'));
  made({"/bin/sh", "-c", "cd scratch && zip -q bomb.zip ZERO.PKT"});
  const std::string bomb = Read("scratch/bomb.zip");
  std::string liar = bomb;
  liar.replace(22, 4, Le32(10));
  liar.replace(liar.rfind("PK\x01\x02") + 24, 4, Le32(10));
  fs::remove("scratch/ZERO.PKT");
  std::vector<ZipMember> many;
  for (int i = 0; i < 1001; ++i) many.push_back({std::to_string(1000 + i) + ".PKT", ""});
  // An ARJ archive cut short, and the first of three volumes.
  std::string randomBytes(150000, '\0');   // bytes that do not compress
  std::mt19937 random(1992);
  for (char& c : randomBytes) c = char(random());
  platform::WriteWholeFile("scratch/BIG.PKT", randomBytes);
  made({"/usr/bin/arj", "a", "-v60k", "-e", "-y", "scratch/vol.arj", "scratch/BIG.PKT"});
  const std::string volume = Read("scratch/vol.arj");
  // An ARC bundle cut at a member boundary, its end mark not written yet.
  platform::WriteWholeFile("scratch/ONE.PKT", "one");
  platform::WriteWholeFile("scratch/TWO.PKT", "two");
  made({"/bin/sh", "-c", "cd scratch && arc a two.arc ONE.PKT TWO.PKT >/dev/null"});
  const std::string arc = Read("scratch/two.arc");
  const std::string arcCut = arc.substr(0, arc.size() - 2 - (29 + 3));   // less the end mark and TWO.PKT
  for (const char* f : {"scratch/BIG.PKT", "scratch/vol.arj", "scratch/vol.a01", "scratch/vol.a02",
                        "scratch/ONE.PKT", "scratch/TWO.PKT", "scratch/two.arc", "scratch/bomb.zip"}) {
    fs::remove(f);
  }

  struct Case {
    const char* what;
    std::vector<Bundle> bundles;
    std::map<std::string, std::string> work;   // what WORK holds afterwards
    std::vector<std::string> bad;
    const char* logged;                         // a log text, or nullptr
    std::uint64_t unpackBytes = 0;              // UNPACK_SIZE in bytes; 0: the default
    bool arriving = false;                      // written just now: a mailer may still write it
    std::vector<std::string> stays = {};        // in the inbound afterwards
  };
  const std::vector<Case> cases = {
      {"symbolic link member",
       {{"00000005.MO0", ZipArchive({{"LNK.PKT", "/etc/passwd", 0120777}, {"GOOD.PKT", "good"}})}},
       {{"GOOD.PKT", "good"}},
       {},
       nullptr},
      {"same-named packets in two bundles from two nodes",
       {{"00000005.MO0", ZipArchive({{"SAME.PKT", "from 2:5/7"}})},
        {"00000006.MO0", ZipArchive({{"SAME.PKT", "from 2:5/8"}})}},
       {{"SAME.PKT", "from 2:5/7"}, {"00000001.PKT", "from 2:5/8"}},
       {},
       nullptr},
      {"../ and absolute member names, which unzip warns about",
       {{"00000005.MO0", ZipArchive({{"../../UP.PKT", "up"}, {"/ABS.PKT", "abs"}})}},
       {{"UP.PKT", "up"}, {"ABS.PKT", "abs"}},
       {},
       nullptr},
      {"directory members",
       {{"00000005.MO0", ZipArchive({{"SUB/", "", 040755}, {"SUB/IN.PKT", "in"}, {"DIR.PKT/", "", 040755}})}},
       {{"IN.PKT", "in"}},
       {},
       nullptr},
      {"no packet among them",
       {{"00000005.MO0", ZipArchive({{"README.TXT", "words"}, {"P.PKT", "p"}})}},
       {{"P.PKT", "p"}},
       {},
       "ArcMail  : 00000005.MO0 holds README.TXT, no packet, not taken"},
      {"corrupt archive",
       {{"00000005.MO0", good.substr(0, good.size() / 2)}},
       {},
       {"00000005.MO0"},
       "ArcMail  : 00000005.MO0 is incomplete or damaged (ZIP archive without its end record), not unpacked"},
      {"failing part way: the good first member is not tossed either",
       {{"00000005.MO0", corruptSecond}},
       {},
       {"00000005.MO0"},
       "File 00000005.MO0 has been moved to BAD directory"},
      {"another kind than its node's COMPRESS",
       {{"00000005.MO0", arj}},
       {{"ARJ.PKT", "arj packet"}},
       {},
       "ArcMail  : 00000005.MO0 is an ARJ archive, not ZIP as its node's COMPRESS says"},
      {"member named with a leading dot",
       {{"00000005.MO0", ZipArchive({{".HID.PKT", "hidden"}})}},
       {{".HID.PKT", "hidden"}},
       {},
       nullptr},
      // Bombs go to BAD before any unpacker runs, from what their headers
      // say, or while it runs; the bundles after them are still unpacked.
      {"compression bomb over UNPACK_SIZE",
       {{"00000005.MO0", bomb}, {"00000006.MO0", good}},
       {{"GOOD.PKT", "good"}},
       {"00000005.MO0"},
       "ArcMail  : 00000005.MO0 unpacks to more than 1048576 bytes, not unpacked",
       1 << 20},
      {"compression bomb that hides its size",
       {{"00000005.MO0", liar}, {"00000006.MO0", good}},
       {{"GOOD.PKT", "good"}},
       {"00000005.MO0"},
       "ArcMail  : 00000005.MO0 unpacks to more than 1048576 bytes, stopped; nothing of it is tossed",
       1 << 20},
      {"more members than UNPACK_FILES",
       {{"00000005.MO0", ZipArchive(many)}, {"00000006.MO0", good}},
       {{"GOOD.PKT", "good"}},
       {"00000005.MO0"},
       "ArcMail  : 00000005.MO0 holds more than 1000 files, not unpacked"},
      {"ARJ archive cut short",
       {{"00000005.MO0", arj.substr(0, arj.size() - 8)}},
       {},
       {"00000005.MO0"},
       "ArcMail  : 00000005.MO0 is incomplete or damaged (ARJ archive cut short"},
      {"first volume of a multi-volume ARJ",
       {{"00000005.MO0", volume}},
       {},
       {"00000005.MO0"},
       "ArcMail  : 00000005.MO0 is incomplete or damaged (ARJ archive on several volumes), not unpacked"},
      {"ARC bundle still arriving, cut at a member boundary",
       {{"00000005.MO0", arcCut}},
       {},
       {},
       "ArcMail  : 00000005.MO0 is not complete yet (ARC archive cut short, no end mark at byte 32), it waits",
       0,
       true,
       {"00000005.MO0"}},
      {"the same once it has lain there for an hour",
       {{"00000005.MO0", arcCut}},
       {},
       {"00000005.MO0"},
       "ArcMail  : 00000005.MO0 is incomplete or damaged (ARC archive cut short, no end mark at byte 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"in", "work", "bad"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    fs::remove("MARLOCK.LOG");
    ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
    ctx_.cfg.nodes.clear();
    AddNode(Node(2, 5, 7));
    AddNode(Node(2, 5, 8));
    ctx_.cfg.unpackBytes = c.unpackBytes;
    for (const Bundle& b : c.bundles) {
      ASSERT_TRUE(platform::WriteWholeFile(std::string("in/") + b.name, b.bytes));
      if (!c.arriving) ArrivedAnHourAgo(std::string("in/") + b.name);
    }

    EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
    gateway::FinishRun(ctx_);
    ctx_.logFile.Close();
    EXPECT_EQ(Tree("work"), c.work);
    EXPECT_EQ(Entries("bad"), c.bad);
    EXPECT_EQ(Entries("in"), c.stays);
    for (const std::string& name : c.bad) {
      for (const Bundle& b : c.bundles) {
        if (b.name == name) {
          EXPECT_EQ(Read("bad/" + name), b.bytes) << "set aside as it came";
        }
      }
    }
    // Nothing landed beside WORK or above it.
    EXPECT_EQ(Entries("."), (std::vector<std::string>{"MARLOCK.LOG", "bad", "in", "mail", "mailer", "out",
                                                       "scratch", "work"}));
    if (c.logged != nullptr) {
      EXPECT_NE(Read("MARLOCK.LOG").find(c.logged), std::string::npos) << Read("MARLOCK.LOG");
    }
  }
}

TEST_F(UnpackTest, PkunzipHandsOverRegularFilesOnly) {
  ASSERT_TRUE(platform::WriteWholeFile(
      "in/b.zip", ZipArchive({{"LNK.PKT", "/etc/passwd", 0120777}, {"../UP.PKT", "up"}, {"GOOD.PKT", "good"}})));
  const auto r = testing_support::RunProgram(
      {std::string(MARLOCK_SOURCE_DIR) + "/tools/archivers/PKUNZIP", "-O", "in/b.zip", "work"});
  EXPECT_EQ(r.status, 0) << "unzip's warning for ../ lost nothing\n" << r.out << r.err;
  EXPECT_NE(r.err.find("PKUNZIP: LNK.PKT: no regular file, not taken"), std::string::npos) << r.err;
  EXPECT_EQ(Tree("work"), (std::map<std::string, std::string>{{"GOOD.PKT", "good"}, {"UP.PKT", "up"}}));
}

TEST_F(UnpackTest, WhatAnyUnpackerLeavesIsTakenAsRegularPacketsOnly) {
  // A configured unpacker that is no front-end, leaving a link, a pipe, a
  // packet in a directory and a packet of the same name as one waiting.
  ASSERT_TRUE(platform::WriteWholeFile("unpacker.sh",
                                       "#!/bin/sh\n"
                                       "cd \"$3\" || exit 1\n"
                                       "ln -s /etc/passwd LNK.PKT\n"
                                       "mkfifo FIFO.PKT\n"
                                       "mkdir -p a/b && echo deep > a/b/DEEP.PKT\n"
                                       "echo new > WAIT.PKT\n"));
  fs::permissions("unpacker.sh", fs::perms::owner_all);
  ctx_.cfg.unpackers[gateway::kZip] = (fs::current_path() / "unpacker.sh").string();
  AddNode(Node(2, 5, 7));
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  ASSERT_TRUE(platform::WriteWholeFile("work/WAIT.PKT", "waiting"));
  ASSERT_TRUE(platform::WriteWholeFile("in/00000005.TU0", ZipArchive({{"ANY.TXT", "the unpacker ignores it"}})));

  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  ctx_.logFile.Close();
  EXPECT_EQ(Tree("work"), (std::map<std::string, std::string>{
                              {"WAIT.PKT", "waiting"}, {"00000001.PKT", "new\n"}, {"DEEP.PKT", "deep\n"}}));
  EXPECT_FALSE(Exists("in/00000005.TU0"));
  const std::string log = Read("MARLOCK.LOG");
  EXPECT_NE(log.find("ArcMail  : 00000005.TU0 holds LNK.PKT, no regular file, not taken"), std::string::npos) << log;
  EXPECT_NE(log.find("ArcMail  : 00000005.TU0 holds FIFO.PKT, no regular file, not taken"), std::string::npos) << log;
}

TEST_F(UnpackTest, AnUnpackDirectorySwappedForALinkIsNeitherWrittenNorTakenFromNorEmptied) {
  // Another account that may write in WORK replaces the directory the
  // unpacker fills by a link to a directory of its choice while the
  // unpacker runs; the real front-end then extracts the bundle.
  fs::create_directories("victim");
  ASSERT_TRUE(platform::WriteWholeFile("victim/VICTIM.PKT", "private"));
  const std::string victim = (fs::current_path() / "victim").string();
  const std::string work = (fs::current_path() / "work").string();
  ASSERT_TRUE(platform::WriteWholeFile(
      "unpacker.sh", "#!/bin/sh\n"
                     "for d in '" + work + "'/.unpack-*; do\n"
                     "  mv \"$d\" \"$d.moved\" && ln -s '" + victim + "' \"$d\" || exit 1\n"
                     "done\n"
                     "exec '" + std::string(MARLOCK_SOURCE_DIR) + "/tools/archivers/PKUNZIP' \"$@\"\n"));
  fs::permissions("unpacker.sh", fs::perms::owner_all);
  const std::string configured = ctx_.cfg.unpackers[gateway::kZip];
  ctx_.cfg.unpackers[gateway::kZip] = (fs::current_path() / "unpacker.sh").string();
  AddNode(Node(2, 5, 7));
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  MakeBundle("00000005.TU0", "1A000001.PKT", "mail");
  ArrivedAnHourAgo("in/00000005.TU0");

  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  ctx_.logFile.Close();
  EXPECT_EQ(Tree("victim"), (std::map<std::string, std::string>{{"VICTIM.PKT", "private"}}));
  EXPECT_FALSE(Exists("work/VICTIM.PKT"));
  EXPECT_FALSE(Exists("work/1A000001.PKT"));
  // The members went where the unpacker started: the directory as made,
  // wherever it was moved to.
  std::vector<std::string> moved;
  for (const auto& e : fs::directory_iterator("work")) {
    const std::string name = e.path().filename().string();
    if (name.size() > 6 && name.substr(name.size() - 6) == ".moved") moved.push_back(name);
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(Read("work/" + moved[0] + "/1A000001.PKT"), "mail");
  EXPECT_TRUE(Exists("in/00000005.TU0")) << "the bundle waits for the next run";
  const std::string log = Read("MARLOCK.LOG");
  EXPECT_NE(log.find("was replaced while the bundle was unpacked, nothing of it is taken"), std::string::npos) << log;

  // The next run, with the link still there, takes the bundle's packet once.
  ctx_.cfg.unpackers[gateway::kZip] = configured;
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  ctx_.logFile.Close();
  EXPECT_EQ(Read("work/1A000001.PKT"), "mail");
  EXPECT_FALSE(Exists("in/00000005.TU0"));
  EXPECT_FALSE(Exists("work/" + moved[0])) << "what the killed-off unpacking left is thrown away";
  EXPECT_EQ(Tree("victim"), (std::map<std::string, std::string>{{"VICTIM.PKT", "private"}}));
}

TEST_F(UnpackTest, ABundleReplacedByALinkAfterItsListingIsUnpackedAsListed) {
  // Once the bundle is listed, another account that may write in the
  // inbound puts a link to a private archive of someone else's under its
  // name; the real front-end then extracts the bundle.
  fs::create_directories("private");
  MakeBundle("00000006.TU0", "SECRET.PKT", "secret");
  fs::rename("in/00000006.TU0", "private/secret.zip");
  const std::string secret = (fs::current_path() / "private/secret.zip").string();
  const std::string bundle = (fs::current_path() / "in/00000005.TU0").string();
  ASSERT_TRUE(platform::WriteWholeFile(
      "unpacker.sh", "#!/bin/sh\n"
                     "ln -s '" + secret + "' '" + bundle + ".new' && mv -f '" + bundle + ".new' '" + bundle + "' || exit 1\n"
                     "exec '" + std::string(MARLOCK_SOURCE_DIR) + "/tools/archivers/PKUNZIP' \"$@\"\n"));
  fs::permissions("unpacker.sh", fs::perms::owner_all);
  ctx_.cfg.unpackers[gateway::kZip] = (fs::current_path() / "unpacker.sh").string();
  AddNode(Node(2, 5, 7));
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  MakeBundle("00000005.TU0", "1A000001.PKT", "mail");
  ArrivedAnHourAgo("in/00000005.TU0");
  const std::string secretBytes = Read("private/secret.zip");

  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  ctx_.logFile.Close();
  EXPECT_EQ(Tree("work"), (std::map<std::string, std::string>{{"1A000001.PKT", "mail"}}));
  EXPECT_EQ(Read("private/secret.zip"), secretBytes);
  EXPECT_EQ(Entries("bad"), std::vector<std::string>{});
  // Only the bundle that was unpacked is deleted; the link stays as it is.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status("in/00000005.TU0")));
}

TEST_F(UnpackTest, InboundBundlesAndPacketsThatAreLinksAreLeftWithALogLine) {
  AddNode(Node(2, 5, 7));
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  MakeBundle("00000005.TU0", "1A000001.PKT", "mail");
  fs::create_directories("private");
  fs::rename("in/00000005.TU0", "private/bundle.zip");
  fs::create_symlink(fs::current_path() / "private/bundle.zip", "in/00000005.TU0");
  ASSERT_TRUE(platform::WriteWholeFile("private/netmail.pkt", std::string(58, '\0')));
  fs::create_symlink(fs::current_path() / "private/netmail.pkt", "in/00000006.PKT");

  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  ctx_.logFile.Close();
  EXPECT_TRUE(fs::is_symlink("in/00000005.TU0"));
  EXPECT_TRUE(fs::is_symlink("in/00000006.PKT"));
  EXPECT_TRUE(Exists("private/bundle.zip"));
  EXPECT_TRUE(Exists("private/netmail.pkt"));
  EXPECT_EQ(Entries("work"), std::vector<std::string>{});
  const std::string log = Read("MARLOCK.LOG");
  EXPECT_NE(log.find("ArcMail  : 00000005.TU0 is a link, not a regular file"), std::string::npos) << log;
  EXPECT_NE(log.find("ArcMail  : 00000006.PKT is a link, not a regular file"), std::string::npos) << log;
}

TEST_F(UnpackTest, UnpackersRunWithoutTerminalWithinTheirTimeAndFileCount) {
  // Configured unpackers that are no front-ends: one that tells where it
  // runs, one that hangs (a password prompt, say), one that leaves more
  // files than its archive's headers said.
  struct Case {
    const char* what;
    const char* script;
    std::map<std::string, std::string> work;
    const char* logged;
  };
  const Case cases[] = {
      {"its own session, stdin /dev/null",
       "cd \"$3\" && ps -o sid= -p $$ | tr -d ' \\n' > SID.PKT && readlink /proc/$$/fd/0 > IN.PKT\n",
       {{"SID.PKT", ""}, {"IN.PKT", "/dev/null\n"}},
       nullptr},
      {"over UNPACK_TIME", "cd \"$3\" && echo early > EARLY.PKT && sleep 60 & wait\n", {},
       "ArcMail  : 00000005.TU0 took more than 1 seconds to unpack, stopped; nothing of it is tossed"},
      {"more files than UNPACK_FILES", "cd \"$3\" && for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do : > $i.PKT; done\n",
       {}, "ArcMail  : 00000005.TU0 holds more than 3 files, stopped; nothing of it is tossed"},
  };
  ctx_.cfg.unpackSeconds = 1;
  ctx_.cfg.unpackMembers = 3;
  AddNode(Node(2, 5, 7));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* d : {"in", "work", "bad"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    fs::remove("MARLOCK.LOG");
    ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
    ASSERT_TRUE(platform::WriteWholeFile("unpacker.sh", std::string("#!/bin/sh\n") + c.script));
    fs::permissions("unpacker.sh", fs::perms::owner_all);
    ctx_.cfg.unpackers[gateway::kZip] = (fs::current_path() / "unpacker.sh").string();
    ASSERT_TRUE(platform::WriteWholeFile("in/00000005.TU0", ZipArchive({{"ANY.TXT", "x"}})));
    ArrivedAnHourAgo("in/00000005.TU0");

    EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
    gateway::FinishRun(ctx_);
    ctx_.logFile.Close();
    std::map<std::string, std::string> expected = c.work;
    if (expected.count("SID.PKT")) expected["SID.PKT"] = Read("work/SID.PKT");
    EXPECT_EQ(Tree("work"), expected);
    if (c.logged == nullptr) {
      const std::string sid = Read("work/SID.PKT");
      EXPECT_FALSE(sid.empty());
      EXPECT_NE(sid, std::to_string(::getsid(0)));
      EXPECT_EQ(Entries("bad"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(Entries("bad"), std::vector<std::string>{"00000005.TU0"});
      EXPECT_NE(Read("MARLOCK.LOG").find(c.logged), std::string::npos) << Read("MARLOCK.LOG");
    }
    EXPECT_EQ(Entries("in"), std::vector<std::string>{});
  }
}

TEST_F(UnpackTest, UnknownBundleOfNoNodeGoesToBadWithALogLine) {
  AddNode(Node(2, 5, 7));
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  ASSERT_TRUE(platform::WriteWholeFile("in/6b3621cd.th0", "no archive at all"));
  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  ctx_.logFile.Close();
  EXPECT_EQ(Read("bad/6b3621cd.th0"), "no archive at all");
  EXPECT_EQ(Read("MARLOCK.LOG"),
            "\n             ArcMail  : 6b3621cd.th0 is named after no configured node and is no known archive"
            "\n             File 6b3621cd.th0 has been moved to BAD directory");
}

TEST_F(UnpackTest, FailedBundleGoesToBadAndTheRunGoesOn) {
  AddNode(Node(2, 5, 7));
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  platform::WriteWholeFile("in/00000005.MO0", "no archive at all");
  MakeBundle("00000005.TU0", "1A000001.PKT", "good");

  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  EXPECT_EQ(console_.err,
            "ERROR: Called program has returned exit code 9\n\a"
            "File 00000005.MO0 has been moved to BAD directory\n\a");
  EXPECT_EQ(Read("bad/00000005.MO0"), "no archive at all");
  EXPECT_EQ(Entries("in"), std::vector<std::string>{});
  EXPECT_EQ(Read("work/1A000001.PKT"), "good");
  ctx_.logFile.Close();
  EXPECT_EQ(Read("MARLOCK.LOG"),
            "\n             UNZIP    : 00000005.MO0"
            "\n             ERROR: Called program has returned exit code 9"
            "\n             File 00000005.MO0 has been moved to BAD directory"
            "\n             UNZIP    : 00000005.TU0");
}

// The inbound on a file system of its own, as a mailer's may be: a loose
// packet is copied into WORK and put in place by the commit, which deletes
// the original; a bundle that fails goes to BAD by a copy. Nothing stays
// behind in either place.
TEST_F(UnpackTest, InboundOnAnotherFileSystemIsMovedByCopy) {
  AddNode(Node(2, 5, 7));
  MakeBundle("00000005.TU0", "1A000001.PKT", "good");
  fs::rename("in/00000005.TU0", "scratch/00000005.TU0");
  if (::mount("tmpfs", "in", "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    ~Unmount() { ::umount2("in", MNT_DETACH); }
  } unmount;
  fs::copy_file("scratch/00000005.TU0", "in/00000005.TU0");
  ASSERT_TRUE(platform::WriteWholeFile("in/00000005.MO0", "no archive at all"));
  const std::string loose = std::string(58, '\0') + "loose packet";
  ASSERT_TRUE(platform::WriteWholeFile("in/0B000001.PKT", loose));

  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  EXPECT_EQ(Read("bad/00000005.MO0"), "no archive at all");
  EXPECT_EQ(Read("work/1A000001.PKT"), "good");
  EXPECT_EQ(Read("work/0B000001.PKT"), loose);
  EXPECT_EQ(Entries("in"), std::vector<std::string>{});
  EXPECT_EQ(Entries("work"), (std::vector<std::string>{"0B000001.PKT", "1A000001.PKT"}));
}

TEST_F(UnpackTest, FailedBundleStaysWithoutBadDirectory) {
  AddNode(Node(2, 5, 7));
  ctx_.cfg.badPath.clear();
  platform::WriteWholeFile("in/00000005.MO0", "no archive at all");
  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  EXPECT_EQ(console_.err, "ERROR: Called program has returned exit code 9\n\a");
  EXPECT_EQ(Read("in/00000005.MO0"), "no archive at all");
  EXPECT_EQ(Entries("bad"), std::vector<std::string>{});
}

TEST_F(UnpackTest, MissingUnpackerLeavesTheBundleAndEachMatchingNodeTries) {
  // Two nodes of the same name differences: 2:5/7 and 3:5/7.
  AddNode(Node(2, 5, 7));
  AddNode(Node(3, 5, 7));
  ctx_.cfg.unpackers[gateway::kZip] = "marlock-test-no-such-unpacker";
  MakeBundle("00000005.MO0", "0F000002.PKT", "pkt");
  EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
  const std::string once =
      "ERROR: Cannot execute external program! \n\aReason: marlock-test-no-such-unpacker: No such file or directory\n";
  EXPECT_EQ(console_.err, once + once);
  EXPECT_TRUE(Exists("in/00000005.MO0"));
  EXPECT_EQ(Entries("work"), std::vector<std::string>{});
}

TEST_F(UnpackTest, PacketsAreListedInNameOrder) {
  for (const char* name : {"1A000001.PKT", "0F000002.PKT", "0a000003.pkt", "notes.txt", "a.pkt.bak"}) {
    platform::WriteWholeFile(std::string("work/") + name, "");
  }
  fs::create_directory("work/DIR.PKT");
  // DOS listed upper-case names: a lower-case name sorts as its upper case.
  EXPECT_EQ(gateway::ListInboundPackets(ctx_, "work/"),
            (std::vector<std::string>{"0a000003.pkt", "0F000002.PKT", "1A000001.PKT"}));
  EXPECT_EQ(gateway::ListInboundPackets(ctx_, "bad/"), std::vector<std::string>{});
}

}  // namespace

namespace {

// Names from a stranger's archive reach the log and the console with their
// control characters written out: an ESC sequence clears no sysop's screen,
// a line feed forges no log line. Real lha and arc archives, then the
// packet reader on what they left in WORK.
TEST_F(UnpackTest, ControlCharactersOfMemberNamesAreShownEscaped) {
  struct Case {
    const char* tool;
    std::vector<std::string> add;   // the tool's arguments before the names
    const char* archive;
  };
  const std::vector<Case> cases = {
      {"/usr/bin/lha", {"a"}, "t.lzh"},
      {"/usr/bin/arc", {"a"}, "t.arc"},
  };
  const std::string clear = "\x1b[2JE.PKT", forged = "A\nB.PKT", home = "\x1b[HX.TXT";
  AddNode(Node(2, 5, 7));
  ctx_.textBuffer.assign(65535, '\0');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    if (!fs::exists(c.tool)) GTEST_SKIP() << c.tool << " is not installed";
    for (const fs::directory_entry& e : fs::directory_iterator("work")) fs::remove(e.path());
    fs::remove("MARLOCK.LOG");
    console_.out.clear();
    console_.err.clear();
    fs::create_directories("scratch");
    const fs::path top = fs::current_path();
    fs::current_path("scratch");
    for (const std::string& name : {clear, forged, home}) ASSERT_TRUE(platform::WriteWholeFile(name, "junk"));
    std::vector<std::string> argv = {c.tool};
    argv.insert(argv.end(), c.add.begin(), c.add.end());
    argv.push_back(c.archive);
    for (const std::string& name : {clear, forged, home}) argv.push_back(name);
    const auto r = testing_support::RunProgram(argv);
    for (const std::string& name : {clear, forged, home}) fs::remove(name);
    fs::current_path(top);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::rename(fs::path("scratch") / c.archive, "in/00000005.TU0");
    ArrivedAnHourAgo("in/00000005.TU0");

    ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
    EXPECT_EQ(gateway::UnpackInbound(ctx_), 0);
    for (const std::string& name : gateway::ListInboundPackets(ctx_, "work/")) {
      gateway::ReadPacket(ctx_, name, gateway::kReadImport, "work/");
    }
    ctx_.logFile.Close();
    console_.Flush();
    const std::string log = Read("MARLOCK.LOG");
    // lhasa gives DOS names in lower case.
    const std::string upper = gateway::AsciiUpper(log);
    EXPECT_NE(upper.find("ARCMAIL  : 00000005.TU0 HOLDS \\X1B[HX.TXT, NO PACKET, NOT TAKEN"), std::string::npos)
        << log;
    EXPECT_NE(upper.find("ERROR: MISSING HEADER IN PACKET \\X1B[2JE.PKT"), std::string::npos) << log;
    const std::string shown = log + console_.out + console_.err;
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << testing::PrintToString(shown);
    // Every line feed of the log begins an entry of its own, or the run's
    // stamp; none is a name's.
    for (std::size_t at = log.find('\n'); at != std::string::npos; at = log.find('\n', at + 1)) {
      EXPECT_TRUE(log.compare(at + 1, 13, std::string(13, ' ')) == 0) << testing::PrintToString(log.substr(at));
    }
    EXPECT_EQ(log.find("\nB.PKT"), std::string::npos);
  }
}

// A packet binkd left in the inbound under a name with control characters.
TEST_F(UnpackTest, ControlCharactersOfPacketNamesAreShownEscaped) {
  ctx_.textBuffer.assign(65535, '\0');
  ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  const std::string name = "\x1b]0;owned\x07\n01.pkt";
  ASSERT_TRUE(platform::WriteWholeFile("work/" + name, "no header"));
  gateway::ReadPacket(ctx_, name, gateway::kReadImport, "work/");
  ctx_.logFile.Close();
  console_.Flush();
  const std::string log = Read("MARLOCK.LOG");
  EXPECT_NE(log.find("ERROR: Missing header in packet \\x1b]0;owned\\x07\\x0a01.pkt"), std::string::npos) << log;
  EXPECT_NE(console_.err.find("ERROR: Missing header in packet \\x1b]0;owned\\x07\\x0a01.pkt"), std::string::npos)
      << console_.err;
  EXPECT_EQ(log.find_first_of("\x1b\x07"), std::string::npos) << testing::PrintToString(log);
  // The bell the error rings is the only control character there.
  EXPECT_EQ((console_.out + console_.err).find('\x1b'), std::string::npos) << testing::PrintToString(console_.err);
  EXPECT_EQ(std::count(console_.err.begin(), console_.err.end(), '\x07'), 1);
}

}  // namespace
