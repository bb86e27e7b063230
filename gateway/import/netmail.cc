/*
 * Takes netmail from two sources and either stores it for this system or sends it on.
 * ScanStoredMessages lists the stored messages and passes them through ImportStoredMessages to
 * ImportStoredMessage; HandleNetmail takes what was read from a packet. Both fill or use
 * ctx.import.message and ctx.textBuffer, and both can end in StoreNetmailForUs, which also starts
 * AreaFix. FidoToPcboardText leaves its result in the same textBuffer, so whatever needs the text
 * as it arrived, such as the destination, the loop test or routing, has to look at it before the
 * conversion.
 */
#include "gateway/import/netmail.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>

#include "gateway/core/commit.h"
#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/import/areafix.h"
#include "gateway/import/netmail_dupes.h"
#include "gateway/import/toss.h"
#include "gateway/store/pcboard.h"
#include "gateway/store/stored_message.h"
#include "platform/files.h"

namespace gateway {
namespace {

constexpr char kLineEnd = static_cast<char>(kPcbLineEnd);
constexpr std::uint16_t kInTransit = 0x0020;

// The text in textBuffer up to its first NUL.
std::string_view MessageText(const Context& ctx) {
  // The view points into textBuffer itself and must not be used after the buffer has been
  // converted or refilled.
  const std::size_t end = std::min(ctx.import.message.textLength, ctx.textBuffer.size());
  const void* nul = std::memchr(ctx.textBuffer.data(), 0, end);
  return std::string_view(ctx.textBuffer.data(),
                          nul ? std::size_t(static_cast<const char*>(nul) - ctx.textBuffer.data()) : end);
}

// zone:net/node or zone:net/node.point, a domain after '@' and a comma
// after it allowed; false for anything else.
bool ParseViaAddress(std::string_view word, FidoAddress& address) {
  // The comma goes first, since it stands behind the domain: "2:240/1.5@fidonet," becomes
  // "2:240/1.5" and gives the fields 2, 240, 1 and 5.
  if (!word.empty() && word.back() == ',') word.remove_suffix(1);
  word = word.substr(0, word.find('@'));
  long fields[4] = {0, 0, 0, 0};
  const char separators[] = {':', '/', '.'};
  std::size_t at = 0;
  int field = 0;
  for (; field < 4; ++field) {
    const std::size_t start = at;
    long value = 0;
    // At most five digits are taken. A sixth is then compared with the separator and refuses the
    // word.
    while (at < word.size() && at - start < 5 && word[at] >= '0' && word[at] <= '9') {
      value = value * 10 + (word[at++] - '0');
    }
    // An empty field refuses the word, so "2:240/1." with nothing behind the dot is no address.
    if (at == start) return false;
    fields[field] = value;
    if (at == word.size()) break;
    // Nothing may follow the point, and each earlier field must be followed by its own separator.
    if (field == 3 || word[at] != separators[field]) return false;
    ++at;
  }
  // The loop leaves field at the last one read: 1 for "2:240", which is refused, 2 for "2:240/1",
  // which passes with point 0.
  if (field < 2) return false;   // a zone, a net and a node at least
  address = {std::int16_t(fields[0]), std::int16_t(fields[1]), std::int16_t(fields[2]), std::int16_t(fields[3])};
  return true;
}

// A netmail whose MSGID was taken before (a packet sent again after a
// broken session): into LOST, not delivered a second time.
void RefuseDuplicate(Context& ctx, const FidoAddress& from) {
  NewLogEntry(ctx);
  LogWrite(ctx, Format("Dupe     : netmail from %d:%d/%d.%d, its MSGID was taken before, to LOST", from.zone, from.net,
                       from.node, from.point));
  StoreRefusedNetmail(ctx, "DUPLICATE - NETMAIL");
}

}  // namespace

std::string ViaLine(const FidoAddress& us, const platform::LocalTime& now) {
  // Going through time_t lets gmtime_r change the date along with the hour: 01:30 on 1 March 2023
  // at two hours ahead of UTC is written as 20230228.233000.
  const std::time_t t = platform::ToTimeT(now);
  std::tm utc{};
  gmtime_r(&t, &utc);
  const std::string address = AddressText(us);
  return Format("\x01Via %s @%04d%02d%02d.%02d%02d%02d.UTC marlock %c.%c\r", address.c_str(), utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, kVersionMajor, kVersionMinor);
}

void AppendVia(std::string& text, std::string_view via) {
  // The 0x01 marks a control line only at the start of a line, so a text that ends in mid-line
  // gets a CR first. An empty text needs none.
  if (!text.empty() && text.back() != '\r' && text.back() != '\n') text += '\r';
  text += via;
}

bool PassedThroughUs(const Configuration& cfg, std::string_view text) {
  static constexpr std::string_view kVia = "\x01Via ";
  for (std::size_t at = text.find(kVia); at != std::string_view::npos; at = text.find(kVia, at + 1)) {
    std::string_view line = text.substr(at + kVia.size());
    line = line.substr(0, line.find_first_of("\r\n"));
    // The first address of the line is the system that added it, in the
    // form of today and in the older "program version address, date".
    for (std::size_t pos = 0; pos < line.size();) {
      // Two spaces in a row give an empty word, which ParseViaAddress refuses, so the search just
      // goes on to the next word.
      const std::size_t end = std::min(line.find(' ', pos), line.size());
      FidoAddress address;
      if (ParseViaAddress(line.substr(pos, end - pos), address)) {
        if (IsOurAddress(cfg, address)) return true;
        // Addresses further along the same line are not looked at; the outer loop goes on with the
        // next Via line.
        break;
      }
      pos = end + 1;
    }
  }
  return false;
}

// An absent TOPT line and one that names point 0 give the same result.
int DestinationPoint(std::string_view text) { return FindNetmailKludge(text, "TOPT").destPoint.value_or(0); }

bool PossibleDestination(const FidoAddress& to) {
  return to.zone > 0 && to.net > 0 && to.node >= 0 && to.point >= 0;
}

int StoredDestinationZone(const Configuration& cfg, std::uint16_t destZone, std::string_view text) {
  const std::int16_t zone = FindNetmailKludge(text, "INTL").destZone.value_or(0);
  // A zone of 0 or below in the INTL line counts as no zone, and the header decides.
  if (zone > 0) return zone;
  return destZone != 0 ? std::int16_t(destZone) : cfg.origin.zone;
}

void ImportStoredMessages(Context& ctx, const std::vector<StoredMessageEntry>& list, StoredScan scan) {
  std::uint32_t newest = ctx.cfg.lastMsgScan;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::uint32_t time = list[i].time.Combined();
    // The comparison is with the old scan time, not with newest, because the list is not in order
    // of time. With a scan time of 100 and files of 120 and 110, both are imported; against newest
    // the second would be missed. A file of exactly the old scan time counts as seen.
    if (scan == kImportNew && time > ctx.cfg.lastMsgScan) ImportStoredMessage(ctx, list, i);
    newest = std::max(newest, time);
  }
  // newest started from the old value, so the scan time never moves back, even when the newest
  // files have been deleted.
  ctx.cfg.lastMsgScan = newest;
}

// Each early return leaves the file where it is and stores nothing, so mail for other systems
// stays with the mailer. Only a message that reached StoreNetmailForUs can be deleted. An index
// outside the list throws, through at().
void ImportStoredMessage(Context& ctx, const std::vector<StoredMessageEntry>& list, std::size_t i) {
  const StoredMessageEntry& entry = list.at(i);
  const Configuration& cfg = ctx.cfg;
  const std::string path = cfg.mailPath + entry.name;
  platform::File file = OpenFile(ctx, path, "rb");
  std::uint8_t bytes[kStoredHeaderSize];
  // Too short for a header: no message of ours, left to the mailer.
  if (ReadOrFail(ctx, file, bytes, sizeof bytes) < sizeof bytes) return;
  const StoredMessageHeader header = DecodeStoredHeader(bytes);

  ImportedMessage& m = ctx.import.message;
  // Starts from an empty message, so that no kludges or flags of the one handled before carry
  // over.
  m = ImportedMessage{};
  // A stored message came in through no packet of ours.
  ctx.import.sender = PacketSender{};
  m.fixed.origNode = header.origNode;
  m.fixed.destNode = header.destNode;
  m.fixed.origNet = header.origNet;
  m.fixed.destNet = header.destNet;
  m.fixed.attribute = header.attribute;
  m.fixed.cost = header.cost;
  m.fromUserName = header.fromUserName;
  m.toUserName = header.toUserName;
  m.subject = header.subject;
  m.dateTime = header.dateTime;
  // StoreNetmailForUs compares the name with "AREAFIX" exactly, so it has to be in upper case by
  // then.
  AsciiUpperInPlace(m.fromUserName);
  AsciiUpperInPlace(m.toUserName);
  m.echoTag = "MATRIX";
  m.netmail = true;
  m.forUs = true;

  // The text, at most what the buffer holds; the rest is dropped.
  m.textLength = ctx.textBuffer.empty() ? 0 : ReadOrFail(ctx, file, ctx.textBuffer.data(), ctx.textBuffer.size());
  // A text shorter than the buffer gets a NUL behind it, which hides what an earlier, longer
  // message left there.
  if (m.textLength < ctx.textBuffer.size()) {
    ctx.textBuffer[m.textLength] = '\0';
  } else {
    // A full buffer alone does not tell whether the text was longer. One more byte is asked for:
    // if it comes, the text was cut; if the file ends there, the text fitted exactly.
    std::uint8_t more = 0;
    m.textCut = ReadOrFail(ctx, file, &more, 1) == 1;
  }
  file.Close();

  // The zone counts: netmail routed to another zone through an address that
  // shares net and node with an AKA is not ours.
  const FidoAddress* us = OurNodeAddress(cfg, StoredDestinationZone(cfg, header.destZone, MessageText(ctx)),
                                         header.destNet, header.destNode);
  if (us == nullptr) return;
  m.destPoint = static_cast<std::int16_t>(DestinationPoint(MessageText(ctx)));
  // The point has to match as well: a message with a TOPT line for point 5 is not taken by an
  // address whose point is 0.
  if (m.destPoint != us->point) return;
  m.destZone = us->zone;

  m.origZone = cfg.origin.zone;
  m.origPoint = 0;
  const int length = FidoToPcboardText(ctx, true);
  NewLogEntry(ctx);
  LogWrite(ctx, Format("Imported : %s from %d:%d/%d.%d (%d bytes)", Shown(entry.name).c_str(), m.origZone,
                       static_cast<std::int16_t>(m.fixed.origNet), static_cast<std::int16_t>(m.fixed.origNode),
                       m.origPoint, static_cast<int>(entry.size)));
  StoreNetmailForUs(ctx, length);

  // The message goes with the commit that makes it visible in MATRIX.
  if (cfg.netTossMode == kTossPcboard) DeleteAtCommit(ctx, path);
}

void HandleNetmail(Context& ctx, ReadMode) {
  ImportedMessage& m = ctx.import.message;
  const FidoAddress from{m.origZone, static_cast<std::int16_t>(m.fixed.origNet),
                         static_cast<std::int16_t>(m.fixed.origNode), m.origPoint};
  // Mail for others passes three tests before it is routed: a possible address, not seen before,
  // not looping. The address comes first, so a refused message never enters the duplicate history.
  if (!m.forUs) {
    const FidoAddress to{m.destZone, static_cast<std::int16_t>(m.fixed.destNet),
                         static_cast<std::int16_t>(m.fixed.destNode), m.destPoint};
    if (!PossibleDestination(to)) {
      // Never routed: no mailer could deliver it.
      NewLogEntry(ctx);
      LogWrite(ctx, Format("Refused  : netmail from %d:%d/%d.%d to %d:%d/%d.%d, no such address", from.zone,
                           from.net, from.node, from.point, to.zone, to.net, to.node, to.point));
      return;
    }
    // NetmailSeenBefore also records the message, so it may be asked only once for each message; a
    // second call would find the message's own entry and call it a duplicate.
    if (NetmailSeenBefore(ctx)) {
      RefuseDuplicate(ctx, from);
      return;
    }
    if (PassedThroughUs(ctx.cfg, MessageText(ctx))) {
      // It would only come back again.
      NewLogEntry(ctx);
      LogWrite(ctx, Format("Loop     : netmail from %d:%d/%d.%d to %d:%d/%d.%d has passed this system before, to LOST",
                           from.zone, from.net, from.node, from.point, to.zone, to.net, to.node, to.point));
      StoreRefusedNetmail(ctx, "LOOP - NETMAIL");
      return;
    }
    RouteNetmail(ctx);
    return;
  }
  if (NetmailSeenBefore(ctx)) {
    RefuseDuplicate(ctx, from);
    return;
  }
  // Done only here, behind the branch for other systems, so that routed mail keeps its names as
  // they were written.
  AsciiUpperInPlace(m.toUserName);
  AsciiUpperInPlace(m.fromUserName);
  // A configured area tagged MATRIX takes the netmail as it takes echomail.
  const AreaSelection selection = SelectArea(ctx, "MATRIX");
  if (selection == kMatrixTag) {
    HandleNetmailForUs(ctx);
  } else if (selection == kAreaOpen) {
    const int length = FidoToPcboardText(ctx, false);
    AddTextToChecksum(ctx, length);
    // For netmail the MSGID test above has decided about duplicates, so the flag is cleared
    // whatever it held before.
    ctx.import.toss.duplicate = false;
    StoreEchomail(ctx, selection, length);
  }
}

void StoreRefusedNetmail(Context& ctx, std::string_view why) {
  const ImportedMessage& m = ctx.import.message;
  std::string firstLine(why);
  // Gives for example "LOOP - NETMAIL: (2:240/1.0) TO (2:240/2.0)". The casts print net and node
  // as signed numbers, so 65535 shows as -1.
  firstLine += Format(": (%d:%d/%d.%d) TO (%d:%d/%d.%d)", m.origZone, static_cast<std::int16_t>(m.fixed.origNet),
                      static_cast<std::int16_t>(m.fixed.origNode), m.origPoint, m.destZone,
                      static_cast<std::int16_t>(m.fixed.destNet), static_cast<std::int16_t>(m.fixed.destNode),
                      m.destPoint);
  firstLine += kLineEnd;
  const int length = FidoToPcboardText(ctx, false);
  // A negative length from the conversion is taken as an empty text; cast to size_t unchecked it
  // would become a huge one.
  const std::string_view text(ctx.textBuffer.data(), std::size_t(std::max(0, length)));
  AppendSpecialMessage(ctx, kLostMessage, firstLine, ImportedFields(ctx), text);
}

void HandleNetmailForUs(Context& ctx) { StoreNetmailForUs(ctx, FidoToPcboardText(ctx, false)); }

// Expects textBuffer to hold the converted text already and toUserName to be in upper case;
// ImportStoredMessage and HandleNetmail see to both.
void StoreNetmailForUs(Context& ctx, int length) {
  ImportedMessage& m = ctx.import.message;
  const std::string_view text(ctx.textBuffer.data(), std::size_t(std::max(0, length)));
  // Here the numbers are unsigned. Zone and point go through uint16 first, so that -1 prints as
  // 65535 and not as 4294967295.
  std::string firstLine = Format("FROM: (%u:%u/%u.%u)", unsigned(std::uint16_t(m.origZone)), unsigned(m.fixed.origNet),
                                 unsigned(m.fixed.origNode), unsigned(std::uint16_t(m.origPoint)));
  firstLine += kLineEnd;
  AppendSpecialMessage(ctx, kMatrixMessage, firstLine, ImportedFields(ctx), text);
  // Comes after the append, because AreaFix wants the subject in upper case while MATRIX is given
  // it as it stands in the message.
  AsciiUpperInPlace(m.subject);
  if (m.toUserName == "AREAFIX") ProcessAreaFixRequest(ctx, text, m.subject);
}

void RouteNetmail(Context& ctx) {
  const ImportedMessage& m = ctx.import.message;
  const Configuration& cfg = ctx.cfg;
  if (m.textCut) ReportError(ctx, "ERROR: Message text to long!");
  // A copy, since the Via line makes the text longer and textBuffer stays untouched.
  std::string text(MessageText(ctx));
  // The Via line names our address for the destination's zone. PassedThroughUs finds it there if
  // the message ever comes back.
  AppendVia(text, ViaLine(OurAddressInZone(cfg, m.destZone), ctx.env.Now()));

  const std::string name = Format("%d.MSG", TakeMessageNumber(ctx));
  // Reckoned ahead for the log line; it matches the parts joined below, the last 1 being the
  // closing NUL. 500 bytes of text with Via and 60 of kludges make 561 besides the header.
  const std::size_t size = text.size() + m.kludgeBuffer.size() + kStoredHeaderSize + 1;
  NewLogEntry(ctx);
  LogWrite(ctx, "Routed   : " + name +
                    Format(" from %d:%d/%d.%d to %d:%d/%d.%d (%d bytes)", m.origZone,
                           static_cast<std::int16_t>(m.fixed.origNet), static_cast<std::int16_t>(m.fixed.origNode),
                           m.origPoint, m.destZone, static_cast<std::int16_t>(m.fixed.destNet),
                           static_cast<std::int16_t>(m.fixed.destNode), m.destPoint, static_cast<int>(size)));

  StoredMessageHeader header;
  header.fromUserName = m.fromUserName;
  header.toUserName = m.toUserName;
  header.subject = m.subject;
  header.dateTime = m.dateTime;
  header.destNode = m.fixed.destNode;
  header.origNode = m.fixed.origNode;
  header.cost = 1;
  header.origNet = m.fixed.origNet;
  header.destNet = m.fixed.destNet;
  header.destZone = static_cast<std::uint16_t>(m.destZone);
  header.origZone = static_cast<std::uint16_t>(m.origZone);
  // The bit is added to the attributes that came with the message, which stay set: 0x0001 becomes
  // 0x0021.
  header.attribute = static_cast<std::uint16_t>(m.fixed.attribute | kInTransit);
  const StoredHeaderBytes bytes = EncodeStoredHeader(header);

  std::string message(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The kludge lines are kept apart from the text while a message is imported, so they have to be
  // put back in front of it here.
  message += m.kludgeBuffer;
  message += text;
  message += '\0';
  SaveStoredMessage(ctx, name, message, true);
  TouchRescanSemaphore(ctx);
}

int ScanStoredMessages(Context& ctx, StoredScan scan) {
  const std::vector<platform::FileInfo> files = platform::FindFiles(ctx.cfg.mailPath, "*.MSG");
  // With no files both the scan time and the next message number stay as they are.
  if (files.empty()) return 0;

  std::vector<StoredMessageEntry> list;
  try {
    // Reserving for all files at once means the loop below needs no growth of the list, and a
    // shortage of memory ends with a clear message here.
    list.reserve(files.size());
  } catch (const std::bad_alloc&) {
    FailWithSystemError(ctx, "Cannot allocate buffer for MSG names", ENOMEM);
  }
  std::int32_t highest = 0;
  for (const platform::FileInfo& file : files) {
    list.push_back(StoredMessageEntry{file.name, file.dosTime, file.size});
    // The highest number is looked for over the whole list, as order by name is not order by
    // number: "10.MSG" sorts before "9.MSG".
    highest = std::max(highest, LeadingNumber(file.name));
  }
  // Numbers this run has taken already stay taken.
  ctx.nextMsgNumber = std::max(highest, ctx.nextMsgNumber);
  // The number has to be settled before the import, since an AreaFix request among the messages is
  // answered with a stored message that needs a number of its own.
  ImportStoredMessages(ctx, list, scan);
  return 1;
}

}  // namespace gateway
