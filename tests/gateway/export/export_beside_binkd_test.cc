// EXPORT beside a live binkd: binkd sends a node's bundle and netmail
// packet, and deletes them, whenever it holds the node's busy flag, also
// in the middle of a run. Every message still reaches every node exactly
// once: through what binkd sent, or what is left for it. A node that stays
// busy for a whole run waits for the next one, and busy flags that no
// longer stand are taken away. Last two systems on loopback: a real binkd
// polls while EXPORT runs, round after round, and the other system gets
// every message once.
//
// MARLOCK_ONCE_SEED seeds the stand-in's timing, MARLOCK_ONCE_ROUNDS sets
// the rounds.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/mailer_view.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using binkd_testing::BinkdConfig;
using binkd_testing::Child;
using binkd_testing::Clock;
using binkd_testing::FindBinkd;
using binkd_testing::FreePort;
using binkd_testing::Listening;
using binkd_testing::WaitFor;

constexpr unsigned kDefaultSeed = 19921208;
constexpr int kDefaultRounds = 5;

const NodeAddress kHub{2, 5, 2}, kDownlink{2, 5, 9}, kCrashNode{2, 5, 8};
const std::vector<NodeAddress> kNodes = {kHub, kDownlink, kCrashNode};
const std::vector<std::string> kBases = {"pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/matrix/MATRIX", "pcb/lost/LOST"};

// This system 2:5/7: the hub 2:5/2 (ZIP) on both areas, 2:5/9 (ARJ) on
// C_ECHO, 2:5/8 (ZIP, called crash) on D_ECHO.
const std::string kConfig =
    "ORIGIN 2:5/7\nSYSOP Sysop B\nTAG Beside binkd (2:5/7)\n"
    "AREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho\n"
    "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET out\nFILE in\nWORK work\nBAD bad\n"
    "FRONTDOOR mailer\nINTERFACE BINKLEY\nNET_TOSS PCBOARD\n"
    "NODE 2:5/2 1,2\nNODE 2:5/9 1\nCOMPRESS ARJ\nNODE 2:5/8 2\nFLOW_TYPE CRASH\n";

// Plays binkd's part for the nodes of an outbound, one session after
// another for each node at once, at random moments: it takes the node's
// busy flag as binkd does (created exclusively, holding its process
// number), reads what the node's flow files name and the node's netmail
// packets (the files are then open for sending), takes its time to send
// them, deletes them as binkd deletes what "^" lines name and the netmail
// it sent, takes the flow file away or marks its lines done ("~"), and
// removes the flag. A flag it finds taken makes it pass the node by for
// now.
class BinkdStandIn {
 public:
  struct Sent {
    NodeAddress node;
    std::string name;    // the file's name in the outbound
    fs::path copy;       // what was sent
  };

  BinkdStandIn(fs::path outbound, fs::path sentDir, unsigned seed)
      : outbound_(std::move(outbound)), sentDir_(std::move(sentDir)), seed_(seed) {
    fs::create_directories(sentDir_);
  }
  ~BinkdStandIn() { Stop(); }

  void Start() {
    stop_ = false;
    for (std::size_t i = 0; i < kNodes.size(); ++i) {
      threads_.emplace_back([this, i] { Loop(kNodes[i], std::mt19937(seed_ + unsigned(i))); });
    }
  }
  void Stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<Sent> sent;   // read once stopped
  std::atomic<int> sessions{0}, passedBy{0};
  std::atomic<int> sendingDuringRuns{0};   // sessions that sent something while a run was on
  std::atomic<bool> runOn{false};          // set by the test around each run

 private:
  static void Pause(std::mt19937& random, int lowMs, int highMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(lowMs, highMs)(random)));
  }

  void Loop(const NodeAddress& node, std::mt19937 random) {
    while (!stop_) {
      Session(node, random);
      Pause(random, 30, 150);
    }
  }

  void Session(const NodeAddress& node, std::mt19937& random) {
    const fs::path stem = OutboundStem(outbound_, 2, node);
    const std::string flag = stem.string() + ".bsy";
    const int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
      ++passedBy;
      return;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool written = ::write(fd, pid.data(), pid.size()) == ssize_t(pid.size());
    ::close(fd);
    if (!written) ADD_FAILURE() << "cannot write " << flag;
    ++sessions;
    Pause(random, 0, 20);   // the session starts
    std::vector<fs::path> sending;
    const std::vector<fs::path> flows = StemFiles(stem, {"FLO", "HLO", "CLO", "DLO"});
    for (const fs::path& flow : flows) {
      for (const std::string& entry : FlowEntries(flow)) {
        if (fs::exists(entry)) sending.push_back(entry);
      }
    }
    for (const fs::path& packet : StemFiles(stem, {"OUT", "CUT", "HUT"})) sending.push_back(packet);
    for (const fs::path& file : sending) {
      const std::string bytes = ReadBytes(file);
      const std::lock_guard<std::mutex> lock(mutex_);
      const fs::path copy = sentDir_ / (std::to_string(sent.size()) + "-" + file.filename().string());
      WriteBytes(copy, bytes);
      sent.push_back({node, file.filename().string(), copy});
    }
    Pause(random, 20, 100);   // sending
    if (!sending.empty() && runOn) ++sendingDuringRuns;
    for (const fs::path& file : sending) fs::remove(file);
    const bool markDone = std::uniform_int_distribution<int>(0, 2)(random) == 0;
    for (const fs::path& flow : flows) {
      if (!markDone) {
        fs::remove(flow);
        continue;
      }
      std::string done;
      for (const std::string& entry : FlowEntries(flow)) done += "~" + entry + "\r\n";
      WriteBytes(flow, done);
    }
    fs::remove(flag);
  }

  fs::path outbound_, sentDir_;
  unsigned seed_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

class BesideBinkdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    for (const char* tool : {"unzip", "arj"}) {
      if (testing_support::FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // `count` messages in each area and a netmail for each node.
  void Post(const fs::path& root, int count) {
    for (const std::string& t : PostMarked(root / "pcb/cecho/MSGS", 'L', serial_, count)) {
      expected_[kHub.Text()].insert(t);
      expected_[kDownlink.Text()].insert(t);
    }
    for (const std::string& t : PostMarked(root / "pcb/decho/MSGS", 'L', serial_, count)) {
      expected_[kHub.Text()].insert(t);
      expected_[kCrashNode.Text()].insert(t);
    }
    for (const NodeAddress& to : kNodes) {
      const std::string head = "(" + to.Text() + ")" + kLineEnd;
      for (const std::string& t : PostMarked(root / "pcb/matrix/MATRIX", 'N', serial_, 1, head)) {
        expected_[to.Text()].insert(t);
      }
    }
  }

  RunResult Export(const fs::path& root) {
    return RunIn({Program("marlock"), "EXPORT"}, root, root / "scratch/run.out");
  }

  // What is left in the outbound for binkd, added to what `view` holds
  // already, and counted.
  CopyTally Count(const fs::path& root, MailerView& view) {
    return ExpectEachOnce(expected_, view, root, root / "out", kNodes);
  }

  testing_support::TempDir dir_;
  int serial_ = 0;
  std::map<std::string, std::set<std::string>> expected_;
};

TEST_F(BesideBinkdTest, MailerSendingInTheMiddleOfRunsGetsEveryMessageOnce) {
  const unsigned seed = unsigned(EnvNumber("MARLOCK_ONCE_SEED", int(kDefaultSeed)));
  const int rounds = EnvNumber("MARLOCK_ONCE_ROUNDS", kDefaultRounds);
  const fs::path root = dir_.path() / "system";
  MakeSystem(root, kConfig, kBases);
  BinkdStandIn binkd(root / "out", dir_.path() / "sent", seed);
  binkd.Start();
  for (int round = 0; round < rounds; ++round) {
    Post(root, 40);
    binkd.runOn = true;
    const RunResult r = Export(root);
    binkd.runOn = false;
    ASSERT_EQ(r.status, 0) << "round " << round << ", seed " << seed << "\n"
                           << r.output << ReadBytes(root / "MARLOCK.LOG");
  }
  binkd.Stop();
  // What binkd left waiting goes out with the next run.
  const RunResult last = Export(root);
  ASSERT_EQ(last.status, 0) << last.output;

  MailerView view;
  for (const BinkdStandIn::Sent& s : binkd.sent) {
    if (IsArcmailName(s.name)) {
      view.AddBundle(s.node, s.copy, root / "scratch", "sent " + s.copy.filename().string());
    } else {
      view.AddPacket(s.node, ReadBytes(s.copy), "sent " + s.copy.filename().string());
    }
  }
  const std::size_t sentCopies = [&] {
    std::size_t n = 0;
    for (const auto& [node, tokens] : view.copies) {
      for (const auto& [token, copies] : tokens) n += copies.size();
    }
    return n;
  }();
  const CopyTally t = Count(root, view);
  std::printf("stand-in binkd: seed %u, %d rounds, %d sessions (%d sending while a run was on, %d times the node "
              "was busy), %zu files and %zu copies sent; %s\n",
              seed, rounds, binkd.sessions.load(), binkd.sendingDuringRuns.load(), binkd.passedBy.load(),
              binkd.sent.size(), sentCopies,
              t.Summary().c_str());
  EXPECT_GT(binkd.sendingDuringRuns, 0) << "the stand-in never sent while a run was on";
  EXPECT_NE(ReadBytes(root / "MARLOCK.LOG").find("Normal exit"), std::string::npos);
}

// Three flags before a run: 2:5/9's without a process number and an hour
// old, as another mailer leaves it while it works; 2:5/2's without a
// number and older than binkd's 12 hours; 2:5/8's naming a process that is
// gone. The run takes the two stale ones away and says so, hands 2:5/2 and
// 2:5/8 their mail, leaves 2:5/9's flag alone and defers its bundle and
// netmail, and ends with status 0. Once the flag is gone, the next run
// hands 2:5/9's mail off: every message once.
TEST_F(BesideBinkdTest, NodeBusyForAWholeRunWaitsForTheNextAndStaleFlagsAreTakenAway) {
  const fs::path root = dir_.path() / "system";
  MakeSystem(root, kConfig, kBases);
  Post(root, 30);
  const pid_t gone = testing_support::GoneProcessId();
  ASSERT_GT(gone, 0);
  const fs::path busy = root / "out/00050009.bsy", old = root / "out/00050002.bsy", dead = root / "out/00050008.bsy";
  WriteBytes(busy, "");
  WriteBytes(old, "");
  WriteBytes(dead, std::to_string(gone) + "\n");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(busy, now - std::chrono::hours(1));
  fs::last_write_time(old, now - std::chrono::hours(13));

  const RunResult r = Export(root);
  ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
  // The log names the flags and packets as the configuration names the
  // outbound.
  const std::string log = ReadBytes(root / "MARLOCK.LOG");
  EXPECT_NE(log.find("Deferred : 2:5/9.0 is busy, 1 packets wait for the next run"), std::string::npos) << log;
  EXPECT_NE(log.find("Deferred : 2:5/9.0 is busy, 1 netmail messages wait for the next run"), std::string::npos) << log;
  EXPECT_NE(log.find("Busy     : out/00050002.bsy without a process number, older than 12 hours, taken away"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Busy     : out/00050008.bsy of process " + std::to_string(gone) + ", which is gone, taken away"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Busy     : out/00050009.bsy"), std::string::npos) << log;
  EXPECT_NE(log.find("Normal exit"), std::string::npos);
  EXPECT_TRUE(fs::exists(busy)) << "the live flag is the mailer's";
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(dead));
  {
    // The others have their mail; 2:5/9's waits, none of it handed off.
    MailerView view;
    ReadBinkleyOutbound(view, root, root / "out", 2, kNodes, root / "scratch");
    EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
    EXPECT_EQ(view.copies.count(kDownlink.Text()), 0u) << "2:5/9 was busy";
    EXPECT_FALSE(view.waitingPackets.empty()) << "2:5/9's packets wait in the outbound";
    std::map<std::string, std::set<std::string>> others = expected_;
    others.erase(kDownlink.Text());
    const CopyTally t = CountCopies(others, view);
    EXPECT_EQ(t.lost + t.doubled, 0u) << t.Summary() << t.Details();
  }

  fs::remove(busy);
  const RunResult next = Export(root);
  ASSERT_EQ(next.status, 0) << next.output;
  MailerView view;
  const CopyTally t = Count(root, view);
  std::printf("busy for a whole run, then free: %s\n", t.Summary().c_str());
}

// Two systems on loopback: this one, 2:5/7, exports to 2:5/2, whose binkd
// answers calls. In each round a bundle and a netmail packet wait, new mail
// is posted, and a binkd poll of 2:5/2 (sending slowly) and EXPORT run at
// the same time: EXPORT starts while binkd sends, or just before it calls.
// 2:5/2 imports what came; a last call sends what waited. 2:5/2 has every
// message exactly once, in its bases, and nothing in LOST.
TEST_F(BesideBinkdTest, RealBinkdPollingWhileExportRunsDeliversEveryMessageOnce) {
  const std::string binkd = FindBinkd();
  if (binkd.empty()) GTEST_SKIP() << "binkd is not installed";
  const unsigned seed = unsigned(EnvNumber("MARLOCK_ONCE_SEED", int(kDefaultSeed)));
  const int rounds = EnvNumber("MARLOCK_ONCE_ROUNDS", kDefaultRounds);
  const fs::path here = dir_.path() / "B", hub = dir_.path() / "A";
  const int port = FreePort();
  ASSERT_GT(port, 0);
  MakeSystem(here,
             "ORIGIN 2:5/7\nSYSOP Sysop B\nTAG Node B (2:5/7)\nAREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho\n"
             "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET " + (here / "out").string() +
             "\nFILE in\nWORK work\nBAD bad\nFRONTDOOR mailer\nINTERFACE BINKLEY\nNET_TOSS PCBOARD\nNODE 2:5/2 1,2\n",
             kBases);
  MakeSystem(hub,
             "ORIGIN 2:5/2\nSYSOP Sysop A\nTAG Node A (2:5/2)\n"
             "AREA 1 C_ECHO pcb/cecho DUPE\nAREA 2 D_ECHO pcb/decho DUPE\n"
             "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET " + (hub / "out").string() + "\nFILE " +
             (hub / "in").string() + "\nWORK work\nBAD bad\nFRONTDOOR mailer\nINTERFACE BINKLEY\nNET_TOSS PCBOARD\n"
             "NODE 2:5/7 1,2\n",
             kBases);
  WriteBytes(here / "binkd.cfg", BinkdConfig(here, "2:5/7", (here / "out").string(),
                                              "node 2:5/2@fidonet 127.0.0.1:" + std::to_string(port) + " pwab\n"
                                              // Slow enough that sessions and runs overlap.
                                              "limit-rate all 16k *\n"));
  WriteBytes(hub / "binkd.cfg", BinkdConfig(hub, "2:5/2", (hub / "out").string(),
                                             "iport " + std::to_string(port) + "\nbindaddr 127.0.0.1\n"
                                             "node 2:5/7@fidonet - pwab\n"));
  Child server({binkd, "-s", (hub / "binkd.cfg").string()}, (hub / "scratch/binkd-server.out").string());
  ASSERT_TRUE(server.Started());
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, std::chrono::seconds(20)))
      << ReadBytes(hub / "scratch/binkd-server.out") << ReadBytes(hub / "binkd.log");

  std::set<std::string> echomail, netmail;
  auto post = [&] {
    for (const char* base : {"pcb/cecho/MSGS", "pcb/decho/MSGS"}) {
      for (const std::string& t : PostMarked(here / base, 'L', serial_, 30)) echomail.insert(t);
    }
    for (const std::string& t : PostMarked(here / "pcb/matrix/MATRIX", 'N', serial_, 2, "(2:5/2)" + kLineEnd)) {
      netmail.insert(t);
    }
  };
  auto logs = [&] {
    return "\nB's binkd:\n" + ReadBytes(here / "binkd.log") + "\nA's binkd:\n" + ReadBytes(hub / "binkd.log");
  };
  auto startPoll = [&] {
    return std::make_unique<Child>(std::vector<std::string>{binkd, "-p", "-P", "2:5/2", (here / "binkd.cfg").string()},
                                   (here / "scratch/binkd-poll.out").string());
  };
  std::mt19937 random(seed);
  int waited = 0;   // runs that waited for binkd's busy flag
  for (int round = 0; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    std::unique_ptr<Child> poll;
    if (round < rounds) {
      // A bundle waits; binkd calls and sends it, and EXPORT runs with new
      // mail while binkd holds the node, or starts just before the call.
      post();
      Clock::duration alone{};
      {
        const auto start = Clock::now();
        const RunResult r = RunIn({Program("marlock"), "EXPORT"}, here, here / "scratch/run.out");
        alone = Clock::now() - start;
        ASSERT_EQ(r.status, 0) << r.output;
      }
      post();
      const int delay = std::uniform_int_distribution<int>(0, 200)(random);
      std::unique_ptr<Child> run;
      Clock::time_point started;
      auto startRun = [&] {
        started = Clock::now();
        run = std::make_unique<Child>(std::vector<std::string>{Program("marlock"), "EXPORT"},
                                      (here / "scratch/run.out").string(), here.string());
      };
      if (round % 2 == 0) {
        poll = startPoll();
        WaitFor([&] { return fs::exists(here / "out/00050002.bsy") || poll->Exited(std::chrono::seconds(0)); },
                std::chrono::seconds(20));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        startRun();
      } else {
        startRun();
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        poll = startPoll();
      }
      ASSERT_TRUE(run->Exited(std::chrono::seconds(90))) << ReadBytes(here / "scratch/run.out");
      ASSERT_EQ(run->ExitStatus(), 0) << ReadBytes(here / "scratch/run.out") << ReadBytes(here / "MARLOCK.LOG");
      // The run sleeps a second between tries of a busy flag, and only then.
      waited += Clock::now() - started > alone + std::chrono::milliseconds(900);
    } else {
      // What waited goes with one more call.
      poll = startPoll();
    }
    ASSERT_TRUE(poll->Exited(std::chrono::seconds(90))) << logs();
    const RunResult imported = RunIn({Program("marlock"), "IMPORT"}, hub, hub / "scratch/import.out");
    ASSERT_EQ(imported.status, 0) << imported.output << ReadBytes(hub / "MARLOCK.LOG");
  }
  EXPECT_GT(waited, 0) << "no run met binkd in a session";
  EXPECT_TRUE(FileNames(here / "out").empty())
      << "left in the outbound: " << testing::PrintToString(FileNames(here / "out")) << logs();

  // Every message once at A, in its base.
  std::map<std::string, std::multiset<std::string>> found;   // base -> tokens
  for (const std::string& base : kBases) {
    const Base b = ReadBase(hub / base);
    EXPECT_TRUE(b.faults.empty()) << testing::PrintToString(b.faults);
    for (const BaseMessage& m : b.messages) {
      for (const std::string& t : MarkedTokens(m.text)) found[base].insert(t);
    }
  }
  CopyTally t;
  auto count = [&](const std::set<std::string>& tokens, std::initializer_list<const char*> bases) {
    for (const std::string& token : tokens) {
      ++t.checked;
      std::size_t n = 0;
      for (const char* base : bases) n += found[base].count(token);
      n += found["pcb/lost/LOST"].count(token);
      if (n == 0) ++t.lost, t.details.push_back(token + " never arrives");
      if (n > 1) ++t.doubled, t.details.push_back(token + " arrives " + std::to_string(n) + " times");
    }
  };
  count(echomail, {"pcb/cecho/MSGS", "pcb/decho/MSGS"});
  count(netmail, {"pcb/matrix/MATRIX"});
  EXPECT_TRUE(found["pcb/lost/LOST"].empty()) << found["pcb/lost/LOST"].size() << " messages in A's LOST";
  EXPECT_TRUE(t.Exact()) << t.Summary() << t.Details();
  std::printf("real binkd: seed %u, %d rounds, %d runs waited for binkd; %s\n", seed, rounds, waited,
              t.Summary().c_str());
}

}  // namespace
