// Netmail: routing of packet netmail for other systems as stored messages,
// netmail for this system in MATRIX, and the import of stored messages
// under NET_TOSS PCBOARD and BOTH with the scan time lastMsgScan; netmail
// routed to another zone is never taken back in, netmail to impossible
// addresses never routed.
#include "gateway/import/netmail.h"

#include "gateway/core/commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "gateway/export/netmail_packer.h"
#include "gateway/import/packet_reader.h"
#include "gateway/import/unpack.h"
#include "tests/gateway/import_fixture.h"
#include "tests/support/test_support.h"

namespace {

// The requests to AREAFIX here come from unlisted nodes, so AreaFix answers
// each with a report of its own in MATRIX; those are AreaFix's business.
import_testing::Base WithoutAreaFixReports(import_testing::Base base) {
  // Reports are taken out so that the counts and indexes in a test cover just the messages it
  // sent. The base comes in by value, so the caller's copy keeps its reports.
  std::erase_if(base.messages, [](const auto& m) { return m.from == "MARLOCK(AREAFIX)"; });
  return base;
}

using import_testing::GetLe16;
using import_testing::Le16;
using import_testing::Packed;
using import_testing::Packet;
using import_testing::ReadBase;
using import_testing::ReadBytes;
using import_testing::WriteBytes;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Pads with NULs to a fixed header width. The text must not be longer than the width, or the
// unsigned subtraction wraps; a text of exactly the width gets no NUL.
std::string Field(const std::string& text, std::size_t width) { return text + std::string(width - text.size(), '\0'); }

// A stored message: the 190-byte header, the text and its NUL.
struct Stored {
  std::string from = "Jane Roe";
  std::string to = "Sysop";
  std::string subject = "Stored";
  std::uint16_t destNode = 7, origNode = 1, origNet = 5, destNet = 5;
  std::string text = "Hello from the mailer\r";

  std::string Bytes() const {
    // The fixed fields take 36 + 36 + 72 + 20 = 164 bytes and the 13 words below another 26, which
    // makes the 190. The date stands here as text and is independent of the file's modification
    // time.
    std::string b = Field(from, 36) + Field(to, 36) + Field(subject, 72) + Field("01 Dec 92  10:00:00", 20);
    // The casts give the braced list a single element type, which the loop needs. The two 2s are
    // the destination and origin zones; six words precede them, so they start at byte 164 + 12 =
    // 176.
    for (std::uint16_t v : {0, int(destNode), int(origNode), 0, int(origNet), int(destNet), 2, 2, 0, 0, 0, 0x0101, 0}) {
      b += Le16(v);
    }
    // The NUL is added as a character, since an empty or "\0" literal would add nothing.
    return b + text + '\0';
  }
};

// DOS date and time words of a local time.
std::uint32_t Dos(int year, int month, int day, int hour = 12) {
  return (std::uint32_t((year - 1980) * 512 + month * 32 + day) << 16) | std::uint32_t(hour * 2048);
}

void SetModified(const std::string& path, int year, int month, int day, int hour = 12) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  // -1 lets mktime work out whether daylight saving time applies, so the hour stays the local hour
  // asked for.
  t.tm_isdst = -1;
  const utimbuf times{std::mktime(&t), std::mktime(&t)};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

class NetmailTest : public import_testing::ImportTest {
 protected:
  void WriteStored(const std::string& name, const Stored& m, int year, int month, int day) {
    WriteBytes("mail/" + name, m.Bytes());
    // The time is set after the write, because writing the file would set it to the present.
    SetModified("mail/" + name, year, month, day);
  }
};

// A route for the tests' stored netmail: `node` takes what `pattern` matches.
void AddRoute(gateway::Configuration& cfg, gateway::FidoAddress node, gateway::RoutePattern pattern) {
  gateway::RouteRecord route;
  route.node = node;
  route.patterns = {pattern};
  cfg.routes.push_back(route);
}

// The whole stored file is compared byte for byte: the zone of the destination comes from INTL,
// the point of the origin from FMPT, and the kludges stay in the text.
TEST_F(NetmailTest, NetmailForAnotherSystemIsRoutedAsAStoredMessage) {
  const testing_support::TimeZone eastern("EST5");   // the Via line's time is UTC
  // With 3.MSG as the one file there, the routed message must become 4.MSG: numbering goes on from
  // the highest number and does not fill 1 or 2.
  WriteBytes("mail/3.MSG", "");
  Packed m;
  m.destNet = 9;
  m.destNode = 9;
  m.attribute = 0x0101;
  m.cost = 5;
  m.to = "Some One";
  m.subject = "Routing test";
  // The literal is split before FMPT because F is a hex digit and would otherwise be read as part
  // of the \x01 escape.
  const std::string kludges = "\x01INTL 1:9/9 2:5/1\r\x01MSGID: 2:5/1 1\r\x01" "FMPT 2\r";
  m.body = kludges + "Route me\r";
  EXPECT_EQ(Read(Packet({m})), 0);

  const std::string file = ReadBytes("mail/4.MSG");
  // The clock stands at 04:28:39 in EST5, five hours behind UTC, so the same moment is 09:28:39
  // here and 04:28:39 in the header's date.
  const std::string via = "\x01Via 2:5/7 @19921203.092839.UTC marlock 1.3\r";
  std::string expected = Field("Jane Roe", 36) + Field("Some One", 36) + Field("Routing test", 72) +
                         Field("03 Dec 92  04:28:39", 20);
  // The fourth word is 1, not the packet's cost of 5. The zones are 1 and 2, and the attribute is
  // the packet's 0x0101 with 0x20 added.
  for (std::uint16_t v : {0, 9, 1, 1, 5, 9, 1, 2, 0, 0, 0, 0x0121, 0}) expected += Le16(v);
  // The Via line goes behind the text and before the closing NUL, so earlier lines keep their
  // order and bytes.
  expected += kludges + "Route me\r" + via + '\0';
  EXPECT_EQ(file, expected);
  EXPECT_THAT(Log(), HasSubstr("\n             Routed   : 4.MSG from 2:5/1.2 to 1:9/9.0 (" +
                               std::to_string(file.size()) + " bytes)"));
  EXPECT_TRUE(fs::exists("mailer/FMRESCAN.NOW"));
  EXPECT_TRUE(ReadBase("matrix/MATRIX").messages.empty());
}

TEST_F(NetmailTest, NetmailForThisSystemGoesToMatrixBehindItsFromLine) {
  struct Case {
    std::string kludges;
    std::uint16_t origNet, origNode;
    std::string from;
  };
  // The origin starts as the packed message's net and node in zone 2; FMPT 4 turns 2:5/1.0 into
  // 2:5/1.4. INTL names the destination first, so the origin's zone 1 is in its second address.
  const std::vector<Case> cases = {
      {"", 5, 1, "FROM: (2:5/1.0)"},
      {"\x01" "FMPT 4\r", 5, 1, "FROM: (2:5/1.4)"},
      {"\x01INTL 2:5/7 1:3/4\r", 3, 4, "FROM: (1:3/4.0)"},
  };
  std::vector<Packed> messages;
  for (const Case& c : cases) {
    Packed m;
    m.origNet = c.origNet;
    m.origNode = c.origNode;
    m.to = "areafix";
    m.subject = "Mixed Case";
    m.body = c.kludges + "Line\r";
    messages.push_back(m);
  }
  EXPECT_EQ(Read(Packet(messages)), 0);
  Finish();
  // Three requests and AreaFix's three reports.
  EXPECT_THAT(Out(), HasSubstr("\nNetMail - MATRIX    :      6\n"));
  const import_testing::Base matrix = WithoutAreaFixReports(ReadBase("matrix/MATRIX"));
  ASSERT_EQ(matrix.messages.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each CR becomes \xE3 and one more closes the text, hence two at the end. The kludges of
    // packet netmail are used for the address and then left out.
    EXPECT_EQ(matrix.messages[i].text, cases[i].from + "\xE3Line\xE3\xE3");
    EXPECT_EQ(matrix.messages[i].status, '*');
    EXPECT_EQ(matrix.messages[i].to, "AREAFIX");
    EXPECT_EQ(matrix.messages[i].from, "JANE ROE");
    EXPECT_EQ(matrix.messages[i].subject, "Mixed Case");
  }
}

TEST_F(NetmailTest, NetmailRoutedToAnotherZoneIsNeverTakenBackAsOurs) {
  // 3:6/1 shares net and node with the AKA 2:6/1.
  AddAka({2, 6, 1, 0}, 1);
  Ready();
  ctx.cfg.netTossMode = gateway::kTossPcboard;
  ctx.cfg.interfaceType = gateway::kBinkley;
  AddRoute(ctx.cfg, {3, 6, 1, 0}, {gateway::RoutePattern::kNode, 3, 6, 1});   // binkd reaches it
  Packed m;
  m.destNet = 6;
  m.destNode = 1;
  m.body = "\x01INTL 3:6/1 2:5/1\rAcross zones\r";
  EXPECT_EQ(Read(Packet({m})), 0);
  ASSERT_TRUE(fs::exists("mail/1.MSG"));
  // A stored message of another program, without zones: for the AKA.
  Stored toAka;
  toAka.destNet = toAka.destNode = 1;
  toAka.destNet = 6;
  std::string bytes = toAka.Bytes();
  // With both zones 0 the message counts as belonging to zone 2, so it matches the AKA 2:6/1 and
  // its origin is shown as 2:5/1.0.
  bytes.replace(176, 4, std::string(4, '\0'));   // destZone and origZone 0
  WriteBytes("mail/2.MSG", bytes);

  // The scan runs while both files are in mail/: it has to tell 1.MSG, with zone 3 in its header,
  // from 2.MSG, with none.
  EXPECT_EQ(gateway::ScanStoredMessages(ctx, gateway::kImportNew), 1);
  gateway::Commit(ctx);
  EXPECT_TRUE(fs::exists("mail/1.MSG")) << "left to the mailer";
  EXPECT_FALSE(fs::exists("mail/2.MSG")) << "imported";
  EXPECT_EQ(gateway::PackStoredNetmail(ctx), 1);
  Finish();
  EXPECT_FALSE(fs::exists("mail/1.MSG")) << "in transit, so gone once packed";
  // The directory's extension is the zone, and the file name is net and node as four hex digits
  // each: 3:6/1 gives .003 and 00060001.
  EXPECT_THAT(ReadBytes("out.003/00060001.OUT"), HasSubstr("Across zones\r"));
  const import_testing::Base matrix = ReadBase("matrix/MATRIX");
  ASSERT_EQ(matrix.messages.size(), 1u);
  EXPECT_EQ(matrix.messages[0].text, "FROM: (2:5/1.0)\xE3Hello from the mailer\xE3\xE3");
}

TEST_F(NetmailTest, NetmailToImpossibleAddressesIsRefusedNotRouted) {
  struct Case {
    std::string what;
    std::uint16_t net, node;
    std::string kludges;
    std::string refused;   // the log line's address, empty: routed
  };
  // Net and node are 16-bit words read as signed: 0xFFFB is 65531 - 65536 = -5 and 0xFFFF is -1.
  // Zone and point come from INTL and TOPT. Node 0 is a valid address, while net 0 and zone 0 are
  // not.
  const std::vector<Case> cases = {
      {"negative net", 0xFFFB, 3, "", "2:-5/3.0"},
      {"net 0", 0, 3, "", "2:0/3.0"},
      {"negative node", 5, 0xFFFF, "", "2:5/-1.0"},
      {"zone 0", 5, 3, "\x01INTL 0:5/3 2:5/1\r", "0:5/3.0"},
      {"negative zone", 5, 3, "\x01INTL -3:5/3 2:5/1\r", "-3:5/3.0"},
      {"negative point", 5, 3, "\x01TOPT -2\r", "2:5/3.-2"},
      {"the host of a net, node 0", 5, 0, "", ""},
  };
  int routed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packed m;
    m.destNet = c.net;
    m.destNode = c.node;
    m.body = c.kludges + "Where to?\r";
    EXPECT_EQ(Read(Packet({m})), 0);
    if (c.refused.empty()) ++routed;
    // Files stay in mail/ from case to case, so the count must grow for a routed message and stand
    // still for a refused one.
    EXPECT_EQ(std::distance(fs::directory_iterator("mail"), fs::directory_iterator()), routed);
    if (!c.refused.empty()) {
      // Each refused case has an address of its own, so a line logged for an earlier case cannot
      // satisfy a later one.
      EXPECT_THAT(Log(), HasSubstr("\n             Refused  : netmail from 2:5/1.0 to " + c.refused +
                                   ", no such address"));
    }
  }
  // Stored messages to such an address are not packed either.
  Stored bad;
  // The node stays at the default 7, so the address refused is 2:-5/7.0.
  bad.destNet = 0xFFFB;
  WriteBytes("mail/9.MSG", bad.Bytes());
  ctx.cfg.interfaceType = gateway::kBinkley;
  AddRoute(ctx.cfg, {2, 5, 0, 0}, {gateway::RoutePattern::kNode, 2, 5, 0});
  EXPECT_EQ(gateway::PackStoredNetmail(ctx), 1);   // the one routed above
  EXPECT_TRUE(fs::exists("mail/9.MSG"));
  EXPECT_THAT(Log(), HasSubstr("Refused  : 9.MSG to 2:-5/7.0, no such address, left in mail/"));
}

// Only a text that begins with the full "AREA:" is echomail. These share some of its first
// letters, or end their line sooner, so whatever was read to find out must still appear in the
// message. In the last case CR LF gives one \xE3, not two.
TEST_F(NetmailTest, NetmailTextThatBeginsLikeAnAreaLineKeepsItsBytes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"AREA\rnot colon\r", "AREA\xE3not colon\xE3\xE3"},
      {"AREAS\r", "AREAS\xE3\xE3"},
      {"AR\r\nX\r", "AR\xE3X\xE3\xE3"},
  };
  std::vector<Packed> messages;
  for (const auto& [text, converted] : cases) {
    Packed m;
    m.body = text;
    messages.push_back(m);
  }
  EXPECT_EQ(Read(Packet(messages)), 0);
  Finish();
  const import_testing::Base matrix = ReadBase("matrix/MATRIX");
  ASSERT_EQ(matrix.messages.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(matrix.messages[i].text, "FROM: (2:5/1.0)\xE3" + cases[i].second) << i;
  }
}

TEST_F(NetmailTest, StoredMessagesForThisSystemAreImportedOnceUnderPcboard) {
  AddAka({2, 9, 9, 0}, 1);
  Ready();
  ctx.cfg.netTossMode = gateway::kTossPcboard;
  // The limit is noon on 1 December: the files of 2 December are newer and the one of 30 November
  // is older.
  ctx.cfg.lastMsgScan = Dos(1992, 12, 1);
  Stored forUs;
  Stored other = forUs;
  other.destNode = 8;
  Stored toPoint = forUs;
  // Net and node in the header are ours, but TOPT makes the destination 2:5/7.2, which is not this
  // system, so 4.MSG stays.
  toPoint.text = "\x01TOPT 2\rFor a point\r";
  Stored areafix = forUs;
  areafix.to = "AreaFix";
  areafix.origNet = 3;
  areafix.origNode = 4;
  areafix.text = "\x01INTL 2:5/7 1:3/4\r\x01" "FMPT 9\rC_ECHO\r";
  Stored toAka = forUs;
  toAka.destNet = toAka.destNode = 9;
  WriteStored("1.MSG", forUs, 1992, 12, 2);
  WriteStored("2.MSG", forUs, 1992, 11, 30);   // older than the last scan
  WriteStored("3.MSG", other, 1992, 12, 2);
  WriteStored("4.MSG", toPoint, 1992, 12, 2);
  WriteStored("5.MSG", areafix, 1992, 12, 2);
  // The comparison must put the year first: 13 * 512 + 11 * 32 + 1 = 7009 is later than the
  // limit's 12 * 512 + 12 * 32 + 1 = 6529, although November comes before December.
  WriteStored("6.MSG", toAka, 1993, 11, 1);    // a later year, an earlier day
  // The result 1 is not the number imported, which is three here.
  EXPECT_EQ(gateway::ScanStoredMessages(ctx, gateway::kImportNew), 1);
  Finish();

  const import_testing::Base matrix = WithoutAreaFixReports(ReadBase("matrix/MATRIX"));
  ASSERT_EQ(matrix.messages.size(), 3u);
  EXPECT_EQ(matrix.messages[0].text, "FROM: (2:5/1.0)\xE3Hello from the mailer\xE3\xE3");
  EXPECT_EQ(matrix.messages[0].to, "SYSOP");
  // The date is the one in the stored header, not the file's time of 2 December.
  EXPECT_EQ(matrix.messages[0].date, "12-01-92");
  // Unlike packet netmail, a stored message keeps its kludge lines in the text, without the \x01.
  // INTL and FMPT together still give the origin 1:3/4.9.
  EXPECT_EQ(matrix.messages[1].text, "FROM: (1:3/4.9)\xE3INTL 2:5/7 1:3/4\xE3" "FMPT 9\xE3" "C_ECHO\xE3\xE3");
  EXPECT_EQ(matrix.messages[1].to, "AREAFIX");
  for (const char* name : {"1.MSG", "5.MSG", "6.MSG"}) EXPECT_FALSE(fs::exists(std::string("mail/") + name)) << name;
  for (const char* name : {"2.MSG", "3.MSG", "4.MSG"}) EXPECT_TRUE(fs::exists(std::string("mail/") + name)) << name;
  // The scan time moves on to the newest file's time, here that of 6.MSG.
  EXPECT_EQ(ctx.cfg.lastMsgScan, Dos(1993, 11, 1));
  EXPECT_THAT(Log(), HasSubstr("\n             Imported : 1.MSG from 2:5/1.0 (" +
                               std::to_string(forUs.Bytes().size()) + " bytes)"));
}

// Since the file is not removed under BOTH, lastMsgScan alone prevents a second import. The first
// scan sets it to the file's own time, and a file must be later than that to be taken, so the
// second scan finds nothing new.
TEST_F(NetmailTest, StoredMessagesStayForTheMailerUnderBoth) {
  Ready();
  ctx.cfg.netTossMode = gateway::kTossBoth;
  ctx.cfg.lastMsgScan = Dos(1992, 12, 1);
  WriteStored("1.MSG", Stored{}, 1992, 12, 2);
  EXPECT_EQ(gateway::ScanStoredMessages(ctx, gateway::kImportNew), 1);
  EXPECT_EQ(gateway::ScanStoredMessages(ctx, gateway::kImportNew), 1);   // the next run: seen already
  Finish();
  EXPECT_EQ(ReadBase("matrix/MATRIX").messages.size(), 1u);
  EXPECT_TRUE(fs::exists("mail/1.MSG"));
  EXPECT_EQ(ctx.cfg.lastMsgScan, Dos(1992, 12, 2));
}

TEST_F(NetmailTest, DamagedStoredMessagesAreLeftAlone) {
  Ready();
  ctx.cfg.netTossMode = gateway::kTossPcboard;
  // 100 bytes cannot hold the 190-byte header, so this file yields no message and stays where it
  // is.
  WriteBytes("mail/1.MSG", std::string(100, '\0'));   // shorter than a header
  std::string longText = Stored{}.Bytes();
  longText.pop_back();                                 // no NUL, longer than the buffer
  longText += std::string(70000, 'y');
  WriteBytes("mail/2.MSG", longText);
  EXPECT_EQ(gateway::ScanStoredMessages(ctx, gateway::kImportNew), 1);
  Finish();
  EXPECT_TRUE(fs::exists("mail/1.MSG"));
  // The overlong message is still imported, after the error is printed, and its file is then
  // removed as for other imports.
  EXPECT_FALSE(fs::exists("mail/2.MSG"));
  EXPECT_EQ(console.err, "ERROR: Message text to long!\n\a");
  const import_testing::Base matrix = ReadBase("matrix/MATRIX");
  ASSERT_EQ(matrix.messages.size(), 1u);
  EXPECT_EQ(matrix.messages[0].blockCount, 255);
}


// A resent packet (binkd sends again what a killed session had sent) must
// not deliver its netmail twice: the MSGID, with the origin address, is
// remembered for two weeks, from the commit that delivers the message on.
TEST_F(NetmailTest, NetmailSentAgainIsDeliveredOnce) {
  Packed forUs;
  forUs.body = "\x01MSGID: 2:5/1 00000001\rFor the sysop\r";
  Packed routed;
  routed.destNode = 9;
  routed.body = "\x01MSGID: 2:5/1 00000002\rFor 2:5/9\r";
  // Same MSGID text but origin 2:5/3: it must be delivered, which shows that the origin is part of
  // what is compared.
  Packed sameIdOtherSender = forUs;   // another origin, the same MSGID text
  sameIdOtherSender.origNode = 3;
  Packed noMsgid;
  noMsgid.body = "Not checked\r";
  const std::string packet = Packet({forUs, routed, sameIdOtherSender, noMsgid});

  Ready();
  // The steps are called one by one here so that the state between reading and the commit can be
  // checked.
  WriteBytes("work/0001.PKT", packet);
  EXPECT_EQ(gateway::ReadPacket(ctx, "0001.PKT", gateway::kReadImport, "work/"), 0);
  EXPECT_FALSE(fs::exists("MARLOCK.MID")) << "nothing counts as taken before the commit";
  gateway::Commit(ctx);
  EXPECT_TRUE(fs::exists("MARLOCK.MID"));
  EXPECT_FALSE(fs::exists("MARLOCK.MI$"));

  // Sent again in other packets (the same packet again is caught whole).
  std::string again = packet;
  // Byte 16 lies in the packet header, so the packet differs as a whole while its messages and
  // MSGIDs stay the same.
  again[16] = 1;
  EXPECT_EQ(Read(again, 2, "0002.PKT"), 0);           // the same run
  // Emptying the history in memory forces the next read to rely on MARLOCK.MID.
  ctx.import.netmailHistory = {};                      // the next run reads the file
  EXPECT_EQ(Read(again, 2, "0003.PKT"), 0);
  Finish();
  const auto matrix = ReadBase("matrix/MATRIX").messages;
  // The first packet brings three messages to MATRIX, and each of the two resends adds just the
  // one without a MSGID: 3 + 1 + 1 = 5.
  ASSERT_EQ(matrix.size(), 5u) << "two with a MSGID once, the one without each time";
  EXPECT_EQ(matrix[0].text, "FROM: (2:5/1.0)\xE3" "For the sysop\xE3\xE3");
  EXPECT_EQ(matrix[1].text, "FROM: (2:5/3.0)\xE3" "For the sysop\xE3\xE3");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(matrix[std::size_t(i)].text, "FROM: (2:5/1.0)\xE3Not checked\xE3\xE3");
  EXPECT_EQ(std::distance(fs::directory_iterator("mail"), fs::directory_iterator()), 1) << "routed once";
  const auto lost = ReadBase("lost/LOST").messages;
  // Each resend has three known MSGIDs, so two resends give six. The duplicate of the routed
  // message comes here too and not to mail/.
  ASSERT_EQ(lost.size(), 6u);
  EXPECT_EQ(lost[0].text, "DUPLICATE - NETMAIL: (2:5/1.0) TO (2:5/7.0)\xE3" "For the sysop\xE3\xE3");
  EXPECT_EQ(lost[1].text, "DUPLICATE - NETMAIL: (2:5/1.0) TO (2:5/9.0)\xE3" "For 2:5/9\xE3\xE3");
  EXPECT_THAT(Log(), HasSubstr("\n             Dupe     : netmail from 2:5/1.0, its MSGID was taken before, to LOST"));

  // Two weeks on, the MSGIDs are forgotten.
  env.Set({1992, 12, 18, 4, 28, 39, 5});
  ctx.import.netmailHistory = {};
  EXPECT_EQ(Read(packet, 2, "0004.PKT"), 0);
  Finish();
  // The same three messages for this system are delivered anew: 5 + 3 = 8.
  EXPECT_EQ(ReadBase("matrix/MATRIX").messages.size(), 8u);
}

// The duplicate must be caught before AreaFix acts on it. MATRIX then holds one request and one
// report, mail/ one reply, and LOST the second copy of the request.
TEST_F(NetmailTest, AreaFixRequestInAResentPacketIsAnsweredOnce) {
  Packed request;
  request.to = "AreaFix";
  request.subject = "-Q";
  request.body = "\x01MSGID: 2:5/1 0000abcd\rList them, please.\r";
  const std::string packet = Packet({request});
  EXPECT_EQ(Read(packet, 2, "0001.PKT"), 0);
  EXPECT_EQ(Read(packet, 2, "0002.PKT"), 0);
  Finish();
  const auto matrix = ReadBase("matrix/MATRIX").messages;
  ASSERT_EQ(matrix.size(), 2u);
  EXPECT_EQ(matrix[0].to, "AREAFIX");
  EXPECT_EQ(matrix[1].from, "MARLOCK(AREAFIX)");
  EXPECT_EQ(matrix[1].subject, "Query request");
  EXPECT_EQ(std::distance(fs::directory_iterator("mail"), fs::directory_iterator()), 1) << "one reply for the mailer";
  EXPECT_EQ(ReadBase("lost/LOST").messages.size(), 1u);
}

// Netmail that has passed this system before would only come round again.
TEST_F(NetmailTest, NetmailThatPassedThisSystemBeforeGoesToLost) {
  AddAka({2, 6, 1, 0}, 1);
  struct Case {
    const char* what;
    std::string via;
    bool loop;
  };
  // Our address must be recognised with a domain, with .0 and in the older layout, but compared as
  // a full address: 2:5/7.1 begins like ours and is another system.
  const Case cases[] = {
      {"our Via line", "\x01Via 2:5/7 @19921201.101500.UTC marlock 1.3\r", true},
      {"with a domain", "\x01Via 2:5/7@fidonet @19921201.101500.UTC Other 2.0\r", true},
      {"an AKA's", "\x01Via 2:6/1 @19921201.101500.UTC marlock 1.3\r", true},
      {"the older form", "\x01Via Marlock v1.3 2:5/7.0, 01 Dec 92 at 10:15\r", true},
      {"another system's", "\x01Via 2:5/1 @19921201.101500.UTC marlock 1.3\r", false},
      {"a point of ours", "\x01Via 2:5/7.1 @19921201.101500.UTC marlock 1.3\r", false},
      {"none", "", false},
  };
  int lost = 0, routed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Packed m;
    m.destNode = 9;
    m.body = "Round and round\r" + c.via;
    EXPECT_EQ(Read(Packet({m})), 0);
    (c.loop ? lost : routed) += 1;
    // A looping message leaves no file in mail/, so it is not routed as well as put in LOST.
    EXPECT_EQ(std::distance(fs::directory_iterator("mail"), fs::directory_iterator()), routed);
    Finish();
    EXPECT_EQ(ReadBase("lost/LOST").messages.size(), std::size_t(lost));
  }
  // rfind with position 0 can match only at the start, so this checks the beginning of the text.
  EXPECT_EQ(ReadBase("lost/LOST").messages[0].text.rfind("LOOP - NETMAIL: (2:5/1.0) TO (2:5/9.0)\xE3", 0), 0u);
  EXPECT_THAT(Log(), HasSubstr("\n             Loop     : netmail from 2:5/1.0 to 2:5/9.0 has passed this system "
                               "before, to LOST"));
}

// binkd leaves the packets of a node without a NODE line in the inbound as
// well: the netmail in them is taken, the echomail goes to LOST.
TEST_F(NetmailTest, PacketFromAnUnconfiguredNodeHasItsNetmailTakenAndItsEchomailLost) {
  // One node is configured, so 2:5/99 is unknown by comparison with a real list and not because
  // the list is empty.
  AddNode({2, 5, 1, 0}, {1});
  Ready();
  ctx.cfg.interfaceType = gateway::kBinkley;
  ctx.cfg.inboundPath = "in/";
  fs::create_directory("in");
  Packed netmail;
  netmail.origNode = 99;
  netmail.body = "From a stranger\r";
  Packed echomail = netmail;
  echomail.body = "AREA:C_ECHO\rEcho from a stranger\r";
  std::string packet = Packet({netmail, echomail});
  // The first two bytes of the header are the origin node. They are changed separately because the
  // origin in the packed messages does not set the header's.
  packet.replace(0, 2, Le16(99));   // the header's origin: 2:5/99
  WriteBytes("in/a1b2c3d4.pkt", packet);
  // Moves the packet from in/ to work/ under its own name, and ReadPacket then takes it from
  // there.
  gateway::UnpackInbound(ctx);
  ASSERT_TRUE(fs::exists("work/a1b2c3d4.pkt"));
  EXPECT_EQ(gateway::ReadPacket(ctx, "a1b2c3d4.pkt", gateway::kReadImport, "work/"), 0);
  gateway::Commit(ctx);
  Finish();
  // The packet is used up although its echomail was not accepted, so no later run finds it again.
  EXPECT_FALSE(fs::exists("work/a1b2c3d4.pkt"));
  const auto matrix = ReadBase("matrix/MATRIX").messages;
  ASSERT_EQ(matrix.size(), 1u);
  EXPECT_EQ(matrix[0].text, "FROM: (2:5/99.0)\xE3" "From a stranger\xE3\xE3");
  EXPECT_TRUE(ReadBase("cecho/MSGS").messages.empty());
  const auto lost = ReadBase("lost/LOST").messages;
  ASSERT_EQ(lost.size(), 1u);
  // The heading names the node and the area, so the sysop can see in LOST where the message came
  // from and where it was meant to go.
  EXPECT_EQ(lost[0].text.rfind("UNKNOWN NODE (2:5/99) - AREA: C_ECHO\xE3", 0), 0u) << lost[0].text;
}

}  // namespace
