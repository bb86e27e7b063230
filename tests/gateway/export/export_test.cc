// The export scan and message conversion: PCBoard bases are written here byte
// by byte and the packets and stored messages the export leaves are read
// back here, without the gateway's own layout code, so that a fault in
// either direction shows.
#include "gateway/export/export.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/core/context.h"
#include "gateway/handoff/outbound.h"
#include "gateway/store/pcboard.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Bytes

using fixture_bytes::GetLe16;
using fixture_bytes::Le16;
using fixture_bytes::Mbf;
using fixture_bytes::Padded;
using fixture_bytes::ReadBytes;
using fixture_bytes::WriteBytes;

// PCBoard text from a readable form: '|' stands for the line end 0xE3.
std::string Pcb(std::string text) {
  // Since '|' turns into 0xE3 wherever it stands, a fixture text can't hold a real '|'.
  for (char& c : text) {
    if (c == '|') c = '\xE3';
  }
  return text;
}

// ---------------------------------------------------------------------------
// PCBoard base fixtures

struct PcbMessage {
  std::string subject = "Hello there";
  std::string text = "Hi";                // PCBoard bytes
  std::string toName = "JOHN SMITH";
  std::string fromName = "SYSOP";
  std::string date = "03-07-92";
  std::string time = "14:05";
  // '*' comes out as packet attribute 1, while ' ' and '-' come out as 0.
  char status = ' ';
  // 0xE1 lets the message be exported; the walk test uses 0xE2 for one that is skipped.
  std::uint8_t activeFlag = 0xE1;
  // With ignoreEcho 0, a message with ' ' here stays behind; with ignoreEcho 1 it goes out like
  // the others.
  char echoFlag = 'E';
  // A value of 0 or more is written as it is, even when wrong, which is how the damaged headers
  // are made.
  int blockCount = -1;                    // -1: as the text needs
};

// A message file and index built record by record. Index entry k belongs to
// message low + k.
class BaseBuilder {
 public:
  // low is the number of the first index entry and also goes into the base header, so the two
  // agree.
  explicit BaseBuilder(std::uint32_t low = 1) : low_(low) {}

  // Appends the message as the next index entry; returns its number.
  std::uint32_t Add(const PcbMessage& m) {
    // Taken before the index grows below; after index_ += it would be the next message's number.
    const std::uint32_t number = NextNumber();
    // Records count from 1 and the base header is record 1, so the first message lies at record 2.
    // After one message with a short text (256 bytes) the next one lies at 256 / 128 + 2 = 4.
    const std::uint32_t record = std::uint32_t(records_.size() / 128) + 2;
    // Rounds up and leaves at least one byte of padding: "Hi" takes one record, a text of exactly
    // 128 bytes takes two.
    const std::size_t textRecords = m.text.size() / 128 + 1;
    // The header record counts as a block, so a message with one text record says 2.
    const int blocks = m.blockCount >= 0 ? m.blockCount : int(textRecords + 1);
    // The pieces below add up to 128 bytes, one record. A piece of another width would shift all
    // later records away from the numbers in the index.
    std::string h;
    h += m.status;
    h += Mbf(number);
    h += Mbf(0);
    h += char(blocks);
    h += Padded(m.date, 8);
    h += Padded(m.time, 5);
    h += Padded(m.toName, 25);
    h += std::string(4, '\0');
    h += std::string(6, ' ');
    h += Padded(m.fromName, 25);
    h += Padded(m.subject, 25);
    h += std::string(12, ' ');
    h += char(m.activeFlag);
    h += m.echoFlag;
    h += std::string(6, '\0');
    records_ += h;
    // Padding to whole records keeps records_ a multiple of 128, which the record number of the
    // next message is computed from.
    records_ += Padded(m.text, textRecords * 128);
    // The index holds the record where the header lies, not the message number; the number follows
    // from the entry's position.
    index_ += Mbf(record);
    return number;
  }
  // An index entry of any value (0 and 1 mean no message); takes a number.
  void AddEntry(std::uint32_t value) { index_ += Mbf(value); }
  // NextNumber counts four bytes as one entry, so pass exactly four to take up one number.
  void AddRawEntry(const std::string& bytes) { index_ += bytes; }
  // Four index bytes make one entry: with low 1 and 8 bytes of index the next number is 3, and an
  // empty index gives low itself.
  std::uint32_t NextNumber() const { return low_ + std::uint32_t(index_.size() / 4); }

  // Open to change so that a test can cut the file short. Cut after the last Add, because Add
  // works out record numbers from this length.
  std::string& records() { return records_; }
  std::string& index() { return index_; }

  // Header numbers: high defaults to the last number given out.
  void Write(const fs::path& messages, std::int64_t high = -1, bool padIndex = true) const {
    // With nothing added this is low - 1, the header of an empty base. A high below the last
    // number makes the walk stop early.
    const std::uint32_t h = high >= 0 ? std::uint32_t(high) : NextNumber() - 1;
    // Three numbers of 4 bytes and 116 blanks make the 128-byte header record, which records_
    // doesn't include.
    WriteBytes(messages, Mbf(h) + Mbf(low_) + Mbf(h) + std::string(116, ' ') + records_);
    std::string index = index_;
    // The zero bytes fill the index to 4096 entries that mean no message, so the walk ends at the
    // header's high number. Without the padding the end of the index file can end it, as one test
    // needs.
    if (padIndex && index.size() < 16384) index.resize(16384, '\0');
    WriteBytes(messages.string() + ".NDX", index);
  }

 private:
  std::uint32_t low_;
  // Holds the message records without the base header, hence the + 2 where a record number is
  // computed.
  std::string records_;
  std::string index_;
};

// ---------------------------------------------------------------------------
// Reading back

// Each message of a run gets its own MSGID serial; the serial of the fixed
// clock, 3381abcd, counts up from message to message. The texts are compared
// with the serial masked back to 3381abcd, and the serials kept apart.
std::string MaskSerial(std::string& text) {
  const std::string key = "\x01MSGID: ";
  std::size_t at = text.find(key);
  // A text without a MSGID is left unchanged and gives an empty serial.
  if (at == std::string::npos) return "";
  // The address lies between the key and this blank and has a varying length, so the serial can't
  // be found at a fixed offset.
  std::size_t blank = text.find(' ', at + key.size());
  // The blank and eight digits need nine bytes; with fewer left, the text stays as it is rather
  // than being masked in part.
  if (blank == std::string::npos || blank + 9 > text.size()) return "";
  std::string serial = text.substr(blank + 1, 8);
  // Eight characters replace eight, so the text keeps its length.
  text.replace(blank + 1, 8, "3381abcd");
  return serial;
}

// text has its serial masked and raw has not: compare text where the serial doesn't matter, raw or
// serial where it does.
struct Packed {
  std::uint16_t type = 0, origNode = 0, destNode = 0, origNet = 0, destNet = 0, attribute = 0, cost = 0;
  std::string dateTime, toName, fromName, subject, text;
  std::string serial;   // the MSGID serial as written
  std::string raw;   // the whole packed message, final NUL included
};

// The packed messages after a packet's 58-byte header (the bundler, which
// writes the packet end, has not run).
std::vector<Packed> ReadPacket(const fs::path& path) {
  std::vector<Packed> result;
  // No packet file reads as no messages, so a test can expect an empty result for a node that got
  // nothing.
  if (!fs::exists(path)) return result;
  const std::string bytes = ReadBytes(path);
  std::size_t pos = 58;
  // Takes the string at pos and moves pos past its NUL, so the calls below must stand in the order
  // in which the strings lie in the message.
  auto cstring = [&]() {
    const std::size_t end = bytes.find('\0', pos);
    const std::size_t stop = end == std::string::npos ? bytes.size() : end;
    std::string s = bytes.substr(pos, stop - pos);
    pos = stop + 1;
    return s;
  };
  // The seven header words take 14 bytes. Fewer bytes than that at the end are not read as a
  // message.
  while (pos + 14 <= bytes.size()) {
    const std::size_t start = pos;
    Packed m;
    // The order in the packet: both nodes come before both nets, unlike the usual net/node.
    std::uint16_t* words[] = {&m.type, &m.origNode, &m.destNode, &m.origNet, &m.destNet, &m.attribute, &m.cost};
    for (std::size_t i = 0; i < 7; ++i) *words[i] = GetLe16(bytes, pos + 2 * i);
    pos += 14;
    m.dateTime = cstring();
    m.toName = cstring();
    m.fromName = cstring();
    m.subject = cstring();
    m.text = cstring();
    m.serial = MaskSerial(m.text);
    // Cut from the packet's bytes, so the masking above doesn't touch it. When the last string has
    // no NUL, pos lies one past the end, hence the min.
    m.raw = bytes.substr(start, std::min(pos, bytes.size()) - start);
    result.push_back(m);
  }
  return result;
}

// For a file too short for the header, raw is the one field that is filled.
struct StoredMsg {
  std::string raw;
  std::string from, to, subject, dateTime;
  std::uint16_t destNode = 0, origNode = 0, origNet = 0, destNet = 0, destZone = 0, origZone = 0, attribute = 0;
  std::string kludgesAndText;   // everything after the 190-byte header
};

StoredMsg ReadStored(const fs::path& path) {
  StoredMsg m;
  m.raw = ReadBytes(path);
  // The fields stay empty or zero, so a short file fails a test's comparisons instead of being
  // read past its end.
  if (m.raw.size() < 190) return m;
  // A fixed-width field ends at its first NUL; one that fills its whole width has none and is
  // taken complete.
  auto text = [&](std::size_t at, std::size_t width) {
    std::string s = m.raw.substr(at, width);
    return s.substr(0, s.find('\0'));
  };
  m.from = text(0, 36);
  m.to = text(36, 36);
  m.subject = text(72, 72);
  m.dateTime = text(144, 20);
  // The offsets have gaps: words such as the one at 170 aren't kept here. StoredMessageBytes
  // compares the whole file and so covers those too.
  m.destNode = GetLe16(m.raw, 166);
  m.origNode = GetLe16(m.raw, 168);
  m.origNet = GetLe16(m.raw, 172);
  m.destNet = GetLe16(m.raw, 174);
  m.destZone = GetLe16(m.raw, 176);
  m.origZone = GetLe16(m.raw, 178);
  m.attribute = GetLe16(m.raw, 186);
  m.kludgesAndText = m.raw.substr(190);
  return m;
}

// The message text of a stored message: after the MSGID (and FLAGS) kludge
// lines, before the tear line.
std::string StoredBody(const StoredMsg& m) {
  std::string s = m.kludgesAndText;
  const std::size_t msgid = s.find("\x01MSGID:");
  // A marker instead of an empty string, so that a test expecting an empty body can't pass on a
  // file that has no MSGID.
  if (msgid == std::string::npos) return "<no MSGID>";
  // Cuts through the end of the MSGID line, and with it the INTL and TOPT lines, which stand
  // before it.
  s = s.substr(s.find("\r\n", msgid) + 2);
  // The literal is split because the F would otherwise be read as another hex digit of \x01.
  const std::string flags = "\x01" "FLAGS IMM\r\n";
  if (s.rfind(flags, 0) == 0) s = s.substr(flags.size());
  const std::string tail = std::string("\r\n--- Marlock v1.3 \r\n\r\n") + '\0';
  // The size is compared first, since the subtraction would wrap around for a string shorter than
  // the tail.
  if (s.size() < tail.size() || s.compare(s.size() - tail.size(), tail.size(), tail) != 0) return "<no tear line>";
  return s.substr(0, s.size() - tail.size());
}

// ---------------------------------------------------------------------------
// The run

// A fixed clock: Saturday 7 March 1992, 14:05:30; ticks 0x0001ABCD, so the
// MSGID serial is 3381abcd.
class TestEnv : public platform::FixedEnv {
 public:
  TestEnv() : FixedEnv(Saturday()) {}
  std::uint32_t BiosTicks() override { return 0x0001ABCD; }
  static platform::LocalTime Saturday() {
    platform::LocalTime t;
    t.year = 1992;
    t.month = 3;
    t.day = 7;
    t.hour = 14;
    t.minute = 5;
    t.second = 30;
    // Saturday when Sunday counts as 0; it must agree with the date above.
    t.weekday = 6;
    return t;
  }
};

constexpr int kEcho = 0;      // area index of FIDO.TEST (number 7)
// Equal to cfg.areaCount in this fixture: the pseudo-areas stand in cfg.areas right after the
// counted ones.
constexpr int kNetmail = 1;   // the netmail pseudo-area

// What follows the text of an echomail without an origin line of its own. The defaults fit the
// fixture's 2:5/2 with 2:5/3 as its one node; other links need their own seenBy.
std::string Tail(const std::string& tag = "Test BBS (2:5/2)", const std::string& seenBy = "5/2 3") {
  return "\r\n--- Marlock v1.3 \r\n * Origin: " + tag + "\r\nSEEN-BY: " + seenBy + "\r\n\x01PATH: 5/2\r\n\r\n";
}

// Carries the masked serial, so it fits Packed::text for any message, but raw only for the first
// message of a run.
const std::string kHead = "AREA:FIDO.TEST\r\n\x01MSGID: 2:5/2@fidonet.org 3381abcd\r\n";

class ExportTest : public testing::Test {
 protected:
  ExportTest() {
    gateway::Configuration& cfg = ctx.cfg;
    cfg.origin = {2, 5, 2, 0};
    cfg.tagLine = "Test BBS (2:5/2)";
    cfg.sysopName = "Joe Sysop";
    // Must match the length of sysopName: "Joe Sysop" has 9 characters.
    cfg.sysopNameLength = 9;
    cfg.outboundPath = "out/";
    cfg.mailPath = "mail/";
    cfg.netMailPath = "net/";
    cfg.lostMailPath = "lost/";
    cfg.mailerPath = "fd/";
    // Made before the base files and packets are written, since writing a file doesn't create its
    // directory.
    for (const char* d : {"out", "mail", "net", "lost", "fd", "echo"}) fs::create_directories(d);

    gateway::AreaRecord echo;
    echo.number = 7;
    echo.echoTag = "FIDO.TEST";
    // msgsName keeps its default here; the base is found at echo/MSGS, the path MessagePath gives.
    echo.basePath = "echo";
    gateway::AreaRecord netmail;
    netmail.echoTag = "NET_MAIL";
    netmail.basePath = cfg.netMailPath;
    netmail.msgsName = "MATRIX";
    gateway::AreaRecord lost;
    lost.echoTag = "LOST_MAIL";
    lost.basePath = cfg.lostMailPath;
    lost.msgsName = "LOST";
    // The order is fixed by kEcho and kNetmail, which are indexes into this list.
    cfg.areas = {echo, netmail, lost};
    // Counts the echo area alone; the netmail and lost mail entries lie beyond the count.
    cfg.areaCount = 1;
    ctx.logFile = platform::File::Open("MARLOCK.LOG", "ab");
  }

  // Nodes are numbered in the order of these calls, and that index is what Packets and ExportBase
  // take. Without further arguments the node is linked to area 7 and uses no AKA.
  void AddNode(std::int16_t net, std::int16_t node, std::vector<std::int16_t> areas = {7},
               std::uint8_t useAka = 0) {
    gateway::NodeRecord n;
    n.address = {2, net, node, 0};
    n.areaList = std::move(areas);
    // The count is kept beside the vector, as nodeCount is below, and must be set again whenever
    // the list changes.
    n.areaListCount = std::int16_t(n.areaList.size());
    n.useAka = useAka;
    ctx.cfg.nodes.push_back(n);
    ctx.cfg.nodeCount = std::uint16_t(ctx.cfg.nodes.size());
  }

  // number is what a node's useAka names; it isn't the position in the list.
  void AddAka(std::int16_t net, std::int16_t node, std::uint8_t number, std::string tag, std::string domain) {
    gateway::AkaRecord a;
    a.address = {2, net, node, 0};
    a.number = number;
    a.tagLine = std::move(tag);
    a.domain = std::move(domain);
    ctx.cfg.akas.push_back(a);
    ctx.cfg.akaCount = std::uint16_t(ctx.cfg.akas.size());
  }

  std::string MessagePath(int area) const {
    return area == kNetmail ? "net/MATRIX" : "echo/MSGS";
  }

  // The driver's step for one area: open for export, scan, restore the
  // pointer when the scan refuses the area. -1 when nothing was new.
  int Export(int area = kEcho) {
    gateway::MakePacketNames(ctx, gateway::kExportMode);
    gateway::AreaRecord& a = ctx.cfg.areas[area];
    // Saved before OpenBase gets a pointer to lastRead, so a refused area ends with the value it
    // had before the run.
    const std::int32_t saved = a.lastRead;
    if (gateway::OpenBase(ctx, area, &a.lastRead, gateway::kExportRead) != 0) return -1;
    const int result = gateway::ExportArea(ctx, a.echoTag, a.lastRead, a.number, area);
    if (result != 0) a.lastRead = saved;
    // Closing writes out what is still buffered; ReadPacket opens the files by name and would
    // otherwise see them incomplete.
    for (gateway::NodePackets& p : ctx.outbound.nodes) p.packetFile.Close();
    return result;
  }

  // Writes the base, exports it from the start and returns node `node`'s
  // packed messages.
  std::vector<Packed> ExportBase(const BaseBuilder& base, std::int64_t high = -1, int node = 0) {
    // Pointer and count go back to 0 so that a loop over rows can call this again and again on one
    // fixture.
    ctx.cfg.areas[kEcho].lastRead = 0;
    ctx.cfg.areas[kEcho].exportedCount = 0;
    // Without this, a row that exports nothing would return the packets of the row before.
    for (const fs::path& p : fs::directory_iterator("out")) fs::remove(p);
    base.Write(MessagePath(kEcho), high);
    EXPECT_EQ(Export(), 0);
    // The packets of the other nodes stay on disk, so Packets(1) after this call reads the same
    // run.
    return Packets(node);
  }

  std::vector<Packed> Packets(int node = 0) {
    // When a run stopped before it set up any nodes, the answer is no messages rather than an
    // access past the list.
    if (std::size_t(node) >= ctx.outbound.nodes.size()) return {};
    return ReadPacket(gateway::OpenPacketPath(ctx, node, gateway::kExportSet));
  }

  std::string Log() {
    // The log is still open in ctx, so its buffer must reach the disk before the file is read by
    // name.
    ctx.logFile.Flush();
    return ReadBytes("MARLOCK.LOG");
  }

  testing_support::TempDir dir;
  TestEnv env;
  platform::CapturedConsole console;
  // Members are built in the order they are declared: env and console must stand above ctx, which
  // is given both, and they then also outlive it.
  gateway::Context ctx{env, console};
};

// ---------------------------------------------------------------------------
// Echomail

TEST_F(ExportTest, EchomailPackedMessageBytesPerNode) {
  AddNode(5, 3);
  // Area 7 stands second in this node's list, and AKA 1 replaces the origin in the packed header,
  // the MSGID and the origin line.
  AddNode(5, 1, {3, 7}, 1);
  AddAka(6, 1, 1, "Aka tag", "aka.net");
  BaseBuilder base;
  PcbMessage m;
  m.toName = "SYSOP";
  m.fromName = "JOHN SMITH";
  m.subject = "Hello there";
  // Covers a control character that is dropped, leading blanks and a high character that are kept,
  // and two line ends at the end, of which one is dropped.
  m.text = Pcb("Line one|\x07  Second line \x84||");
  base.Add(m);
  const auto packets0 = ExportBase(base);
  const auto packets1 = Packets(1);
  ASSERT_EQ(packets0.size(), 1u);
  ASSERT_EQ(packets1.size(), 1u);

  // The seconds come neither from the message, which holds just "14:05", nor from the clock, which
  // stands at 30. "SYSOP" turns into the configured sysop name.
  const std::string strings = std::string("07 Mar 92  14:05:11") + '\0' + "Joe Sysop" + '\0' + "John Smith" +
                              '\0' + "Hello there" + '\0';
  const std::string text = "Line one\r\n  Second line \x84\r\n";
  // Both copies have the same SEEN-BY: this system, its AKA 6/1 and both nodes, sorted, with the
  // net written once for 5/1 2 3.
  const std::string seenBy = "\r\nSEEN-BY: 5/1 2 3 6/1\r\n\x01PATH: 5/2\r\n\r\n";
  const std::string expected0 = Le16(2) + Le16(2) + Le16(3) + Le16(5) + Le16(5) + Le16(0) + Le16(0) + strings +
                                kHead + text + "\r\n--- Marlock v1.3 \r\n * Origin: Test BBS (2:5/2)" + seenBy +
                                '\0';
  const std::string expected1 = Le16(2) + Le16(1) + Le16(1) + Le16(6) + Le16(5) + Le16(0) + Le16(0) + strings +
                                // The second serial of the run: one up from the first.
                                "AREA:FIDO.TEST\r\n\x01MSGID: 2:6/1@aka.net 3381abce\r\n" + text +
                                "\r\n--- Marlock v1.3 \r\n * Origin: Aka tag" + seenBy + '\0';
  EXPECT_EQ(packets0[0].raw, expected0);
  EXPECT_EQ(packets1[0].raw, expected1);

  const gateway::AreaRecord& area = ctx.cfg.areas[kEcho];
  // The pointer is the next number to look at: message 1 was exported, so it stands at 2.
  EXPECT_EQ(area.lastRead, 2);
  // Counts the message once, although two nodes got a copy.
  EXPECT_EQ(area.exportedCount, 1);
  EXPECT_EQ(Log(), "\n             Export (7):    1 ");
  console.Flush();
  EXPECT_NE(console.out.find(" 2:5/3  2:5/1 "), std::string::npos) << console.out;
  EXPECT_FALSE(ctx.bases.readBase.messages.IsOpen());
  EXPECT_FALSE(ctx.bases.readBase.index.IsOpen());
}

// The copies of one message carry one MSGID: downstream duplicate checks
// that go by MSGID know them for the same message where they meet again.
// A copy from another AKA has that AKA's address with a serial of its own.
TEST_F(ExportTest, EveryCopyOfAMessageCarriesTheMsgidOfItsAddress) {
  AddNode(5, 3);
  AddNode(5, 4);
  AddNode(5, 1, {7}, 1);
  AddAka(6, 1, 1, "Aka tag", "aka.net");
  BaseBuilder base;
  for (const char* text : {"First", "Second"}) {
    PcbMessage m;
    m.text = Pcb(text);
    base.Add(m);
  }
  ExportBase(base);
  std::vector<std::vector<std::string>> lines(3);   // per node, the MSGID line of each message
  for (int node = 0; node < 3; ++node) {
    for (const Packed& m : ReadPacket(gateway::OpenPacketPath(ctx, node, gateway::kExportSet))) {
      // Taken from raw because ReadPacket has masked the serial in text.
      const std::string raw = m.raw;
      const std::size_t at = raw.find("\x01MSGID: ");
      ASSERT_NE(at, std::string::npos);
      lines[node].push_back(raw.substr(at, raw.find('\r', at) - at));
    }
    ASSERT_EQ(lines[node].size(), 2u) << node;
  }
  // Each message takes one serial per sending address, so the two messages use abcd and abcf for
  // the origin, with the AKA's serials in between.
  const std::vector<std::string> expected0 = {"\x01MSGID: 2:5/2@fidonet.org 3381abcd",
                                              "\x01MSGID: 2:5/2@fidonet.org 3381abcf"};
  // The serial counts in hex: after abcf comes abd0.
  const std::vector<std::string> expected2 = {"\x01MSGID: 2:6/1@aka.net 3381abce",
                                              "\x01MSGID: 2:6/1@aka.net 3381abd0"};
  EXPECT_EQ(lines[0], expected0);
  EXPECT_EQ(lines[1], expected0) << "the same message to another node under the same address";
  EXPECT_EQ(lines[2], expected2);
  // The last serial given out is what the commit records, so the next run
  // starts above it.
  EXPECT_EQ(ctx.lastMsgidSerial, 0x3381abd0u);
}

TEST_F(ExportTest, MsgidOfAPointNamesThePoint) {
  ctx.cfg.origin.point = 7;
  AddNode(5, 2);
  BaseBuilder base;
  base.Add(PcbMessage{});
  ExportBase(base);
  const std::vector<Packed> messages = ReadPacket(gateway::OpenPacketPath(ctx, 0, gateway::kExportSet));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].raw.find("\x01MSGID: 2:5/2.7@fidonet.org "), std::string::npos) << messages[0].raw;
}

// A SEEN-BY longer than a line goes on in new SEEN-BY lines, each begun
// with its net, once a line has passed 62 characters.
TEST_F(ExportTest, LongSeenByGoesOnInNewLines) {
  for (std::int16_t node = 100; node < 128; ++node) AddNode(5, node);
  AddNode(6, 7);
  // Added after 6/7 on purpose: the expected lines list 6/1 first, so the order of the nodes in
  // the configuration doesn't show.
  AddNode(6, 1);
  BaseBuilder base;
  base.Add(PcbMessage{});
  const auto packets = ExportBase(base);
  ASSERT_EQ(packets.size(), 1u);
  // The first line is counted without its "SEEN-BY: ": 5/2 and fifteen nodes give 3 + 15 * 4 = 63,
  // past 62, so it ends at 114. The second counts it: 14 characters up to 5/115 and twelve more
  // nodes give 62, not past the limit, so 6/1 still joins.
  const std::string seenBy =
      "\r\nSEEN-BY: 5/2 100 101 102 103 104 105 106 107 108 109 110 111 112 113 114"
      "\r\nSEEN-BY: 5/115 116 117 118 119 120 121 122 123 124 125 126 127 6/1"
      "\r\nSEEN-BY: 6/7\r\n\x01PATH: 5/2\r\n\r\n";
  EXPECT_NE(packets[0].text.find(seenBy), std::string::npos) << packets[0].text;
}

TEST_F(ExportTest, UseAkaNamingNoAkaKeepsOriginAndDropsOriginLine) {
  AddNode(5, 3, {7}, 4);
  AddAka(6, 1, 1, "Aka tag", "aka.net");
  BaseBuilder base;
  base.Add(PcbMessage{});
  const auto packets = ExportBase(base);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].origNet, 5);
  EXPECT_EQ(packets[0].origNode, 2);
  // Without a tag line to use, the tear line is followed by an empty line instead of an origin
  // line. The AKA is listed in SEEN-BY all the same.
  EXPECT_EQ(packets[0].text, kHead + "Hi\r\n--- Marlock v1.3 \r\n\r\nSEEN-BY: 5/2 3 6/1\r\n\x01PATH: 5/2\r\n\r\n");
}

// SEEN-BY names systems by net/node: a point is not listed for itself, a
// boss that exports only to its points still exports, and a point lists
// its boss's net/node (which is its own) once, in PATH too.
TEST_F(ExportTest, PointsInSeenByAndPath) {
  struct Case {
    const char* what;
    gateway::FidoAddress origin;
    std::vector<gateway::FidoAddress> nodes;
    std::string trailer;
  };
  const std::vector<Case> cases = {
      {"a boss to its two points", {2, 5, 2, 0}, {{2, 5, 2, 1}, {2, 5, 2, 2}}, "SEEN-BY: 5/2\r\n\x01PATH: 5/2"},
      {"a boss to a point and a node", {2, 5, 2, 0}, {{2, 5, 2, 1}, {2, 5, 3, 0}},
       "SEEN-BY: 5/2 3\r\n\x01PATH: 5/2"},
      {"a point to its boss", {2, 5, 9, 1}, {{2, 5, 9, 0}}, "SEEN-BY: 5/9\r\n\x01PATH: 5/9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ctx.cfg.origin = c.origin;
    // nodeCount isn't reset here; the next AddNode sets it from the list.
    ctx.cfg.nodes.clear();
    for (const gateway::FidoAddress& a : c.nodes) {
      AddNode(a.net, a.node);
      // AddNode always makes a point 0 address, so the point is filled in afterwards.
      ctx.cfg.nodes.back().address.point = a.point;
    }
    BaseBuilder base;
    base.Add(PcbMessage{});
    for (int node = 0; node < int(c.nodes.size()); ++node) {
      // One run serves all the nodes: calling ExportBase again for the next node would wipe the
      // packets and export anew.
      const auto packets = node == 0 ? ExportBase(base) : Packets(node);
      ASSERT_EQ(packets.size(), 1u) << "node " << node;
      EXPECT_TRUE(packets[0].text.ends_with("\r\n" + c.trailer + "\r\n\r\n")) << testing::PrintToString(packets[0].text);
    }
  }
}

TEST_F(ExportTest, HeaderNamesSubjectDateAndAttribute) {
  AddNode(5, 3);
  struct Row {
    std::string name, subject, date, time;
    char status;
    std::string wantName, wantSubject, wantDate;
    std::uint16_t wantAttribute;
  };
  const Row rows[] = {
      {"JOHN SMITH", "Hello there", "03-07-92", "14:05", ' ', "John Smith", "Hello there", "07 Mar 92  14:05:11", 0},
      {"john smith", "", "12-31-99", "23:59", '-', "john smith", " ", "31 Dec 99  23:59:11", 0},
      {"SYSOP", "A", "01-01-00", "00:00", '*', "Joe Sysop", "A", "01 Jan 00  00:00:11", 1},
      {"Sysop", "  Hi", "13-01-92", "10:00", ' ', "Joe Sysop", "  Hi", "01 ??? 92  10:00:11", 0},
      {"SYSOPS", "Re: x  y", "00-15-92", "10:00", ' ', "Sysops", "Re: x  y", "15 ??? 92  10:00:11", 0},
      {"JOHN  SMITH", "Exactly twenty-five chars", "1x-02-92", "10:00", ' ', "John",
       "Exactly twenty-five chars", "02 ??? 92  10:00:11", 0},
      {" JOHN", "x", "06-30-93", "9:5", ' ', " John", "x", "30 Jun 93  9:5  :11", 0},
      {"O'HARA MC-DONALD", "s", "10-10-10", "10:10", ' ', "O'hara Mc-donald", "s", "10 Oct 10  10:10:11", 0},
      {"ABCDEFGHIJKLMNOPQRSTUVWXY", "s", "03-07-92", "14:05", ' ', "Abcdefghijklmnopqrstuvwxy", "s",
       "07 Mar 92  14:05:11", 0},
      {"ABCDEFGHIJKLMNOPQRSTUVWX ", "s", "03-07-92", "14:05", ' ', "Abcdefghijklmnopqrstuvwx", "s",
       "07 Mar 92  14:05:11", 0},
      {"", "s", "03-07-92", "14:05", ' ', "", "s", "07 Mar 92  14:05:11", 0},
  };
  BaseBuilder base;
  // All rows go into one base, so message i of the packet belongs to row i; a message that was
  // skipped would shift the rest, hence the check on the size below.
  for (const Row& r : rows) {
    PcbMessage m;
    m.toName = r.name;
    m.fromName = r.name;
    m.subject = r.subject;
    m.date = r.date;
    m.time = r.time;
    m.status = r.status;
    base.Add(m);
  }
  const auto packets = ExportBase(base);
  ASSERT_EQ(packets.size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name + " / " + rows[i].subject);
    EXPECT_EQ(packets[i].toName, rows[i].wantName);
    EXPECT_EQ(packets[i].fromName, rows[i].wantName);
    EXPECT_EQ(packets[i].subject, rows[i].wantSubject);
    EXPECT_EQ(packets[i].dateTime, rows[i].wantDate);
    // 19 characters and the NUL fill the 20-byte date field, so a short time such as "9:5" must be
    // padded and not closed up.
    EXPECT_EQ(packets[i].dateTime.size(), 19u);
    EXPECT_EQ(packets[i].attribute, rows[i].wantAttribute);
  }
}

TEST_F(ExportTest, TextConversion) {
  AddNode(5, 3);
  struct Row {
    std::string text;
    bool strip;
    std::string want;
  };
  // One line end at the end is dropped, so "A||" keeps one. Blanks after the last line end go
  // first: "A  |   " becomes "A  ", with the blanks before the line end kept. The strip switch
  // turns high characters into '*' but still knows 0xE3 as a line end. The 200 characters run over
  // into a second text record.
  const Row rows[] = {
      {"Hello|", false, "Hello"},
      {"A||", false, "A\r\n"},
      {"A  |   ", false, "A  "},
      {"||", false, "\r\n"},
      {"   ", false, ""},
      {"One line without end", false, "One line without end"},
      {"A\x07" "B\x01|\x1b" "C", false, "AB\r\nC"},
      {"\xE4|\x81x\x7F", false, "\xE4\r\n\x81x\x7F"},
      {"\xE4|\x81x", true, "*\r\n*x"},
      {std::string(200, 'x') + "|", false, std::string(200, 'x')},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    // Set for each row, because ctx lives through the whole loop and would keep the value of the
    // row before.
    ctx.stripHighAscii = r.strip;
    BaseBuilder base;
    PcbMessage m;
    m.text = Pcb(r.text);
    base.Add(m);
    const auto packets = ExportBase(base);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].text, kHead + r.want + Tail());
  }
}

TEST_F(ExportTest, OriginLineDetectionWithAndWithoutForce) {
  AddNode(5, 3);
  struct Row {
    std::string text;
    bool hasOrigin;
  };
  // The line counts when it starts right after a line end and reads exactly " * Origin:". On the
  // first line of the text, or after a line that holds just a blank, it isn't recognised.
  const Row rows[] = {
      {"Hi|Hello| * Origin: Far away (1:2/3)", true},
      {"Hi|| * Origin: after an empty line", true},
      {" * Origin: on the first line", false},
      {"Hi|* Origin: without the blank", false},
      {"Hi| | * Origin: after a blank line", false},
      {"Hi| * origin: lower case", false},
      {"Hi| * Origin without colon", false},
      {"Hi| *  Origin: two blanks", false},
  };
  for (const Row& r : rows) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(r.text + (force ? " FORCE" : ""));
      ctx.forceOrigin = force;
      BaseBuilder base;
      PcbMessage m;
      m.text = Pcb(r.text);
      base.Add(m);
      const auto packets = ExportBase(base);
      // Holds for held back messages too: the pointer passes them, so the next run doesn't look at
      // them again.
      EXPECT_EQ(ctx.cfg.areas[kEcho].lastRead, 2);
      const std::string text = Pcb(r.text);
      // A plain conversion is enough here, because no row ends with a line end that the export
      // would drop.
      std::string converted;
      for (char c : text) converted += c == '\xE3' ? std::string("\r\n") : std::string(1, c);
      if (r.hasOrigin && !force) {
        // A message that already has an origin line isn't sent out again unless forceOrigin is
        // set.
        EXPECT_TRUE(packets.empty());
        EXPECT_EQ(ctx.cfg.areas[kEcho].exportedCount, 0);
      } else if (r.hasOrigin) {
        ASSERT_EQ(packets.size(), 1u);
        // The forced message keeps its own origin line; no tear line or second origin line is
        // added, just SEEN-BY and PATH.
        EXPECT_EQ(packets[0].text, kHead + converted + "\r\nSEEN-BY: 5/2 3\r\n\x01PATH: 5/2\r\n\r\n");
      } else {
        ASSERT_EQ(packets.size(), 1u);
        EXPECT_EQ(packets[0].text, kHead + converted + Tail());
      }
    }
  }
}

// "%d/1" for the nets from..to, each after a blank.
std::string NetRun(int from, int to) {
  // Nets of three digits take six characters each, so 100 to 109 add exactly 60 to a line.
  std::string s;
  for (int net = from; net <= to; ++net) s += " " + std::to_string(net) + "/1";
  return s;
}

TEST_F(ExportTest, SeenByLines) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::int16_t, std::int16_t>> nodes;
    std::string want;
  };
  std::vector<std::pair<std::int16_t, std::int16_t>> run100to109, run100to127;
  for (std::int16_t net = 100; net <= 109; ++net) run100to109.push_back({net, 1});
  for (std::int16_t net = 100; net <= 127; ++net) run100to127.push_back({net, 1});
  auto with = [](std::vector<std::pair<std::int16_t, std::int16_t>> v,
                 std::vector<std::pair<std::int16_t, std::int16_t>> more) {
    // Put in front, so that the nodes stand out of order in the configuration and the sorted
    // output is tested as well.
    v.insert(v.begin(), more.begin(), more.end());
    return v;
  };
  // In the first row "5/2 10/1" and nets 100 to 108 come to 8 + 54 = 62, not past the limit, so
  // 109/1 still joins. Without 10/1 the line reaches 3 + 60 = 63 with 109/1 and ends there. Later
  // lines count their "SEEN-BY:": 8 + 54 = 62 after nine nets, so they take a tenth.
  const Row rows[] = {
      {"a line of exactly 62 characters goes on",
       with(run100to109, {{10, 1}, {110, 1}}),
       "5/2 10/1" + NetRun(100, 109) + "\r\nSEEN-BY: 110/1"},
      {"a new line repeats the net", with(run100to109, {{109, 2}}),
       "5/2" + NetRun(100, 109) + "\r\nSEEN-BY: 109/2"},
      {"no new line after the last entry", run100to109, "5/2" + NetRun(100, 109)},
      {"later lines count their SEEN-BY:", run100to127,
       "5/2" + NetRun(100, 109) + "\r\nSEEN-BY:" + NetRun(110, 119) + "\r\nSEEN-BY:" + NetRun(120, 127)},
      {"a node listed once, also one with origin's net/node", {{5, 2}, {4, 9}}, "4/9 5/2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ctx.cfg.nodes.clear();
    for (const auto& [net, node] : r.nodes) AddNode(net, node);
    BaseBuilder base;
    base.Add(PcbMessage{});
    const auto packets = ExportBase(base);
    ASSERT_EQ(packets.size(), 1u);
    const std::string& text = packets[0].text;
    const std::size_t from = text.find("\r\nSEEN-BY: ");
    const std::size_t to = text.find("\r\n\x01PATH: 5/2\r\n\r\n");
    ASSERT_NE(from, std::string::npos);
    ASSERT_NE(to, std::string::npos);
    // The 11 skips the line end, "SEEN-BY:" and its blank. Further SEEN-BY lines stay in the
    // compared piece, line ends included.
    EXPECT_EQ(text.substr(from + 11, to - from - 11), r.want);
  }
}

TEST_F(ExportTest, AreaWithoutNodesIsLeftAsItWas) {
  // Linked to area 8 alone, so FIDO.TEST has no node to send to.
  AddNode(5, 3, {8});
  BaseBuilder base;
  base.Add(PcbMessage{});
  base.Write(MessagePath(kEcho));
  // Called directly because ExportBase expects a result of 0; any other result makes Export put
  // the pointer back.
  EXPECT_EQ(Export(), 1);
  EXPECT_EQ(ctx.cfg.areas[kEcho].lastRead, 0);
  EXPECT_TRUE(Packets().empty());
  EXPECT_EQ(Log(), "");
  EXPECT_FALSE(ctx.bases.readBase.messages.IsOpen());
  console.Flush();
  EXPECT_EQ(console.out, "No selected nodes");
}

// ---------------------------------------------------------------------------
// The walk and the pointer

TEST_F(ExportTest, WalkSelectionAndPointer) {
  AddNode(5, 3);
  // The first three kinds become real message records; the deleted, past-the-end and huge ones are
  // index entries with no message behind them, yet each takes a number.
  enum Kind { kOk, kNoEcho, kInactive, kDeleted0, kDeleted1, kPastEnd, kHugeEntry };
  struct Row {
    const char* what;
    std::vector<Kind> messages;
    std::int16_t ignoreEcho = 1;
    std::int16_t maxMsgs = 9999;
    std::int32_t startAt = 0;     // lastRead before the run
    std::int64_t high = -1;       // highMessage, -1: the last number
    std::vector<int> exported;    // message numbers
    std::int32_t lastRead;
  };
  // The pointer ends one past the last message whose header was read: an inactive message moves
  // it, an entry without a message doesn't. So {kOk, kPastEnd} ends at 2, not 3. MAX_MSGS counts
  // exported messages, but 0 still lets one header be read, and that message goes out if it is
  // eligible.
  const Row rows[] = {
      {"IGNORE_ECHO OFF", {kOk, kNoEcho, kInactive, kOk}, 0, 9999, 0, -1, {1, 4}, 5},
      {"IGNORE_ECHO ON", {kOk, kNoEcho, kInactive, kOk}, 1, 9999, 0, -1, {1, 2, 4}, 5},
      {"MAX_MSGS 2", {kOk, kOk, kOk, kOk, kOk}, 1, 2, 0, -1, {1, 2}, 3},
      {"MAX_MSGS 2 counts exported ones", {kInactive, kOk, kOk, kOk}, 1, 2, 0, -1, {2, 3}, 4},
      {"MAX_MSGS 0", {kOk, kOk}, 1, 0, 0, -1, {1}, 2},
      {"MAX_MSGS 0, first not eligible", {kInactive, kOk}, 1, 0, 0, -1, {}, 2},
      {"deleted entries", {kOk, kDeleted0, kDeleted1, kOk}, 1, 9999, 0, -1, {1, 4}, 5},
      {"stops at highMessage", {kOk, kOk, kOk, kOk}, 1, 9999, 0, 3, {1, 2, 3}, 4},
      {"starts at lastRead", {kOk, kOk, kOk, kOk}, 1, 9999, 3, -1, {3, 4}, 5},
      {"no header read keeps the pointer", {kOk, kDeleted0, kDeleted1}, 1, 9999, 2, 3, {}, 2},
      {"entry past the end of the file", {kOk, kPastEnd, kOk}, 1, 9999, 0, -1, {1, 3}, 4},
      {"entry with a huge value", {kOk, kHugeEntry, kOk}, 1, 9999, 0, -1, {1, 3}, 4},
      {"last entry past the end", {kOk, kPastEnd}, 1, 9999, 0, -1, {1}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    ctx.cfg.ignoreEcho = r.ignoreEcho;
    ctx.cfg.maxMsgs = r.maxMsgs;
    BaseBuilder base;
    for (Kind k : r.messages) {
      PcbMessage m;
      // The subject carries the number the message is about to get, so it must be asked for before
      // the entry is added; the check below reads it back after the four characters of "Msg ".
      m.subject = "Msg " + std::to_string(base.NextNumber());
      if (k == kNoEcho) m.echoFlag = ' ';
      if (k == kInactive) m.activeFlag = 0xE2;
      if (k == kDeleted0) base.AddEntry(0);
      if (k == kDeleted1) base.AddEntry(1);
      if (k == kPastEnd) base.AddEntry(999);
      // The length is given so that the entry has exactly four bytes.
      if (k == kHugeEntry) base.AddRawEntry(std::string("\xFF\xFF\xFF\xFF", 4));
      if (k == kOk || k == kNoEcho || k == kInactive) base.Add(m);
    }
    gateway::AreaRecord& area = ctx.cfg.areas[kEcho];
    area.lastRead = r.startAt;
    area.exportedCount = 0;
    for (const fs::path& p : fs::directory_iterator("out")) fs::remove(p);
    base.Write(MessagePath(kEcho), r.high);
    // ExportBase would set the pointer to 0 and undo startAt.
    ASSERT_EQ(Export(), 0);
    std::vector<int> got;
    for (const Packed& p : Packets()) got.push_back(std::stoi(p.subject.substr(4)));
    EXPECT_EQ(got, r.exported);
    EXPECT_EQ(area.exportedCount, int(r.exported.size()));
    EXPECT_EQ(area.lastRead, r.lastRead);
    EXPECT_FALSE(ctx.bases.readBase.messages.IsOpen());
  }
}

TEST_F(ExportTest, DamagedRecordsAreReadNoFurtherThanTheFile) {
  AddNode(5, 3);
  struct Row {
    const char* what;
    int blockCount;          // of the last message
    std::size_t cut;         // bytes removed from the end of the message file
    std::string wantText;    // of the last message, empty: not exported
  };
  // The intact message has one text record. A count of 20 claims 19 and gets what the file holds;
  // 0 and 1 leave no text, but the message still goes out. Cutting 100 bytes leaves 28 of the
  // text, enough for "Last". Cutting 188 removes the text and 60 bytes of the header, so the
  // message can't be read.
  const Row rows[] = {
      {"blockCount past the end", 20, 0, "Last"},
      {"blockCount 0", 0, 0, ""},
      {"blockCount 1", 1, 0, ""},
      {"text cut short", 3, 100, "Last"},
      {"header cut short", 2, 128 + 60, "-"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    BaseBuilder base;
    base.Add(PcbMessage{});
    PcbMessage last;
    last.text = Pcb("Last|");
    last.blockCount = r.blockCount;
    base.Add(last);
    // Cut after the index is built, so the index still points to the damaged message.
    base.records().resize(base.records().size() - r.cut);
    const auto packets = ExportBase(base);
    // "-" stands for a message that isn't exported at all; an empty wantText means one exported
    // with an empty text.
    if (r.wantText == "-") {
      ASSERT_EQ(packets.size(), 1u);
      // The pointer stays on the message whose header couldn't be read.
      EXPECT_EQ(ctx.cfg.areas[kEcho].lastRead, 2);
    } else {
      ASSERT_EQ(packets.size(), 2u);
      EXPECT_EQ(packets[1].text, kHead + r.wantText + Tail());
      // The serials are hex strings of equal length, so comparing them as text orders them as
      // numbers.
      EXPECT_LT(packets[0].serial, packets[1].serial);
      EXPECT_EQ(ctx.cfg.areas[kEcho].lastRead, 3);
    }
  }
}

TEST_F(ExportTest, IndexEndingInsideAnEntryEndsTheWalk) {
  AddNode(5, 3);
  BaseBuilder base;
  base.Add(PcbMessage{});
  base.Add(PcbMessage{});
  // One whole entry of four bytes and two bytes of the next.
  base.index().resize(6);   // the second entry half there
  // The header claims five messages and the index isn't padded, so only the cut index can stop the
  // walk after message 1.
  base.Write(MessagePath(kEcho), 5, false);
  ASSERT_EQ(Export(), 0);
  EXPECT_EQ(Packets().size(), 1u);
  EXPECT_EQ(ctx.cfg.areas[kEcho].lastRead, 2);
}

// ---------------------------------------------------------------------------
// Netmail

class ExportNetmailTest : public ExportTest {
 protected:
  // Exports a MATRIX base holding the given texts from its start.
  void ExportMatrix(const std::vector<std::string>& texts) {
    for (const fs::path& p : fs::directory_iterator("mail")) fs::remove(p);
    // Starts the numbering over, so that a loop gets fresh message files from each call.
    ctx.nextMsgNumber = 0;
    ctx.cfg.areas[kNetmail].lastRead = 0;
    BaseBuilder base;
    for (const std::string& t : texts) {
      PcbMessage m;
      m.toName = "BOB JONES";
      m.fromName = "JOHN SMITH";
      m.subject = "Netmail test";
      // Private status, which is the lowest bit in the attributes expected below.
      m.status = '*';
      m.text = Pcb(t);
      base.Add(m);
    }
    base.Write(MessagePath(kNetmail));
    ASSERT_EQ(Export(kNetmail), 0);
    gateway::Commit(ctx);   // stored messages take their names
  }
  std::vector<fs::path> StoredFiles() {
    std::vector<fs::path> files;
    for (const fs::path& p : fs::directory_iterator("mail")) files.push_back(p);
    // A directory is listed in no fixed order.
    std::sort(files.begin(), files.end());
    return files;
  }
};

TEST_F(ExportNetmailTest, StoredMessageBytes) {
  ExportMatrix({"(9:8/7.6)|(CRASH,HOLD)|Hi|there"});
  ASSERT_TRUE(fs::exists("mail/1.MSG"));
  auto field = [](const std::string& s, std::size_t width) {
    std::string f = s;
    f.resize(width, '\0');
    return f;
  };
  // CRASH and HOLD add 0x0002 and 0x0200 to the 0x0181 a message without flags gets: 0x0383. INTL
  // carries zone, net and node, TOPT the point; the address and flag lines are gone from the text.
  const std::string expected = field("John Smith", 36) + field("Bob Jones", 36) + field("Netmail test", 72) +
                               field("07 Mar 92  14:05:11", 20) + Le16(0) + Le16(7) + Le16(2) + Le16(1) + Le16(5) +
                               Le16(8) + Le16(9) + Le16(2) + Le16(0) + Le16(0) + Le16(0) + Le16(0x0383) + Le16(0) +
                               "\x01INTL 9:8/7 2:5/2\r\n\x01TOPT 6\r\n\x01MSGID: 2:5/2@fidonet.org 3381abcd\r\n"
                               "Hi\r\nthere\r\n--- Marlock v1.3 \r\n\r\n" + std::string(1, '\0');
  EXPECT_EQ(ReadBytes("mail/1.MSG"), expected);
  EXPECT_EQ(ctx.cfg.areas[kNetmail].lastRead, 2);
  // Netmail isn't counted and gets no "Export" line in the log, unlike an echo area.
  EXPECT_EQ(ctx.cfg.areas[kNetmail].exportedCount, 0);
  EXPECT_EQ(Log().find("Export ("), std::string::npos);
  console.Flush();
  EXPECT_EQ(console.out.find("->"), std::string::npos) << console.out;
}

TEST_F(ExportNetmailTest, AddressAndFlags) {
  // Mail to 9:8/7.6 goes out under this node's AKA although AddNode puts the node in zone 2: net
  // and node decide, not the zone or the point.
  AddNode(8, 7, {7}, 1);
  AddAka(6, 1, 1, "Aka tag", "aka.net");
  struct Row {
    std::string text;
    // With 0 the flag line is still taken out of the text, but its flags have no effect.
    std::int16_t flagsSwitch;
    std::string error;   // empty: written
    std::uint16_t zone, net, node, point, attribute;
    std::string body;
    // This system's own address, for the rows whose destination has no node with an AKA.
    std::uint16_t origNet = 5, origNode = 2;
  };
  const std::string none = "ERROR: Message in MATRIX has no address!!!\n\a";
  const std::string invalid = "ERROR: Message in MATRIX has invalid address!!!\n\a";
  // The address may start after 19 characters but not after 20. Without a zone it gets this
  // system's zone 2. An unknown word keeps the flag line in the text, while the HOLD beside it
  // still counts; HOLDER is no HOLD. IMM adds a FLAGS line, not an attribute bit. Six digits in a
  // part, or no closing parenthesis, make the address invalid.
  const Row rows[] = {
      {"(9:8/7.6)|(CRASH,HOLD)|Hi", 1, "", 9, 8, 7, 6, 0x0383, "Hi", 6, 1},
      {"(9:8/7.6)|(CRASH,HOLD)|Hi", 0, "", 9, 8, 7, 6, 0x0181, "Hi", 6, 1},
      {"(3/4)|Hi", 1, "", 2, 3, 4, 0, 0x0181, "Hi"},
      {"(2:5/3)|(imm)|Hi", 1, "", 2, 5, 3, 0, 0x0181, "Hi"},
      {"(2:5/3)|(HOLD,FOO)|Hi", 1, "", 2, 5, 3, 0, 0x0381, "(HOLD,FOO)\r\nHi"},
      {"(2:5/3)|(HOLDER)|Hi", 1, "", 2, 5, 3, 0, 0x0181, "(HOLDER)\r\nHi"},
      {"(2:5/3)", 1, "", 2, 5, 3, 0, 0x0181, ""},
      {"(2:5/3)|(HOLD)", 1, "", 2, 5, 3, 0, 0x0381, ""},
      {"1234567890123456789(2:5/3)|Hi", 1, "", 2, 5, 3, 0, 0x0181, "Hi"},
      {"12345678901234567890(2:5/3)|Hi", 1, none, 0, 0, 0, 0, 0, ""},
      {"No address at all", 1, none, 0, 0, 0, 0, 0, ""},
      {"(123456/7)|Hi", 1, invalid, 0, 0, 0, 0, 0, ""},
      {"(2:123456/7)|Hi", 1, invalid, 0, 0, 0, 0, 0, ""},
      {"(2:5/3.123456)|Hi", 1, invalid, 0, 0, 0, 0, 0, ""},
      {"(2:5/3", 1, invalid, 0, 0, 0, 0, 0, ""},
      {"(2:5", 1, invalid, 0, 0, 0, 0, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text + " FLAGS " + std::to_string(r.flagsSwitch));
    ctx.cfg.useNetmailFlags = r.flagsSwitch;
    // Emptied for each row because the error text is compared whole.
    console.err.clear();
    ExportMatrix({r.text});
    // A message with a bad address is passed too, otherwise the next run would report it again.
    EXPECT_EQ(ctx.cfg.areas[kNetmail].lastRead, 2);
    const auto files = StoredFiles();
    if (!r.error.empty()) {
      EXPECT_TRUE(files.empty());
      EXPECT_EQ(console.err, r.error);
      continue;
    }
    ASSERT_EQ(files.size(), 1u);
    const StoredMsg m = ReadStored(files[0]);
    // INTL is written just for a destination outside this system's zone 2.
    const bool intl = r.zone != 2;
    EXPECT_EQ(m.destZone, r.zone);
    EXPECT_EQ(m.destNet, r.net);
    EXPECT_EQ(m.destNode, r.node);
    EXPECT_EQ(m.attribute, r.attribute);
    EXPECT_EQ(m.origNet, r.origNet);
    EXPECT_EQ(m.origNode, r.origNode);
    EXPECT_EQ(m.kludgesAndText.find("\x01TOPT 6\r\n") != std::string::npos, r.point == 6);
    EXPECT_EQ(m.kludgesAndText.find("\x01INTL ") != std::string::npos, intl);
    EXPECT_EQ(m.kludgesAndText.find("\x01" "FLAGS IMM\r\n") != std::string::npos, r.text.find("imm") != std::string::npos);
    EXPECT_EQ(StoredBody(m), r.body);
  }
}

TEST_F(ExportNetmailTest, BadNetmailIsPassedAndTheRestExported) {
  // Only the third message goes out: the first and fourth have no address, the second has too many
  // digits in its net, and the last has an origin line, which holds back netmail as it does
  // echomail.
  ExportMatrix({"No address", "(1:2345678/9)|Bad", "(2:5/3)|Good", "", "(2:5/3)|Quoted| * Origin: x (1:2/3)"});
  const auto files = StoredFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(StoredBody(ReadStored(files[0])), "Good");
  // All five messages are behind the pointer, though four of them left no file.
  EXPECT_EQ(ctx.cfg.areas[kNetmail].lastRead, 6);
  EXPECT_NE(console.err.find("has no address"), std::string::npos);
  EXPECT_NE(console.err.find("has invalid address"), std::string::npos);
}

}  // namespace
