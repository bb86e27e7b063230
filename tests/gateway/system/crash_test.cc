// A run killed at any instant delivers every message exactly once. A system
// with packets in WORK, ZIP bundles in the inbound and stored netmail in MAIL
// (see MakeMailSystem) runs IMPORT or TOSS; the run is killed with SIGKILL
// after a random delay, or at the moment it makes a chosen one of its
// changes to the system's files (see Changes), in some rounds the run after
// it too, and then run again until one finishes with status 0. Right after
// each kill the bases must be sound and nothing visible twice. In the end
// every message must be once in its base (its area, LOST for an unknown
// area, MATRIX) and nowhere else, routed netmail once in the netmail packet
// for binkd, and after TOSS every echomail once in what the mailer sends
// each downlink; nothing may be left behind (see MailLeftovers: the busy
// flags of a killed run are, today).
//
// The kill points are seeded (MARLOCK_CRASH_SEED, default below) and
// printed; they spread from 0 to a little over one full run, measured first
// in time and in changes. MARLOCK_CRASH_ROUNDS sets the number of rounds,
// MARLOCK_CRASH_KILLS the most runs killed in one round; with
// MARLOCK_CRASH_KEEP naming a directory, the system of a failing round is
// kept there. The systems live in memory where they can, so that a busy disk
// does not stretch one run and not the next.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;
using binkd_testing::Child;
using binkd_testing::Clock;

constexpr unsigned kDefaultSeed = 19921203;
constexpr int kDefaultRounds = 24;
constexpr int kDefaultKills = 2;
constexpr int kRunsToFinish = 4;

double Ms(Clock::duration d) {
  return double(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000.0;
}

// When a run is killed: after a delay, or at the moment it has made its
// n-th change to the system's directories.
struct KillAt {
  Clock::duration delay{};
  int change = 0;
};

// The changes a run makes to the directories of a system, as inotify tells
// them: a file created, written and closed, renamed or deleted (the log
// growing is no change). Each is a step another program could see, the
// instants around which a kill is most likely to find a fault.
class Changes {
 public:
  explicit Changes(const fs::path& root) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    Watch(root);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory()) Watch(e.path());
    }
  }
  ~Changes() {
    if (fd_ >= 0) ::close(fd_);
  }
  Changes(const Changes&) = delete;
  Changes& operator=(const Changes&) = delete;

  // The changes seen so far, waiting up to `limit` for more.
  int Count(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(limit.count())) > 0) {
      alignas(inotify_event) char buffer[16384];
      for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(at);
          const std::string name = e->len ? e->name : "";
          if (name != "MARLOCK.LOG") ++count_;
          at += sizeof(inotify_event) + e->len;
        }
      }
    }
    return count_;
  }

 private:
  void Watch(const fs::path& dir) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE);
  }
  int fd_;
  int count_ = 0;
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    fs::create_directories(outputs_);
    // Six packets in WORK, two bundles of one packet each, two stored
    // messages: 194 messages.
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(dir_.path() / "template", MailLoad{}, sent_));
  }

  fs::path Copy(const std::string& name) {
    const fs::path to = dir_.path() / name;
    CopySystem(dir_.path() / "template", to);
    return to;
  }

  // The packets the finishing run found still waiting (from its log), and
  // the outbound.
  static std::string Describe(const fs::path& root) {
    const std::string log = ReadBytes(root / "MARLOCK.LOG");
    static const std::regex packet("Packet   : ([0-9A-Za-z]+\\.PKT)");
    std::string text = "\n  packets named in the log:";
    for (auto it = std::sregex_iterator(log.begin(), log.end(), packet); it != std::sregex_iterator(); ++it) {
      text += " " + (*it)[1].str();
    }
    text += "\n  outbound:";
    for (const std::string& name : FileNames(root / "out")) text += " " + name;
    return text;
  }

  // Everything delivered exactly once, the bases sound, nothing left.
  Tally CheckFinished(const fs::path& root, Expect expect) {
    const Census census = TakeCensus(root);
    EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
    const Tally tally = CheckDeliveries(sent_, census, expect);
    EXPECT_EQ(tally.lost, 0u) << "messages lost:" << tally.Describe() << Describe(root);
    EXPECT_EQ(tally.doubled, 0u) << "messages doubled:" << tally.Describe() << Describe(root);
    EXPECT_EQ(tally.waiting, 0u) << "delivered, but still waiting to be delivered again:" << tally.Describe()
                                 << Describe(root);
    EXPECT_EQ(MailLeftovers(root), std::vector<std::string>{});
    return tally;
  }

  // Starts `argv` in `root` and kills it at `at`; true when it was killed
  // while running, `what` says how it went.
  bool RunAndKill(const std::vector<std::string>& argv, const fs::path& root, const KillAt& at,
                  const std::string& output, std::string& what) {
    Changes changes(root);
    const auto start = Clock::now();
    Child run(argv, output, root.string());
    if (!run.Started()) return false;
    if (at.change > 0) {
      while (!run.Exited(std::chrono::seconds(0)) && changes.Count(std::chrono::milliseconds(1)) < at.change) {
      }
    } else {
      std::this_thread::sleep_until(start + at.delay);
    }
    const bool killed = !run.Exited(std::chrono::seconds(0));
    if (killed) run.Kill(SIGKILL);
    what += killed ? " killed" : (run.ExitStatus() == 0 ? " finished" : " failed");
    return killed;
  }

  // Runs `command` twice uninterrupted to learn how long a full run takes
  // and how many changes it makes, then `rounds` times killed and run
  // again, each on a fresh copy of the system. The first kill of a round
  // falls in the round's own slice of the run, by time or by the changes
  // made (`byChange`); in some rounds the run after it is killed too, at
  // random. A failing check names the round, the seed and the kill points.
  void Rounds(const std::string& command, Expect expect, bool byChange) {
    const unsigned seed = unsigned(EnvNumber("MARLOCK_CRASH_SEED", int(kDefaultSeed)));
    const int rounds = EnvNumber("MARLOCK_CRASH_ROUNDS", kDefaultRounds);
    const int mostKills = std::max(1, EnvNumber("MARLOCK_CRASH_KILLS", kDefaultKills));
    const std::vector<std::string> argv = {Program("marlock"), command};

    Clock::duration full{};
    int changes = 0;
    for (int k = 0; k < 2; ++k) {
      const fs::path root = Copy("calibration" + std::to_string(k));
      Changes watch(root);
      const auto start = Clock::now();
      const RunResult r = RunIn(argv, root, outputs_ / "calibration.out");
      full = std::max(full, Clock::now() - start);
      changes = std::max(changes, watch.Count(std::chrono::milliseconds(0)));
      ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
      SCOPED_TRACE(command + " without a kill");
      CheckFinished(root, expect);
      fs::remove_all(root);
    }
    ASSERT_FALSE(HasFailure()) << "an uninterrupted " << command << " already fails";
    ASSERT_GT(changes, 0);

    std::printf("%s killed %s: seed %u, %d rounds, up to %d kills a round, a full run takes %.1f ms and makes %d "
                "changes\n",
                command.c_str(), byChange ? "at changes" : "after delays", seed, rounds, mostKills, Ms(full), changes);
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    int kills = 0, failedRounds = 0;
    Tally total;
    for (int round = 0; round < rounds; ++round) {
      const std::string name = command + (byChange ? "-change" : "-round") + std::to_string(round);
      const fs::path root = Copy(name);
      std::vector<KillAt> plan;
      const int killsThisRound = 1 + round % mostKills;
      std::string trace = name + ", seed " + std::to_string(seed) + ", killed";
      for (int k = 0; k < killsThisRound; ++k) {
        const double at = k == 0 ? (round + within(random)) / rounds : within(random);
        KillAt kill;
        if (byChange) {
          kill.change = 1 + int(at * changes);
          trace += " at change " + std::to_string(kill.change);
        } else {
          kill.delay = std::chrono::duration_cast<Clock::duration>(full * (at * 1.25));
          trace += " after " + std::to_string(Ms(kill.delay)) + " ms";
        }
        plan.push_back(kill);
      }
      trace += byChange ? " of " + std::to_string(changes) : " of a " + std::to_string(Ms(full)) + " ms run";
      SCOPED_TRACE(trace);
      const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
      const int partsBefore = result->total_part_count();

      std::string what;
      for (const KillAt& kill : plan) {
        if (!RunAndKill(argv, root, kill, (outputs_ / (name + "-killed.out")).string(), what)) continue;
        ++kills;
        // What a reader finds right after the kill: sound bases, nothing
        // visible twice.
        const Census census = TakeCensus(root, true);
        EXPECT_TRUE(census.faults.empty()) << "right after the kill: " << testing::PrintToString(census.faults);
        Expect interim = expect;
        interim.interim = true;
        const Tally tally = CheckDeliveries(sent_, census, interim);
        EXPECT_EQ(tally.doubled, 0u) << "right after the kill, doubled:" << tally.Describe() << Describe(root);
      }
      RunResult rerun;
      int reruns = 0;
      while (reruns < kRunsToFinish && rerun.status != 0) {
        rerun = RunIn(argv, root, outputs_ / (name + "-rerun.out"));
        ++reruns;
      }
      ASSERT_EQ(rerun.status, 0) << "no run after the kill finishes\n"
                                 << rerun.output << ReadBytes(root / "MARLOCK.LOG");
      const Tally tally = CheckFinished(root, expect);
      total.Add(tally);
      std::printf("  %-15s%s, %d rerun(s): %zu lost, %zu doubled\n", name.c_str(), what.c_str(), reruns, tally.lost,
                  tally.doubled);
      bool failed = false;
      for (int i = partsBefore; i < result->total_part_count(); ++i) failed |= result->GetTestPartResult(i).failed();
      failedRounds += failed;
      if (failed) {
        if (const char* keep = std::getenv("MARLOCK_CRASH_KEEP")) {
          std::error_code ec;
          fs::copy(root, fs::path(keep) / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        }
      }
      fs::remove_all(root);
    }
    std::printf("%s: %d rounds, %d kills, %zu deliveries of %zu messages checked, %zu lost, %zu doubled, "
                "%d rounds failed\n",
                command.c_str(), rounds, kills, total.checked, sent_.size() * std::size_t(rounds), total.lost,
                total.doubled, failedRounds);
  }

  testing_support::TempDir dir_{testing_support::MemoryTempParent()};
  const fs::path outputs_ = dir_.path() / "outputs";
  SentMail sent_;
};

TEST_F(CrashTest, KilledImportDeliversEveryMessageExactlyOnce) { Rounds("IMPORT", Expect{}, false); }

TEST_F(CrashTest, ImportKilledAtEachKindOfChangeDeliversEveryMessageExactlyOnce) { Rounds("IMPORT", Expect{}, true); }

TEST_F(CrashTest, KilledTossDeliversAndForwardsEveryMessageExactlyOnce) {
  Expect expect;
  expect.forwarded = true;
  Rounds("TOSS", expect, false);
}

TEST_F(CrashTest, TossKilledAtEachKindOfChangeDeliversAndForwardsEveryMessageExactlyOnce) {
  Expect expect;
  expect.forwarded = true;
  Rounds("TOSS", expect, true);
}

}  // namespace
