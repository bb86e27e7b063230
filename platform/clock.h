// The clock, sleeping and free memory behind one interface, Env. The programs
// take every time reading from it, so tests can fix the time and shorten the
// lock-retry wait.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

namespace platform {

// A local date and time, broken down.
struct LocalTime {
  int year = 1980;     // four digits
  int month = 1;       // 1..12
  int day = 1;         // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 2;     // 0 Sunday .. 6 Saturday
  int microsecond = 0;
};

// DOS date and time words: date = (year - 1980) * 512 + month * 32 + day,
// time = hour * 2048 + minute * 32 + seconds / 2.
struct DosDateTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
  // Date in the high word: later times compare greater.
  std::uint32_t Combined() const { return (std::uint32_t(date) << 16) | time; }
  bool operator==(const DosDateTime&) const = default;
};

DosDateTime ToDosDateTime(const LocalTime& t);
LocalTime ToLocalTime(std::time_t t);             // in the local time zone
std::time_t ToTimeT(const LocalTime& t);          // inverse of ToLocalTime

// "Jan".."Dec" for 1..12 and "Sun".."Sat" for 0..6.
std::string_view MonthName(int month);
std::string_view WeekdayName(int weekday);

// BIOS ticks since midnight of a time of day: 1193182/65536 (about 18.2) per
// second.
std::uint32_t BiosTicksOf(const LocalTime& t);

class Env {
 public:
  virtual ~Env() = default;
  virtual LocalTime Now() = 0;
  virtual std::uint32_t BiosTicks() { return BiosTicksOf(Now()); }
  virtual void SleepMilliseconds(int ms) = 0;
  virtual std::uint64_t FreeMemory() = 0;     // bytes

  // The real clock of this machine.
  static Env& System();
};

// A clock for tests: Now() gives the set time; sleeping only counts.
class FixedEnv : public Env {
 public:
  explicit FixedEnv(LocalTime now = {}) : now_(now) {}
  LocalTime Now() override { return now_; }
  void SleepMilliseconds(int ms) override { slept_ms_ += ms; ++sleeps_; }
  std::uint64_t FreeMemory() override { return free_memory_; }

  void Set(LocalTime now) { now_ = now; }
  void SetFreeMemory(std::uint64_t bytes) { free_memory_ = bytes; }
  long SleptMilliseconds() const { return slept_ms_; }
  int Sleeps() const { return sleeps_; }

 private:
  LocalTime now_;
  long slept_ms_ = 0;
  int sleeps_ = 0;
  std::uint64_t free_memory_ = 512 * 1024;
};

}  // namespace platform
