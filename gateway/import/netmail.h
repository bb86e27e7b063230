// Netmail import: netmail from packets and stored messages (*.MSG) in the
// mailer's netmail directory addressed to this system go into MATRIX (and
// to AreaFix when addressed to AREAFIX); packet netmail for other systems is
// routed back to the mailer as a stored message. The scan time in
// lastMsgScan keeps each stored message from being looked at twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/core/context.h"
#include "platform/clock.h"

namespace gateway {

// One *.MSG file of mailPath as the directory scan found it.
struct StoredMessageEntry {
  std::string name;
  platform::DosDateTime time;   // the file's DOS date and time
  std::uint64_t size = 0;
};

// What a scan of the stored messages does with those newer than lastMsgScan.
enum StoredScan : int { kMarkSeen = 0, kImportNew = 1 };

// Imports (kImportNew) the listed messages newer than lastMsgScan and moves
// lastMsgScan to the newest file time of the list. With kMarkSeen only the
// scan time moves, so the messages count as seen.
void ImportStoredMessages(Context& ctx, const std::vector<StoredMessageEntry>& list, StoredScan scan);

// Lists the *.MSG files of mailPath in name order, sets nextMsgNumber to the
// highest number among their names and hands the list to
// ImportStoredMessages with `scan`. Returns 0 when there is no *.MSG
// file, else 1.
int ScanStoredMessages(Context& ctx, StoredScan scan);

// The point of a TOPT line in a stored message's text, 0 without one.
int DestinationPoint(std::string_view text);

// Whether netmail can be delivered to `to`: zone and net above 0, node and
// point not negative (node 0 is the host of a net).
bool PossibleDestination(const FidoAddress& to);

// The zone a stored message is addressed to: the one its INTL line names,
// else the header's destZone, else origin's.
int StoredDestinationZone(const Configuration& cfg, std::uint16_t destZone, std::string_view text);

// The Via line (FTS-4009) this system adds to netmail it passes on, as
// `us`, at `now` (local time, written as UTC): 0x01, "Via", the address,
// "@YYYYMMDD.HHMMSS.UTC", the program and its version, CR.
std::string ViaLine(const FidoAddress& us, const platform::LocalTime& now);

// Appends `via` to a message text behind the text's last line end.
void AppendVia(std::string& text, std::string_view via);

// Whether a Via line of `text` names one of this system's addresses: the
// netmail has passed this system before.
bool PassedThroughUs(const Configuration& cfg, std::string_view text);

// Imports entry i of the list when it is addressed to this system.
void ImportStoredMessage(Context& ctx, const std::vector<StoredMessageEntry>& list, std::size_t i);

// A netmail message read from a packet (the message being imported): into
// MATRIX when it is for this system, else routed.
void HandleNetmail(Context& ctx, ReadMode mode);

// Converts the text of the message being imported and stores it in LOST
// behind a first line of `why` and its addresses: a duplicate or a loop.
void StoreRefusedNetmail(Context& ctx, std::string_view why);

// Converts the text of the message being imported and stores it for this
// system: StoreNetmailForUs.
void HandleNetmailForUs(Context& ctx);

// Appends the converted text (`length` bytes) to MATRIX behind its FROM
// line and hands a message to AREAFIX on to AreaFix.
void StoreNetmailForUs(Context& ctx, int length);

// Writes the message being imported as a new stored message in mailPath,
// in transit, with a Via line, for the mailer to send on.
void RouteNetmail(Context& ctx);

}  // namespace gateway
