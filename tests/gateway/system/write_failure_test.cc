// A write that fails ends the run, and nothing is lost or doubled: the
// message bases, the outbound or WORK on a small tmpfs that fills up, and
// files that cannot be written at all (read-only, a directory in the way).
// The failing IMPORT or TOSS must end with status 1 and a message naming the
// file and the reason; every input not yet delivered must still be there and
// nothing may be anywhere twice. Once the cause is gone, the next run
// delivers everything exactly once.
//
// Mounting needs root; where it is refused the tmpfs cases are skipped, and
// so are the read-only cases where the file system has no immutable flag.
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The end of a run's output, where its last words are.
std::string Tail(const std::string& output) {
  return output.size() > 1200 ? "..." + output.substr(output.size() - 1200) : output;
}

// The first line of a run's output that tells of an error.
std::string FirstError(const std::string& output) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.find("ERROR") != std::string::npos || line.find("Cannot") != std::string::npos) return line;
  }
  return "(no error line)";
}

class FailureTest {
 protected:
  void Make(const MailLoad& load) {
    PutArchiversOnPath();
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(root_, load, sent_));
  }

  RunResult Marlock(const std::string& command, const std::string& argument = "") {
    std::vector<std::string> argv = {Program("marlock"), command};
    if (!argument.empty()) argv.push_back(argument);
    return RunIn(argv, root_, dir_.path() / (command + ".out"));
  }

  // The failed run's message: a line that says "Cannot" (or `prefix`) and
  // names `file` (a path relative to the system, matched at the end of the
  // name printed; with `under`, the directory itself or any file in it),
  // then a line with the system's reason.
  static ::testing::AssertionResult NamesFile(const std::string& output, const std::string& file, bool under = false,
                                              const std::string& prefix = "") {
    auto names = [&](std::string word) {
      while (!word.empty() && std::string(",.()'\"").find(word.back()) != std::string::npos) word.pop_back();
      if (under) {
        return word == file || word.rfind(file + "/", 0) == 0 || word.find("/" + file + "/") != std::string::npos;
      }
      return word.size() >= file.size() && word.compare(word.size() - file.size(), file.size(), file) == 0 &&
             (word.size() == file.size() || word[word.size() - file.size() - 1] == '/');
    };
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      const bool says = lines[i].find(prefix.empty() ? "Cannot " : prefix) != std::string::npos;
      if (!says || lines[i + 1].rfind(": ", 0) != 0) continue;
      std::istringstream words(lines[i]);
      for (std::string word; words >> word;) {
        if (names(word)) return ::testing::AssertionSuccess();
      }
    }
    return ::testing::AssertionFailure() << "no message names " << file << " with the reason; the run's output ends:\n"
                                         << Tail(output);
  }

  // After the failed run: nothing doubled, and what is not delivered yet
  // still waits in its input.
  void CheckNothingLostNothingDoubled(Expect expect) {
    const Census census = TakeCensus(root_, true);
    EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
    expect.interim = true;
    const Tally tally = CheckDeliveries(sent_, census, expect);
    EXPECT_EQ(tally.lost, 0u) << "lost by the failed run:" << tally.Describe() << Listing();
    EXPECT_EQ(tally.doubled, 0u) << "doubled by the failed run:" << tally.Describe() << Listing();
  }

  // After the run that finished: everything exactly once, nothing left.
  void CheckExactlyOnce(Expect expect) {
    const Census census = TakeCensus(root_);
    EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
    const Tally tally = CheckDeliveries(sent_, census, expect);
    EXPECT_EQ(tally.lost, 0u) << "lost:" << tally.Describe() << Listing();
    EXPECT_EQ(tally.doubled, 0u) << "doubled:" << tally.Describe() << Listing();
    EXPECT_EQ(tally.waiting, 0u) << "delivered, but still waiting to be delivered again:" << tally.Describe()
                                 << Listing();
    EXPECT_EQ(MailLeftovers(root_), std::vector<std::string>{});
  }

  // The run once the cause is gone, and one more, which must find nothing
  // left to deliver again.
  void RunToTheEnd(const std::string& command, Expect expect) {
    for (const char* which : {"the run after the failure", "a further run"}) {
      SCOPED_TRACE(which);
      const RunResult next = Marlock(command);
      ASSERT_EQ(next.status, 0) << Tail(next.output) << Tail(ReadBytes(root_ / "MARLOCK.LOG"));
      ASSERT_NO_FATAL_FAILURE(CheckExactlyOnce(expect));
      if (::testing::Test::HasFailure()) break;
    }
  }

  // With MARLOCK_CRASH_KEEP naming a directory, the system as the failed
  // run left it is kept there.
  void Keep(const std::string& name) const {
    if (const char* keep = std::getenv("MARLOCK_CRASH_KEEP")) {
      std::error_code ec;
      fs::copy(root_, fs::path(keep) / name, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
  }

  std::string Listing() const {
    std::string text;
    for (const char* dir : {"work", "in", "out", "mail", "bad"}) {
      text += std::string("\n  ") + dir + ":";
      for (const std::string& name : FileNames(root_ / dir)) text += " " + name;
    }
    return text;
  }

  testing_support::TempDir dir_;
  fs::path root_ = dir_.path() / "system";
  SentMail sent_;
};

// ---- A full file system ---------------------------------------------------------

// A directory of the system on a tmpfs of its own, filled to a level from
// no room at all to room for everything: MARLOCK_FULL_DISK_LEVELS levels
// (at least 4) over the most the directory takes during one run (measured
// first), each placed at random in its slice (MARLOCK_CRASH_SEED), so that
// the disk fills at every kind of write: records, index, headers, duplicate
// rings, forward packets, flow files, bundles, netmail packets.
struct FullDisk {
  const char* name;
  const char* command;
  const char* dir;   // of the system, on its own tmpfs
  bool remount;      // space comes back by a bigger remount, else by deleting a filler
};

void PrintTo(const FullDisk& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t kRoomy = 64 << 20;

std::size_t Used(const fs::path& dir) {
  struct statvfs s {};
  if (::statvfs(dir.c_str(), &s) != 0) return 0;
  return std::size_t(s.f_blocks - s.f_bfree) * s.f_frsize;
}

class FullDiskTest : public FailureTest, public ::testing::TestWithParam<FullDisk> {
 protected:
  // The most `dir` holds beyond what it held before, while `command` runs
  // once on a copy of the template with room enough.
  std::size_t PeakGrowth(const fs::path& from) {
    const FullDisk& c = GetParam();
    root_ = dir_.path() / "measure";
    CopySystem(from, root_);
    Tmpfs tmpfs(root_ / c.dir, kRoomy);
    if (!tmpfs.Mounted()) return 0;
    const std::size_t before = Used(root_ / c.dir);
    std::size_t peak = before;
    binkd_testing::Child run({Program("marlock"), c.command}, (dir_.path() / "measure.out").string(), root_.string());
    while (!run.Exited(std::chrono::seconds(0))) peak = std::max(peak, Used(root_ / c.dir));
    peak = std::max(peak, Used(root_ / c.dir));
    EXPECT_EQ(run.ExitStatus(), 0) << Tail(ReadBytes(dir_.path() / "measure.out"));
    std::printf("%s: %s takes up to %zu bytes more in %s\n", c.name, c.command, peak - before, c.dir);
    return peak - before;
  }
};

TEST_P(FullDiskTest, FailsCleanlyAndTheNextRunDeliversExactlyOnce) {
  const FullDisk& c = GetParam();
  const bool work = std::string(c.dir) == "work";
  const fs::path from = dir_.path() / "template";
  root_ = from;
  ASSERT_NO_FATAL_FAILURE(Make(MailLoad{}));
  {
    Tmpfs probe(dir_.path() / "probe", 1 << 20);
    if (!probe.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << probe.Error();
  }
  const std::size_t peak = PeakGrowth(from);
  ASSERT_GT(peak, 0u);
  const int levels = std::max(4, EnvNumber("MARLOCK_FULL_DISK_LEVELS", 12));
  const unsigned seed = unsigned(EnvNumber("MARLOCK_CRASH_SEED", 19921203));
  std::mt19937 random(seed + unsigned(c.name[0]));
  std::uniform_real_distribution<double> within(0.0, 1.0);
  Expect expect;
  expect.forwarded = std::string(c.command) == "TOSS";

  int failures = 0;
  for (int level = 0; level < levels; ++level) {
    // The first level leaves no room at all, the last one room for all;
    // half of the others fall in the last tenth, where the writes that end
    // a run come (headers, flow files, bundles, netmail packets).
    const int half = (levels - 1) / 2;
    const double at = level == 0            ? 0.0
                      : level == levels - 1 ? 1.2
                      : level <= half       ? (level - 1 + within(random)) / half * 0.9
                                            : 0.9 + (level - 1 - half + within(random)) / (levels - 2 - half) * 0.12;
    const std::size_t free = std::size_t(double(peak) * at);
    root_ = dir_.path() / ("level" + std::to_string(level));
    CopySystem(from, root_);
    SCOPED_TRACE(std::string(c.name) + ": " + std::to_string(free) + " bytes free in " + c.dir + " (of " +
                 std::to_string(peak) + " a run takes), seed " + std::to_string(seed));
    Tmpfs tmpfs(root_ / c.dir, kRoomy);
    ASSERT_TRUE(tmpfs.Mounted()) << tmpfs.Error();
    if (c.remount) {
      // A size of 0 would be no limit at all.
      ASSERT_TRUE(tmpfs.Resize(std::max<std::size_t>(Used(root_ / c.dir) + free, 4096))) << std::strerror(errno);
    } else {
      ASSERT_TRUE(tmpfs.LeaveFree(free));
    }

    const RunResult failed = Marlock(c.command);
    const bool roomMessage = failed.output.find("ERROR: Not enough room in work/ to unpack") != std::string::npos;
    if (failed.status == 0 && !roomMessage) {
      std::printf("  %s, %zu bytes free: everything fitted\n", c.name, free);
      tmpfs.RemoveFiller();
      ASSERT_NO_FATAL_FAILURE(CheckExactlyOnce(expect));
      continue;
    }
    ++failures;
    if (work) {
      // A bundle that does not fit into a full WORK stays for the next run,
      // what it unpacked removed; the run goes on with the rest, and its
      // status says that mail waits.
      EXPECT_TRUE(roomMessage) << Tail(failed.output);
      EXPECT_EQ(failed.status, 1) << Tail(failed.output);
    } else {
      EXPECT_EQ(failed.status, 1) << Tail(failed.output);
      // Where the bundle no longer fits, the archiver's failure names the
      // bundle and the reason too.
      EXPECT_TRUE(NamesFile(failed.output, c.dir, true, "ERROR: Cannot write "));
      EXPECT_NE(failed.output.find("\n: " + std::string(std::strerror(ENOSPC))), std::string::npos)
          << Tail(failed.output);
    }
    ASSERT_NO_FATAL_FAILURE(CheckNothingLostNothingDoubled(expect));
    if (::testing::Test::HasFailure()) Keep(std::string(c.name) + "-level" + std::to_string(level));
    std::printf("  %s, %zu bytes free: %s\n", c.name, free, FirstError(failed.output).c_str());

    if (c.remount) {
      ASSERT_TRUE(tmpfs.Resize(kRoomy)) << std::strerror(errno);
    } else {
      tmpfs.RemoveFiller();
    }
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd(c.command, expect));
    if (HasFailure()) break;
  }
  EXPECT_GT(failures, 0) << "the disk never filled";
}

INSTANTIATE_TEST_SUITE_P(Tmpfs, FullDiskTest,
                         ::testing::Values(FullDisk{"ImportBases", "IMPORT", "pcb", true},
                                           FullDisk{"TossBases", "TOSS", "pcb", false},
                                           FullDisk{"TossOutbound", "TOSS", "out", false},
                                           FullDisk{"TossOutboundRemounted", "TOSS", "out", true},
                                           FullDisk{"ImportWork", "IMPORT", "work", false}),
                         [](const ::testing::TestParamInfo<FullDisk>& info) { return std::string(info.param.name); });

// ---- A file that cannot be written ------------------------------------------------

struct WriteFailure {
  const char* name;
  const char* command;
  const char* file;   // relative to the system; named by the failed run's message
  bool directoryInTheWay;   // else `file` is made immutable: not even root may change it
  // The failed run's status: 1, it stopped; 3, an area's base it could not
  // open, whose mail it held back while it did the rest.
  int status = 1;
};

void PrintTo(const WriteFailure& c, std::ostream* os) { *os << c.name; }

class WriteFailureTest : public FailureTest, public ::testing::TestWithParam<WriteFailure> {
 protected:
  // Puts the cause in place, or takes it away; false when the file system
  // cannot do it.
  bool Cause(bool on) {
    const WriteFailure& c = GetParam();
    const fs::path path = root_ / c.file;
    std::error_code ec;
    if (c.directoryInTheWay) {
      if (on) return fs::create_directory(path, ec);
      fs::remove(path, ec);
      return !ec;
    }
    return SetImmutable(path, on);
  }
  void TearDown() override {
    // The temporary directory must be removable whatever the outcome.
    if (caused_) Cause(false);
  }
  bool caused_ = false;
};

WriteFailure ReadOnly(const char* name, const char* command, const char* file) { return {name, command, file, false}; }

WriteFailure HeldBack(const char* name, const char* command, const char* file) {
  return {name, command, file, false, 3};
}

WriteFailure DirectoryAt(const char* name, const char* command, const char* file) {
  return {name, command, file, true};
}

TEST_P(WriteFailureTest, FailsCleanlyAndTheNextRunDeliversExactlyOnce) {
  const WriteFailure& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Make(MailLoad{}));
  // The control file, as the first run on a system leaves it.
  {
    const RunResult list = Marlock("LIST", "ALL");
    ASSERT_TRUE(fs::exists(root_ / "MARLOCK.CNF")) << list.output;
  }
  ASSERT_TRUE(c.directoryInTheWay || fs::exists(root_ / c.file));
  const bool aDirectory = fs::is_directory(root_ / c.file);
  if (!Cause(true)) GTEST_SKIP() << "cannot make " << c.file << " fail here: " << std::strerror(errno);
  caused_ = true;
  Expect expect;
  expect.forwarded = std::string(c.command) == "TOSS";

  const RunResult failed = Marlock(c.command);
  EXPECT_EQ(failed.status, c.status) << Tail(failed.output);
  EXPECT_TRUE(NamesFile(failed.output, c.file, aDirectory));
  std::printf("  %s: status %d, %s\n", c.name, failed.status, FirstError(failed.output).c_str());
  ASSERT_NO_FATAL_FAILURE(CheckNothingLostNothingDoubled(expect));

  ASSERT_TRUE(Cause(false));
  caused_ = false;
  RunToTheEnd(c.command, expect);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WriteFailureTest,
    ::testing::Values(HeldBack("ReadOnlyMessageFile", "IMPORT", "pcb/cecho/MSGS"),
                      HeldBack("ReadOnlyIndex", "IMPORT", "pcb/decho/MSGS.NDX"),
                      ReadOnly("ReadOnlyMatrix", "TOSS", "pcb/matrix/MATRIX"),
                      ReadOnly("ReadOnlyLost", "IMPORT", "pcb/lost/LOST"),
                      ReadOnly("ReadOnlyControlFile", "IMPORT", "MARLOCK.CNF"),
                      DirectoryAt("DirectoryForTheDuplicateRing", "IMPORT", "pcb/eecho/MSGS.DUP"),
                      DirectoryAt("DirectoryForTheStatistics", "IMPORT", "MARLOCK.STA"),
                      DirectoryAt("DirectoryForTheJournal", "TOSS", "MARLOCK.JNL"),
                      DirectoryAt("DirectoryForTheNetmailPacket", "IMPORT", "out/00050009.OUT"),
                      // An input that cannot be deleted once its mail is
                      // committed ends the run: left without a word, it would
                      // be tossed again by the next run.
                      ReadOnly("ReadOnlyPacket", "IMPORT", "work/03002800.PKT"),
                      ReadOnly("ReadOnlyBundle", "IMPORT", "in/0000fffb.MO0"),
                      ReadOnly("ReadOnlyStoredMessage", "IMPORT", "mail/1.MSG"),
                      ReadOnly("ReadOnlyWork", "IMPORT", "work"),
                      ReadOnly("ReadOnlyInbound", "TOSS", "in"),
                      ReadOnly("ReadOnlyMail", "IMPORT", "mail"),
                      ReadOnly("ReadOnlyOutbound", "TOSS", "out")),
    [](const ::testing::TestParamInfo<WriteFailure>& info) { return std::string(info.param.name); });

// ---- An inbound on a file system of its own -----------------------------------

class OtherFileSystemTest : public FailureTest, public ::testing::Test {};

// The packets binkd leaves in its inbound cannot be renamed into WORK when
// the two are on different file systems: they are copied. A run killed on
// the way, at instants spread over one run, leaves each packet in one of
// the two places only, and the next run delivers everything once.
TEST_F(OtherFileSystemTest, PacketsLeftInAnotherFileSystemAreTakenOnce) {
  const fs::path from = dir_.path() / "template";
  root_ = from;
  ASSERT_NO_FATAL_FAILURE(Make(MailLoad{}));
  for (const std::string& name : FileNames(from / "work")) fs::rename(from / "work" / name, from / "in" / name);
  const unsigned seed = unsigned(EnvNumber("MARLOCK_CRASH_SEED", 19921203));
  std::mt19937 random(seed);
  double runMs = 0;
  for (int round = 0; round < 8; ++round) {
    root_ = dir_.path() / ("round" + std::to_string(round));
    CopySystem(from, root_);
    Tmpfs tmpfs(root_ / "in", kRoomy);
    if (!tmpfs.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << tmpfs.Error();
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
    if (round > 0) {
      // Killed somewhere in the first run, then run to the end.
      const int delay = std::uniform_int_distribution<int>(0, int(runMs * 1.1) + 1)(random);
      binkd_testing::Child run({Program("marlock"), "IMPORT"}, (dir_.path() / "killed.out").string(), root_.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      run.Kill(SIGKILL);
      ASSERT_NO_FATAL_FAILURE(CheckNothingLostNothingDoubled(Expect{}));
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(RunToTheEnd("IMPORT", Expect{}));
    if (round == 0) {
      runMs = double(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count()) / 2;
    }
    if (HasFailure()) {
      Keep("other-file-system-round" + std::to_string(round));
      break;
    }
  }
}

}  // namespace
