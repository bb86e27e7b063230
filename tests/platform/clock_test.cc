#include "platform/clock.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace platform {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

LocalTime At(int year, int month, int day, int hour, int minute, int second, int micro = 0) {
  LocalTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.microsecond = micro;
  return t;
}

TEST_F(ClockTest, DosDateAndTimeWords) {
  struct Case {
    LocalTime time;
    std::uint16_t date, dos_time;
  } cases[] = {
      {At(1980, 1, 1, 0, 0, 0), 0x0021, 0x0000},
      {At(2024, 2, 29, 13, 45, 31), (44 << 9) | (2 << 5) | 29, (13 << 11) | (45 << 5) | 15},
      {At(1999, 12, 31, 23, 59, 59), (19 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
      {At(2107, 12, 31, 23, 59, 58), 0xFF9F, 0xBF7D},
      {At(1970, 1, 1, 0, 0, 0), 0x0021, 0x0000},  // before 1980: the first DOS day
  };
  for (const Case& c : cases) {
    const DosDateTime dos = ToDosDateTime(c.time);
    EXPECT_EQ(dos.date, c.date) << c.time.year;
    EXPECT_EQ(dos.time, c.dos_time) << c.time.year;
  }
  EXPECT_LT(ToDosDateTime(At(2024, 2, 29, 23, 59, 59)).Combined(),
            ToDosDateTime(At(2024, 3, 1, 0, 0, 0)).Combined());
}

TEST_F(ClockTest, LocalTimeAndBack) {
  const LocalTime t = ToLocalTime(1709214331);
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 45);
  EXPECT_EQ(t.second, 31);
  EXPECT_EQ(t.weekday, 4);  // a Thursday
  EXPECT_EQ(WeekdayName(t.weekday), "Thu");
  EXPECT_EQ(MonthName(t.month), "Feb");
  EXPECT_EQ(ToTimeT(t), 1709214331);
  EXPECT_EQ(ToTimeT(At(1999, 12, 31, 23, 59, 59)), 946684799);
  EXPECT_EQ(MonthName(12), "Dec");
  EXPECT_EQ(WeekdayName(0), "Sun");
}

TEST_F(ClockTest, BiosTicksSinceMidnight) {
  struct Case {
    LocalTime time;
    std::uint32_t ticks;
  } cases[] = {
      {At(2024, 1, 1, 0, 0, 0), 0},
      {At(2024, 1, 1, 0, 0, 1), 18},
      {At(2024, 1, 1, 0, 0, 0, 999999), 18},
      {At(2024, 1, 1, 12, 0, 0), 786521},
      {At(2024, 1, 1, 12, 34, 56, 500000), 824691},
      {At(2024, 1, 1, 23, 59, 59, 999999), 1573042},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BiosTicksOf(c.time), c.ticks) << c.time.hour << ":" << c.time.minute;
  }
  FixedEnv env(At(2024, 1, 1, 12, 0, 0));
  EXPECT_EQ(env.BiosTicks(), 786521u);
}

TEST_F(ClockTest, SystemClockIsLocalTime) {
  // time() reads the kernel's coarse clock, which may still show the
  // second before; bracket the reading with the clock Now() itself uses.
  const auto seconds = [] {
    timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::time_t(ts.tv_sec);
  };
  Env& env = Env::System();
  const std::time_t before = seconds();
  const LocalTime now = env.Now();
  const std::time_t after = seconds();
  const std::time_t read = ToTimeT(now);
  EXPECT_GE(read, before);
  EXPECT_LE(read, after);
  EXPECT_EQ(now.weekday, ToLocalTime(read).weekday);
  EXPECT_GT(env.FreeMemory(), 0u);
  env.SleepMilliseconds(1);
}

}  // namespace
}  // namespace platform
