/*
 * Remembers which netmail and which whole packets were taken, across runs, as pairs of day and
 * hash. The history is loaded at the first question and kept twice: entries, ordered by day, for
 * expiry and writing, and hashes for quick lookup; the two must change together. Keys of messages
 * and packets share it, told apart by their opening text. Add marks it dirty, and
 * PrepareNetmailHistoryCommit then writes it out for the commit.
 */
#include "gateway/import/netmail_dupes.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "gateway/core/commit.h"
#include "gateway/core/output.h"

namespace gateway {
namespace {

constexpr std::string_view kHistoryHead = "MARLOCK NETMAIL 1\n";

// Days since 1 March of year 0 of the proleptic Gregorian calendar; only
// differences are used.
std::int32_t DayNumber(int year, int month, int day) {
  // January and February count as months 13 and 14 of the year before, which puts the leap day
  // last. 29 February 2024 gives 739251 and 1 March 2024 gives 739252, one day apart.
  if (month <= 2) {
    --year;
    month += 12;
  }
  return 365 * year + year / 4 - year / 100 + year / 400 + (153 * (month - 3) + 2) / 5 + day;
}

std::int32_t Today(Context& ctx) {
  const platform::LocalTime now = ctx.env.Now();
  return DayNumber(now.year, now.month, now.day);
}

// 64-bit FNV-1a: the file holds no message text, only what tells two keys
// apart.
std::uint64_t Hash(std::string_view key) {
  std::uint64_t hash = 14695981039346656037ull;
  // The bytes are taken as unsigned: a signed char above 127 would give another hash and no longer
  // match the file.
  for (unsigned char c : key) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

// Drops what is older than the days kept, then the oldest beyond the limit.
void Expire(NetmailHistory& history, std::int32_t today) {
  auto& entries = history.entries;
  // Relies on entries being oldest first, so that everything to drop stands at the front.
  std::size_t drop = 0;
  while (drop < entries.size() && entries[drop].first < today - kNetmailHistoryDays) ++drop;
  drop = std::max(drop, entries.size() > kNetmailHistoryLimit ? entries.size() - kNetmailHistoryLimit : 0);
  if (drop == 0) return;
  entries.erase(entries.begin(), entries.begin() + std::ptrdiff_t(drop));
  // Built anew from what is left rather than erased one by one, so a hash that also has a younger
  // entry stays known.
  history.hashes.clear();
  for (const auto& entry : entries) history.hashes.insert(entry.second);
}

// Lines "day hash" in hexadecimal, oldest first. Lines that cannot be read
// are passed over: a damaged history only forgets.
void Load(Context& ctx, NetmailHistory& history) {
  // Set before the file is read, so that a missing file or a foreign head line counts as an empty
  // history and is not tried again.
  history.loaded = true;
  const std::optional<std::string> text = ReadFileOrFail(ctx, kNetmailHistoryName);
  if (!text || !text->starts_with(kHistoryHead)) return;
  std::string_view rest = std::string_view(*text).substr(kHistoryHead.size());
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string line(rest.substr(0, end));
    // The last line may lack its newline; without the min the view would be cut beyond its end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    unsigned long day = 0;
    unsigned long long hash = 0;
    char extra = 0;
    // Exactly two values must be read: 1 means the hash is missing, 3 means something follows it.
    if (std::sscanf(line.c_str(), "%8lx %16llx%c", &day, &hash, &extra) != 2) continue;
    history.entries.emplace_back(std::int32_t(day), std::uint64_t(hash));
    history.hashes.insert(std::uint64_t(hash));
  }
  // Expire needs this order; entries of the same day stay as the file had them.
  std::stable_sort(history.entries.begin(), history.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Expire(history, Today(ctx));
}

}  // namespace

std::string NetmailKey(const ImportedMessage& m) {
  static constexpr std::string_view kMsgid = "\x01MSGID:";
  const std::string_view kludges = m.kludgeBuffer;
  const std::size_t at = kludges.find(kMsgid);
  if (at == std::string_view::npos) return "";
  std::string_view id = kludges.substr(at + kMsgid.size());
  id = id.substr(0, id.find('\r'));
  while (!id.empty() && id.front() == ' ') id.remove_prefix(1);
  while (!id.empty() && id.back() == ' ') id.remove_suffix(1);
  if (id.empty()) return "";
  // The sender is part of the key, so the same MSGID from two systems counts as two messages. From
  // 2:240/1 the id "2:240/1 1234abcd" gives "2:240/1.0 2:240/1 1234abcd".
  return Format("%d:%d/%d.%d ", m.origZone, std::int16_t(m.fixed.origNet), std::int16_t(m.fixed.origNode),
                m.origPoint) +
         std::string(id);
}

namespace {

bool Holds(Context& ctx, std::string_view key) {
  NetmailHistory& history = ctx.import.netmailHistory;
  if (!history.loaded) Load(ctx, history);
  return history.hashes.contains(Hash(key));
}

void Add(Context& ctx, std::string_view key) {
  NetmailHistory& history = ctx.import.netmailHistory;
  if (!history.loaded) Load(ctx, history);
  const std::uint64_t hash = Hash(key);
  // A key already known keeps its first day and does not make the file be written again.
  if (!history.hashes.insert(hash).second) return;
  history.entries.emplace_back(Today(ctx), hash);
  history.dirty = true;
}

}  // namespace

bool NetmailSeenBefore(Context& ctx) {
  const std::string key = NetmailKey(ctx.import.message);
  // Without a MSGID there is nothing to compare: the message passes as new and is not recorded.
  if (key.empty()) return false;
  if (Holds(ctx, key)) return true;
  Add(ctx, key);
  return false;
}

std::string PacketKey(Context& ctx, platform::File& packet) {
  // Eight bytes at a time through two multiply-rotate lanes: fast enough to
  // go unnoticed beside the toss, and only ever compared with itself.
  std::uint64_t a = 0x9E3779B97F4A7C15ull, b = 0xC2B2AE3D27D4EB4Full, size = 0;
  std::vector<char> chunk(1 << 16);
  if (!packet.Seek(0)) FailWithSystemError(ctx, "Cannot read " + packet.Path(), errno);
  for (std::size_t n; (n = ReadOrFail(ctx, packet, chunk.data(), chunk.size())) > 0;) {
    // Fills the last word with zeros: 13 bytes get 3 more, a multiple of 8 gets none. The chunk
    // size is itself a multiple of 8, so this stays inside the buffer.
    std::memset(chunk.data() + n, 0, (8 - n % 8) % 8);
    for (std::size_t i = 0; i < n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, chunk.data() + i, 8);
      a = std::rotl((a ^ word) * 0xFF51AFD7ED558CCDull, 31);
      b = std::rotl((b + word) * 0xC4CEB9FE1A85EC53ull, 27) ^ a;
    }
    // Counts the real bytes without the padding, so that packets differing only in zeros at the
    // end get different keys.
    size += n;
  }
  // Back to the start, so that the packet can then be read from its first byte.
  if (!packet.Seek(0)) FailWithSystemError(ctx, "Cannot read " + packet.Path(), errno);
  return Format("PACKET %llu %016llx%016llx", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
}

// Only asks. Recording is a step of its own, NotePacketTossed, unlike NetmailSeenBefore, which
// does both.
bool PacketTossedBefore(Context& ctx, const std::string& key) { return Holds(ctx, key); }

void NotePacketTossed(Context& ctx, const std::string& key) { Add(ctx, key); }

void PrepareNetmailHistoryCommit(Context& ctx) {
  NetmailHistory& history = ctx.import.netmailHistory;
  if (!history.dirty) return;
  Expire(history, Today(ctx));
  std::string text(kHistoryHead);
  for (const auto& [day, hash] : history.entries) {
    text += Format("%08lx %016llx\n", static_cast<unsigned long>(day), static_cast<unsigned long long>(hash));
  }
  RenameAtCommit(ctx, kNetmailHistoryTemp, kNetmailHistoryName, WriteAside(ctx, kNetmailHistoryTemp, text));
  // Later commits of the same run write the file again only if another key has been added.
  history.dirty = false;
}

}  // namespace gateway
