// The PCBoard message base: MBF numbers, opening with and without the
// NETWORK lock, appending to area bases and to MATRIX and LOST, checked byte
// by byte against bases built here.
#include "gateway/store/pcboard.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/store/control_file.h"
#include "platform/files.h"
#include "tests/gateway/pcboard_fixture.h"

namespace {

using gateway::PcbMessageFields;
using pcboard_testing::BaseHeader;
using pcboard_testing::Mbf;
using pcboard_testing::ReadBytes;
using pcboard_testing::WriteBase;
using pcboard_testing::WriteBytes;
using ::testing::HasSubstr;

std::string Bytes(const gateway::MbfBytes& b) { return std::string(b.begin(), b.end()); }

// The text must fit: a longer one makes the unsigned width - text.size() wrap round, and
// std::string then throws instead of cutting. Callers pass names already cut to their field.
std::string Pad(const std::string& text, std::size_t width) {
  return text + std::string(width - text.size(), ' ');
}

// The 128 header bytes the gateway should write; byte 122 marks what it
// imported.
std::string ExpectedHeader(char status, std::uint32_t number, int blockCount, const std::string& date,
                           const std::string& time, const std::string& to, const std::string& from,
                           const std::string& subject) {
  // The offsets add up as 1 status, 4 number, 4 zero bytes, block count at byte 9, date at 10,
  // time at 18, to-name at 23, from-name at 58, subject at 83 and the 0xE1 mark at 120. The three
  // marks and five zero bytes fill the record to 128, so a field of another width shifts
  // everything after it.
  std::string h;
  h += status;
  h += Mbf(number);
  h += std::string(4, '\0');
  // The count takes in the header record itself, so a message with one text record has 2 here. It
  // is one unsigned byte on disk, which limits it to 255.
  h += char(blockCount);
  h += date;
  h += time;
  h += Pad(to, 25);
  h += std::string(4, '\0');
  h += std::string(6, ' ');
  h += Pad(from, 25);
  h += Pad(subject, 25);
  h += std::string(12, ' ');
  h += '\xE1';
  h += 'E';
  h += 'M';
  h += std::string(5, '\0');
  return h;
}

// The sender and subject are longer than the 25-byte header fields and in mixed case, so that a
// test sees both the cutting and the upper-casing. Names come out in capitals, while the subject
// keeps its case.
PcbMessageFields Fields(std::uint16_t attribute = 0) {
  PcbMessageFields f;
  f.dateTime = "03 Dec 92  04:28:39";
  f.toName = "John Doe";
  f.fromName = "Jane q. Public-Smith-Longername";
  f.subject = "Re: the quick brown fox jumps";
  f.attribute = attribute;
  return f;
}

// The last byte is the exponent, with 129 standing for 2^0; the three before it hold the fraction,
// lowest byte first, without its leading 1. For 100 the exponent is 0x87 = 135, giving 2^6 = 64,
// and 0x48 = 72 adds 72/128 of that: 64 * 1.5625 = 100.
TEST(MbfTest, ConvertsBothWays) {
  struct Case {
    std::int32_t value;
    // Built with an explicit length of 4, because the bytes contain zeros at which a plain C
    // string would end.
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x00\x00\x00\x00", 4)},       {1, std::string("\x00\x00\x00\x81", 4)},
      {2, std::string("\x00\x00\x00\x82", 4)},       {3, std::string("\x00\x00\x40\x82", 4)},
      {100, std::string("\x00\x00\x48\x87", 4)},     {4095, std::string("\x00\xF0\x7F\x8C", 4)},
      {8388608, std::string("\x00\x00\x00\x98", 4)}, {16777215, std::string("\xFF\xFF\x7F\x98", 4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Bytes(gateway::LongToMbf(c.value)), c.bytes) << c.value;
    EXPECT_EQ(gateway::MbfToLong(reinterpret_cast<const std::uint8_t*>(c.bytes.data())), c.value) << c.value;
  }
  // Steps through 1, 4, 13, 40 and so on up to 7174453, patterns of many set bits that the table
  // lacks. The largest n * 3 + 1 stays below 2^26, so the loop cannot overflow. Comparing with the
  // fixture's Mbf as well catches an error that both conversions share and that a round trip would
  // hide.
  for (std::int32_t n = 1; n < (1 << 24); n = n * 3 + 1) {
    const gateway::MbfBytes b = gateway::LongToMbf(n);
    EXPECT_EQ(gateway::MbfToLong(b.data()), n);
    EXPECT_EQ(Bytes(b), Mbf(std::uint32_t(n)));
  }
}

// A base on disk may hold any four bytes, so the reader has to give a number for each pattern:
// fractions are dropped, values below 1 become 0, and values too large are held at 16777215, the
// largest that 24 bits of fraction can give exactly. Without that limit 2^31 would not fit the
// signed result.
TEST(MbfTest, ReadsOddBytesSafely) {
  struct Case {
    std::string bytes;
    std::int32_t value;
  };
  const std::vector<Case> cases = {
      {std::string("\xFF\xFF\xFF\x80", 4), 0},         // exponent 128: below 1
      {std::string("\x12\x34\x56\x00", 4), 0},         // exponent 0
      {std::string("\x00\x00\x80\x81", 4), 1},         // the sign bit is ignored
      {std::string("\x00\x00\x40\x81", 4), 1},         // 1.5 truncates
      {std::string("\x00\x00\x00\xA0", 4), 16777215},  // 2^31: beyond what a base holds
      {std::string("\xFF\xFF\xFF\xFF", 4), 16777215},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(gateway::MbfToLong(reinterpret_cast<const std::uint8_t*>(c.bytes.data())), c.value);
  }
}

// The day and month change places and the seconds are dropped. The results keep their widths of 8
// and 5 whatever the input, with blanks for what is absent, since a shorter string would shift the
// later fields of the message header. An unknown month gives 13.
TEST(PacketDateTest, ConvertsToPcboardDateAndTime) {
  struct Case {
    std::string packet;
    std::string date;
    std::string time;
  };
  const std::vector<Case> cases = {
      {"03 Dec 92  04:28:39", "12-03-92", "04:28"},
      {"29 Feb 00  23:59:59", "02-29-00", "23:59"},
      {"01 Jan 93 17:05:00", "01-01-93", "17:05"},   // one blank before the time
      {"15 dec 92  10:00:00", "13-15-92", "10:00"},  // month names are case-sensitive
      {"15 Xyz 92  10:00:00", "13-15-92", "10:00"},
      {"03 Dec", "12-03-  ", "     "},                 // nothing read past the end
      {"", "13-  -  ", "     "},
  };
  for (const Case& c : cases) {
    const gateway::PcbDate d = gateway::ConvertPacketDate(c.packet);
    EXPECT_EQ(d.date, c.date) << c.packet;
    EXPECT_EQ(d.time, c.time) << c.packet;
  }
}

// Adds nothing to GatewayTest but a suite name; the set-up, the context and the helpers all come
// from there.
class PcboardTest : public pcboard_testing::GatewayTest {};

// Follows two messages from append to disk: the counts in the file header, the message headers,
// the blank-padded text records, the index entries and the area's pointer.
TEST_F(PcboardTest, AppendsToANewEmptyBase) {
  // A DOS-style path in another letter case than the files on disk.
  Area(0).basePath = "Data\\CEcho";
  WriteBase("data/cecho/msgs");
  // The index gets its extension in lower case, so that the open has to find this file too without
  // regard to case.
  std::rename("data/cecho/msgs.NDX", "data/cecho/msgs.ndx");

  // The import passes no pointer for the next message to read; that argument matters to the export
  // open, which reads and corrects it.
  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
  EXPECT_EQ(ctx.bases.openArea, 0);
  const std::string shortText = "Hello\xE3World";
  const std::string longText(256, 'x');
  // Attribute 0x0001 has to come out as status '*', and 0x0100 on the next message as a blank.
  gateway::AppendMessage(ctx, Fields(0x0001), shortText);
  gateway::AppendMessage(ctx, Fields(0x0100), longText);
  gateway::CloseBase(ctx);

  const std::string messages = ReadBytes("data/cecho/msgs");
  // Seven records: the file header, then header and one text record for the first message, then
  // header and three text records for the second.
  ASSERT_EQ(messages.size(), 128u * 7);
  // The lowest number stays 0, as the base was created, while the highest number and the count of
  // messages both become 2.
  EXPECT_EQ(messages.substr(0, 128), Mbf(2) + std::string(4, '\0') + Mbf(2) + std::string(116, ' '));
  EXPECT_EQ(messages.substr(128, 128),
            ExpectedHeader('*', 1, 2, "12-03-92", "04:28", "JOHN DOE", "JANE Q. PUBLIC-SMITH-LONG",
                           "Re: the quick brown fox j"));
  EXPECT_EQ(messages.substr(256, 128), shortText + std::string(128 - shortText.size(), ' '));
  // 256 bytes: two full text records and one of blanks.
  EXPECT_EQ(messages.substr(384, 128),
            ExpectedHeader(' ', 2, 4, "12-03-92", "04:28", "JOHN DOE", "JANE Q. PUBLIC-SMITH-LONG",
                           "Re: the quick brown fox j"));
  EXPECT_EQ(messages.substr(512), longText + std::string(128, ' '));

  const std::string index = ReadBytes("data/cecho/msgs.ndx");
  ASSERT_EQ(index.size(), 16384u);
  // An entry holds the record number of a message header, counted from 1: the header at byte 128
  // is record 2, the one at byte 384 is record 4. With a lowest number of 0, message 1 belongs at
  // byte 4, so the first four bytes stay zero.
  EXPECT_EQ(index.substr(0, 12), std::string(4, '\0') + Mbf(2) + Mbf(4));
  EXPECT_EQ(index.find_first_not_of('\0', 12), std::string::npos);

  // One past the highest message, 2 + 1: an export starting from here finds nothing new, so what
  // was just imported is not sent out again.
  EXPECT_EQ(Area(0).lastRead, 3);
  EXPECT_EQ(ctx.bases.openArea, -1);
  EXPECT_EQ(Out(), "\n");

  // Reads the second message's header back, at byte 384, to show that the decoder agrees with what
  // the append wrote.
  const gateway::PcbMessageHeader h =
      gateway::DecodeMessageHeader(reinterpret_cast<const std::uint8_t*>(messages.data()) + 384);
  EXPECT_EQ(h.messageNumber, 2);
  EXPECT_EQ(h.blockCount, 4);
  EXPECT_EQ(h.status, ' ');
  EXPECT_EQ(h.toName, Pad("JOHN DOE", 25));
}

// A block count of 255 leaves 254 text records after the header, or 254 * 128 = 32512 bytes. The
// rest of the 40000 is dropped, so that the count still describes the records that follow it.
TEST_F(PcboardTest, CutsTextsLongerThanBlockCountCanDescribe) {
  WriteBase("cecho/MSGS");
  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
  std::string text(40000, 'a');
  // The two letters sit on the last two bytes of the last record allowed, 32510 and 32511. The 'y'
  // has to survive and the 'z' to give way to a blank: the text ends with at least one blank, just
  // as a text of exactly 256 bytes gets a third record.
  text.replace(32510, 2, "yz");
  gateway::AppendMessage(ctx, Fields(), text);
  gateway::CloseBase(ctx);

  const std::string messages = ReadBytes("cecho/MSGS");
  ASSERT_EQ(messages.size(), 128u + 255 * 128);
  EXPECT_EQ(std::uint8_t(messages[128 + 9]), 255);
  EXPECT_EQ(messages.substr(256 + 32509, 3), "ay ");
}

// The k of the name is the message number less the lowest number, not the number itself. Both
// cases start with a lowest number of 1, so the new message 4096 belongs at 4 * 4095 = 16380 and
// the new message 4 at 4 * 3 = 12.
TEST_F(PcboardTest, KeepsEntryKAtByte4KWhileTheIndexGrows) {
  struct Case {
    std::uint32_t high, low;
    std::size_t indexSize;
    std::size_t firstEntry;
    // The index grows in steps of 16384 bytes. In both cases the size ends one step past the end
    // of the first new entry: 16384 + 16384 and 16 + 16384.
    std::size_t sizeAfter;
  };
  const std::vector<Case> cases = {
      {4095, 1, 16384, 16380, 32768},   // the second entry falls at the end: one step more
      {3, 1, 4, 12, 16 + 16384},        // an index shorter than the header says
  };
  for (const Case& c : cases) {
    WriteBase("cecho/MSGS", c.high, c.low, c.high - c.low + 1, c.indexSize);
    Area(0).lastRead = std::int32_t(c.high + 1);   // every message exported
    ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
    gateway::AppendMessage(ctx, Fields(), "one");
    gateway::AppendMessage(ctx, Fields(), "two");
    gateway::CloseBase(ctx);

    const std::string index = ReadBytes("cecho/MSGS.NDX");
    ASSERT_EQ(index.size(), c.sizeAfter) << c.high;
    // Records 2 and 4 although the numbers are far higher: the message file built here has no
    // records behind its header, and entries give places in the file, not message numbers.
    EXPECT_EQ(index.substr(c.firstEntry, 8), Mbf(2) + Mbf(4)) << c.high;
    // The space gained by growing must be zero, which is how an unused entry reads; leftover bytes
    // would look like messages.
    EXPECT_EQ(index.find_first_not_of('\0', c.firstEntry + 8), std::string::npos) << c.high;
    EXPECT_EQ(ReadBytes("cecho/MSGS").substr(0, 12), Mbf(c.high + 2) + Mbf(c.low) + Mbf(c.high - c.low + 3));
    // Two messages were added and the pointer is again one past the highest, high + 2 + 1.
    EXPECT_EQ(Area(0).lastRead, std::int32_t(c.high + 3));
  }
}

// The file is 132 bytes long, not a whole number of records. Index entries can name a place only
// by its record, so the append has to go on at byte 256, record 3, and leave the four odd bytes
// where they are.
TEST_F(PcboardTest, StartsAMessageOnARecordBoundaryAfterAnOddTail) {
  WriteBase("cecho/MSGS");
  WriteBytes("cecho/MSGS", BaseHeader(0, 0, 0) + "junk");
  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
  gateway::AppendMessage(ctx, Fields(), "text");
  gateway::CloseBase(ctx);

  const std::string messages = ReadBytes("cecho/MSGS");
  ASSERT_EQ(messages.size(), 128u * 4);
  EXPECT_EQ(messages.substr(128, 4), "junk");
  EXPECT_EQ(std::uint8_t(messages[256 + 120]), 0xE1);
  EXPECT_EQ(ReadBytes("cecho/MSGS.NDX").substr(4, 4), Mbf(3));
}

// Result 1 means nothing to read, with both files closed again; 0 means the base is open. The
// index then stands at 4 * (next - low), so 20 gives 4 * (20 - 10) = 40.
TEST_F(PcboardTest, ExportOpenPositionsTheIndexAtTheNextMessage) {
  struct Case {
    std::int32_t lastRead;
    int result;
    std::int32_t lastReadAfter;
    std::int64_t indexPosition;
  };
  // Messages 10 to 20; the index holds 8 bytes only.
  const std::vector<Case> cases = {
      {21, 1, 21, 0},   // nothing new
      {3, 0, 10, 0},    // below lowMessage: raised to it
      {10, 0, 10, 0},
      {20, 0, 20, 40},  // beyond the end of the short index: readers find nothing there
  };
  for (const Case& c : cases) {
    WriteBase("cecho/MSGS", 20, 10, 11, 8);
    Area(0).lastRead = c.lastRead;
    // The area's own pointer is passed, so a value below the lowest message is corrected in the
    // area itself: 3 becomes 10.
    EXPECT_EQ(gateway::OpenBase(ctx, 0, &Area(0).lastRead, gateway::kExportRead), c.result) << c.lastRead;
    EXPECT_EQ(Area(0).lastRead, c.lastReadAfter);
    // The export has a slot of its own for its base, apart from the append bases, which is why
    // openArea is still -1 at the end.
    gateway::BaseFiles& base = ctx.bases.readBase;
    if (c.result == 1) {
      EXPECT_FALSE(base.messages.IsOpen());
      EXPECT_FALSE(base.index.IsOpen());
      continue;
    }
    EXPECT_EQ(base.highMessage, 20);
    EXPECT_EQ(base.lowMessage, 10);
    EXPECT_EQ(base.index.Tell(), c.indexPosition);
    EXPECT_FALSE(base.locked);
    gateway::CloseReadBase(ctx);
    EXPECT_FALSE(base.messages.IsOpen());
  }
  EXPECT_EQ(ctx.bases.openArea, -1);
}

// An empty file has no header to take the counts from. Going on with counts of 0 would number new
// messages from 1 again, so each of the three modes has to end the run, with no area left marked
// as open.
TEST_F(PcboardTest, UnreadableHeaderEndsTheRun) {
  for (gateway::BaseMode mode : {gateway::kExportRead, gateway::kImportAppend, gateway::kHeaderRead}) {
    WriteBase("cecho/MSGS");
    WriteBytes("cecho/MSGS", "");
    // The console gathers output over the whole test; without clearing it the second mode would be
    // compared with two error messages.
    console.err.clear();
    std::int32_t next = 0;
    ExpectExit(1, [&] { gateway::OpenBase(ctx, 0, &next, mode); });
    EXPECT_EQ(console.err, "Cannot read from cecho/MSGS\n\a: No data available\n") << mode;
    EXPECT_EQ(ctx.bases.openArea, -1);
  }
}

// Another open holds the lock bytes throughout, yet the import opens at once, without a wait or a
// retry message.
TEST_F(PcboardTest, NetworkOffTakesNoLock) {
  WriteBase("cecho/MSGS");
  platform::File other = platform::File::Open("cecho/MSGS", "r+b");
  ASSERT_TRUE(other.TryLock(16, 6));
  console.Write("C_ECHO              : ");
  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
  EXPECT_FALSE(gateway::UseAppendBase(ctx, 0).locked);
  gateway::CloseBase(ctx);
  EXPECT_EQ(env.Sleeps(), 0);
  EXPECT_EQ(Out(), "C_ECHO              : \n");
}

// The lock has to keep out a second open in the same process, so it must belong to the open file
// and not to the process. Import and header read hold it until they close; other probes the bytes
// and must give them back each time, or the next open would find them taken.
TEST_F(PcboardTest, LockHeldWhileOpenAndReleasedOnClose) {
  ctx.cfg.networkMode = 1;
  WriteBase("cecho/MSGS");
  platform::File other = platform::File::Open("cecho/MSGS", "r+b");

  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
  EXPECT_FALSE(other.TryLock(16, 6));
  // Bytes 0 to 15 hold the counts and must stay free, so that another program locking them is not
  // held up.
  EXPECT_TRUE(other.TryLock(0, 16));   // only bytes 16-21
  other.Unlock(0, 16);
  gateway::CloseBase(ctx);
  EXPECT_TRUE(other.TryLock(16, 6));
  other.Unlock(16, 6);

  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kHeaderRead), 0);
  EXPECT_FALSE(other.TryLock(16, 6));
  gateway::CloseReadBase(ctx);
  EXPECT_TRUE(other.TryLock(16, 6));
  other.Unlock(16, 6);

  // The export read takes no lock.
  std::int32_t next = 0;
  ASSERT_EQ(gateway::OpenBase(ctx, 0, &next, gateway::kExportRead), 0);
  EXPECT_TRUE(other.TryLock(16, 6));
  gateway::CloseReadBase(ctx);
  EXPECT_EQ(env.Sleeps(), 0);
}

// Each failed attempt is followed by a wait of 1000 ms, 29 in all, before the run ends with exit
// code 1. The count on the screen is the last one reached, and the area must not be left marked as
// open.
TEST_F(PcboardTest, LockHeldByAnotherOpenFailsAfter29Attempts) {
  ctx.cfg.networkMode = 1;
  WriteBase("cecho/MSGS");
  platform::File other = platform::File::Open("cecho/MSGS", "r+b");
  ASSERT_TRUE(other.TryLock(16, 6));
  console.Write("C_ECHO              : ");

  ExpectExit(1, [&] { gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend); });
  EXPECT_EQ(env.Sleeps(), 29);
  EXPECT_EQ(env.SleptMilliseconds(), 29 * 1000);
  EXPECT_EQ(Out(), "C_ECHO              : Cannot lock message base, retry (29)...\n");
  // Just the start is compared, as the text after the colon is the system's own.
  EXPECT_THAT(console.err, ::testing::StartsWith("Cannot lock cecho/MSGS\n\a: "));
  EXPECT_EQ(ctx.bases.openArea, -1);
}

TEST_F(PcboardTest, LockHeldByAnotherProcessFailsAfter29Attempts) {
  ctx.cfg.networkMode = 1;
  // Brings the 29 waits down to 29 * 5 = 145 ms in all, and shows that the interval is taken from
  // the context.
  ctx.lockRetryMilliseconds = 5;
  WriteBase("cecho/MSGS");
  // The first pipe tells the parent whether the child got the lock, the second keeps the child,
  // and with it the lock, in place until the parent has finished its attempts.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child has to leave through _exit: returning would run the rest of the tests a second time
  // in the copied process.
  if (child == 0) {
    platform::File held = platform::File::Open("cecho/MSGS", "r+b");
    char c = held.TryLock(16, 6) ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has tried for the lock. Without this the parent might open the base
  // first and find it free.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  ExpectExit(1, [&] { gateway::OpenBase(ctx, 0, nullptr, gateway::kHeaderRead); });
  EXPECT_EQ(env.Sleeps(), 29);
  EXPECT_EQ(env.SleptMilliseconds(), 29 * 5);
  EXPECT_EQ(Out(), "Cannot lock message base, retry (29)...\n");
  EXPECT_THAT(console.err, ::testing::StartsWith("Cannot lock cecho/MSGS\n\a: "));

  (void)!::write(release[1], "x", 1);
  // The child ends once it has read the release byte; waiting for it keeps it from being left
  // behind as a zombie.
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// A clock whose third wait frees the lock held by another open.
class ReleasingEnv : public platform::FixedEnv {
 public:
  // Keeps a reference, so the file must outlive this clock.
  explicit ReleasingEnv(platform::File& holder) : holder_(holder) {}
  void SleepMilliseconds(int ms) override {
    // The wait is counted before the comparison below, so the lock is freed during the third wait
    // and the attempt that follows succeeds, with Sleeps() at 3.
    FixedEnv::SleepMilliseconds(ms);
    if (Sleeps() == 3) holder_.Unlock(16, 6);
  }

 private:
  platform::File& holder_;
};

// Needs a context of its own, since the clock is handed over when a context is made; the
// configuration is copied and the network lock switched on for this run alone.
TEST_F(PcboardTest, LockFreedDuringTheRetriesIsTakenAndTheLineCleared) {
  WriteBase("cecho/MSGS");
  platform::File other = platform::File::Open("cecho/MSGS", "r+b");
  ASSERT_TRUE(other.TryLock(16, 6));
  ReleasingEnv releasing(other);
  platform::CapturedConsole screen;
  gateway::Context run(releasing, screen);
  run.cfg = ctx.cfg;
  run.cfg.networkMode = 1;

  screen.Write("C_ECHO              : ");
  ASSERT_EQ(gateway::OpenBase(run, 0, nullptr, gateway::kImportAppend), 0);
  EXPECT_TRUE(gateway::UseAppendBase(run, 0).locked);
  EXPECT_EQ(releasing.Sleeps(), 3);
  screen.Write(" done");
  screen.Flush();
  // The retry text must be gone and the cursor back behind the area's name, so that later output
  // goes on as if there had been no wait.
  EXPECT_EQ(screen.out, "C_ECHO              :  done");
  gateway::CloseBase(run);
}

// One special base is open at a time. A message for the other closes the first, which prints its
// count, and AreaFix messages share MATRIX with netmail. The count runs on over the whole run, so
// the second report for MATRIX says 2, not 1.
TEST_F(PcboardTest, SpecialBasesSwitchAndReportTheirCounts) {
  WriteBase("matrix/MATRIX");
  WriteBase("lost/LOST", 7, 1, 7);
  gateway::CloseSpecialBase(ctx);   // none open: nothing happens
  EXPECT_EQ(Out(), "");

  const std::string from = "FROM: (2:5/7.0)\xE3";
  // The origin line is passed apart from the text and must end up directly before it in the first
  // text record.
  gateway::AppendSpecialMessage(ctx, gateway::kMatrixMessage, from, Fields(), "hello");
  EXPECT_EQ(ctx.bases.special, gateway::kMatrixBase);
  gateway::AppendSpecialMessage(ctx, gateway::kLostMessage, "AREA: X_ECHO\xE3", Fields(), "lost one");
  EXPECT_EQ(ctx.bases.special, gateway::kLostBase);
  EXPECT_EQ(Out(), "\nNetMail - MATRIX    :      1\n");
  gateway::AppendSpecialMessage(ctx, gateway::kAreaFixMessage, "TO: (5/7)\xE3", Fields(), "report");
  EXPECT_EQ(ctx.bases.special, gateway::kMatrixBase);
  gateway::CloseSpecialBase(ctx);
  EXPECT_EQ(ctx.bases.special, gateway::kNoSpecialBase);
  EXPECT_EQ(Out(),
            "\nNetMail - MATRIX    :      1\n"
            "\nLostMail/Duplicates :      1\n"
            "\nNetMail - MATRIX    :      2\n");

  const std::string matrix = ReadBytes("matrix/MATRIX");
  ASSERT_EQ(matrix.size(), 128u * 5);
  EXPECT_EQ(matrix.substr(0, 12), Mbf(2) + std::string(4, '\0') + Mbf(2));
  // These fields carry attribute 0, and the status is '*' all the same, here and in LOST below.
  const std::string header = ExpectedHeader('*', 1, 2, "12-03-92", "04:28", "JOHN DOE",
                                            "JANE Q. PUBLIC-SMITH-LONG", "Re: the quick brown fox j");
  EXPECT_EQ(matrix.substr(128, 128), header);
  EXPECT_EQ(matrix.substr(256, 128), Pad(from + "hello", 128));
  EXPECT_EQ(matrix.substr(384, 10), std::string("*") + Mbf(2) + std::string(4, '\0') + char(2));
  EXPECT_EQ(matrix.substr(512, 128), Pad("TO: (5/7)\xE3report", 128));
  EXPECT_EQ(ReadBytes("matrix/MATRIX.NDX").substr(0, 12), std::string(4, '\0') + Mbf(2) + Mbf(4));

  const std::string lost = ReadBytes("lost/LOST");
  ASSERT_EQ(lost.size(), 128u * 3);
  EXPECT_EQ(lost.substr(0, 12), Mbf(8) + Mbf(1) + Mbf(8));
  EXPECT_EQ(lost.substr(128, 10), std::string("*") + Mbf(8) + std::string(4, '\0') + char(2));
  EXPECT_EQ(lost.substr(256, 128), Pad("AREA: X_ECHO\xE3lost one", 128));
  // Message 8 with a lowest number of 1 belongs at 4 * (8 - 1) = 28; the zero entry behind it
  // shows that nothing more was added.
  EXPECT_EQ(ReadBytes("lost/LOST.NDX").substr(28, 8), Mbf(2) + std::string(4, '\0'));

  // LOST is the area directly after netmail. Both pointers end one past the highest message, 2 + 1
  // and 8 + 1.
  const int netmail = ctx.cfg.NetmailArea();
  EXPECT_EQ(Area(netmail).importedCount, 2);
  EXPECT_EQ(Area(netmail).lastRead, 3);
  EXPECT_EQ(Area(netmail + 1).importedCount, 1);
  EXPECT_EQ(Area(netmail + 1).lastRead, 9);
}

}  // namespace

namespace {

using namespace pcboard_testing;

// A commit during an import writes the header counts and the pointers of
// the bases written, and leaves every other record alone.
TEST_F(GatewayTest, CommitSavesThePointersOfTheBasesWritten) {
  WriteBase("cecho/MSGS");
  WriteBase("matrix/MATRIX");
  // A control record is 32 bytes: the tag filled with zeros to 20, then three 32-bit numbers,
  // lowest byte first. The first is the area's pointer; the other two must come through the commit
  // unchanged.
  const std::string cRecord = std::string("C_ECHO") + std::string(14, '\0') + Le32(1) + Le32(7) + Le32(8);
  const std::string eRecord = std::string("E_ECHO") + std::string(14, '\0') + Le32(5) + Le32(0) + Le32(0);
  WriteBytes("MARLOCK.CNF", cRecord + eRecord);
  gateway::ReadControlFile(ctx);

  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
  gateway::AppendMessage(ctx, {"03 Dec 92  04:28:39", "ALL", "JOE", "Hi", 0}, "Text");
  gateway::AppendSpecialMessage(ctx, gateway::kMatrixMessage, "FROM: (2:5/1.0)\xE3", {"03 Dec 92  04:28:39", "SYSOP", "JOE", "Hi", 0}, "Text");
  // Nothing is visible before the commit.
  EXPECT_EQ(ReadBytes("cecho/MSGS").substr(0, 12), std::string(12, '\0'));
  // The control file must change together with the base. A pointer saved early would, after a
  // stop, speak of messages that the base's header does not yet count.
  EXPECT_EQ(ReadBytes("MARLOCK.CNF"), cRecord + eRecord);
  gateway::Commit(ctx);

  EXPECT_EQ(ReadBytes("cecho/MSGS").substr(0, 12), Mbf(1) + std::string(4, '\0') + Mbf(1));
  const std::string cnf = ReadBytes("MARLOCK.CNF");
  ASSERT_GE(cnf.size(), 3u * 32);
  // The base now holds message 1, so the pointer goes from 1 to 2, while 7 and 8 stay as they
  // were.
  EXPECT_EQ(cnf.substr(0, 32), cRecord.substr(0, 20) + Le32(2) + Le32(7) + Le32(8));
  EXPECT_EQ(cnf.substr(32, 32), eRecord);
  // Netmail had no record before and gets one with pointer 2. It is searched for, as its place in
  // the file is not part of what is tested.
  EXPECT_NE(cnf.find(std::string("NET_MAIL") + std::string(12, '\0') + Le32(2)), std::string::npos);
}

}  // namespace

namespace {

using pcboard_testing::GatewayTest;

// A run stops after its journal is written and before a base's header: the
// next run finds PCBoard has posted a message meanwhile, in the place the
// stopped run's first message was to have. The stopped run's messages are
// appended again behind PCBoard's, none lost, the base sound.
TEST_F(GatewayTest, MessagesOfAStoppedRunAreAppendedAgainBehindWhatPcboardPostedMeanwhile) {
  WriteBase("cecho/MSGS");
  ASSERT_EQ(gateway::OpenBase(ctx, 0, nullptr, gateway::kImportAppend), 0);
  gateway::AppendMessage(ctx, {"03 Dec 92  04:28:39", "ALL", "JOE", "One", 0}, "First of ours");
  gateway::AppendMessage(ctx, {"03 Dec 92  04:28:39", "ALL", "JOE", "Two", 0}, "Second of ours");
  // Works out the journal steps without writing the base's header, which is the state a run leaves
  // when it stops at this point.
  gateway::PrepareBaseCommit(ctx);
  ASSERT_FALSE(ctx.commit.steps.empty());
  const gateway::JournalStep step = ctx.commit.steps.back();
  // Drops the open files without closing the base in the regular way, and has to come before the
  // other context opens the same base. The step was copied above because it is all that the next
  // run gets from this one.
  ctx.bases = gateway::OpenBaseState{};   // the run is gone

  {
    platform::CapturedConsole quiet;
    gateway::Context pcboard(env, quiet);
    pcboard.cfg = ctx.cfg;
    gateway::PostLocalMessage(pcboard, 0, {"03 Dec 92  05:00:00", "ALL", "SYSOP", "Local", 0}, "Posted meanwhile");
    // Puts the local message into the base before the step is carried out, so the step meets a
    // base that has changed since it was prepared.
    gateway::WriteLocalPosts(pcboard);
  }

  gateway::Context next(env, console);
  next.cfg = ctx.cfg;
  gateway::ApplyBaseHeader(next, step);
  // Recovery may itself be stopped and started over, so a step already done has to be recognised.
  // Appending again would give 5 messages instead of 3.
  gateway::ApplyBaseHeader(next, step);   // twice does no harm

  const fixture_bytes::Base base = fixture_bytes::ReadBase("cecho/MSGS");
  EXPECT_EQ(base.faults, std::vector<std::string>{});
  // One message from PCBoard and two from the stopped run, with the numbers following on and the
  // local one keeping its place as the first.
  EXPECT_EQ(base.high, 3u);
  EXPECT_EQ(base.active, 3u);
  ASSERT_EQ(base.messages.size(), 3u);
  EXPECT_EQ(base.messages[0].text, "Posted meanwhile");
  EXPECT_EQ(base.messages[1].text, "First of ours");
  EXPECT_EQ(base.messages[2].text, "Second of ours");
}

}  // namespace
