// Duplicate checking for netmail and for whole packets: a packet sent again
// after a broken session must not deliver its mail twice, nor have an
// AreaFix request answered twice. The MSGIDs of the netmail taken in the
// last days, each with the message's origin address, and the keys of the
// packets tossed, live in MARLOCK.MID in the current directory; what a run
// adds reaches the file with the commit that delivers the messages. Netmail
// without a MSGID is not checked.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/core/context.h"

namespace gateway {

inline constexpr const char* kNetmailHistoryName = "MARLOCK.MID";
// Written beside it for a commit; one that no commit took up is removed by
// the next run.
inline constexpr const char* kNetmailHistoryTemp = "MARLOCK.MI$";
// How long a MSGID is remembered, and at most how many are.
inline constexpr int kNetmailHistoryDays = 14;
inline constexpr std::size_t kNetmailHistoryLimit = 100000;

// What identifies the message being imported: its origin address and its
// MSGID line, "" when it has no MSGID.
std::string NetmailKey(const ImportedMessage& m);

// True when the message being imported was taken before; otherwise it is
// recorded as taken today (when it has a MSGID).
bool NetmailSeenBefore(Context& ctx);

// Packets tossed to their end: binkd sends a bundle again when its session
// broke after the receiver had it, and its packets, byte for byte the same,
// must not deliver their mail twice. The key is the packet's size and a
// hash of all of its bytes; a packet that cannot be read ends the run.
std::string PacketKey(Context& ctx, platform::File& packet);
// Whether a packet of that key was tossed in the last days.
bool PacketTossedBefore(Context& ctx, const std::string& key);
// Records the packet as tossed, with the commit that deletes it.
void NotePacketTossed(Context& ctx, const std::string& key);

// For the commit: a changed history is written beside MARLOCK.MID, and the
// commit renames it over it.
void PrepareNetmailHistoryCommit(Context& ctx);

}  // namespace gateway
