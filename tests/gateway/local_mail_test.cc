// Local mail is never skipped, and imported mail never goes back out. On a
// fresh system, callers' messages wait in C_ECHO and D_ECHO (posted with
// pcbpost) when echomail for the same areas arrives; whatever the order of
// IMPORT, TOSS and EXPORT (with FORCE or without), every local message goes
// once to each linked node, and no imported message goes to any node again:
// not as echomail, not as netmail.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/gateway/system_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace system_testing;

constexpr int kLocalTokens = 5000;

struct Sequence {
  const char* name;
  // Commands with their options, one run each; "post" posts two more local
  // messages into C_ECHO.
  std::vector<std::string> steps;
};

void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class LocalMailTest : public ::testing::TestWithParam<Sequence> {
 protected:
  void SetUp() override {
    PutArchiversOnPath();
    ASSERT_NO_FATAL_FAILURE(MakeMailSystem(root_, MailLoad{}, sent_));
    ASSERT_NO_FATAL_FAILURE(PostLocalMail(root_, "pcb/cecho/MSGS", next_, 6, sent_));
    next_ += 6;
    ASSERT_NO_FATAL_FAILURE(PostLocalMail(root_, "pcb/decho/MSGS", next_, 3, sent_));
    next_ += 3;
  }

  testing_support::TempDir dir_;
  const fs::path root_ = dir_.path() / "system";
  SentMail sent_;
  int next_ = kLocalTokens;
};

TEST_P(LocalMailTest, EveryLocalMessageGoesOnceToEachNodeAndNoImportedOneGoesBack) {
  bool tossed = false;
  for (const std::string& step : GetParam().steps) {
    SCOPED_TRACE(step);
    if (step == "post") {
      ASSERT_NO_FATAL_FAILURE(PostLocalMail(root_, "pcb/cecho/MSGS", next_, 2, sent_));
      next_ += 2;
      continue;
    }
    std::vector<std::string> argv = {Program("marlock")};
    std::istringstream words(step);
    for (std::string w; words >> w;) argv.push_back(w);
    tossed |= argv[1] == "TOSS";
    const RunResult r = RunIn(argv, root_, dir_.path() / "marlock.out");
    ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root_ / "MARLOCK.LOG");
  }
  Expect expect;
  expect.exported = true;
  expect.forwarded = tossed;
  const Census census = TakeCensus(root_);
  EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
  const Tally tally = CheckDeliveries(sent_, census, expect);
  EXPECT_EQ(tally.lost, 0u) << "not sent, or lost:" << tally.Describe();
  EXPECT_EQ(tally.doubled, 0u) << "sent twice, or sent back:" << tally.Describe();
  EXPECT_EQ(MailLeftovers(root_), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Orders, LocalMailTest,
    ::testing::Values(Sequence{"ImportThenExport", {"IMPORT", "EXPORT", "EXPORT FORCE"}},
                      Sequence{"ImportThenExportForce", {"IMPORT", "EXPORT FORCE", "EXPORT"}},
                      Sequence{"PostedBetweenImportAndExport", {"IMPORT", "post", "EXPORT FORCE", "IMPORT", "EXPORT"}},
                      Sequence{"TossThenExportForce", {"TOSS", "post", "EXPORT FORCE", "TOSS"}},
                      Sequence{"ExportFirst", {"EXPORT", "IMPORT", "post", "EXPORT FORCE"}}),
    [](const ::testing::TestParamInfo<Sequence>& info) { return std::string(info.param.name); });

}  // namespace
