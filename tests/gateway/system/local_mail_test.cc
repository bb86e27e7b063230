// Local mail is never skipped, and imported mail never goes back out. On a
// fresh system, callers' messages wait in C_ECHO and D_ECHO (posted with
// pcbpost) when echomail for the same areas arrives; whatever the order of
// IMPORT, TOSS and EXPORT (with FORCE or without), every local message goes
// once to each linked node, and no imported message goes to any node again:
// not as echomail, not as netmail.
#include <gtest/gtest.h>

#include <set>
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

// MARLOCK.CFG with every directory as an absolute path under `root`.
std::string WithAbsolutePaths(const std::string& config, const fs::path& root) {
  static const std::set<std::string> kPathKeywords = {"NET_MAIL", "LOST_MAIL", "MAIL", "PACKET",
                                                      "FILE",     "WORK",      "BAD",  "FRONTDOOR"};
  std::istringstream lines(config);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() == 2 && kPathKeywords.count(w[0])) line = w[0] + " " + (root / w[1]).string();
    if (w.size() >= 4 && w[0] == "AREA") {
      line = "AREA " + w[1] + " " + w[2] + " " + (root / w[3]).string();
      for (std::size_t i = 4; i < w.size(); ++i) line += " " + w[i];
    }
    out += line + "\n";
  }
  return out;
}

// Linux paths are longer than DOS ones: a system some 200 characters deep,
// named by absolute paths in MARLOCK.CFG, imports and exports everything.
TEST(LongPathTest, ASystemTwoHundredCharactersDeepImportsAndExportsAll) {
  PutArchiversOnPath();
  testing_support::TempDir dir;
  fs::path root = dir.path();
  while (root.string().size() < 200) root /= "hostile-million-relay-points";
  root /= "system";
  SentMail sent;
  ASSERT_NO_FATAL_FAILURE(MakeMailSystem(root, MailLoad{}, sent));
  WriteBytes(root / "MARLOCK.CFG", WithAbsolutePaths(ReadBytes(root / "MARLOCK.CFG"), root));
  ASSERT_NE(ReadBytes(root / "MARLOCK.CFG").find("AREA 1 C_ECHO " + (root / "pcb/cecho").string() + "\n"),
            std::string::npos);
  ASSERT_NO_FATAL_FAILURE(PostLocalMail(root, "pcb/cecho/MSGS", kLocalTokens, 4, sent));
  for (const char* command : {"IMPORT", "EXPORT"}) {
    SCOPED_TRACE(command);
    const RunResult r = RunIn({Program("marlock"), command}, root, dir.path() / "marlock.out");
    ASSERT_EQ(r.status, 0) << r.output << ReadBytes(root / "MARLOCK.LOG");
  }
  Expect expect;
  expect.exported = true;
  const Census census = TakeCensus(root);
  EXPECT_TRUE(census.faults.empty()) << testing::PrintToString(census.faults);
  const Tally tally = CheckDeliveries(sent, census, expect);
  EXPECT_GT(tally.checked, 200u);
  EXPECT_EQ(tally.lost, 0u) << tally.Describe();
  EXPECT_EQ(tally.doubled, 0u) << tally.Describe();
  EXPECT_EQ(MailLeftovers(root), std::vector<std::string>{});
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
