/*
 * Supplies the real clock, sleep and free memory through a single shared Env, and converts local
 * times to and from the other forms in use. System time and time_t both become a LocalTime through
 * FromTm; from there it can be packed into DOS words, turned back into a time_t or counted in BIOS
 * ticks. Only Now carries microseconds.
 */
#include "platform/clock.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {
namespace {

LocalTime FromTm(const std::tm& tm, int microsecond) {
  LocalTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.weekday = tm.tm_wday;
  t.microsecond = microsecond;
  return t;
}

class SystemEnv : public Env {
 public:
  LocalTime Now() override {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm;
    ::localtime_r(&now.tv_sec, &tm);
    return FromTm(tm, int(now.tv_nsec / 1000));
  }

  void SleepMilliseconds(int ms) override {
    if (ms <= 0) return;
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep refuses a nanosecond part of a full second
    // or more. A signal only interrupts the wait, which resumes with the time left.
    timespec wait{ms / 1000, long(ms % 1000) * 1000000L};
    timespec left;
    while (::nanosleep(&wait, &left) != 0 && errno == EINTR) wait = left;
  }

  std::uint64_t FreeMemory() override {
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    // Zero also stands for "the system cannot tell".
    if (pages < 0 || page_size < 0) return 0;
    return std::uint64_t(pages) * std::uint64_t(page_size);
  }
};

}  // namespace

DosDateTime ToDosDateTime(const LocalTime& t) {
  // DOS words hold the years 1980 to 2107; times outside stick to the ends.
  if (t.year < 1980) return {std::uint16_t(1 * 32 + 1), 0};
  if (t.year > 2107) {
    return {std::uint16_t(127 * 512 + 12 * 32 + 31), std::uint16_t(23 * 2048 + 59 * 32 + 29)};
  }
  DosDateTime dos;
  // 15 March 2024 gives 44 * 512 + 3 * 32 + 15 = 22639. Halving the seconds drops an odd one, so
  // 31 comes back as 30.
  dos.date = std::uint16_t((t.year - 1980) * 512 + t.month * 32 + t.day);
  dos.time = std::uint16_t(t.hour * 2048 + t.minute * 32 + t.second / 2);
  return dos;
}

LocalTime ToLocalTime(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return FromTm(tm, 0);
}

// Weekday and microsecond are ignored; a time that cannot be represented gives -1.
std::time_t ToTimeT(const LocalTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;  // let the zone rules decide
  return std::mktime(&tm);
}

std::string_view MonthName(int month) {
  static constexpr std::string_view kNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (month < 1 || month > 12) return "???";
  return kNames[month - 1];
}

std::string_view WeekdayName(int weekday) {
  static constexpr std::string_view kNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  if (weekday < 0 || weekday > 6) return "???";
  return kNames[weekday];
}

std::uint32_t BiosTicksOf(const LocalTime& t) {
  const std::uint64_t seconds = std::uint64_t(std::clamp(t.hour, 0, 23)) * 3600 +
                                std::uint64_t(std::clamp(t.minute, 0, 59)) * 60 +
                                std::uint64_t(std::clamp(t.second, 0, 60));
  // Multiplying before dividing keeps the fraction of a tick, and needs 64 bits: noon gives
  // 786521.
  const std::uint64_t micros = seconds * 1000000 + std::uint64_t(std::clamp(t.microsecond, 0, 999999));
  return std::uint32_t(micros * 1193182 / (65536ULL * 1000000ULL));
}

Env& Env::System() {
  static SystemEnv env;
  return env;
}

}  // namespace platform
