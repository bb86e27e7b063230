// Packing into bundles that still wait for the mailer, with the real
// archivers: a packet whose name the bundle holds already is renamed, so no
// member is ever replaced; a bundle that cannot be read, or is of another
// kind than the node's archiver, is left as it is and a new one started;
// and a packet a stopped run left on its way into a bundle (its hold) ends
// up in a bundle exactly once, wherever the run was stopped.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "gateway/core/archive_list.h"
#include "gateway/core/packet.h"
#include "gateway/handoff/bundle.h"
#include "gateway/handoff/handoff.h"
#include "tests/gateway/mailer_fixture.h"

namespace {

using namespace mailer_testing;
using testing_support::RunProgram;

struct Kind {
  std::uint8_t archiver;
  const char* pack;   // the front-end and its move command
  const char* move;
  const char* extract;   // Debian's tool extracting bundle $2 into directory $1
};

const Kind kKinds[] = {
    {gateway::kZip, "PKZIP", "-M", "unzip -qq -o \"$2\" -d \"$1\""},
    {gateway::kArc, "PKARC", "-M", "cd \"$1\" && arc x \"$2\" >/dev/null"},
    {gateway::kArj, "ARJ", "M", "arj e \"$2\" \"$1/\" -y >/dev/null"},
    {gateway::kLzh, "LZH", "M", "lhasa -ew=\"$1\" \"$2\" >/dev/null"},
};

// A whole packet for 2:5/7 whose one message says `text`.
std::string PacketFor57(const std::string& text) {
  gateway::PacketHeader h;
  h.destZone = 2, h.destNet = 5, h.destNode = 7;
  const auto header = gateway::EncodePacketHeader(h);
  return std::string(header.begin(), header.end()) +
         gateway::EncodePackedHead({}, "07 Dec 92  04:00:00", "All", "Joe", "Hi") + "AREA:C_ECHO\r" + text + "\r" +
         std::string(3, '\0');
}

// "0000fffb.MO0": eight characters, a weekday and one more.
bool IsBundleName(const std::string& name) {
  static const std::vector<std::string> days = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  return name.size() == 12 && name[8] == '.' &&
         std::find(days.begin(), days.end(), name.substr(9, 2)) != days.end();
}

class BundlePackingTest : public MailerTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"zip", "unzip", "arc", "arj", "jlha", "lhasa"}) {
      if (testing_support::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    ctx_.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  }

  // The files of every bundle in the outbound, by bundle: name and bytes.
  // Only those of `unreadable` may fail to unpack.
  std::map<std::string, std::map<std::string, std::string>> Unpacked(const Kind& kind,
                                                                     const std::set<std::string>& unreadable = {}) {
    std::map<std::string, std::map<std::string, std::string>> bundles;
    for (const std::string& name : Entries("out")) {
      if (!IsBundleName(name)) continue;
      fs::remove_all("x");
      fs::create_directory("x");
      const auto r = RunProgram({"/bin/sh", "-c", kind.extract, "sh", (dir_.path() / "x").string(),
                                 (dir_.path() / "out" / name).string()});
      if (unreadable.count(name)) continue;
      EXPECT_EQ(r.status, 0) << name << ": " << r.out << r.err;
      for (const std::string& file : Entries("x")) bundles[name][file] = Read(fs::path("x") / file);
    }
    return bundles;
  }

  // How often `bytes` is in the bundles.
  static int Copies(const std::map<std::string, std::map<std::string, std::string>>& bundles,
                    const std::string& bytes) {
    int n = 0;
    for (const auto& [bundle, files] : bundles) {
      for (const auto& [name, content] : files) n += content == bytes;
    }
    return n;
  }

  std::string Log() {
    ctx_.logFile.Flush();
    return Read("MARLOCK.LOG");
  }
};

// Two runs whose clock shows the same minute and second (set back, or a
// control file lost): the second run's packet has the name of the first's,
// which waits in the bundle. It goes in under another name, and both are
// there.
TEST_F(BundlePackingTest, PacketWhoseNameTheBundleHoldsIsRenamedAndNoMemberIsReplaced) {
  for (const Kind& kind : kKinds) {
    SCOPED_TRACE(kind.pack);
    fs::remove_all("out");
    fs::create_directory("out");
    ctx_.cfg.nodes.clear();
    AddNode(Node(2, 5, 7));
    ctx_.cfg.nodes[0].archiver = kind.archiver;
    std::vector<std::string> names, packets;
    for (int run = 0; run < 2; ++run) {
      fs::remove("MARLOCK.CNF");   // lost: nothing says which packet names were taken
      gateway::Context ctx(env_, console_);
      ctx.cfg = ctx_.cfg;
      ctx.logFile = platform::File::Open("MARLOCK.LOG", "ab");
      gateway::MakePacketNames(ctx, gateway::kExportMode);
      packets.push_back(WritePacket(ctx, 0, "AREA:C_ECHO\rrun " + std::to_string(run) + "\r"));
      names.push_back(ctx.outbound.nodes[0].exportPacketName);
      ASSERT_EQ(gateway::BundleOutbound(ctx, gateway::kExportSet), 0) << console_.err;
    }
    ASSERT_EQ(names[0], names[1]) << "the runs were to make the same name";
    EXPECT_EQ(Entries("out"), (std::vector<std::string>{"0000fffb.MO0", "00050007.FLO"}));
    const auto bundles = Unpacked(kind);
    ASSERT_EQ(bundles.count("0000fffb.MO0"), 1u);
    EXPECT_EQ(bundles.at("0000fffb.MO0").size(), 2u);
    for (const std::string& packet : packets) EXPECT_EQ(Copies(bundles, packet), 1);
    EXPECT_NE(Log().find("Packet   : " + names[0] + " is in 0000fffb.MO0 already, renamed to "), std::string::npos)
        << Log();
  }
}

// The node's bundle is no archive, is cut short, or is a ZIP bundle while
// the node is now configured for ARJ: the archiver would fail on it or
// throw it away. It stays as it is, still handed to the mailer, and the
// packet goes into a new bundle under the next name.
TEST_F(BundlePackingTest, BundleThatCannotTakeThePacketIsLeftAsItIsAndANewOneStarted) {
  struct Case {
    const char* what;
    std::uint8_t archiver;
    bool zipFirst;      // a real ZIP bundle waits
    bool cutShort;
    const char* fault;
  };
  const Case cases[] = {
      {"no archive", gateway::kZip, false, false, "no archive of a kind known here"},
      {"cut short", gateway::kZip, true, true, "ZIP archive without its end record"},
      {"another kind", gateway::kArj, true, false, "a ZIP archive, the node's archiver is ARJ"},
  };
  const std::string bundle = (dir_.path() / "out" / "0000fffb.MO0").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("out");
    fs::create_directory("out");
    fs::remove("MARLOCK.CNF");   // a system that has made no bundle yet
    ctx_.cfg.nodes.clear();
    AddNode(Node(2, 5, 7));
    if (c.zipFirst) {
      ctx_.outbound = {};
      gateway::MakePacketNames(ctx_, gateway::kExportMode);
      WritePacket(0, "AREA:C_ECHO\rfirst\r");
      ASSERT_EQ(gateway::BundleOutbound(ctx_, gateway::kExportSet), 0) << console_.err;
    } else {
      platform::WriteWholeFile("out/0000fffb.MO0", "not a bundle");
      gateway::WriteFlowEntry(ctx_, bundle, 0);
    }
    std::string before = Read("out/0000fffb.MO0");
    if (c.cutShort) {
      before.resize(before.size() / 2);
      platform::WriteWholeFile("out/0000fffb.MO0", before);
    }
    ctx_.cfg.nodes[0].archiver = c.archiver;
    env_.Set([] { platform::LocalTime t = Monday(); t.minute += 1; return t; }());
    ctx_.outbound = {};
    gateway::MakePacketNames(ctx_, gateway::kExportMode);
    const std::string packet = WritePacket(0, "AREA:C_ECHO\rsecond\r");
    ASSERT_EQ(gateway::BundleOutbound(ctx_, gateway::kExportSet), 0) << console_.err;

    EXPECT_EQ(Read("out/0000fffb.MO0"), before) << "left as it was";
    EXPECT_EQ(Read("out/00050007.FLO"), "^" + bundle + "\r\n^" + bundle.substr(0, bundle.size() - 1) + "1\r\n");
    const gateway::ArchiveListing fresh = gateway::ListArchive("out/0000fffb.MO1");
    EXPECT_EQ(fresh.kind, c.archiver == gateway::kArj ? gateway::ArchiveKind::kArj : gateway::ArchiveKind::kZip);
    ASSERT_EQ(fresh.members.size(), 1u) << fresh.fault;
    EXPECT_EQ(fresh.members[0].size, packet.size());
    EXPECT_NE(Log().find("Bundle   : 0000fffb.MO0 not packed into: " + std::string(c.fault)), std::string::npos)
        << Log();
    env_.Set(Monday());
  }
}

// A run stopped while a packet was on its way into its bundle leaves the
// packet's hold, and the packet itself as far as the archiver got. Every
// state the run can stop in, for each archiver: the next run packs the
// packet exactly once, and leaves no hold and no packet behind. The stopped
// run's busy flag either still stands (taken away at the start of the next
// run) or was taken away by the mailer.
TEST_F(BundlePackingTest, PacketStoppedOnItsWayIntoTheBundleEndsUpThereOnce) {
  struct State {
    const char* what;
    bool packetLeft;    // the packet under its own name
    bool inBundle;      // the bundle holds it
    bool bundleDamaged;
  };
  const State states[] = {
      {"hold made, archiver not yet started or stopped before the bundle", true, false, false},
      {"bundle in place, packet not yet removed", true, true, false},
      {"archiver done, bundle not yet synced", false, true, false},
      {"packet removed, bundle lost (a crash before the sync)", false, false, false},
      {"packet removed, bundle damaged", false, false, true},
  };
  const char* const name = "07042827.PKT";
  const std::string earlier = PacketFor57("an earlier packet");
  const std::string packet = PacketFor57("the packet on its way");
  const pid_t gone = testing_support::GoneProcessId();
  ASSERT_GT(gone, 0);
  for (const Kind& kind : kKinds) {
    for (const State& s : states) {
      for (const bool flagStands : {true, false}) {
        SCOPED_TRACE(std::string(kind.pack) + ", " + s.what + (flagStands ? ", flag stands" : ", flag gone"));
        fs::remove_all("out");
        fs::remove_all("y");
        fs::create_directory("out");
        fs::create_directory("y");
        ctx_.cfg.nodes.clear();
        AddNode(Node(2, 5, 7));
        ctx_.cfg.nodes[0].archiver = kind.archiver;
        ctx_.outbound = {};
        gateway::MakePacketNames(ctx_, gateway::kExportMode);
        // The bundle waits with an earlier packet, and the stopped run's
        // packet as far as it got.
        auto pack = [&](const std::string& file, const std::string& bytes) {
          platform::WriteWholeFile("y/" + file, bytes);
          const auto r = RunProgram({testing_support::ArchiversDir() + "/" + kind.pack, kind.move,
                                     (dir_.path() / "out/0000fffb.MO0").string(), (dir_.path() / "y" / file).string()});
          ASSERT_EQ(r.status, 0) << r.out << r.err;
        };
        pack("07042800.PKT", earlier);
        gateway::WriteFlowEntry(ctx_, (dir_.path() / "out/0000fffb.MO0").string(), 0);
        if (s.inBundle) pack(name, packet);
        if (s.bundleDamaged) platform::WriteWholeFile("out/0000fffb.MO0", "damaged");
        platform::WriteWholeFile(std::string("out/") + name + ".0000fffb.MO0.packing", packet);
        if (s.packetLeft) {
          fs::create_hard_link(std::string("out/") + name + ".0000fffb.MO0.packing", std::string("out/") + name);
        }
        if (flagStands) platform::WriteWholeFile("out/00050007.bsy", std::to_string(gone) + "\n");

        gateway::RemoveStaleBusyFlags(ctx_);
        if (flagStands) {
          EXPECT_FALSE(Exists(std::string("out/") + name + ".0000fffb.MO0.packing"))
              << "settled before the mailer may send the bundle";
        }
        gateway::RecoverOutbound(ctx_);

        const auto bundles = Unpacked(kind, s.bundleDamaged ? std::set<std::string>{"0000fffb.MO0"}
                                                             : std::set<std::string>{});
        EXPECT_EQ(Copies(bundles, packet), 1);
        EXPECT_EQ(Copies(bundles, earlier), s.bundleDamaged ? 0 : 1);
        for (const std::string& left : Entries("out")) {
          EXPECT_TRUE(IsBundleName(left) || left == "00050007.FLO") << left << " left behind";
        }
      }
    }
  }
}

}  // namespace
