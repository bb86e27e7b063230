// The real archivers: bundles made by BundleOutbound through the front-ends
// in tools/archivers are read back by Debian's own tools and unpacked again by
// UnpackInbound; the front-ends keep the bundle's exact name and leave bundle
// and packet alone when the tool fails.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>

#include "gateway/handoff/bundle.h"
#include "gateway/import/unpack.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/gateway/mailer_fixture.h"

namespace {

using namespace mailer_testing;
using testing_support::RunProgram;

std::string Upper(std::string text) {
  for (char& c : text) c = char(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> UpperEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : Entries(dir)) names.push_back(Upper(name));
  return names;
}

std::string FrontEnd(const std::string& name) { return std::string(MARLOCK_SOURCE_DIR) + "/tools/archivers/" + name; }

struct ArchiverCase {
  std::uint8_t archiver;
  std::int16_t interfaceType;
  std::vector<std::string> list;   // Debian's tool, the bundle follows
  // Debian's tool extracting bundle $2 into directory $1.
  std::string extract;
};

const ArchiverCase kArchivers[] = {
    {gateway::kZip, gateway::kBinkley, {"/usr/bin/unzip", "-l"}, "unzip -o \"$2\" -d \"$1\""},
    {gateway::kArc, gateway::kFrontDoor, {"/usr/bin/arc", "l"}, "cd \"$1\" && arc x \"$2\""},
    {gateway::kArj, gateway::kBinkley, {"/usr/bin/arj", "l"}, "arj e \"$2\" \"$1/\" -y"},
    {gateway::kLzh, gateway::kFrontDoor, {"/usr/bin/lhasa", "l"}, "lhasa -ew=\"$1\" \"$2\""},
};

class ArchiversTest : public MailerTest {};

TEST_F(ArchiversTest, BundlesAreRealArchivesThatGrowThroughTheDayAndUnpackAgain) {
  for (const ArchiverCase& c : kArchivers) {
    SCOPED_TRACE(ctx_.cfg.packers[c.archiver]);
    for (const char* d : {"out", "mail", "mailer", "work", "x"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    fs::remove("MARLOCK.CNF");   // a system that has made no bundle yet
    ctx_.cfg.nodes.clear();
    AddNode(Node(2, 5, 7));
    ctx_.cfg.nodes[0].archiver = c.archiver;
    ctx_.cfg.interfaceType = c.interfaceType;

    // Two runs on the same Monday, a minute apart, each with its own packet.
    std::vector<std::pair<std::string, std::string>> packets;   // name, bytes
    for (int run = 0; run < 2; ++run) {
      platform::LocalTime now = Monday();
      now.minute += run;
      env_.Set(now);
      gateway::Context ctx(env_, console_);
      ctx.cfg = ctx_.cfg;
      gateway::MakePacketNames(ctx, gateway::kExportMode);
      const std::string bytes = WritePacket(ctx, 0, "packet of run " + std::to_string(run));
      packets.emplace_back(ctx.outbound.nodes[0].exportPacketName, bytes);
      ASSERT_EQ(gateway::BundleOutbound(ctx, gateway::kExportSet), 0) << console_.err;
      EXPECT_FALSE(Exists(fs::path("out") / packets.back().first));   // moved into the bundle
    }
    const fs::path bundle = dir_.path() / "out" / "0000fffb.MO0";
    std::vector<std::string> outbound = {"0000fffb.MO0"};
    if (c.interfaceType == gateway::kBinkley) outbound.push_back("00050007.FLO");
    EXPECT_EQ(Entries("out"), outbound);   // nothing left behind by the front-end
    // One hand-off for the bundle of the day.
    if (c.interfaceType == gateway::kBinkley) {
      EXPECT_EQ(Read("out/00050007.FLO"), "^" + bundle.string() + "\r\n");
    } else {
      EXPECT_EQ(Entries("mail"), std::vector<std::string>{"1.MSG"});
      EXPECT_EQ(Entries("mailer"), std::vector<std::string>{"FMRESCAN.NOW"});
    }

    // Debian's tool lists both packets and extracts them under their bare names.
    std::vector<std::string> list = c.list;
    list.push_back(bundle.string());
    const auto listed = RunProgram(list);
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    for (const auto& [name, bytes] : packets) {
      const std::size_t at = Upper(listed.out).find(Upper(name));
      ASSERT_NE(at, std::string::npos) << listed.out;
      EXPECT_TRUE(at == 0 || listed.out[at - 1] != '/') << listed.out;
    }
    const auto extracted =
        RunProgram({"/bin/sh", "-c", c.extract, "sh", (dir_.path() / "x").string(), bundle.string()});
    EXPECT_EQ(extracted.status, 0) << extracted.out << extracted.err;
    EXPECT_EQ(UpperEntries("x"), (std::vector<std::string>{Upper(packets[0].first), Upper(packets[1].first)}));
    for (const auto& [name, bytes] : packets) EXPECT_EQ(Read(fs::path("x") / name), bytes);

    // The node at the other end takes the bundle from its inbound with the
    // same archiver's front-end.
    gateway::Context far(env_, console_);
    far.cfg.origin = {2, 5, 7, 0};
    far.cfg.nodes = {Node(2, 5, 2)};
    far.cfg.nodes[0].archiver = c.archiver;
    far.cfg.inboundPath = "out/";
    far.cfg.workPath = "work/";
    EXPECT_EQ(gateway::UnpackInbound(far), 0);
    EXPECT_EQ(console_.err, "");
    EXPECT_FALSE(Exists(bundle));
    EXPECT_EQ(gateway::ListInboundPackets(far, "work/").size(), 2u);
    for (const auto& [name, bytes] : packets) EXPECT_EQ(Read(fs::path("work") / name), bytes);
  }
}

TEST_F(ArchiversTest, FrontEndsKeepTheGivenNameAndLeaveEverythingAloneOnFailure) {
  struct Case {
    std::vector<std::string> pack, unpack;
  };
  const Case cases[] = {
      {{"PKZIP", "-M"}, {"PKUNZIP", "-O"}},
      {{"PKARC", "-M"}, {"PKXARC", "-R"}},
      {{"ARJ", "M"}, {"ARJ", "E", "-U"}},
      {{"LZH", "M"}, {"LZH", "E"}},
  };
  auto run = [](std::vector<std::string> argv, const std::vector<std::string>& more) {
    argv[0] = FrontEnd(argv[0]);
    argv.insert(argv.end(), more.begin(), more.end());
    return RunProgram(argv);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pack[0]);
    for (const char* d : {"a", "b", "x"}) {
      fs::remove_all(d);
      fs::create_directory(d);
    }
    // A bundle name without extension stays as given (no .zip, .arc, .arj).
    platform::WriteWholeFile("a/03072201.PKT", "packet");
    auto r = run(c.pack, {"a/NOEXT", "a/03072201.PKT"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Entries("a"), std::vector<std::string>{"NOEXT"});

    // Extracting replaces a file of the same name in another letter case.
    platform::WriteWholeFile("x/03072201.pkt", "old");
    platform::WriteWholeFile("x/OTHER.PKT", "other");
    r = run(c.unpack, {"a/NOEXT", "x"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(UpperEntries("x"), (std::vector<std::string>{"03072201.PKT", "OTHER.PKT"}));
    EXPECT_EQ(Read("x/03072201.PKT"), "packet");

    // A bundle that is no archive of the kind: failure, and nothing changed.
    platform::WriteWholeFile("b/0000fffb.MO0", "no archive");
    platform::WriteWholeFile("b/03072202.PKT", "packet");
    r = run(c.pack, {"b/0000fffb.MO0", "b/03072202.PKT"});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(Entries("b"), (std::vector<std::string>{"0000fffb.MO0", "03072202.PKT"}));
    EXPECT_EQ(Read("b/0000fffb.MO0"), "no archive");
    r = run(c.unpack, {"b/0000fffb.MO0", "x"});
    EXPECT_NE(r.status, 0);

    // Missing packet, missing directory, wrong command line.
    EXPECT_NE(run(c.pack, {"b/new.MO0", "b/missing.PKT"}).status, 0);
    EXPECT_NE(run(c.unpack, {"a/NOEXT", "no-such-dir"}).status, 0);
    EXPECT_NE(run({c.pack[0], "X"}, {"b/new.MO0", "b/03072202.PKT"}).status, 0);
    EXPECT_NE(run({c.pack[0]}, {}).status, 0);
    EXPECT_FALSE(Exists("b/new.MO0"));
  }
}

// Debian's arc refuses arguments past 84 characters: the front-ends hand
// the tools short relative names, whatever the depth of the system.
TEST_F(ArchiversTest, EveryKindPacksAndUnpacksWithTheSystemDirectoriesDeep) {
  fs::path deep = dir_.path();
  while (deep.string().size() < 200) deep /= "directory-of-the-system";
  const struct {
    std::vector<std::string> pack, unpack;
  } cases[] = {
      {{"PKZIP", "-M"}, {"PKUNZIP", "-O"}},
      {{"PKARC", "-M"}, {"PKXARC", "-R"}},
      {{"ARJ", "M"}, {"ARJ", "E", "-U"}},
      {{"LZH", "M"}, {"LZH", "E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pack[0]);
    fs::remove_all(dir_.path() / "directory-of-the-system");
    fs::create_directories(deep / "out");
    fs::create_directories(deep / "work");
    const std::string bundle = (deep / "out" / "0000fffb.MO0").string();
    for (const char* name : {"03072201.PKT", "03072202.PKT"}) {
      ASSERT_TRUE(platform::WriteWholeFile((deep / "out" / name).string(), std::string("packet ") + name));
      std::vector<std::string> argv = c.pack;
      argv[0] = FrontEnd(argv[0]);
      argv.insert(argv.end(), {bundle, (deep / "out" / name).string()});
      const auto r = RunProgram(argv);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    EXPECT_EQ(Entries(deep / "out"), std::vector<std::string>{"0000fffb.MO0"});
    std::vector<std::string> argv = c.unpack;
    argv[0] = FrontEnd(argv[0]);
    argv.insert(argv.end(), {bundle, (deep / "work").string()});
    const auto r = RunProgram(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(UpperEntries(deep / "work"), (std::vector<std::string>{"03072201.PKT", "03072202.PKT"}));
    for (const std::string& name : Entries(deep / "work")) {
      EXPECT_EQ(Read(deep / "work" / name), "packet " + Upper(name));
    }
  }
}

// A bundle of 100,000 members goes through the front-end whole, dot-named
// members included; how long it takes is for the benchmarks.
TEST_F(ArchiversTest, FrontEndTakesAHundredThousandMembers) {
  std::string arc;   // ARC, stored: a header per member, then the end mark
  auto member = [&](const std::string& name, const std::string& data) {
    std::string header = "\x1A\x02" + name;
    header.resize(15, '\0');
    std::uint16_t crc = 0;   // CRC-16 as ARC reckons it
    for (unsigned char b : data) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? std::uint16_t((crc >> 1) ^ 0xA001) : std::uint16_t(crc >> 1);
    }
    header += fixture_bytes::Le32(std::uint32_t(data.size())) + std::string(4, '\0') + fixture_bytes::Le16(crc) +
              fixture_bytes::Le32(std::uint32_t(data.size()));
    arc += header + data;
  };
  constexpr int kMembers = 100000;
  for (int i = 0; i < kMembers - 1; ++i) {
    char name[13];
    std::snprintf(name, sizeof name, "%08X.PKT", i);
    member(name, "");
  }
  member(".HID.PKT", "hidden");
  arc += std::string("\x1A\0", 2);
  fs::create_directory("x");
  ASSERT_TRUE(platform::WriteWholeFile("big.arc", arc));
  const auto r = RunProgram({FrontEnd("PKXARC"), "-R", "big.arc", "x"});
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(r.out.size() - std::min<std::size_t>(r.out.size(), 300));
  const std::vector<std::string> names = Entries("x");
  EXPECT_EQ(names.size(), std::size_t(kMembers));
  EXPECT_EQ(Read("x/.HID.PKT"), "hidden");
  EXPECT_EQ(names.back(), "0001869E.PKT");
}

TEST_F(ArchiversTest, FailingArchiverLeavesEarlierBundlesHandedOver) {
  AddNode(Node(2, 5, 7));
  AddNode(Node(2, 5, 8));
  ctx_.cfg.nodes[1].archiver = gateway::kArc;
  ctx_.cfg.packers[gateway::kArc] = "false";
  gateway::MakePacketNames(ctx_, gateway::kExportMode);
  WritePacket(0, "first");
  WritePacket(1, "second");
  EXPECT_EQ(ExitStatusOf([&] { gateway::BundleOutbound(ctx_, gateway::kExportSet); }), 1);
  EXPECT_EQ(console_.err, "ERROR: Called program has returned exit code 1\n\a");
  const auto listed = RunProgram({"/usr/bin/unzip", "-l", "out/0000fffb.MO0"});
  EXPECT_NE(listed.out.find(ctx_.outbound.nodes[0].exportPacketName), std::string::npos);
  EXPECT_EQ(Read("out/00050007.FLO"), "^" + (dir_.path() / "out" / "0000fffb.MO0").string() + "\r\n");
  EXPECT_TRUE(Exists(fs::path("out") / ctx_.outbound.nodes[1].exportPacketName));   // stays for the sysop
}

}  // namespace
