/*
 * Counts what waits for each configured node, prints it as a table and then lists the files that
 * were set aside. Packets and stored netmail are assigned by the destination in their headers,
 * while flow files, netmail packets and busy flags are found through the node's place in the
 * outbound. The tallies sit in a vector that runs parallel to the configured nodes, with one extra
 * record for destinations no node matches. Counting is finished before the first row is written,
 * because a node's row draws on all three scans.
 */
#include "gateway/commands/queue.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "gateway/core/ftn.h"
#include "gateway/core/output.h"
#include "gateway/core/packet.h"
#include "gateway/handoff/binkley_outbound.h"
#include "gateway/handoff/bundle.h"
#include "gateway/import/retoss.h"
#include "gateway/store/stats.h"
#include "gateway/store/stored_message.h"
#include "platform/entries.h"
#include "platform/files.h"

namespace gateway {
namespace {

// Stored messages with this attribute bit set are left out of the netmail count.
constexpr std::uint16_t kAttributeSent = 0x08;

// The tallies behind one table row. Each byte total belongs to the count above it and is shown
// only when that count is not zero.
struct Waiting {
  int packets = 0;
  std::uint64_t packetBytes = 0;
  int bundles = 0;
  std::uint64_t bundleBytes = 0;
  int netmailPackets = 0;
  std::uint64_t netmailBytes = 0;
  int storedNetmail = 0;
  std::string flow;   // the flow files, by extension
  std::string busy;   // the busy flags
};

// Takes what follows the last dot, in upper case, so "a.b.flo" gives "FLO" and callers need
// compare one spelling only. A name without a dot gives an empty string.
std::string Extension(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : AsciiUpper(name.substr(dot + 1));
}

// The files a flow file lists ("^" and "#" delete or truncate them once
// sent; "~" marks one sent already).
void CountFlowEntries(const std::string& flow, const std::string& outbound, Waiting& w) {
  // A flow file that can't be read adds nothing to the tallies.
  const std::optional<std::string> text = platform::ReadWholeFile(flow);
  if (!text) return;
  std::size_t at = 0;
  while (at < text->size()) {
    std::size_t end = text->find('\n', at);
    // A last line without a newline still counts; the step past its end then stops the loop.
    if (end == std::string::npos) end = text->size();
    std::string line = text->substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == '\r' || std::isspace(static_cast<unsigned char>(line.back())))) line.pop_back();
    if (line.empty() || line[0] == '~' || line[0] == ';') continue;
    // Just one leading mark is dropped, as the rest of the line is the path.
    if (line[0] == '^' || line[0] == '#' || line[0] == '-' || line[0] == '!' || line[0] == '@') line.erase(0, 1);
    std::string path = platform::NativePath(line);
    // A relative entry is looked up in the directory handed in by the caller; an absolute one
    // stays as it is.
    if (!path.empty() && path[0] != '/') path = outbound + path;
    // Counted before the file is looked up, so a listed bundle that is missing still shows in the
    // count but adds no bytes.
    ++w.bundles;
    if (const std::optional<platform::FileInfo> info = platform::StatFile(platform::ResolvePath(path))) {
      w.bundleBytes += info->size;
    }
  }
}

// Changes unit only at ten of the next one, so small sizes keep their detail: 10239 prints as
// "10239 B", 10240 as "10 KB". Division rounds down.
std::string Size(std::uint64_t bytes) {
  if (bytes < 10 * 1024) return Format("%llu B", static_cast<unsigned long long>(bytes));
  if (bytes < 10ull * 1024 * 1024) return Format("%llu KB", static_cast<unsigned long long>(bytes / 1024));
  return Format("%llu MB", static_cast<unsigned long long>(bytes / (1024 * 1024)));
}

// Two files of 20480 bytes together print as "2 (20 KB)".
std::string Counted(int n, std::uint64_t bytes) {
  return n == 0 ? "-" : Format("%d (%s)", n, Size(bytes).c_str());
}

// The sender of a packet, from its header.
std::string SenderOf(const std::string& path) {
  platform::File file = platform::File::OpenRegular(path);
  std::uint8_t header[kPacketHeaderSize] = {};
  if (!file || file.Read(header, sizeof header) != sizeof header) return "?";
  return AddressText(HeaderAddresses(DecodePacketHeader(header)).orig);
}

// The LOST_MAIL line of MARLOCK.STA: what the last mail run put into LOST.
int LostByLastRun() {
  const std::optional<std::string> text = platform::ReadWholeFile(kStatisticsFileName);
  if (!text) return 0;
  // The leading newline ties the key to the start of a line, so the same text further along a line
  // doesn't match.
  const std::size_t at = text->find("\nLOST_MAIL ");
  if (at == std::string::npos) return 0;
  // 11 is the length of the search text, newline and trailing space included, which leaves atoi at
  // the number.
  return std::atoi(text->c_str() + at + 11);
}

}  // namespace

int QueueCommand(Context& ctx) {
  const Configuration& cfg = ctx.cfg;
  // Indexed like cfg.nodes. It is never resized, so the references nodeOf hands out stay valid.
  std::vector<Waiting> waiting(cfg.nodes.size());
  Waiting elsewhere;

  // The first node with an equal address wins; an address no node has goes to the shared record.
  auto nodeOf = [&](const FidoAddress& a) -> Waiting& {
    for (std::size_t i = 0; i < cfg.nodes.size(); ++i) {
      if (cfg.nodes[i].address == a) return waiting[i];
    }
    return elsewhere;
  };
  // Closed packets not yet bundled, in the outbound, by their destination.
  if (!cfg.outboundPath.empty()) {
    for (const platform::FileInfo& f : platform::FindFiles(cfg.outboundPath, "*.PKT")) {
      platform::File file = platform::File::OpenRegular(cfg.outboundPath + f.name);
      std::uint8_t header[kPacketHeaderSize] = {};
      // A file too short to hold a packet header names no destination and is passed over.
      if (!file || file.Read(header, sizeof header) != sizeof header) continue;
      Waiting& w = nodeOf(HeaderAddresses(DecodePacketHeader(header)).dest);
      ++w.packets;
      w.packetBytes += f.size;
    }
  }
  // Each node's place in the outbound: flow files, netmail packets, flags.
  for (std::size_t i = 0; i < cfg.nodes.size() && !cfg.outboundPath.empty(); ++i) {
    // The lookup goes from node to files here, so these tallies never reach the record for unknown
    // nodes.
    const OutboundPlace place = NodeOutbound(cfg, cfg.nodes[i].address);
    Waiting& w = waiting[i];
    for (const platform::FileInfo& f : platform::FindFiles(place.directory, place.stem + ".*")) {
      const std::string ext = Extension(f.name);
      if (ext == "FLO" || ext == "HLO" || ext == "CLO" || ext == "DLO" || ext == "ILO") {
        w.flow += (w.flow.empty() ? "" : " ") + ext;
        // The node's own directory is passed on, since relative names in its flow file are
        // resolved against it.
        CountFlowEntries(place.directory + f.name, place.directory, w);
      } else if (ext == "OUT" || ext == "CUT" || ext == "HUT" || ext == "DUT" || ext == "IUT") {
        ++w.netmailPackets;
        w.netmailBytes += f.size;
      } else if (ext == "BSY" || ext == "CSY") {
        w.busy += (w.busy.empty() ? "" : " ") + ext;
      }
    }
  }
  // Stored netmail not sent yet.
  if (!cfg.mailPath.empty()) {
    for (const platform::FileInfo& f : platform::FindFiles(cfg.mailPath, "*.MSG")) {
      platform::File file = platform::File::OpenRegular(cfg.mailPath + f.name);
      std::uint8_t bytes[kStoredHeaderSize] = {};
      if (!file || file.Read(bytes, sizeof bytes) != sizeof bytes) continue;
      const StoredMessageHeader h = DecodeStoredHeader(bytes);
      if (h.attribute & kAttributeSent) continue;
      // A zone of 0 in the stored header is taken as our own: with an origin in zone 2, a message
      // to 0:240/100 counts for 2:240/100.
      const FidoAddress to{std::int16_t(h.destZone ? h.destZone : cfg.origin.zone), std::int16_t(h.destNet),
                           std::int16_t(h.destNode), std::int16_t(h.destPoint)};
      // Mail addressed to ourselves waits for no other node.
      if (IsOurAddress(cfg, to)) continue;
      ++nodeOf(to).storedNetmail;
    }
  }

  ctx.console.Write("\nWaiting in the outbound\n");
  ctx.console.Write(Format("%-18s %-12s %-12s %-12s %-8s %-8s %s\n", "Node", "Packets", "Bundles", "Netmail pkt",
                           "*.MSG", "Flow", "Busy"));
  auto row = [&](const std::string& who, const Waiting& w) {
    ctx.console.Write(Format("%-18s %-12s %-12s %-12s %-8s %-8s %s\n", who.c_str(),
                             Counted(w.packets, w.packetBytes).c_str(), Counted(w.bundles, w.bundleBytes).c_str(),
                             Counted(w.netmailPackets, w.netmailBytes).c_str(),
                             w.storedNetmail ? std::to_string(w.storedNetmail).c_str() : "-",
                             w.flow.empty() ? "-" : w.flow.c_str(), w.busy.empty() ? "-" : w.busy.c_str()));
  };
  for (std::size_t i = 0; i < cfg.nodes.size(); ++i) row(AddressText(cfg.nodes[i].address), waiting[i]);
  // Only packets and stored netmail can land here, so these two counts decide whether the row is
  // shown.
  if (elsewhere.packets || elsewhere.storedNetmail) row("(no NODE line)", elsewhere);

  ctx.console.Write("\nSet aside\n");
  int aside = 0;
  if (!cfg.badPath.empty()) {
    std::vector<std::string> names;
    for (const platform::DirectoryEntry& e : platform::ListEntries(cfg.badPath)) {
      if (e.kind == platform::EntryKind::kRegular) names.push_back(e.name);
    }
    // Sorting makes the list independent of the order in which the directory returns its names.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::optional<platform::FileInfo> info = platform::StatFile(cfg.badPath + name);
      ctx.console.Write(Format("%-18s %-24s %s\n", "BAD", name.c_str(), info ? Size(info->size).c_str() : "?"));
      ++aside;
    }
  }
  if (!cfg.workPath.empty()) {
    // The renamed packets come first, then the DLV and HLD files are added to the same list, so
    // each gets a size and a sender read from its header.
    std::vector<std::string> names = SetAsidePackets(cfg.workPath);
    for (const platform::DirectoryEntry& e : platform::ListEntries(cfg.workPath)) {
      const std::string ext = Extension(e.name);
      if (e.kind == platform::EntryKind::kRegular && (ext == "DLV" || ext == "HLD")) names.push_back(e.name);
    }
    for (const std::string& name : names) {
      const std::optional<platform::FileInfo> info = platform::StatFile(cfg.workPath + name);
      ctx.console.Write(Format("%-18s %-24s %-10s from %s\n", "WORK", name.c_str(),
                               info ? Size(info->size).c_str() : "?", SenderOf(cfg.workPath + name).c_str()));
      ++aside;
    }
  }
  if (aside == 0) ctx.console.Write("nothing\n");
  ctx.console.Write(Format("\nLOST: %d message%s by the last mail run\n", LostByLastRun(),
                           LostByLastRun() == 1 ? "" : "s"));
  // The advice appears only when something was listed above; a LOST count alone doesn't bring it
  // up.
  if (aside > 0) {
    ctx.console.Write("RETOSS takes the *.BAD packets and the bundles in BAD again once their cause is mended;\n"
                      "held mail (*.HLD) goes in with the next mail run once its base can be opened;\n"
                      "a *.DLV packet was delivered in part: what it holds past that is for the sysop\n");
  }
  return 0;
}

}  // namespace gateway
