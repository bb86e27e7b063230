// An EXPORT or TOSS killed at any instant sends every message to every
// linked node exactly once. A system with local messages in three areas,
// linked to four nodes (one of them a point of this system) with three
// archivers and two flow types, and MATRIX netmail that INTERFACE BINKLEY
// packs into binkd's netmail packets, runs EXPORT (or TOSS, which also
// forwards inbound echomail); the run is killed with SIGKILL at random
// instants, then run again until a run ends with status 0. Then every
// bundle a flow file names is unpacked and every netmail packet read, and
// each message is counted per node: none missing, none twice, and no
// message under two MSGIDs.
//
// MARLOCK_ONCE_SEED seeds the delays, MARLOCK_ONCE_ROUNDS sets the rounds
// (small by default, for CI), MARLOCK_ONCE_MESSAGES the local messages of
// each area; with MARLOCK_ONCE_KEEP naming a directory, the system of a
// failing round is kept there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/gateway/mailer_view.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using binkd_testing::Clock;

constexpr unsigned kDefaultSeed = 19921207;
constexpr int kDefaultRounds = 20;
constexpr int kDefaultMessages = 60;
constexpr int kNetmail = 16;

const NodeAddress kHub{2, 5, 2}, kDownlink{2, 5, 9}, kCrashNode{2, 5, 8}, kPoint{2, 5, 7, 1};
const NodeAddress kNodes[] = {kHub, kDownlink, kCrashNode, kPoint};
const char* const kAreaBases[] = {"pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/eecho/MSGS"};
const char* const kAreaTags[] = {"C_ECHO", "D_ECHO", "E_ECHO"};

// The nodes linked to each area, as the configuration below links them.
const std::vector<NodeAddress> kLinked[] = {
    {kHub, kDownlink}, {kHub, kDownlink, kCrashNode}, {kHub, kCrashNode, kPoint}};

class ExportKillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    for (const char* tool : {"unzip", "arj", "lhasa"}) {
      if (testing_support::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    fs::create_directories(outputs_);
  }

  // The system 2:5/7 (AKA 2:6/1) and its nodes: the hub 2:5/2 on every area
  // (ZIP), 2:5/9 (ARJ), 2:5/8 called crash (ZIP) and this system's point
  // 2:5/7.1 (LZH). With `inbound`, packets from the hub wait in WORK and in
  // a bundle, for TOSS to forward.
  void MakeTemplate(bool inbound) {
    const fs::path root = Template();
    MakeSystem(root,
               "ORIGIN 2:5/7\nAKA 1 2:6/1\nSYSOP Sysop B\nTAG Export kill test (2:5/7)\n"
               "AREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho DUPE\nAREA 3 E_ECHO pcb/eecho\n"
               "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET out\nFILE in\nWORK work\nBAD bad\n"
               "FRONTDOOR mailer\nINTERFACE BINKLEY\nNET_TOSS PCBOARD\n"
               "NODE 2:5/2 1,2,3\n"
               "NODE 2:5/9 1,2\nCOMPRESS ARJ\n"
               "NODE 2:5/8 2,3\nFLOW_TYPE CRASH\n"
               "NODE 2:5/7.1 3\nCOMPRESS LZH\n",
               {"pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/eecho/MSGS", "pcb/matrix/MATRIX", "pcb/lost/LOST"});
    const int messages = EnvNumber("MARLOCK_ONCE_MESSAGES", kDefaultMessages);
    int serial = 0;
    for (int area = 0; area < 3; ++area) {
      for (const std::string& token : PostMarked(root / kAreaBases[area], 'L', serial, messages)) {
        for (const NodeAddress& node : kLinked[area]) expected_[node.Text()].insert(token);
      }
    }
    // Netmail to two nodes, to a system that is not linked and to the point.
    const NodeAddress netmailTo[] = {kDownlink, kHub, {2, 5, 11}, kPoint};
    for (int i = 0; i < kNetmail; ++i) {
      const NodeAddress& to = netmailTo[i % 4];
      const std::string head = "(" + to.Text() + ")" + kLineEnd;
      for (const std::string& token : PostMarked(root / "pcb/matrix/MATRIX", 'N', serial, 1, head)) {
        expected_[to.Text()].insert(token);
      }
    }
    if (inbound) WriteInbound(root, serial);
  }

  // Echomail from the hub for C_ECHO and D_ECHO in three packets, the last
  // in a ZIP bundle: TOSS forwards it to the other nodes linked there.
  void WriteInbound(const fs::path& root, int& serial) {
    for (int p = 0; p < 3; ++p) {
      std::vector<Packed> messages;
      for (int i = 0; i < 20; ++i) {
        const int area = (p + i) % 2;
        char token[16];
        std::snprintf(token, sizeof token, "F%05d", ++serial);
        Packed m;
        m.origNet = 5, m.origNode = 2, m.destNet = 5, m.destNode = 7;
        m.from = "Hub Sender";
        m.to = "All";
        m.subject = std::string("Inbound ") + token;
        m.body = std::string("AREA:") + kAreaTags[area] + "\r\x01MSGID: 2:5/2@fidonet.org " + Hex4(std::uint16_t(p)) +
                 Hex4(std::uint16_t(serial)) + "\r" + MarkedText(token, 2 + i % 5, "\r") +
                 "\r--- hub tosser\r * Origin: The hub (2:5/2)\rSEEN-BY: 5/2 7\r\x01PATH: 5/2\r";
        messages.push_back(m);
        for (const NodeAddress& node : kLinked[area]) {
          if (node.node != kHub.node) expected_[node.Text()].insert(token);
        }
      }
      char name[16];
      std::snprintf(name, sizeof name, "0712%04x.PKT", p);
      const fs::path where = root / (p < 2 ? "work" : "scratch") / name;
      WriteBytes(where, Packet({2, 5, 2}, {2, 5, 7}, messages));
      if (p == 2) {
        const RunResult r = RunIn({ArchiversDir() + "/PKZIP", "-M", (root / "in/0000fffb.MO0").string(),
                                   where.string()},
                                  root, outputs_ / "pkzip.out");
        ASSERT_EQ(r.status, 0) << r.output;
      }
    }
  }

  fs::path Template() const { return dir_.path() / "template"; }

  // A fresh copy of the system, on the disk before a run starts: the run's
  // own syncs then take as long in every round.
  fs::path Copy(const std::string& name) {
    const fs::path to = dir_.path() / name;
    fs::copy(Template(), to, fs::copy_options::recursive);
    ::sync();
    return to;
  }

  // Everything the mailer will send each node, counted against what each
  // should get; a finished run leaves nothing that no one sends.
  CopyTally Check(const fs::path& root) {
    MailerView view;
    std::vector<NodeAddress> nodes(std::begin(kNodes), std::end(kNodes));
    nodes.push_back({2, 5, 11});
    ReadBinkleyOutbound(view, root, root / "out", 2, nodes, root / "scratch");
    AddWaitingNetmail(view, root / "mail");
    EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
    EXPECT_TRUE(view.waitingPackets.empty()) << "packets never handed off: "
                                             << testing::PrintToString(view.waitingPackets);
    EXPECT_TRUE(view.unlisted.empty()) << "bundles no flow file names: " << testing::PrintToString(view.unlisted);
    const CopyTally t = CountCopies(expected_, view);
    EXPECT_TRUE(t.Exact()) << t.Summary() << t.Details();
    return t;
  }

  // A full run once without a kill, to learn how long it takes; then each
  // round on a fresh copy of the system: one to three runs killed at random
  // instants (the first within its round's slice of 0 to 1.25 full runs,
  // so that the rounds cover the whole run), then runs until one ends
  // with status 0, and the count.
  void KillLoop(const std::string& command) {
    const unsigned seed = unsigned(EnvNumber("MARLOCK_ONCE_SEED", int(kDefaultSeed)));
    const int rounds = EnvNumber("MARLOCK_ONCE_ROUNDS", kDefaultRounds);
    const std::vector<std::string> argv = {Program("marlock"), command};
    auto ms = [](Clock::duration d) {
      return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
    };

    // The middle of three runs: the first after a copy may be slow.
    std::vector<Clock::duration> durations;
    for (int k = 0; k < 3; ++k) {
      const fs::path root = Copy("calibration" + std::to_string(k));
      const auto start = Clock::now();
      const RunResult r = RunIn(argv, root, outputs_ / "calibration.out");
      durations.push_back(Clock::now() - start);
      ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
      SCOPED_TRACE(command + " without a kill");
      Check(root);
      ASSERT_FALSE(HasFailure()) << "an uninterrupted " << command << " already fails";
      fs::remove_all(root);
    }
    std::sort(durations.begin(), durations.end());
    const Clock::duration full = durations[1];

    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    std::uniform_int_distribution<int> killsInRound(1, 3);
    CopyTally total;
    int kills = 0;
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int round = 0; round < rounds; ++round) {
      const std::string name = command + "-round" + std::to_string(round);
      const fs::path root = Copy(name);
      const int partsBefore = result->total_part_count();
      std::string delays;
      const int tries = killsInRound(random);
      for (int k = 0; k < tries; ++k) {
        const double at = k == 0 ? (round + within(random)) / rounds : within(random);
        const auto delay = std::chrono::duration_cast<Clock::duration>(full * (at * 1.25));
        const bool killed = RunKilledAfter(argv, root, outputs_ / (name + "-killed.out"), delay);
        kills += killed;
        char d[48];
        std::snprintf(d, sizeof d, "%s%.1f ms%s", k ? ", " : "", ms(delay), killed ? "" : " (finished)");
        delays += d;
      }
      char trace[256];
      std::snprintf(trace, sizeof trace, "%s, seed %u, runs killed after %s of a %.1f ms run", name.c_str(), seed,
                    delays.c_str(), ms(full));
      SCOPED_TRACE(trace);
      RunResult rerun;
      for (int k = 0; k < 3 && rerun.status != 0; ++k) rerun = RunIn(argv, root, outputs_ / (name + "-rerun.out"));
      ASSERT_EQ(rerun.status, 0) << "no run after the kills ends well\n"
                                 << rerun.output << ReadBytes(root / "MARLOCK.LOG");
      const CopyTally t = Check(root);
      total.Add(t);
      std::printf("  %-16s %-44s %s\n", name.c_str(), delays.c_str(), t.Summary().c_str());
      bool failed = false;
      for (int i = partsBefore; i < result->total_part_count(); ++i) failed |= result->GetTestPartResult(i).failed();
      if (failed) {
        if (const char* keep = std::getenv("MARLOCK_ONCE_KEEP")) {
          std::error_code ec;
          fs::copy(root, fs::path(keep) / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        }
      }
      fs::remove_all(root);
    }
    std::printf("%s killed: seed %u, %d rounds, %d kills, a full run %.1f ms; %s\n", command.c_str(), seed, rounds,
                kills, ms(full), total.Summary().c_str());
    RecordProperty("rounds", rounds);
    RecordProperty("kills", kills);
    RecordProperty("checked", int(total.checked));
    RecordProperty("lost", int(total.lost));
    RecordProperty("doubled", int(total.doubled));
  }

  testing_support::TempDir dir_;
  const fs::path outputs_ = dir_.path() / "outputs";
  std::map<std::string, std::set<std::string>> expected_;   // by node: the tokens it gets once
};

TEST_F(ExportKillTest, KilledExportSendsEveryMessageToEveryNodeOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeTemplate(false));
  KillLoop("EXPORT");
}

TEST_F(ExportKillTest, KilledTossSendsEveryMessageToEveryNodeOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeTemplate(true));
  KillLoop("TOSS");
}

}  // namespace
