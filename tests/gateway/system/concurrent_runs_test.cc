// Runs that meet on one system. Two marlock runs started together (IMPORT
// with IMPORT, IMPORT with EXPORT, with NETWORK ON and OFF) both end: one
// waits for the other, or ends with status 1 and a clear message; neither
// touches what the other is working on. After a final run everything is
// delivered exactly once. And with NETWORK ON a base that PCBoard holds
// locked (its record lock on bytes 16 to 21), MATRIX and LOST as well as an
// echo area, is waited for, not written under the lock.
// (A waiting run says so on its console line, and takes the line back when
// the wait is over: what goes to a pipe shows nothing of it.)
//
// The second run starts at instants spread over one run's duration (measured
// first), MARLOCK_CONCURRENT_TRIALS of them, placed at random in their
// slices (MARLOCK_CRASH_SEED).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>
#include <sstream>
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

const std::string kStillActive = "ERROR: Another run of Marlock is still active on this system";

std::vector<std::string> Argv(const std::string& command) {
  std::vector<std::string> argv = {Program("marlock")};
  std::istringstream words(command);
  for (std::string w; words >> w;) argv.push_back(w);
  return argv;
}

// The error lines of a run's output.
std::vector<std::string> Errors(const std::string& output) {
  std::vector<std::string> errors;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("ERROR") != std::string::npos || line.find("Cannot ") != std::string::npos) errors.push_back(line);
  }
  return errors;
}

class MeetingRuns {
 protected:
  void MakeTemplate(const std::string& extraConfig) {
    PutArchiversOnPath();
    MailLoad load;
    load.extraConfig = extraConfig;
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(template_, load, sent_));
    ASSERT_NO_FATAL_FAILURE(PostLocalMail(template_, "pcb/cecho/MSGS", 5000, 6, sent_));
  }

  void CheckExactlyOnce(const fs::path& root, Expect expect) {
    const Census census = TakeCensus(root);
    EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
    const Tally tally = CheckDeliveries(sent_, census, expect);
    EXPECT_EQ(tally.lost, 0u) << "lost:" << tally.Describe();
    EXPECT_EQ(tally.doubled, 0u) << "doubled:" << tally.Describe();
    EXPECT_EQ(tally.waiting, 0u) << "delivered, but still waiting to be delivered again:" << tally.Describe();
    EXPECT_EQ(MailLeftovers(root), std::vector<std::string>{});
  }

  testing_support::TempDir dir_{testing_support::MemoryTempParent()};
  const fs::path template_ = dir_.path() / "template";
  SentMail sent_;
};

// ---- Two runs at once ---------------------------------------------------------------

struct TwoRuns {
  const char* name;
  const char* first;
  const char* second;
  bool network;
};

void PrintTo(const TwoRuns& c, std::ostream* os) { *os << c.name; }

class TwoRunsTest : public MeetingRuns, public ::testing::TestWithParam<TwoRuns> {};

TEST_P(TwoRunsTest, BothEndAndEverythingIsDeliveredExactlyOnce) {
  const TwoRuns& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(MakeTemplate(c.network ? "NETWORK ON\n" : "NETWORK OFF\n"));
  Expect expect;
  for (const std::string command : {c.first, c.second}) {
    expect.exported |= command.rfind("EXPORT", 0) == 0 || command.rfind("TOSS", 0) == 0;
    expect.forwarded |= command.rfind("TOSS", 0) == 0;
  }

  Clock::duration full{};
  {
    const fs::path root = dir_.path() / "calibration";
    CopySystem(template_, root);
    const auto start = Clock::now();
    const RunResult r = RunIn(Argv(c.first), root, dir_.path() / "calibration.out");
    full = Clock::now() - start;
    ASSERT_EQ(r.status, 0) << r.output;
  }
  const int trials = std::max(1, EnvNumber("MARLOCK_CONCURRENT_TRIALS", 3));
  const unsigned seed = unsigned(EnvNumber("MARLOCK_CRASH_SEED", 19921203));
  std::mt19937 random(seed + unsigned(c.name[0]) + unsigned(c.network));
  std::uniform_real_distribution<double> within(0.0, 1.0);
  int waited = 0, refused = 0;
  for (int trial = 0; trial < trials; ++trial) {
    const auto offset = std::chrono::duration_cast<Clock::duration>(full * ((trial + within(random)) / trials));
    const fs::path root = dir_.path() / ("trial" + std::to_string(trial));
    CopySystem(template_, root);
    char trace[128];
    std::snprintf(trace, sizeof trace, "trial %d: %s started %.1f ms after %s (a run takes %.1f ms), seed %u", trial,
                  c.second, std::chrono::duration<double, std::milli>(offset).count(), c.first,
                  std::chrono::duration<double, std::milli>(full).count(), seed);
    SCOPED_TRACE(trace);
    {
      const fs::path out1 = dir_.path() / "first.out", out2 = dir_.path() / "second.out";
      const auto start = Clock::now();
      Child first(Argv(c.first), out1.string(), root.string());
      std::this_thread::sleep_until(start + offset);
      Child second(Argv(c.second), out2.string(), root.string());
      ASSERT_TRUE(second.Exited(std::chrono::seconds(90))) << "the second run does not end";
      ASSERT_TRUE(first.Exited(std::chrono::seconds(90))) << "the first run does not end";
      // A run that waited for the other one took a second at least (the
      // console line saying so is overwritten when the wait ends).
      waited += Clock::now() - start > full + std::chrono::milliseconds(900);
      for (const auto& [run, output] : {std::pair{&first, out1}, std::pair{&second, out2}}) {
        const std::string text = ReadBytes(output);
        std::vector<std::string> errors = Errors(text);
        if (run->ExitStatus() == 1 && errors == std::vector<std::string>{kStillActive}) {
          ++refused;
          continue;
        }
        EXPECT_EQ(run->ExitStatus(), 0) << text;
        EXPECT_EQ(errors, std::vector<std::string>{}) << text;
      }
    }
    // The final runs, one after the other.
    for (const char* command : {c.first, c.second}) {
      const RunResult r = RunIn(Argv(command), root, dir_.path() / "final.out");
      ASSERT_EQ(r.status, 0) << r.output;
    }
    ASSERT_NO_FATAL_FAILURE(CheckExactlyOnce(root, expect));
    if (HasFailure()) break;
    fs::remove_all(root);
  }
  std::printf("%s: %d trials, %d of them with a run that waited for the other, %d runs ended as the other was "
              "still active\n",
              c.name, trials, waited, refused);
}

INSTANTIATE_TEST_SUITE_P(SameSystem, TwoRunsTest,
                         ::testing::Values(TwoRuns{"ImportWithImport", "IMPORT", "IMPORT", false},
                                           TwoRuns{"ImportWithImportNetworkOn", "IMPORT", "IMPORT", true},
                                           TwoRuns{"ImportWithExport", "IMPORT", "EXPORT", false},
                                           TwoRuns{"ExportWithImportNetworkOn", "EXPORT", "IMPORT", true},
                                           TwoRuns{"TossWithImportNetworkOn", "TOSS", "IMPORT", true}),
                         [](const ::testing::TestParamInfo<TwoRuns>& info) { return std::string(info.param.name); });

// ---- A base PCBoard holds -----------------------------------------------------------

// PCBoard's lock on a base while it writes: a record lock on bytes 16 to
// 21 of the message file, taken as marlock takes it (open file description
// locks).
class BaseLock {
 public:
  explicit BaseLock(const fs::path& messages) : fd_(::open(messages.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 16;
    lock.l_len = 6;
    held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &lock) == 0;
  }
  ~BaseLock() { Release(); }
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;
  bool Held() const { return held_; }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_ = -1;
  bool held_ = false;
};

class HeldBaseTest : public MeetingRuns, public ::testing::TestWithParam<const char*> {};

TEST_P(HeldBaseTest, ImportWaitsForTheLockAndThenDeliversExactlyOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeTemplate("NETWORK ON\n"));
  const fs::path root = template_, base = root / GetParam();
  const std::string before = ReadBytes(base) + ReadBytes(base.string() + ".NDX");
  BaseLock lock(base);
  ASSERT_TRUE(lock.Held()) << std::strerror(errno);
  const fs::path output = dir_.path() / "import.out";
  Child run(Argv("IMPORT"), output.string(), root.string());
  // A run takes a few dozen milliseconds; this one must still be waiting,
  // and must not have touched the base.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(run.Exited(std::chrono::seconds(0))) << "IMPORT did not wait for the lock\n" << ReadBytes(output);
  EXPECT_TRUE(ReadBytes(base) + ReadBytes(base.string() + ".NDX") == before) << GetParam() << " written under the lock";
  lock.Release();
  ASSERT_TRUE(run.Exited(std::chrono::seconds(60)));
  ASSERT_EQ(run.ExitStatus(), 0) << ReadBytes(output);
  CheckExactlyOnce(root, Expect{});
}

INSTANTIATE_TEST_SUITE_P(NetworkOn, HeldBaseTest,
                         ::testing::Values("pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/matrix/MATRIX", "pcb/lost/LOST"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = fs::path(info.param).filename().string();
                           return name == "MSGS" ? fs::path(info.param).parent_path().filename().string() : name;
                         });

// A caller's message posted with pcbpost waits for the record lock as
// PCBoard does, so that beside a run importing into the same base neither
// loses the other's messages.
class PostBesideTest : public MeetingRuns, public ::testing::Test {};

TEST_F(PostBesideTest, PcbpostWaitsForTheLockAndThenPosts) {
  ASSERT_NO_FATAL_FAILURE(MakeTemplate("NETWORK ON\n"));
  const fs::path base = template_ / "pcb/cecho/MSGS";
  const std::string before = ReadBytes(base) + ReadBytes(base.string() + ".NDX");
  const std::size_t messages = ReadBase(base.string()).messages.size();
  BaseLock lock(base);
  ASSERT_TRUE(lock.Held()) << std::strerror(errno);
  const fs::path output = dir_.path() / "post.out";
  const fs::path text = dir_.path() / "post.txt";
  WriteBytes(text, "Posted while the base was held\n");
  Child post({Program("pcbpost"), base.string(), "JOHN SMITH", "ALL", "Held"}, output.string(), template_.string(),
             text.string());
  // A post takes milliseconds; this one must still be waiting, and must
  // not have touched the base.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(post.Exited(std::chrono::seconds(0))) << "pcbpost did not wait for the lock";
  EXPECT_TRUE(ReadBytes(base) + ReadBytes(base.string() + ".NDX") == before) << "written under the lock";
  lock.Release();
  ASSERT_TRUE(post.Exited(std::chrono::seconds(60)));
  EXPECT_EQ(post.ExitStatus(), 0) << ReadBytes(output);
  const Base after = ReadBase(base.string());
  ASSERT_EQ(after.messages.size(), messages + 1);
  EXPECT_EQ(after.messages.back().subject, "Held");
}

}  // namespace
