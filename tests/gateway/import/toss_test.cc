// The echomail toss: forwarding with merged SEEN-BY and PATH, messages that
// passed here before, LOST and passthru areas, the SEEN-BY and PATH line
// layout, address lists beyond their capacity, and the text conversion.
#include "gateway/import/toss.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gateway/import_fixture.h"

namespace {

using import_testing::Echo;
using import_testing::FixedPart;
using import_testing::Le16;
using import_testing::Packed;
using import_testing::Packet;
using import_testing::ReadBase;
using ::testing::HasSubstr;

class TossTest : public import_testing::ImportTest {};

// The head of a forwarded message: the fixed part from `from` to `to` with
// the strings of `m` as read.
std::string ForwardedHead(const Packed& m, std::uint16_t fromNet, std::uint16_t fromNode, std::uint16_t toNet,
                          std::uint16_t toNode) {
  // Only the four address fields are replaced. Attribute, cost and the strings stay those of the
  // message read, so a comparison with this head also checks that forwarding passes them on.
  Packed copy = m;
  copy.origNet = fromNet;
  copy.origNode = fromNode;
  copy.destNet = toNet;
  copy.destNode = toNode;
  return FixedPart(copy) + m.date + '\0' + m.to + '\0' + m.from + '\0' + m.subject + '\0';
}

TEST_F(TossTest, ForwardsToLinkedNodesNotInTheSeenByAndImports) {
  AddAka({2, 7, 1, 0}, 1);
  AddNode({2, 5, 10, 0}, {1});      // listed in the SEEN-BY: has it
  AddNode({2, 5, 20, 0}, {1, 3});
  // The last argument selects the AKA added above, so the copy for this node must come from 7/1
  // and not from 5/7.
  AddNode({2, 6, 1, 0}, {1}, 1);    // sent from the AKA
  AddNode({2, 5, 30, 0}, {3});      // not linked to C_ECHO
  // An entry without a net takes the net before it, so the "10" after "5/1" is 5/10, the first
  // node configured here.
  Packed m = Echo("C_ECHO",
                  "\x01MSGID: 2:100/1 abcd\rHello world\r--- x\r * Origin: here (2:100/1)\r\n"
                  "SEEN-BY: 100/1 5/1 10\r\n\x01PATH: 100/1\r\n");
  m.attribute = 0x0100;
  m.cost = 3;
  EXPECT_EQ(Read(Packet({m}), 3), 0);

  // Both copies share this tail and differ only in their heads. The SEEN-BY gains the receivers
  // 5/20 and 6/1 and the AKA 7/1, but not 5/30, which gets no copy. The PATH gains 5/7 at its end,
  // in the copy sent from the AKA too.
  const std::string tail =
      "AREA:C_ECHO\r\x01MSGID: 2:100/1 abcd\rHello world\r--- x\r * Origin: here (2:100/1)"
      "\r\nSEEN-BY: 5/1 10 20 6/1 7/1 100/1\r\n\x01PATH: 100/1 5/7\r\n\r\n" + std::string(1, '\0');
  EXPECT_EQ(Forwarded(0), "");
  EXPECT_EQ(Forwarded(1), ForwardedHead(m, 5, 7, 5, 20) + tail);
  EXPECT_EQ(Forwarded(2), ForwardedHead(m, 7, 1, 6, 1) + tail);
  EXPECT_EQ(Forwarded(3), "");

  Finish();
  EXPECT_THAT(Out(), HasSubstr("C_ECHO              :      1 \n"));
  const import_testing::Base base = ReadBase("cecho/MSGS");
  ASSERT_EQ(base.messages.size(), 1u);
  // The base gets neither the control line nor the SEEN-BY and PATH. There is one line end at the
  // close instead of two, because the CR before the SEEN-BY goes with the trailer.
  EXPECT_EQ(base.messages[0].text, "Hello world\xE3--- x\xE3 * Origin: here (2:100/1)\xE3");
  EXPECT_EQ(base.messages[0].to, "JOHN DOE");
}

TEST_F(TossTest, MessageThatPassedHereIsForwardedUnchangedButNotImported) {
  AddNode({2, 5, 20, 0}, {1});
  Ready();
  // The 5/7 in the PATH marks the message as one that passed here. 5/20 is not in the SEEN-BY and
  // so still needs a copy.
  const Packed m = Echo("C_ECHO", "Seen\r\nSEEN-BY: 5/1 7 100/1\r\n\x01PATH: 100/1 5/7\r\n");
  struct Case {
    std::string what;
    int mode;
    std::int16_t originPoint;
    int imported;
  };
  // PATH entries carry no point. When this system is itself a point, the 5/7 in the PATH can be
  // its boss, so it does not count as having passed here.
  const std::vector<Case> cases = {
      {"IMPORT", 2, 0, 0},
      {"TOSS", 3, 0, 0},
      {"a point imports it anyway", 2, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.cfg.origin.point = c.originPoint;
    // The counter runs on through the cases, so each one is judged by its difference.
    const int before = Area(0).importedCount;
    EXPECT_EQ(Read(Packet({m}), c.mode), 0);
    EXPECT_EQ(Area(0).importedCount - before, c.imported);
  }
  Finish();
  // Three reads leave a single copy, since only the one in mode 3 forwards. The SEEN-BY gains
  // 5/20, while the PATH stays as it was because it already has 5/7.
  EXPECT_EQ(Forwarded(0), ForwardedHead(m, 5, 7, 5, 20) +
                              "AREA:C_ECHO\rSeen\r\nSEEN-BY: 5/1 7 20 100/1\r\n\x01PATH: 100/1 5/7\r\n\r\n" +
                              std::string(1, '\0'));
}

TEST_F(TossTest, UnknownAreasGoToLostAndPassthruAreasAreOnlyForwarded) {
  AddNode({2, 5, 20, 0}, {2});
  const std::vector<Packed> messages = {Echo("NOSUCH", "Lost one\r"), Echo("D_ECHO", "Passing\r\nSEEN-BY: 5/1\r\n"),
                                        Echo("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "Long tag\r")};
  // The same messages are read first in mode 2, which forwards nothing even for a passthru area,
  // and then in mode 3, which does.
  EXPECT_EQ(Read(Packet(messages), 2), 0);
  EXPECT_EQ(Forwarded(0), "");
  EXPECT_EQ(Read(Packet(messages), 3), 0);
  EXPECT_THAT(Forwarded(0), HasSubstr("AREA:D_ECHO\rPassing\r\nSEEN-BY: 5/1 20\r\n\x01PATH: 5/7\r\n\r\n"));
  Finish();

  const import_testing::Base lost = ReadBase("lost/LOST");
  // Two of the three messages name unknown areas and both were read twice, which makes four.
  ASSERT_EQ(lost.messages.size(), 4u);
  EXPECT_EQ(lost.messages[0].status, '*');
  EXPECT_EQ(lost.messages[0].text, "AREA: NOSUCH\xE3Lost one\xE3\xE3");
  EXPECT_EQ(lost.messages[1].text, "AREA: ABCDEFGHIJKLMNOPQRST\xE3Long tag\xE3\xE3");   // tags keep 20 characters
  EXPECT_EQ(Area(ctx.cfg.LostArea()).importedCount, 4);
  EXPECT_TRUE(ReadBase("cecho/MSGS").messages.empty());
  // A passthru area has no message base, so not even its directory may be created.
  EXPECT_FALSE(std::filesystem::exists("decho"));
}

TEST_F(TossTest, AlternatingAreasEachGetTheirMessages) {
  // The third message returns to C_ECHO after another area was used and must be added behind the
  // first, not start the base anew.
  EXPECT_EQ(Read(Packet({Echo("C_ECHO", "1\r"), Echo("E_ECHO", "2\r"), Echo("C_ECHO", "3\r")})), 0);
  Finish();
  const import_testing::Base c = ReadBase("cecho/MSGS");
  ASSERT_EQ(c.messages.size(), 2u);
  EXPECT_EQ(c.high, 2u);
  EXPECT_EQ(c.messages[1].text, "3\xE3\xE3");
  EXPECT_EQ(ReadBase("eecho/MSGS").messages.size(), 1u);
  EXPECT_EQ(Area(0).lastRead, 3);
}

// More areas than the cache keeps open: bases and duplicate rings go out of
// the cache (with what they hold, or after a commit) and come back, with and
// without the NETWORK lock, and every message lands once.
TEST_F(TossTest, BasesLeavingTheCacheAndComingBackKeepEveryMessage) {
  AddArea(5, "F_ECHO", "fecho", gateway::kDupeChecked);
  AddArea(6, "G_ECHO", "gecho");
  // Four areas used in turn with room for two means that bases have to leave the cache and be
  // opened again within each packet.
  ctx.openBaseLimit = 2;
  for (const int network : {0, 1}) {
    ctx.cfg.networkMode = std::int16_t(network);
    for (int packet = 0; packet < 2; ++packet) {
      SCOPED_TRACE((network ? "NETWORK ON, packet " : "NETWORK OFF, packet ") + std::to_string(packet));
      std::vector<Packed> messages;
      for (int i = 0; i < 8; ++i) {
        static const char* const kTags[] = {"C_ECHO", "E_ECHO", "F_ECHO", "G_ECHO"};
        // F_ECHO checks for duplicates, so no two messages may look alike. Both numbers lie within
        // the first 20 characters, the part of the text that the checksum covers: in "Packet 0,
        // message 5" the 5 is the 19th.
        messages.push_back(Echo(kTags[i % 4], "Packet " + std::to_string(2 * network + packet) + ", message " +
                                                  std::to_string(i) + "\r"));
      }
      EXPECT_EQ(Read(Packet(messages), 2, "R" + std::to_string(2 * network + packet) + ".PKT"), 0);
    }
  }
  Finish();
  for (const char* base : {"cecho/MSGS", "eecho/MSGS", "fecho/MSGS", "gecho/MSGS"}) {
    SCOPED_TRACE(base);
    const import_testing::Base b = ReadBase(base);
    EXPECT_EQ(b.faults, std::vector<std::string>{});
    // Four packets of eight messages, spread over four areas, give eight to each base.
    EXPECT_EQ(b.messages.size(), 8u);
    EXPECT_EQ(b.high, 8u);
    EXPECT_EQ(b.active, 8u);
  }
  EXPECT_TRUE(ReadBase("lost/LOST").messages.empty());
}

// More records than the run holds in memory, spread over more bases than
// it writes at once: some bases' records are written while the others' stay
// held and move, and every message keeps its own text, in its own base, in
// the order it came.
TEST_F(TossTest, ManyBasesFillingTheHeldRecordsKeepEveryMessageInPlace) {
  constexpr int kAreas = 120, kMessages = 1200;
  for (int a = 0; a < kAreas; ++a) AddArea(std::int16_t(10 + a), "M" + std::to_string(a), "m" + std::to_string(a));
  // The limit is well above the 120 areas, so bases are not pushed out for want of room and it is
  // the held records that force the writing.
  ctx.openBaseLimit = 1024;
  std::vector<Packed> messages;
  std::vector<std::vector<std::string>> expected(kAreas);
  for (int i = 0; i < kMessages; ++i) {
    // 37 and 120 have no common divisor, so 120 messages in a row reach each area once (0, 37, 74,
    // 111, 28 and so on) and each area gets ten in all.
    const int area = (i * 37) % kAreas;
    // 3 to 5 KB of lines that only this message has, each short enough to
    // stay one line
    std::string text;
    // Texts run from 40 to 69 lines, so messages differ in size, and the filler letter moves with
    // message and line, so text that lands in the wrong place is noticed.
    for (int line = 0; line < 40 + i % 30; ++line) {
      text += "Message " + std::to_string(i) + " line " + std::to_string(line) + std::string(50, char('a' + (i + line) % 26)) + "\r";
    }
    messages.push_back(Echo("M" + std::to_string(area), text));
    // The import turns each CR into 0xE3, so the expected text is kept in that form.
    std::replace(text.begin(), text.end(), '\r', '\xE3');
    expected[std::size_t(area)].push_back(text);
  }
  EXPECT_EQ(Read(Packet(messages)), 0);
  Finish();
  for (int a = 0; a < kAreas; ++a) {
    SCOPED_TRACE("area " + std::to_string(a));
    const import_testing::Base b = ReadBase("m" + std::to_string(a) + "/MSGS");
    EXPECT_EQ(b.faults, std::vector<std::string>{});
    ASSERT_EQ(b.messages.size(), expected[std::size_t(a)].size());
    for (std::size_t m = 0; m < b.messages.size(); ++m) {
      // Only the start is compared, because the closing CR makes the import add one more line end
      // than the expected text has. Comparing by position also checks the order.
      EXPECT_EQ(b.messages[m].text.substr(0, expected[std::size_t(a)][m].size()), expected[std::size_t(a)][m]);
    }
  }
  EXPECT_TRUE(ReadBase("lost/LOST").messages.empty());
}

TEST_F(TossTest, AddressLinesAreSortedCompressedAndBrokenPast62Characters) {
  Ready();
  // Lists the nodes of one net upward or downward: numbered(1000, 30, 1) runs from 1000/30 to
  // 1000/1.
  auto numbered = [](int net, int from, int to) {
    std::vector<std::string> list;
    for (int n = from; from <= to ? n <= to : n >= to; n += from <= to ? 1 : -1) {
      list.push_back(std::to_string(net) + "/" + std::to_string(n));
    }
    return list;
  };
  struct Case {
    std::string what;
    std::vector<std::string> list;
    bool isPath;
    std::string line;
  };
  // Sorting goes by value: as text, "1000/1" would come before "99/5". A net is written only where
  // it changes and again at the start of a new line. In the long SEEN-BY the line has 61
  // characters up to 22 and 64 with 23, so it breaks before 24.
  const std::vector<Case> cases = {
      {"sorted by number", {"1000/2", "99/5", "1000/1", "5/7"}, false, "5/7 99/5 1000/1 2"},
      {"a PATH keeps its order", {"5/7", "1/2", "1/3", "5/8"}, true, "5/7 1/2 3 5/8"},
      {"a long SEEN-BY", numbered(1000, 30, 1), false,
       "1000/1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23\r\nSEEN-BY: 1000/24 25 26 27 28 29 30"},
      {"a long PATH", numbered(1000, 30, 1), true,
       "1000/30 29 28 27 26 25 24 23 22 21 20 19 18 17 16 15 14 13 12 11\r\n\x01PATH: 1000/10 9 8 7 6 5 4 3 2 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gateway::BuildAddressLine(c.list, c.isPath), c.line);
  }
}

TEST_F(TossTest, SplitTrailerFindsSeenByAndPathAfterALineEnd) {
  Ready();
  struct Case {
    std::string in;
    std::string text;
    std::string seenBy;   // "-" when absent
    std::string path;
  };
  // A SEEN-BY at the very start of the text follows no line end and so remains text, as does the
  // incomplete "SEE". The CR before a SEEN-BY is removed, but with a PATH alone it stays.
  const std::vector<Case> cases = {
      {"Hi\r\rSEEN-BY: 1/2\r", "Hi", " 1/2\r", "-"},   // CR CR: from the first CR
      {"Hi\r\n\rSEEN-BY: 1/2\r", "Hi\r\n", " 1/2\r", "-"},
      {"Hi\rSEEN-BY: 1/2\r\n\x01PATH: 1/2\r", "Hi", " 1/2\r", " 1/2\r"},
      {"Hi\r\x01PATH: 3/4\r", "Hi\r", "-", " 3/4\r"},
      {"SEEN-BY: first\rSEE\rSEEN-BY: 5/6", "SEEN-BY: first\rSEE", " 5/6", "-"},
  };
  // A negative start means that there is no such line. Otherwise the part is read up to its NUL,
  // so this also checks that SplitTrailer closed off text, SEEN-BY and PATH from one another in
  // the shared buffer.
  auto part = [&](std::ptrdiff_t start) {
    if (start < 0) return std::string("-");
    return std::string(ctx.textBuffer.data() + start);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::copy(c.in.begin(), c.in.end(), ctx.textBuffer.begin());
    // The buffer still holds the previous case, so a shorter text needs its own NUL and length.
    ctx.textBuffer[c.in.size()] = '\0';
    ctx.import.message.textLength = c.in.size();
    gateway::SplitTrailer(ctx);
    EXPECT_EQ(std::string(ctx.textBuffer.data()), c.text);
    EXPECT_EQ(part(ctx.import.toss.seenByStart), c.seenBy);
    EXPECT_EQ(part(ctx.import.toss.pathStart), c.path);
  }
}

// The entries of composed SEEN-BY or PATH lines.
std::vector<std::string> Entries(const std::string& lines) {
  std::vector<std::string> entries;
  std::istringstream in(lines);
  for (std::string word; in >> word;) {
    // Splitting at blanks and line ends leaves the line labels as words of their own, which are
    // dropped. Compressed entries stay compressed: 5/20 after 5/1 comes out as "20".
    if (word != "SEEN-BY:" && word != "\x01PATH:") entries.push_back(word);
  }
  return entries;
}

TEST_F(TossTest, OverlongSeenByAndPathListsAreCutToTheirStorage) {
  AddNode({2, 5, 20, 0}, {1});
  std::string text = "Crowded\r\nSEEN-BY: 5/1";
  // 600 SEEN-BY and 500 PATH entries are both beyond the 400 checked below. Each has a net of its
  // own, so nothing is shortened by leaving out a repeated net.
  for (int i = 0; i < 600; ++i) {
    text += (i % 5 == 4 ? "\r\nSEEN-BY:" : "") + (" " + std::to_string(10000 + i) + "/" + std::to_string(20000 + i));
  }
  for (int i = 0; i < 500; ++i) text += (i % 5 == 0 ? "\r\n\x01PATH:" : "") + (" " + std::to_string(30000 + i) + "/1");
  text += "\r\n";
  EXPECT_EQ(Read(Packet({Echo("C_ECHO", text)}), 3), 0);

  const std::string forwarded = Forwarded(0);
  const std::size_t seenBy = forwarded.find("\r\nSEEN-BY: ");
  const std::size_t path = forwarded.find("\r\n\x01PATH: ");
  ASSERT_NE(seenBy, std::string::npos);
  ASSERT_NE(path, std::string::npos);
  const std::string seenByLine = forwarded.substr(seenBy + 11, path - seenBy - 11);
  // The 9 is the length of CR LF, 0x01 and "PATH: ", and the 5 covers the CR LF CR LF and NUL that
  // close the message.
  const std::string pathLine = forwarded.substr(path + 9, forwarded.size() - path - 9 - 5);
  EXPECT_EQ(forwarded.substr(forwarded.size() - 5), std::string("\r\n\r\n", 4) + '\0');
  EXPECT_LT(seenByLine.size(), 4800u);
  EXPECT_LT(pathLine.size(), 4800u);
  const std::vector<std::string> seen = Entries(seenByLine);
  EXPECT_LE(seen.size(), 400u);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], "5/1");   // the sender
  EXPECT_EQ(seen[1], "20");    // 5/20, the net written once
  const std::vector<std::string> hops = Entries(pathLine);
  EXPECT_LE(hops.size(), 400u);
  EXPECT_EQ(hops.front(), "30000/1");
  // Our own address is added last and must survive the cut, because it is what shows a later pass
  // that the message was here.
  EXPECT_EQ(hops.back(), "5/7");
}

TEST_F(TossTest, FidoToPcboardTextMakesPcboardLines) {
  Ready();
  struct Case {
    std::string what;
    std::string in;
    std::string out;
  };
  const std::string xs(100, 'x');
  // The text gets a line end after its last character even if a CR already stands there, hence two
  // after "Hello". In the last case the 75 letters do not fit behind "one two", so the blank
  // before them becomes the line end; "three" would then reach column 81 and goes to a line of its
  // own.
  const std::vector<Case> cases = {
      {"CR LF is one line end", "Hello\r\nWorld", "Hello\xE3World\xE3"},
      {"a closing CR gives two line ends", "Hello\r", "Hello\xE3\xE3"},
      {"a lone LF goes", "a\nb\n\rc", "ab\xE3" "c\xE3"},
      {"a soft CR ends a line", "x\x8Dy", "x\xE3y\xE3"},
      {"control lines lose their 0x01", "\x01PID: x\rHi", "PID: x\xE3Hi\xE3"},
      {"100 characters without a blank stay whole", xs + "\r", xs + "\xE3\xE3"},
      {"a blank at column 60 breaks the line", std::string(59, 'a') + " " + std::string(40, 'b'),
       std::string(59, 'a') + "\xE3" + std::string(40, 'b') + "\xE3"},
      {"the last blank before column 80 breaks", "one two " + std::string(75, 'c') + " three",
       "one two\xE3" + std::string(75, 'c') + "\xE3three\xE3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::copy(c.in.begin(), c.in.end(), ctx.textBuffer.begin());
    ctx.textBuffer[c.in.size()] = '\0';
    ctx.import.message.textLength = c.in.size();
    const int length = gateway::FidoToPcboardText(ctx, false);
    EXPECT_EQ(std::string(ctx.textBuffer.data(), std::size_t(length)), c.out);
  }
  EXPECT_EQ(console.err, "");
}

TEST_F(TossTest, FidoToPcboardTextReadsIntlAndFmptOfStoredMessages) {
  Ready();
  // The literal is split after 0x01 because F is a hex digit and would otherwise be read as part
  // of the escape. INTL names the destination first, so the origin is 1:3/4.
  const std::string in = "\x01INTL 2:5/7 1:3/4\r\x01" "FMPT 9\rHi";
  std::copy(in.begin(), in.end(), ctx.textBuffer.begin());
  ctx.import.message.textLength = in.size();
  // Starts at another zone, so that the 1 expected below can only come from the INTL line.
  ctx.import.message.origZone = 2;
  const int length = gateway::FidoToPcboardText(ctx, true);
  EXPECT_EQ(std::string(ctx.textBuffer.data(), std::size_t(length)), "INTL 2:5/7 1:3/4\xE3" "FMPT 9\xE3Hi\xE3");
  EXPECT_EQ(ctx.import.message.origZone, 1);
  EXPECT_EQ(ctx.import.message.origPoint, 9);
}

TEST_F(TossTest, FidoToPcboardTextNeverWritesBeyondTheBuffer) {
  Ready();
  // Sixteen bytes leave room for 15 characters and the NUL, small enough to test each step at the
  // limit.
  ctx.textBuffer.assign(16, '\0');
  struct Case {
    std::string in;
    bool cut;          // the reader dropped the end of the text
    std::string out;
    bool tooLong;
  };
  // A text of 14 characters just fits with its line end, while one of 15 keeps its characters,
  // loses the line end and is reported. The last case comes out at only 12 characters but is
  // reported all the same, because the reader had already cut it; a cut text also gets no extra
  // line end.
  const std::vector<Case> cases = {
      {"abcdefghijklm", false, "abcdefghijklm\xE3", false},
      {"abcdefghijklmn", false, "abcdefghijklmn\xE3", false},  // 15 and the NUL fill it
      {"abcdefghijklmno", false, "abcdefghijklmno", true},     // no room for the last line end
      {"abcdefghijklmnop", true, "abcdefghijklmno", true},
      {"ab\r\ncd\r\nef\r\ngh\r\n", true, "ab\xE3" "cd\xE3" "ef\xE3" "gh\xE3", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    console.err.clear();
    std::copy(c.in.begin(), c.in.end(), ctx.textBuffer.begin());
    // An input of 16 characters fills the buffer and leaves no place for a NUL, so there the
    // length alone marks the end.
    if (c.in.size() < 16) ctx.textBuffer[c.in.size()] = '\0';
    ctx.import.message.textLength = c.in.size();
    ctx.import.message.textCut = c.cut;
    const int length = gateway::FidoToPcboardText(ctx, false);
    EXPECT_EQ(std::string(ctx.textBuffer.data(), std::size_t(length)), c.out);
    EXPECT_EQ(console.err, c.tooLong ? "ERROR: Message text to long!\n\a" : "");
  }
}

}  // namespace

namespace {

// A 2+ header (capability word and its swapped copy, zones and points)
// from `from` to this system, 2:5/7, with `password`; without `twoPlus` a
// plain type-2 header with the same net/node.
std::string HeaderFrom(std::uint16_t point, const std::string& password, bool twoPlus = true) {
  std::string h = import_testing::PacketHeader();
  h.replace(0, 2, Le16(7));   // origNode: the boss's
  std::string field = password;
  // The field must be exactly eight bytes, or the replacement below would change the length of the
  // header and move all that follows.
  field.resize(8, '\0');
  h.replace(26, 8, field);
  if (twoPlus) {
    // The length is given because the literal starts with a NUL and would otherwise give an empty
    // string.
    h.replace(40, 2, std::string("\x00\x01", 2));
    h.replace(44, 2, std::string("\x01\x00", 2));
    h.replace(46, 4, Le16(2) + Le16(2));
    h.replace(50, 2, Le16(point));
  }
  return h;
}

std::string PacketWith(const std::string& header, const Packed& m) {
  return header + import_testing::Message(m) + std::string(2, '\0');
}

// Two points of this system, each with its own packet password: each gets
// what the other and the node send, never its own message back, and each
// packet is checked against its own point's password. What a point sends
// carries our net/node in its PATH, which is the point's, not a loop.
TEST_F(TossTest, TwoPointsOfThisSystemEachGetTheOthersMailAndNotTheirOwn) {
  AddNode({2, 5, 7, 1}, {1});
  ctx.cfg.nodes[0].packetPassword = "ONE";
  AddNode({2, 5, 7, 2}, {1});
  ctx.cfg.nodes[1].packetPassword = "TWO";
  AddNode({2, 5, 20, 0}, {1});
  // The SEEN-BY lists 5/7, the net/node both points share with this system. They must get their
  // copies even so, since an entry without a point cannot tell which of them has the message.
  auto echo = [](const std::string& text, const std::string& path) {
    return Echo("C_ECHO", text + "\r\nSEEN-BY: 5/7\r\n\x01PATH: " + path + "\r\n");
  };
  struct Case {
    const char* what;
    std::string header;
    std::string text, path;
    int result;                 // of ReadPacket: 1 set aside
    bool imported;
    std::vector<bool> gets;     // point 1, point 2, 2:5/20
  };
  // A lone 5/7 in the PATH may be the sending point's, so the message is imported. In the last
  // case 5/7 comes again after 100/1, so the message has been here: it is forwarded but not
  // imported. The type 2 header carries no point, so there the password, in either letter case,
  // tells which point sent it.
  const std::vector<Case> cases = {
      {"from point 1", HeaderFrom(1, "ONE"), "From point one", "5/7", 0, true, {false, true, true}},
      {"from point 2", HeaderFrom(2, "TWO"), "From point two", "5/7", 0, true, {true, false, true}},
      {"point 2 with point 1's password", HeaderFrom(2, "ONE"), "Wrong password", "5/7", 1, false,
       {false, false, false}},
      {"point 2 in a type-2 header: known by its password", HeaderFrom(0, "two", false), "Type two", "5/7", 0,
       true, {true, false, true}},
      {"from point 1 without a PATH entry", HeaderFrom(1, "ONE"), "No path", "100/1", 0, true, {false, true, true}},
      {"from point 1 after passing here: a loop", HeaderFrom(1, "ONE"), "Looped", "5/7 100/1 5/7", 0, false,
       {false, true, true}},
  };
  int imported = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    console.err.clear();
    const std::string name = "P" + std::to_string(i) + ".PKT";
    EXPECT_EQ(Read(PacketWith(c.header, echo(c.text, c.path)), 3, name), c.result);
    if (c.result == 1) {
      // The address can be fixed as 2:5/7.2 because just one case is rejected. It also shows that
      // the point from the header chose the password to compare with.
      EXPECT_EQ(console.err, "ERROR: Packet " + name + " from 2:5/7.2 has a wrong packet password, not tossed; "
                             "renamed to P" + std::to_string(i) + ".BAD\n\a");
    }
    imported += c.imported ? 1 : 0;
    EXPECT_EQ(Area(0).importedCount, imported);
    for (std::size_t n = 0; n < c.gets.size(); ++n) {
      const std::string forwarded = Forwarded(n);
      // The packets keep growing from case to case, so the search is for this case's own text;
      // each case needs a text that does not occur in another.
      EXPECT_EQ(forwarded.find(c.text) != std::string::npos, c.gets[n]) << "node " << n;
    }
  }
  // The forwarded copy: our net/node once in the PATH, and no point in the
  // SEEN-BY.
  EXPECT_THAT(Forwarded(1), HasSubstr("From point one\r\nSEEN-BY: 5/1 7 20\r\n\x01PATH: 5/7\r\n\r\n"));
  // Here the PATH came without 5/7, so it is added once, behind 100/1.
  EXPECT_THAT(Forwarded(2), HasSubstr("No path\r\nSEEN-BY: 5/1 7 20\r\n\x01PATH: 100/1 5/7\r\n\r\n"));
  Finish();
  const import_testing::Base base = ReadBase("cecho/MSGS");
  // Four of the six cases are imported: the wrong password and the loop are not.
  ASSERT_EQ(base.messages.size(), std::size_t(imported));
  EXPECT_EQ(base.messages[0].text, "From point one\xE3");
}

}  // namespace
