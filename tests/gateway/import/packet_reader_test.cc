// The packet reader: rejected and damaged packets, the strings and control
// lines of a message, the checksum, texts beyond the buffer, which netmail
// is for this system, and that a packet is only deleted once what it carried
// is on disk.
#include "gateway/import/packet_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/gateway/import_fixture.h"

namespace {

using import_testing::Crc;
using import_testing::Echo;
using import_testing::Message;
using import_testing::Packed;
using import_testing::Packet;
using import_testing::PacketHeader;
using import_testing::ReadBase;
using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

class PacketReaderTest : public import_testing::ImportTest {};

TEST_F(PacketReaderTest, RejectsOrEndsPacketsAsTheirDamageRequires) {
  const std::string first = Message(Echo("C_ECHO", "First message\r"));
  const std::string second = Message(Echo("C_ECHO", "Second message\r"));
  struct Case {
    std::string what;
    std::string bytes;
    int result;
    std::string error;   // empty: none expected
    int imported;
  };
  const std::vector<Case> cases = {
      {"57 header bytes", PacketHeader().substr(0, 57), 1, "ERROR: Missing header in packet P0.PKT", 0},
      {"type 1", PacketHeader(1) + first + std::string(2, '\0'), 1, "ERROR: Packet P1.PKT is not type 2 !", 0},
      {"byte 19 set", PacketHeader(2, 7) + first + std::string(2, '\0'), 0, "", 1},
      {"no messages", PacketHeader() + std::string(2, '\0'), 0, "", 0},
      {"nothing after the header", PacketHeader(), 0, "", 0},
      {"no end marker", PacketHeader() + first, 0, "", 1},
      // Only the first message can lose step: a text ends only where the
      // next message's 0x02 follows its NUL.
      {"out of synchronisation", PacketHeader() + "\x03" + first.substr(1), 1,
       "ERROR: Out of synchronisation in packet P6.PKT", 0},
      {"no synchronisation lost after a text", PacketHeader() + first + "\x03" + second, 0, "", 1},
      {"cut in the fixed part", PacketHeader() + first + second.substr(0, 9), 0, "", 1},
      {"cut in the strings", PacketHeader() + first + second.substr(0, 30), 0, "", 1},
      {"cut in the text", PacketHeader() + first + second.substr(0, second.size() - 6), 0, "", 2},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const std::string name = "P" + std::to_string(i) + ".PKT";
    const int before = ctx.cfg.areas.empty() ? 0 : ctx.cfg.areas[0].importedCount;
    console.err.clear();
    EXPECT_EQ(Read(c.bytes, 2, name), c.result);
    EXPECT_EQ(ctx.cfg.areas[0].importedCount - before, c.imported);
    // A rejected packet is set aside once, as it came, never read again.
    const std::string aside = "work/P" + std::to_string(i) + ".BAD";
    EXPECT_FALSE(fs::exists("work/" + name));
    EXPECT_EQ(fs::exists(aside), c.result == 1);
    if (c.result == 1) {
      EXPECT_EQ(fixture_bytes::ReadBytes(aside), c.bytes);
      EXPECT_THAT(Log(), HasSubstr("Packet   : work/" + name + " set aside as " + aside));
    }
    if (c.error.empty()) {
      EXPECT_EQ(console.err, "");
      EXPECT_THAT(Log(), HasSubstr("\n             Packet   : " + name));
    } else {
      EXPECT_EQ(console.err, c.error + "\n\a");
      EXPECT_THAT(Log(), HasSubstr("\n             " + c.error));
      EXPECT_THAT(Log(), Not(HasSubstr("Packet   : " + name + "\n")));
    }
  }
  Finish();
  // The message cut in its text is imported as far as it came.
  const import_testing::Base base = ReadBase("cecho/MSGS");
  ASSERT_EQ(base.messages.size(), 7u);
  // The bytes after a NUL not followed by 0x02 belong to the text before.
  EXPECT_EQ(base.messages[2].text, "First message\xE3\xE3");
  EXPECT_EQ(base.messages.back().text, "Second mes\xE3");
}

TEST_F(PacketReaderTest, MissingPacketEndsTheRun) {
  Ready();
  ExpectExit(1, [&] { gateway::ReadPacket(ctx, "NONE.PKT", gateway::kReadImport, "work/"); });
  EXPECT_THAT(console.err, HasSubstr("Cannot open work/NONE.PKT\n"));
}

TEST_F(PacketReaderTest, SurvivesRandomBytesAfterAValidHeader) {
  std::mt19937 random(1992);
  const std::string good = Message(Echo("C_ECHO", "Hi\r"));
  for (int round = 0; round < 300; ++round) {
    std::string tail(random() % 400, '\0');
    for (char& c : tail) c = static_cast<char>(random());
    // Some rounds start with a sound message, some with the right type byte.
    if (round % 3 == 1) tail = good + tail;
    if (round % 3 == 2 && !tail.empty()) tail[0] = 2;
    const std::string name = "R" + std::to_string(round) + ".PKT";
    const int result = Read(PacketHeader() + tail, round % 2 ? 3 : 2, name);
    EXPECT_FALSE(fs::exists("work/" + name)) << round;
    EXPECT_EQ(fs::exists("work/R" + std::to_string(round) + ".BAD"), result == 1) << round;
  }
  Finish();
}

TEST_F(PacketReaderTest, ChecksumCoversStringsMsgidLinesAndTheConvertedTextStart) {
  Packed m = Echo("C_ECHO",
                  "\x01MSGID: 2:5/1 12345678\r\n\x01PID: X 1\r\x01MADE: up\rHello there, a text of more than twenty\r");
  const std::uint32_t expected =
      Crc(0, m.date + m.to + m.from + m.subject + "MSGID: 2:5/1 12345678" + "MADE: up" + "Hello there, a text ");
  for (int mode : {2, 3}) {
    EXPECT_EQ(Read(Packet({m}), mode), 0);
    EXPECT_EQ(ctx.import.message.messageChecksum, expected) << mode;
  }
}

TEST_F(PacketReaderTest, StringOfFullWidthWithoutNulEndsAtItsLimit) {
  Packed m = Echo("C_ECHO", "Text\r");
  m.to = "Abcdefghijklmnopqrstuvwxyz0123456789";   // 36 characters
  m.toHasNul = false;
  EXPECT_EQ(Read(Packet({m})), 0);
  Finish();
  const import_testing::Base base = ReadBase("cecho/MSGS");
  ASSERT_EQ(base.messages.size(), 1u);
  EXPECT_EQ(base.messages[0].to, "ABCDEFGHIJKLMNOPQRSTUVWXY");
  EXPECT_EQ(base.messages[0].from, "JANE ROE");
  EXPECT_EQ(base.messages[0].subject, "Hello");
  EXPECT_EQ(base.messages[0].text, "Text\xE3\xE3");
}

TEST_F(PacketReaderTest, ControlLinesAreKeptForForwardingAndForNetmail) {
  struct Case {
    std::string what;
    int mode;
    std::string body;
    std::string kludges;
    std::string base;   // where the text goes
    std::string text;
  };
  const std::vector<Case> cases = {
      {"echomail, IMPORT", 2, "AREA:C_ECHO\r\x01MSGID: 1\r\x01PID: 2\r\nHi\r", "", "cecho/MSGS", "Hi\xE3\xE3"},
      {"echomail, TOSS", 3, "AREA:C_ECHO\r\x01MSGID: 1\r\x01PID: 2\r\nHi\r", "\x01MSGID: 1\r\x01PID: 2\r",
       "cecho/MSGS", "Hi\xE3\xE3"},
      {"an empty control line begins the text", 3, "AREA:C_ECHO\r\n\x01\rHi", "", "cecho/MSGS", "\xE3Hi\xE3"},
      {"netmail, IMPORT", 2, "\x01INTL 2:5/7 2:5/1\r\x01MSGID: 3\rHi", "\x01INTL 2:5/7 2:5/1\r\x01MSGID: 3\r",
       "matrix/MATRIX", "FROM: (2:5/1.0)\xE3Hi\xE3"},
      {"netmail text starting like an AREA line", 2, "ARE you there?", "", "matrix/MATRIX",
       "FROM: (2:5/1.0)\xE3" "ARE you there?\xE3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packed m;
    m.body = c.body;
    EXPECT_EQ(Read(Packet({m}), c.mode), 0);
    EXPECT_EQ(ctx.import.message.kludgeBuffer, c.kludges);
    Finish();
    const import_testing::Base base = ReadBase(c.base);
    ASSERT_FALSE(base.messages.empty());
    EXPECT_EQ(base.messages.back().text, c.text);
  }
}

TEST_F(PacketReaderTest, TextKeepsStartBytesAndEndsAtItsNul) {
  // 0x02 inside a text is text; a control line without its CR ends at the
  // NUL and the next message is still found.
  std::vector<Packed> messages = {Echo("C_ECHO", "a\x02" "b\r"), Echo("C_ECHO", "\x01MSGID: 1"),
                                  Echo("C_ECHO", "Third\r")};
  EXPECT_EQ(Read(Packet(messages), 3), 0);
  Finish();
  const import_testing::Base base = ReadBase("cecho/MSGS");
  ASSERT_EQ(base.messages.size(), 3u);
  EXPECT_EQ(base.messages[0].text, "a\x02" "b\xE3\xE3");
  EXPECT_EQ(base.messages[1].text, "\xE3");
  EXPECT_EQ(base.messages[2].text, "Third\xE3\xE3");
}

TEST_F(PacketReaderTest, OverlongControlLinesDropWholeLinesThatNoLongerFit) {
  AddNode({2, 5, 20, 0}, {1});
  std::string body = "AREA:C_ECHO\r\x01MSGID: " + std::string(900, 'a') + "\r";
  std::string kept;
  for (int i = 0; i < 25; ++i) {
    const std::string line = "PID: " + std::string(31, char('A' + i));   // 38 bytes kept
    body += "\x01" + line + "\r";
    if (kept.size() + line.size() + 2 < 804) kept += "\x01" + line + "\r";
  }
  body += "\x01Z\rText\r";
  kept += "\x01Z\r";
  ASSERT_EQ(kept.size(), 21u * 38 + 3);
  Packed m;
  m.body = body;
  EXPECT_EQ(Read(Packet({m}), 3), 0);
  EXPECT_EQ(ctx.import.message.kludgeBuffer, kept);
  EXPECT_THAT(Forwarded(0), HasSubstr("AREA:C_ECHO\r" + kept + "Text\r\r\nSEEN-BY: "));
}

TEST_F(PacketReaderTest, TextBeyondTheBufferIsReportedCutAndImported) {
  std::string text;
  while (text.size() < 70000) text += std::string(70, 'x') + "\r";
  EXPECT_EQ(Read(Packet({Echo("C_ECHO", text), Echo("C_ECHO", "After\r")})), 0);
  Finish();
  EXPECT_EQ(console.err, "ERROR: Message text to long!\n\a");
  EXPECT_THAT(Log(), HasSubstr("\n             ERROR: Message text to long!"));
  const import_testing::Base base = ReadBase("cecho/MSGS");
  ASSERT_EQ(base.messages.size(), 2u);
  EXPECT_EQ(base.messages[0].blockCount, 255);   // as much as a PCBoard message holds
  EXPECT_EQ(base.messages[0].text.substr(0, 71), std::string(70, 'x') + "\xE3");
  EXPECT_EQ(base.messages[1].text, "After\xE3\xE3");
}

TEST_F(PacketReaderTest, MessagesAcrossTheEndOfAReadBlockAreReadWhole) {
  // Fillers put the start of "Second" at every offset near the end of the
  // first block the reader takes in, so that the block ends in its fixed
  // part, its strings, its AREA line, a control line, its text and its NUL.
  Packed second = Echo("C_ECHO", "\x01MSGID: 2:5/1 1\rSecond\r");
  second.subject = "Subject";
  const std::size_t fillerOverhead = Message(Echo("C_ECHO", "")).size();
  const std::size_t secondSize = Message(second).size();
  for (std::size_t shift = 0; shift <= secondSize + 1; ++shift) {
    SCOPED_TRACE(shift);
    // Fillers of about 20 KB (a text the reader takes whole) fill the
    // bytes before the start.
    const std::size_t before = gateway::kPacketBufferSize - shift - PacketHeader().size();
    const std::size_t count = before / 20000 + 1;
    std::vector<Packed> messages;
    std::size_t left = before - count * fillerOverhead;
    for (std::size_t k = count; k > 0; --k) {
      const std::size_t text = k == 1 ? left : left / k;
      messages.push_back(Echo("C_ECHO", std::string(text, 'f')));
      left -= text;
    }
    const std::size_t fillers = messages.size();
    messages.push_back(second);
    messages.push_back(Echo("C_ECHO", "Third\r"));
    ASSERT_EQ(Read(Packet(messages), 2, "S.PKT"), 0);
    EXPECT_EQ(console.err, "");
    Finish();
    const import_testing::Base base = ReadBase("cecho/MSGS");
    ASSERT_GE(base.messages.size(), fillers + 2);
    const auto& got = base.messages[base.messages.size() - 2];
    EXPECT_EQ(got.text, "Second\xE3\xE3");
    EXPECT_EQ(base.messages.back().text, "Third\xE3\xE3");
  }
}

TEST_F(PacketReaderTest, NetmailIsForThisSystemWhenAllFourPartsMatch) {
  AddAka({1, 10, 20, 3}, 1);
  AddAka({2, 5, 7, 2}, 2);
  struct Case {
    std::string what;
    std::string kludges;
    std::uint16_t net, node;
    bool forUs;
  };
  const std::vector<Case> cases = {
      {"origin, no INTL", "", 5, 7, true},
      {"TOPT of a point nobody has", "\x01TOPT 1\r", 5, 7, false},
      {"TOPT of an AKA's point", "\x01TOPT 2\r", 5, 7, true},
      {"INTL and TOPT of an AKA", "\x01INTL 1:10/20 2:5/1\r\x01TOPT 3\r", 10, 20, true},
      {"INTL of an AKA without its point", "\x01INTL 1:10/20 2:5/1\r", 10, 20, false},
      {"INTL of another zone", "\x01INTL 3:5/7 2:5/1\r", 5, 7, false},
      {"another node", "", 5, 8, false},
  };
  int matrix = 0;
  int routed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packed m;
    m.destNet = c.net;
    m.destNode = c.node;
    m.body = c.kludges + "Hi\r";
    EXPECT_EQ(Read(Packet({m})), 0);
    (c.forUs ? matrix : routed)++;
    EXPECT_EQ(ctx.cfg.areas[ctx.cfg.NetmailArea()].importedCount, matrix);
    EXPECT_EQ(std::distance(fs::directory_iterator("mail"), fs::directory_iterator()), routed);
  }
}

// A run killed after reading a packet has made nothing of it visible unless
// it committed; once it has, the packet is gone and everything it carried is
// on disk.
// binkd sends a bundle again when the session broke after the file was
// across; its packets are byte for byte those tossed before. C_ECHO has no
// duplicate check of its own, and still takes the message once: in the same
// run, in the next, and only a packet that differs is tossed again.
TEST_F(PacketReaderTest, PacketSentAgainIsTossedOnce) {
  const std::string packet = PacketHeader() + Message(Echo("C_ECHO", "Sent twice\r")) + std::string(2, '\0');
  Ready();
  auto toss = [&](const std::string& name, const std::string& bytes) {
    import_testing::WriteBytes("work/" + name, bytes);
    EXPECT_EQ(gateway::ReadPacket(ctx, name, gateway::kReadImport, "work/"), 0);
    gateway::Commit(ctx);
    EXPECT_FALSE(fs::exists("work/" + name)) << name;
  };
  toss("0001.PKT", packet);
  toss("0002.PKT", packet);                  // the same run
  ctx.import.netmailHistory = {};            // the next run reads MARLOCK.MID
  toss("0001.PKT", packet);
  std::string other = packet;
  other[16] = 1;                             // another packet of the same messages
  toss("0003.PKT", other);
  Finish();
  EXPECT_EQ(ReadBase("cecho/MSGS").messages.size(), 2u);
  EXPECT_EQ(ReadBase("lost/LOST").messages.size(), 0u);
  EXPECT_THAT(Log(), HasSubstr("Packet   : 0002.PKT was tossed before, deleted"));
  EXPECT_THAT(Log(), HasSubstr("Packet   : 0001.PKT was tossed before, deleted"));
}

TEST_F(PacketReaderTest, EverythingIsOnDiskWhenThePacketIsGone) {
  Packed forUs;
  forUs.body = "To the sysop\r";
  Packed other;
  other.destNode = 99;
  other.body = "Passing through\r";
  const std::string bytes =
      Packet({forUs, other, Echo("NOSUCH", "Lost\r"), Echo("E_ECHO", "One\r"), Echo("E_ECHO", "Two\r")});
  Ready();
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "not committed");
    import_testing::WriteBytes("work/K.PKT", bytes);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      gateway::ReadPacket(ctx, "K.PKT", gateway::kReadImport, "work/");
      if (commit) gateway::Commit(ctx);
      ::kill(::getpid(), SIGKILL);
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(fs::exists("work/K.PKT"), !commit);

    for (const auto& [path, count] : std::vector<std::pair<std::string, std::uint32_t>>{
             {"matrix/MATRIX", 1}, {"lost/LOST", 1}, {"eecho/MSGS", 2}}) {
      SCOPED_TRACE(path);
      const import_testing::Base base = ReadBase(path);
      EXPECT_EQ(base.high, commit ? count : 0);
      EXPECT_EQ(base.active, commit ? count : 0);
      EXPECT_EQ(base.messages.size(), commit ? count : 0);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator("mail"), fs::directory_iterator()), 1);
    if (!commit) {
      // The routed message waits under a name the mailer does not take, and
      // the next run throws it away with what else was not committed.
      EXPECT_TRUE(fs::exists("mail/1.MS$"));
      gateway::RecoverInterruptedRun(ctx);
      EXPECT_FALSE(fs::exists("mail/1.MS$"));
      continue;
    }
    EXPECT_TRUE(fs::exists("mail/1.MSG"));
    EXPECT_EQ(ReadBase("eecho/MSGS").messages[1].text, "Two\xE3\xE3");
    const std::string ring = import_testing::ReadBytes("eecho/MSGS.DUP");
    ASSERT_EQ(ring.size(), 201u * 4);
    EXPECT_NE(import_testing::GetLe32(ring, 0), 0u);
    EXPECT_NE(import_testing::GetLe32(ring, 4), 0u);
  }
}

}  // namespace
