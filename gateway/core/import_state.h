// The working state of the import, kept in the run's Context: the message
// being imported (read by the packet reader, used by the toss, the netmail
// handling and AreaFix), the toss's address lists and tag cache, and the
// duplicate ring of the dupe-checked area open for import.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gateway/core/config_model.h"
#include "gateway/core/packet.h"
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
  // Where the message lies in its packet: from its first fixed byte to
  // just after the NUL that ends its text (textEnded false: the packet
  // ended first).
  std::int64_t packetStart = 0;
  std::int64_t packetEnd = 0;
  bool textEnded = false;
  // Its area's base cannot be opened: it is held back (held_mail.h).
  bool heldBack = false;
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
// newest first, 0 an empty slot; the window is compared up to its first
// empty slot. The file holds the ring as of the last commit; `added` holds
// the checksums recorded since, oldest first, so that the ring as it stands
// is `added` newest first followed by the file's slots, cut to the ring's
// length. A ring in memory (resident) also has the slots, from `head` on and
// round, and `table`, an open hash table of the window's checksums (0
// empty, a checksum a file holds twice in two entries), so that a message
// is looked up and recorded without a pass over the window. A ring out of
// memory is looked up in its file and `added`, past a filter of both; one
// used often is taken in.
struct DupeRing {
  int area = -1;
  std::vector<std::uint32_t> slots;   // empty while the ring is out of memory
  std::size_t head = 0;      // the slot of the newest checksum
  std::size_t visible = 0;   // window slots before the first empty one
  std::vector<std::uint32_t> table;
  std::vector<std::uint32_t> added;   // recorded since the last commit
  std::optional<platform::FileIdentity> file;   // the duplicate file the ring was read from
  // Out of memory: a Bloom filter of the file's window and `added`, built
  // at the first lookup, so that only a checksum it may hold costs a read.
  std::vector<std::uint64_t> filter;
  std::size_t filterRoom = 0;   // checksums the filter takes before it is built again
  std::uint64_t lastUse = 0;
  unsigned fileLookups = 0;  // lookups in the file since the ring was last in memory
  std::uint64_t fileChecked = 0;   // the DupeState::packets when `file` was last compared
};

struct DupeState {
  std::vector<DupeRing> rings;     // in the order first used
  std::vector<int> ringOf;         // by area, the index of its ring, -1 none
  std::uint64_t uses = 0;
  // Packets begun: a ring's file is compared with what it was read from
  // once a packet, not at every message that changes area.
  std::uint64_t packets = 1;
  bool allocationFailed = false;   // duplicate checking is off for the run
  int ringArea = -1;               // the area whose ring IsDuplicate uses
  // What the resident rings may take together, in bytes; 0 keeps every
  // ring out of memory.
  std::size_t residentBudget = 2 << 20;
  std::vector<std::uint8_t> fileBytes;   // a ring file as last read for a lookup
};

// Who sent the packet being read, by its header: echomail is tossed only
// from a node linked to its area.
struct PacketSender {
  int node = -1;            // index of the configured node, -1 for none
  FidoAddress address;      // as the header gives it
  bool inPacket = false;    // the message is read from a packet whose header was checked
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

// The packet of held-back echomail being written in the work directory.
struct HeldPacket {
  platform::Handle file;
  std::string temp;     // "*.HL$" while it is written
  std::string target;   // "*.HLD", its name once committed
  std::int64_t size = 0;
};

struct ImportState {
  ImportedMessage message;
  HeldPacket held;
  std::set<int> unavailableAreas;   // areas whose base could not be opened this run
  PacketSender sender;
  TossState toss;
  DupeState dupes;
  NetmailHistory netmailHistory;
  std::optional<PendingConfiguration> configuration;
};

}  // namespace gateway
