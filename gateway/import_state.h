// The working state of the import, kept in the run's Context: the message
// being imported (read by the packet reader, used by the toss, the netmail
// handling and AreaFix), the toss's address lists and tag cache, and the
// duplicate ring of the dupe-checked area open for import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gateway/config_model.h"
#include "gateway/packet.h"
#include "platform/files.h"

namespace gateway {

// How a packet is read: by IMPORT, or by TOSS, which also forwards its
// echomail to the other nodes linked to the area.
enum ReadMode : int { kReadImport = 2, kReadToss = 3 };

// Control lines of one message, each 0x01, the line, CR; a NUL ends them.
inline constexpr std::size_t kKludgeBufferSize = 804;
// Entries of a SEEN-BY or PATH list (see AddressLines for its lines).
inline constexpr std::size_t kMaxAddressEntries = 400;

struct ImportedMessage {
  PackedFixed fixed;             // as read; addresses are rewritten only in forwarded copies
  std::string dateTime;          // the four strings as read, without their NULs
  std::string toUserName;
  std::string fromUserName;
  std::string subject;
  std::string echoTag;           // at most 20 characters, "MATRIX" for netmail
  bool netmail = false;
  std::int16_t destZone = 0;
  std::int16_t destPoint = 0;
  std::int16_t origZone = 0;
  std::int16_t origPoint = 0;
  bool forUs = false;
  std::string kludgeBuffer;      // at most kKludgeBufferSize - 1 bytes
  std::uint32_t messageChecksum = 0;
  // The text is in Context::textBuffer: textLength bytes, followed by a NUL
  // when there is room. textCut: the text did not fit and its end was dropped.
  std::size_t textLength = 0;
  bool textCut = false;
};

struct TossState {
  std::vector<bool> seenByMark;           // per AKA: still to be added to the SEEN-BY
  // FindAreaNumber's one-entry cache: the last tag and the number found.
  std::optional<std::string> cachedTag;
  int cachedNumber = -1;
  // Where SplitTrailer found the trailer: offsets into textBuffer, -1 absent.
  std::ptrdiff_t seenByStart = -1;
  std::ptrdiff_t pathStart = -1;
  bool duplicate = false;
};

// The duplicate ring of one dupe-checked area: dupeCheckCount + 1 slots,
// newest first from `head` on and round, 0 an empty slot. The checksums of
// the window (up to its first empty slot) are also in `table`, an open
// hash table of (count << 32 | checksum) entries, so that a message is
// looked up and recorded without a pass over the window.
struct DupeRing {
  int area = -1;
  std::vector<std::uint32_t> slots;
  std::size_t head = 0;      // the slot of the newest checksum
  std::size_t visible = 0;   // window slots before the first empty one
  std::vector<std::uint64_t> table;
  bool dirty = false;        // changed since it was read or committed
  bool inTemp = false;       // put out of memory: its newest state is in the temporary file
  std::string tempContent;   // what the journal records of the temporary file
  std::optional<platform::FileIdentity> file;   // the duplicate file it was read from
  std::uint64_t lastUse = 0;
};

struct DupeState {
  std::vector<DupeRing> rings;     // the rings in memory, in no order
  // Rings held in memory at once, in bytes with their hash tables: some two
  // hundred of the largest DUPE_CHECK a sysop uses (9999); a hub's thousand
  // dupe-checked areas would hold 170 MB. Tests set less.
  std::size_t budget = 36 << 20;
  std::uint64_t uses = 0;
  bool allocationFailed = false;   // duplicate checking is off for the run
  int ringArea = -1;               // the area whose ring IsDuplicate uses
};

// Who sent the packet being read, by its header: echomail is tossed only
// from a node linked to its area.
struct PacketSender {
  int node = -1;            // index of the configured node, -1 for none
  FidoAddress address;      // as the header gives it
};

// MARLOCK.CFG as AreaFix has changed it since the last commit, which puts
// it in place.
struct PendingConfiguration {
  std::string path;   // the file as found on disk
  std::string text;
};

// The netmail taken in the last days, by a hash of origin address and
// MSGID, oldest first; read from its file on first use.
struct NetmailHistory {
  bool loaded = false;
  bool dirty = false;   // changed since it was read or committed
  std::vector<std::pair<std::int32_t, std::uint64_t>> entries;   // day, hash
  std::unordered_set<std::uint64_t> hashes;
};

struct ImportState {
  ImportedMessage message;
  PacketSender sender;
  TossState toss;
  DupeState dupes;
  NetmailHistory netmailHistory;
  std::optional<PendingConfiguration> configuration;
};

}  // namespace gateway
