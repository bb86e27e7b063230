// MARLOCK.CNF and the LIST and SET commands: records matched by tag, unknown
// records kept, new ones appended, the NET_MAIL scan time, and the pointers
// SET computes from the base headers.
#include "gateway/commands/last_read.h"
#include "gateway/store/control_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <string>
#include <vector>

#include "platform/files.h"
#include "tests/gateway/pcboard_fixture.h"

namespace {

using pcboard_testing::Le16;
using pcboard_testing::Le32;
using pcboard_testing::ReadBytes;
using pcboard_testing::WriteBase;
using pcboard_testing::WriteBytes;

// 20 tag bytes as given, zero-filled, then the three numbers.
std::string Record(std::string tag, std::int32_t lastRead, std::int32_t exported, std::int32_t imported) {
  tag.resize(20, '\0');
  return tag + Le32(std::uint32_t(lastRead)) + Le32(std::uint32_t(exported)) + Le32(std::uint32_t(imported));
}

// NET_MAIL with a scan time in bytes 16-19.
std::string NetmailTag(std::uint16_t date, std::uint16_t time) {
  return std::string("NET_MAIL", 8) + std::string(8, '\0') + Le16(date) + Le16(time);
}

constexpr std::uint16_t kDec3Date = 6531;   // 1992-12-03
constexpr std::uint16_t kDec3Time = 9107;   // 04:28:38

class ControlFileTest : public pcboard_testing::GatewayTest {
 protected:
  int Netmail() { return ctx.cfg.NetmailArea(); }
};

TEST_F(ControlFileTest, MissingFileIsCreatedEmpty) {
  gateway::ReadControlFile(ctx);
  EXPECT_EQ(Out(), "Reading last read pointers...\n");
  ASSERT_TRUE(platform::FileExists("MARLOCK.CNF"));
  EXPECT_EQ(ReadBytes("MARLOCK.CNF"), "");
  for (const gateway::AreaRecord& area : ctx.cfg.areas) EXPECT_EQ(area.lastRead, 0);
}

TEST_F(ControlFileTest, KeepsUnknownRecordsAndAppendsNewOnes) {
  // Bytes after the zero of a tag stay as they stand.
  const std::string cechoTag = std::string("C_ECHO\0\x11\x22\x33", 10);
  const std::string file = Record(cechoTag, 51, 7, 9) + Record("OLD_ECHO", 5, 6, 7) +
                           Record(NetmailTag(kDec3Date, kDec3Time), 4, 0, 2);
  for (std::int16_t mode : {gateway::kTossPcboard, gateway::kTossBoth, gateway::kTossFrontDoor}) {
    SCOPED_TRACE(mode);
    WriteBytes("MARLOCK.CNF", file);
    ctx.cfg.netTossMode = mode;
    ctx.cfg.lastMsgScan = 0;
    for (gateway::AreaRecord& area : ctx.cfg.areas) area.lastRead = area.totalExported = area.totalImported = 0;

    gateway::ReadControlFile(ctx);
    EXPECT_EQ(Area(0).lastRead, 51);
    EXPECT_EQ(Area(0).totalExported, 7);
    EXPECT_EQ(Area(0).totalImported, 9);
    EXPECT_EQ(Area(Netmail()).lastRead, 4);
    EXPECT_EQ(Area(Netmail()).totalImported, 2);
    EXPECT_EQ(Area(2).lastRead, 0);
    const bool scans = mode != gateway::kTossFrontDoor;
    EXPECT_EQ(ctx.cfg.lastMsgScan, scans ? (std::uint32_t(kDec3Date) << 16 | kDec3Time) : 0u);

    Area(0).lastRead = 60;
    Area(0).totalExported = 8;
    Area(2).lastRead = 5;
    Area(2).totalImported = 1;
    Area(Netmail()).lastRead = 6;
    ctx.cfg.lastMsgScan = std::uint32_t(6849) << 16 | 25558;
    gateway::WriteControlFile(ctx);

    const std::string expected =
        Record(cechoTag, 60, 8, 9) + Record("OLD_ECHO", 5, 6, 7) +
        Record(scans ? NetmailTag(6849, 25558) : NetmailTag(kDec3Date, kDec3Time), 6, 0, 2) +
        Record("D_ECHO", 0, 0, 0) + Record("E_ECHO", 5, 0, 1) + Record("LOST_MAIL", 0, 0, 0);
    EXPECT_EQ(ReadBytes("MARLOCK.CNF"), expected);
  }
  EXPECT_EQ(Out(),
            "Reading last read pointers...\n\nWriting last read pointers...\n"
            "Reading last read pointers...\n\nWriting last read pointers...\n"
            "Reading last read pointers...\n\nWriting last read pointers...\n");
}

TEST_F(ControlFileTest, NewNetmailRecordCarriesTheScanTimeUnlessFrontDoorTosses) {
  for (std::int16_t mode : {gateway::kTossPcboard, gateway::kTossFrontDoor}) {
    WriteBytes("MARLOCK.CNF", "");
    ctx.cfg.netTossMode = mode;
    ctx.cfg.lastMsgScan = std::uint32_t(kDec3Date) << 16 | kDec3Time;
    gateway::WriteControlFile(ctx);
    const std::string tag = mode == gateway::kTossPcboard ? NetmailTag(kDec3Date, kDec3Time) : "NET_MAIL";
    EXPECT_EQ(ReadBytes("MARLOCK.CNF").substr(3 * 32, 32), Record(tag, 0, 0, 0)) << mode;
  }
}

TEST_F(ControlFileTest, RecordCutShortEndsReadingAndIsWrittenOver) {
  // A whole C_ECHO record, then E_ECHO cut after its pointer.
  WriteBytes("MARLOCK.CNF", Record("C_ECHO", 51, 1, 2) + Record("E_ECHO", 99, 0, 0).substr(0, 24));
  gateway::ReadControlFile(ctx);
  EXPECT_EQ(Area(0).lastRead, 51);
  EXPECT_EQ(Area(2).lastRead, 0);

  Area(2).lastRead = 7;
  gateway::WriteControlFile(ctx);
  const std::string written = ReadBytes("MARLOCK.CNF");
  ASSERT_EQ(written.size(), 5u * 32);
  EXPECT_EQ(written.substr(32, 32), Record("D_ECHO", 0, 0, 0));
  EXPECT_EQ(written.substr(64, 32), Record("E_ECHO", 7, 0, 0));

  // Read back, every record is in step again.
  Area(2).lastRead = 0;
  gateway::ReadControlFile(ctx);
  EXPECT_EQ(Area(2).lastRead, 7);
}

// The newest bundle character of each name: written in place, or after the
// last whole record; the area records and SET leave it as it stands.
TEST_F(ControlFileTest, BundleCharactersAreKeptByNameBesideThePointers) {
  const std::string day = std::string("MO\0\0", 4);
  WriteBytes("MARLOCK.CNF", Record("C_ECHO", 51, 7, 9) + Record("\x01" "BUNDLE 0000fffb", 3, 0, 0).substr(0, 24) +
                                std::string("TU\0\0", 4) + Le32(0) + std::string("cut", 3));
  EXPECT_FALSE(gateway::RecordedBundleCharacter(ctx, "P0000003"));
  const auto found = gateway::RecordedBundleCharacter(ctx, "0000fffb");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->index, 3);
  EXPECT_EQ(found->daySuffix, "TU");

  gateway::RecordBundleCharacter(ctx, "0000fffb", {35, "MO"});
  gateway::RecordBundleCharacter(ctx, "P0000003", {0, "MO"});
  const std::string expected = Record("C_ECHO", 51, 7, 9) + Record("\x01" "BUNDLE 0000fffb", 35, 0, 0).substr(0, 24) +
                               day + Le32(0) + Record("\x01" "BUNDLE P0000003", 0, 0, 0).substr(0, 24) + day + Le32(0);
  EXPECT_EQ(ReadBytes("MARLOCK.CNF"), expected) << "the record cut short at the end is written over";
  EXPECT_EQ(gateway::RecordedBundleCharacter(ctx, "0000fffb")->index, 35);

  gateway::ReadControlFile(ctx);
  Area(0).lastRead = 60;
  gateway::WriteControlFile(ctx);
  std::string written = ReadBytes("MARLOCK.CNF");
  EXPECT_EQ(written.substr(32, 64), expected.substr(32, 64));
  EXPECT_EQ(gateway::RecordedBundleCharacter(ctx, "P0000003")->daySuffix, "MO");
}

TEST_F(ControlFileTest, DamagedPacketNameCounterIsTakenWithoutOverflow) {
  // The record of the run's minute holds a counter at the top of the range
  // (found by fuzzing: start plus count overflowed).
  constexpr std::uint32_t kMinute = 31204;
  WriteBytes("MARLOCK.CNF", Record("\x01PACKET NAMES", kMinute, INT32_MAX, 0));
  EXPECT_EQ(gateway::ReservePacketCounters(ctx, kMinute, 10, 4), INT32_MAX);
  EXPECT_EQ(ReadBytes("MARLOCK.CNF"), Record("\x01PACKET NAMES", kMinute, INT32_MIN + 3, 0));
  // The next run of the minute starts from its second again.
  EXPECT_EQ(gateway::ReservePacketCounters(ctx, kMinute, 10, 4), 10);
}

class ListTest : public ControlFileTest {
 protected:
  ListTest() {
    Area(0).lastRead = 51;
    Area(Netmail()).lastRead = 4;
    Area(Netmail() + 1).lastRead = 9;
  }
  const std::string kHead =
      "AREA listing\n\n"
      " Area No.   Area Name            Lastread pointer Type\n"
      "----------  -------------------  ---------------- -------\n";
  const std::string kDashes = "----------  -------------------  ---------------- -------\n";
};

TEST_F(ListTest, ListAllShowsEveryAreaWithItsPointerMinusOne) {
  gateway::ListAreas(ctx, "all");
  EXPECT_EQ(Out(), kHead +
                       "    1       C_ECHO                        50      In/Out\n"
                       "    2       D_ECHO                        -1      Transit\n"
                       "    3       E_ECHO                        -1      In/Out\n"
                       "    0       NET_MAIL                       3      In/Out\n"
                       "    0       LOST_MAIL                      8      In\n" +
                       kDashes);
}

TEST_F(ListTest, ListOneAreaByItsTagInAnyCase) {
  gateway::ListAreas(ctx, "c_Echo");
  EXPECT_EQ(Out(), kHead + "    1       C_ECHO                        50      In/Out\n" + kDashes);
}

TEST_F(ListTest, UnknownAreaEndsTheRun) {
  ExpectExit(1, [&] { gateway::ListAreas(ctx, "x_echo"); });
  EXPECT_EQ(Out(), kHead);
  EXPECT_EQ(console.err, "ERROR: Unknown area X_ECHO in LIST command!\n\a");
}

class SetTest : public ControlFileTest {
 protected:
  SetTest() {
    WriteBase("cecho/MSGS", 80, 1, 80);
    WriteBase("eecho/MSGS", 12, 1, 12);
    WriteBase("matrix/MATRIX", 3, 1, 3);
    WriteBytes("MARLOCK.CNF", "");
  }

  void Set(const std::string& name, const std::string& value) {
    ExpectExit(0, [&] { gateway::SetLastRead(ctx, name, value); });
  }

  // The pointer stored for the record at position `record`.
  std::int32_t StoredPointer(int record) {
    const std::string bytes = ReadBytes("MARLOCK.CNF").substr(std::size_t(record) * 32 + 20, 4);
    return std::int32_t(std::uint8_t(bytes[0]) | std::uint8_t(bytes[1]) << 8 | std::uint8_t(bytes[2]) << 16 |
                        std::uint32_t(std::uint8_t(bytes[3])) << 24);
  }
};

TEST_F(SetTest, SetsOneAreaFromItsBaseHeader) {
  struct Case {
    std::string value;
    std::int32_t message;
  };
  // The base holds messages 1 to 80; the last read message is 50.
  const std::vector<Case> cases = {
      {"100", 80}, {"TOP", 80}, {"top", 80}, {"5", 5},   {"0", 0},
      {"-10", 40}, {"-50", 0},  {"-60", 0},  {"abc", 0},
  };
  for (const Case& c : cases) {
    Area(0).lastRead = 51;
    console.out.clear();
    Set("c_echo", c.value);
    EXPECT_EQ(Out(), "C_ECHO              : Last read pointer is SET to " + std::to_string(c.message) +
                         "\n\nWriting last read pointers...\n")
        << c.value;
    EXPECT_EQ(Area(0).lastRead, c.message + 1) << c.value;
    EXPECT_EQ(StoredPointer(0), c.message + 1) << c.value;
  }
}

TEST_F(SetTest, SetAllReachesTheNetmailAreaButNotLostMail) {
  ctx.cfg.networkMode = 1;   // every base is locked and released in turn
  struct Case {
    std::string value;
    std::vector<std::int32_t> messages;   // C_ECHO, D_ECHO, E_ECHO, NET_MAIL
  };
  const std::vector<Case> cases = {{"0", {0, 0, 0, 0}}, {"100", {80, 0, 12, 3}}};
  for (const Case& c : cases) {
    Area(Netmail() + 1).lastRead = 9;
    console.out.clear();
    Set("ALL", c.value);
    std::string expected;
    const char* tags[] = {"C_ECHO              : ", "D_ECHO              : ", "E_ECHO              : ",
                          "NET_MAIL            : "};
    for (int i = 0; i < 4; ++i) {
      expected += std::string(tags[i]) + "Last read pointer is SET to " + std::to_string(c.messages[i]) + "\n";
      EXPECT_EQ(Area(i).lastRead, c.messages[i] + 1) << c.value << " " << i;
      EXPECT_EQ(StoredPointer(i), c.messages[i] + 1) << c.value << " " << i;
    }
    EXPECT_EQ(Out(), expected + "\nWriting last read pointers...\n");
    EXPECT_EQ(Area(Netmail() + 1).lastRead, 9);
    EXPECT_EQ(StoredPointer(4), 9);
  }
  EXPECT_EQ(env.Sleeps(), 0);
}

TEST_F(SetTest, UnknownAreaEndsTheRunWithoutWriting) {
  for (const std::string name : {"x_echo", "LOST_MAIL"}) {
    console.err.clear();
    ExpectExit(1, [&] { gateway::SetLastRead(ctx, name, "0"); });
    std::string upper = name;
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(console.err, "ERROR: Unknown area " + upper + " in SET command!\n\n\a");
  }
  EXPECT_EQ(ReadBytes("MARLOCK.CNF"), "");
}

// Sets the modification time of a file to a local date and time.
void Touch(const std::string& path, int year, int month, int day, int hour, int minute, int second) {
  WriteBytes(path, "x");
  std::tm tm = {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const timespec times[2] = {{std::mktime(&tm), 0}, {std::mktime(&tm), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST_F(SetTest, TopOnNetmailMovesTheScanTimeToTheNewestStoredMessage) {
  Touch("mail/1.MSG", 1993, 1, 10, 10, 0, 0);
  Touch("mail/7.msg", 1993, 6, 1, 12, 30, 44);   // the newest
  Touch("mail/12.MSG", 1993, 3, 1, 8, 0, 0);
  Touch("mail/99.TXT", 1994, 1, 1, 0, 0, 0);
  const std::uint32_t newest = std::uint32_t(6849) << 16 | 25558;   // 1993-06-01 12:30:44
  const std::uint32_t later = std::uint32_t(7000) << 16;
  struct Case {
    std::int16_t mode;
    std::uint32_t before;
    std::uint32_t after;
    std::int32_t nextMsgNumber;
  };
  const std::vector<Case> cases = {
      {gateway::kTossPcboard, 0, newest, 12},
      {gateway::kTossBoth, later, later, 12},       // never moves back
      {gateway::kTossFrontDoor, 0, 0, 0},           // stored messages are the mailer's
  };
  for (const Case& c : cases) {
    WriteBytes("MARLOCK.CNF", "");
    ctx.cfg.netTossMode = c.mode;
    ctx.cfg.lastMsgScan = c.before;
    ctx.nextMsgNumber = 0;
    Set("net_mail", "TOP");
    EXPECT_EQ(ctx.cfg.lastMsgScan, c.after) << c.mode;
    EXPECT_EQ(ctx.nextMsgNumber, c.nextMsgNumber) << c.mode;
    EXPECT_EQ(Area(Netmail()).lastRead, 4);
    const std::string record = ReadBytes("MARLOCK.CNF").substr(3 * 32, 32);
    const std::string tag = c.mode == gateway::kTossFrontDoor
                                ? std::string("NET_MAIL")
                                : NetmailTag(std::uint16_t(c.after >> 16), std::uint16_t(c.after));
    EXPECT_EQ(record, Record(tag, 4, 0, 0)) << c.mode;
  }
}

}  // namespace
