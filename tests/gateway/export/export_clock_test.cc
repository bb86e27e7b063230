// EXPORT runs whose clock misleads the packet names: set back past
// midnight, the autumn change of summer time, and a burst of runs in one
// minute while binkd sends nothing, so that the bundles of the day keep
// waiting and names of the same minute come round again. Every run has
// local mail for the three nodes; in the end every copy of every message is
// in the nodes' bundles exactly once (each bundle unzipped), and nothing
// else waits in the outbound.
//
// The runs see the time through faketime (installed by
// tools/install-deps.sh); without it the test is skipped.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

// Seconds since 1970 of a time in UTC.
std::time_t Utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return ::timegm(&t);
}

class ExportClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    faketime_ = testing_support::FindProgram("faketime");
    if (faketime_.empty()) GTEST_SKIP() << "faketime is not installed";
    PutArchiversOnPath();
    MailLoad none;
    none.packets = none.bundles = none.storedMessages = 0;
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(root_, none, sent_));
  }

  // Posts `messages` local messages, then runs EXPORT with the clock
  // starting at `at` in the time zone `zone`.
  void ExportAt(std::time_t at, const std::string& zone, int messages = 1) {
    ASSERT_NO_FATAL_FAILURE(PostLocalMail(root_, "pcb/cecho/MSGS", token_, messages, sent_));
    token_ += messages;
    // The sanitizers' runtime wants to be loaded first, faketime's is.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const RunResult r =
        RunIn({testing_support::FindProgram("env"), "TZ=" + zone, "FAKETIME_FMT=%s",
               "ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":verify_asan_link_order=0", faketime_, "-m", "-f",
               "@" + std::to_string(at), Program("marlock"), "EXPORT"},
              root_, root_ / "scratch/export.out");
    ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root_ / "MARLOCK.LOG");
  }

  // Every copy in the bundles once; prints the copies found against those
  // expected.
  void ExpectEveryCopyOnce(const std::string& what) {
    const Census census = TakeCensus(root_);
    EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
    std::size_t copies = 0, missing = 0, extra = 0;
    for (const auto& [token, s] : sent_) {
      for (const std::string& node : s.copiesTo) {
        const std::size_t found = census.at.at(CopiesPlace(node)).count(token);
        ++copies;
        missing += found == 0;
        extra += found > 1 ? found - 1 : 0;
      }
    }
    const Tally t = CheckDeliveries(sent_, census, {.exported = true});
    EXPECT_EQ(t.lost, 0u) << t.Describe();
    EXPECT_EQ(t.doubled, 0u) << t.Describe();
    EXPECT_TRUE(MailLeftovers(root_).empty()) << testing::PrintToString(MailLeftovers(root_));
    std::printf("  %-34s %zu copies, %zu lost, %zu doubled\n", what.c_str(), copies, missing, extra);
  }

  testing_support::TempDir dir_{testing_support::MemoryTempParent()};
  const fs::path root_ = dir_.path() / "system";
  std::string faketime_;
  SentMail sent_;
  int token_ = 0;
};

// 23:59:50, then 00:00:10 of the next day, then the clock is set back to
// 23:59:50 of the first: the third run's names are the first run's, of the
// same weekday's bundles.
TEST_F(ExportClockTest, ClockSetBackPastMidnightLosesNoCopy) {
  for (const std::time_t at : {Utc(2026, 12, 3, 23, 59, 50), Utc(2026, 12, 4, 0, 0, 10), Utc(2026, 12, 3, 23, 59, 50)}) {
    ASSERT_NO_FATAL_FAILURE(ExportAt(at, "UTC", 5));
  }
  ExpectEveryCopyOnce("clock set back past midnight");
}

// In Berlin on 25 October 2026 the clocks go back from 03:00 CEST to 02:00
// CET: 02:30 and 02:45 come twice, with the same local names.
TEST_F(ExportClockTest, AutumnChangeOfSummerTimeLosesNoCopy) {
  const std::time_t cest0230 = Utc(2026, 10, 25, 0, 30, 0), cest0245 = Utc(2026, 10, 25, 0, 45, 0);
  const std::time_t cet0230 = Utc(2026, 10, 25, 1, 30, 0), cet0310 = Utc(2026, 10, 25, 2, 10, 0);
  for (const std::time_t at : {cest0230, cest0245, cet0230, cet0310}) {
    ASSERT_NO_FATAL_FAILURE(ExportAt(at, "Europe/Berlin", 5));
  }
  ExpectEveryCopyOnce("autumn change of summer time");
}

// 270 runs within one minute, each with a message for the three nodes: 810
// names, so the minute's 256 counter names wrap three times, and the
// earlier runs' packets wait in the bundles under the names that come round
// again. Some 12 seconds on two cores; MARLOCK_BURST_RUNS sets another
// number of runs.
TEST_F(ExportClockTest, BurstOfRunsInOneMinuteLosesNoCopy) {
  const int runs = EnvNumber("MARLOCK_BURST_RUNS", 270);
  const std::time_t minute = Utc(2026, 12, 3, 12, 0, 0);
  for (int k = 0; k < runs; ++k) {
    ASSERT_NO_FATAL_FAILURE(ExportAt(minute + std::time_t(k) * 58 / runs, "UTC"));
  }
  ExpectEveryCopyOnce(std::to_string(runs) + " runs in one minute");
}

// Every counter name of the minute stands in the outbound already (files
// that are no packets of ours, in both letter cases): each node gets a name
// of its own past them, the log says which, and no file is written over.
TEST_F(ExportClockTest, MinuteWithEveryNameTakenOverwritesNothing) {
  std::map<std::string, std::string> planted;
  for (int k = 0; k < 256; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, k % 2 ? "031200%02x.PKT" : "031200%02X.PKT", k);
    planted[name] = "not a packet of ours " + std::to_string(k);
    WriteBytes(root_ / "out" / name, planted[name]);
  }
  ASSERT_NO_FATAL_FAILURE(ExportAt(Utc(2026, 12, 3, 12, 0, 0), "UTC", 3));
  for (const auto& [name, bytes] : planted) {
    ASSERT_EQ(ReadBytes(root_ / "out" / name), bytes) << name;
    fs::remove(root_ / "out" / name);
  }
  const std::string log = ReadBytes(root_ / "MARLOCK.LOG");
  for (const char* name : {"03126000.PKT", "03126001.PKT", "03126002.PKT"}) {
    EXPECT_NE(log.find(std::string("Packet   : every name of the minute 031200 is taken in out/, ") + name +
                       " used instead"),
              std::string::npos)
        << log;
  }
  ExpectEveryCopyOnce("every name of the minute taken");
}

}  // namespace
