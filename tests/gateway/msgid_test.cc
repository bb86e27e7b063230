// MSGID serials: date and tick count in the digits, and never the same twice
// in a run, however many messages leave within one tick.
#include <gtest/gtest.h>

#include <set>

#include "gateway/context.h"
#include "gateway/msgid.h"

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

}  // namespace
