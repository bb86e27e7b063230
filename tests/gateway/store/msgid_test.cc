// MSGID serials: date and tick count in the digits, and never the same twice
// in a run, however many messages leave within one tick, nor in a run that
// follows within the same tick.
#include <gtest/gtest.h>

#include <set>

#include "gateway/core/commit.h"
#include "gateway/core/context.h"
#include "gateway/store/control_file.h"
#include "gateway/store/msgid.h"
#include "tests/support/test_support.h"

namespace {

TEST(MsgidSerial, DateAndTicksInTheDigitsAndUniqueWithinATick) {
  platform::LocalTime t;
  t.year = 1992; t.month = 12; t.day = 3; t.hour = 4; t.minute = 28; t.second = 39;
  platform::FixedEnv env(t);
  platform::CapturedConsole console;
  gateway::Context ctx(env, console);
  // 4:28:39 is 16119 s after midnight: 16119 * 1193182 / 65536 = 0x47a5e ticks.
  // High word: month 12 << 12 | day 3 << 7 | 0x0004 = 0xc184.
  EXPECT_EQ(gateway::MakeMsgidSerial(ctx), "c1847a5e\r\n");
  EXPECT_EQ(gateway::MakeMsgidSerial(ctx), "c1847a5f\r\n");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(gateway::MakeMsgidSerial(ctx)).second);
}

TEST(MsgidSerial, ARunWithinTheSameTickGoesOnFromTheLastCommittedSerial) {
  testing_support::TempDir dir;
  platform::FixedEnv env;   // every run at the same instant
  platform::CapturedConsole console;
  std::set<std::string> seen;
  for (int run = 0; run < 3; ++run) {
    gateway::Context ctx(env, console);
    gateway::ReadControlFile(ctx);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(seen.insert(gateway::MakeMsgidSerial(ctx)).second) << run;
    gateway::FinishRun(ctx);
  }
  // A run that commits nothing gives out serials a later one may use again:
  // none of them was ever seen outside it.
  gateway::Context unseen(env, console);
  gateway::ReadControlFile(unseen);
  const std::string first = gateway::MakeMsgidSerial(unseen);
  gateway::Context next(env, console);
  gateway::ReadControlFile(next);
  EXPECT_EQ(gateway::MakeMsgidSerial(next), first);
}

}  // namespace
