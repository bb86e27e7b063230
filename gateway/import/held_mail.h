// Echomail held back: a message for an area whose base cannot be opened (a
// missing directory, no permission) is not lost and does not stop the run.
// It is copied, byte for byte, into a packet of held mail in the work
// directory, headed as the packet it came from, and the rest of the run
// goes on. The held packet is written as "*.HL$" and becomes "*.HLD" with
// the commit that covers the source packet's messages up to there, so a
// message is either still in its source or in a held packet, never in
// both. Every later mail run reads the held packets (as IMPORT reads,
// forwarding nothing: a TOSS forwarded the message when it first came), so
// the mail arrives once the base can be opened again.
#pragma once

#include <string>
#include <vector>

#include "gateway/core/context.h"

namespace gateway {

// Whether a packet's name is a held packet's ("*.HLD").
bool IsHeldName(std::string_view name);

// The held packets in `directory`, in name order.
std::vector<std::string> HeldPackets(const std::string& directory);

// Reads the held packets of the work directory, as IMPORT reads; returns
// how many there were.
std::size_t TossHeldPackets(Context& ctx);

// Copies the message being imported (ctx.import.message's place in the
// packet `source`, whose header is `header`) into the held packet.
void HoldMessage(Context& ctx, platform::File& source, const std::uint8_t* header);

// For the commit: the held packet being written is ended, synced and
// renamed to its "*.HLD" name by the commit.
void PrepareHeldCommit(Context& ctx);

// After an interruption: held packets no commit took up.
void RemoveUncommittedHeld(Context& ctx);

}  // namespace gateway
