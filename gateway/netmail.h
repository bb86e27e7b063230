// Netmail import: stored messages (*.MSG) in the mailer's netmail directory
// addressed to this system go into MATRIX; the scan time in lastMsgScan
// keeps each file from being looked at twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gateway/context.h"
#include "platform/clock.h"

namespace gateway {

// One *.MSG file of mailPath as the directory scan found it.
struct StoredMessageEntry {
  std::string name;
  platform::DosDateTime time;   // the file's DOS date and time
  std::uint64_t size = 0;
};

// Imports (doImport 1) the listed messages newer than lastMsgScan and moves
// lastMsgScan to the newest file time of the list. With doImport 0 only the
// scan time moves, so the messages count as seen.
void ImportStoredMessages(Context& ctx, const std::vector<StoredMessageEntry>& list, int doImport);

// Imports entry i of the list when it is addressed to this system.
void ImportStoredMessage(Context& ctx, const std::vector<StoredMessageEntry>& list, std::size_t i);

}  // namespace gateway
