// What the mailer sends, read back as binkd or FrontDoor would send it: the
// bundles a BinkleyTerm outbound's flow files name (unpacked with Debian's
// own archivers), its netmail packets and FrontDoor's ARCmail attaches, and
// each marked message counted per node; with the systems and marked texts
// the export tests post. Shared by the export, hand-off and binkd tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/gateway/system_fixture.h"

namespace system_testing {

using fixture_bytes::AppendLocalMessages;
using fixture_bytes::LocalPost;

// Runs `argv` in `workdir` and kills it (with what it started) with SIGKILL
// after `delay`; true when it was still running then.
inline bool RunKilledAfter(const std::vector<std::string>& argv, const fs::path& workdir, const fs::path& outputFile,
                           std::chrono::steady_clock::duration delay) {
  const auto start = std::chrono::steady_clock::now();
  binkd_testing::Child run(argv, outputFile.string(), workdir.string());
  if (!run.Started()) return false;
  std::this_thread::sleep_until(start + delay);
  if (run.Exited(std::chrono::seconds(0))) return false;
  run.Kill(SIGKILL);
  return true;
}

// ---- Marked texts ----------------------------------------------------------------

// A text of `lines` lines ending in `lineEnd`, with "<token>" at its head and
// an end mark that only a whole text has. Tokens are a capital and five
// digits.
// The filler is not all alike, so that bundles do not pack to nothing.
inline std::string MarkedText(const std::string& token, int lines, const std::string& lineEnd) {
  std::string text = "<" + token + "> heads this text." + lineEnd;
  std::uint32_t state = 2166136261u;
  for (char c : token) state = (state ^ std::uint8_t(c)) * 16777619u;
  for (int line = 0; line < lines; ++line) {
    std::string filler;
    for (int i = 0; i < 32; ++i) {
      state = state * 1664525u + 1013904223u;
      filler += "abcdefghijklmnopqrstuvwxyz012345"[state >> 27];
    }
    text += "Line " + std::to_string(line) + " of " + token + ": " + filler + lineEnd;
  }
  return text + "<END " + token + ">";
}

// The tokens of the whole marked texts in `text`, once for each.
inline std::vector<std::string> MarkedTokens(const std::string& text) {
  static const std::regex token("<([A-Z][0-9]{5})>");
  std::vector<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
    const std::string t = (*it)[1];
    if (text.find("<END " + t + ">") != std::string::npos) found.push_back(t);
  }
  return found;
}

// What the MSGID line of a packed text says ("2:5/2@fidonet.org 0c1a2b3c"),
// "" when it has none.
inline std::string MsgidOf(const std::string& body) {
  static const std::regex msgid("\x01MSGID: ([^\r\n]*)");
  std::smatch m;
  return std::regex_search(body, m, msgid) ? m[1].str() : "";
}

// ---- Systems ------------------------------------------------------------------------

// A gateway system in `root`: the directories the tests' configurations
// name, MARLOCK.CFG holding `config`, and an empty base for each of `bases`
// (message file paths).
inline void MakeSystem(const fs::path& root, const std::string& config, const std::vector<std::string>& bases) {
  for (const char* d : {"out", "in", "insecure", "work", "bad", "mail", "mailer", "scratch"}) {
    fs::create_directories(root / d);
  }
  WriteBytes(root / "MARLOCK.CFG", config);
  for (const std::string& base : bases) fixture_bytes::WriteEmptyBase(root / base);
}

// Posts `count` marked messages into the base `messages`, each with the
// token `kind` and the next number of `serial`, and texts of a few lines
// to a few records; `head` goes before the text (the address line of a
// MATRIX message). Returns the tokens.
inline std::vector<std::string> PostMarked(const fs::path& messages, char kind, int& serial, int count,
                                           const std::string& head = "") {
  std::vector<LocalPost> posts;
  std::vector<std::string> tokens;
  for (int i = 0; i < count; ++i) {
    char token[16];
    std::snprintf(token, sizeof token, "%c%05d", kind, ++serial);
    LocalPost post;
    post.subject = std::string("Mail ") + token;
    post.text = head + MarkedText(token, 1 + (serial * 7) % 23, kLineEnd);
    posts.push_back(post);
    tokens.push_back(token);
  }
  AppendLocalMessages(messages, posts);
  return tokens;
}

// ---- What the mailer sends ------------------------------------------------------

struct NodeAddress {
  std::uint16_t zone = 2, net = 0, node = 0, point = 0;
  std::string Text() const {
    return std::to_string(zone) + ":" + std::to_string(net) + "/" + std::to_string(node) +
           (point ? "." + std::to_string(point) : "");
  }
};

inline std::string Hex4(std::uint16_t v) {
  char t[8];
  std::snprintf(t, sizeof t, "%04x", v);
  return t;
}

// Where a BinkleyTerm outbound keeps an address's files, without the
// extension: the outbound for the own zone, "out.zzz" for another, the
// node's ".pnt" directory for a point.
inline fs::path OutboundStem(const fs::path& outbound, std::uint16_t ownZone, const NodeAddress& a) {
  fs::path dir = outbound;
  if (a.zone != ownZone) {
    char ext[8];
    std::snprintf(ext, sizeof ext, ".%03x", a.zone);
    dir = outbound.string() + ext;
  }
  const std::string stem = Hex4(a.net) + Hex4(a.node);
  if (a.point == 0) return dir / stem;
  return dir / (stem + ".pnt") / ("0000" + Hex4(a.point));
}

// A flow or netmail file of the stem with one of `extensions`, in either
// letter case; "" for none.
inline std::vector<fs::path> StemFiles(const fs::path& stem, const std::vector<std::string>& extensions) {
  std::vector<fs::path> found;
  for (const std::string& ext : extensions) {
    for (const std::string& name : FileNames(stem.parent_path())) {
      if (Upper(name) == Upper(stem.filename().string() + "." + ext)) found.push_back(stem.parent_path() / name);
    }
  }
  return found;
}

// Bundle names of the ARCmail form: eight hex digits or P and seven, a
// weekday and a digit or letter.
inline bool IsArcmailName(const std::string& name) {
  static const std::regex bundle("([0-9a-f]{8}|p[0-9a-f]{7})\\.(su|mo|tu|we|th|fr|sa)[0-9a-z]", std::regex::icase);
  return std::regex_match(name, bundle);
}

// Unpacks a bundle of any of the four kinds with Debian's own tools into
// the empty directory `into`; "" when that worked, else what went wrong.
inline std::string UnpackBundle(const fs::path& bundle, const fs::path& into, const fs::path& outputFile) {
  const std::string bytes = ReadBytes(bundle);
  fs::create_directories(into);
  std::vector<std::string> argv;
  fs::path workdir = into;
  if (bytes.rfind("PK\x03\x04", 0) == 0) {
    argv = {testing_support::FindProgram("unzip"), "-q", "-o", "-j", bundle.string(), "-d", into.string()};
  } else if (bytes.rfind("\x60\xEA", 0) == 0) {
    argv = {testing_support::FindProgram("arj"), "e", "-y", bundle.string(), into.string() + "/"};
  } else if (bytes.size() > 5 && bytes[2] == '-' && bytes[3] == 'l' && bytes[6] == '-') {
    argv = {testing_support::FindProgram("lhasa"), "-ew=" + into.string(), bundle.string()};
  } else if (!bytes.empty() && bytes[0] == '\x1A') {
    argv = {testing_support::FindProgram("arc"), "x", bundle.string()};
  } else {
    return bundle.string() + " is no archive of a known kind (" + std::to_string(bytes.size()) + " bytes)";
  }
  const RunResult r = RunIn(argv, workdir, outputFile);
  if (r.status != 0) return argv[0] + " cannot unpack " + bundle.string() + ": " + r.output;
  return "";
}

// One copy of a message as the mailer would send it.
struct MailCopy {
  std::string msgid;
  std::string where;   // the bundle or packet it is in
};

// Every copy of every marked message that the mailer sends, or will send,
// to each node, by the node's address text and the message's token.
struct MailerView {
  std::map<std::string, std::map<std::string, std::vector<MailCopy>>> copies;
  std::vector<std::string> faults;           // broken bundles, packets, flow lines
  std::vector<std::string> waitingPackets;   // *.PKT still in the outbound
  std::vector<std::string> unlisted;         // bundles that nothing hands to the mailer
  std::set<std::string> named;               // bundle paths that flow files or attaches name

  // The messages of a packet for `a`; one addressed to another node is a
  // fault, and its messages count for the node it names.
  void AddPacket(const NodeAddress& a, const std::string& bytes, const std::string& where) {
    const ParsedPacket p = ParsePacket(bytes);
    if (!p.ok) faults.push_back(where + " is not a whole packet");
    std::string node = a.Text();
    if (p.dest.net != a.net || p.dest.node != a.node) {
      faults.push_back(where + " is for " + std::to_string(p.dest.zone) + ":" + std::to_string(p.dest.net) + "/" +
                       std::to_string(p.dest.node) + " but handed over for " + a.Text());
      node = std::to_string(p.dest.zone) + ":" + std::to_string(p.dest.net) + "/" + std::to_string(p.dest.node) + "?";
    }
    for (const Packed& m : p.messages) {
      for (const std::string& token : MarkedTokens(m.body)) copies[node][token].push_back({MsgidOf(m.body), where});
    }
  }

  // The packets of a bundle for `a`, unpacked in `scratch`.
  void AddBundle(const NodeAddress& a, const fs::path& bundle, const fs::path& scratch, const std::string& where) {
    static int serial = 0;
    const fs::path into = scratch / ("unpacked" + std::to_string(++serial));
    const std::string failed = UnpackBundle(bundle, into, scratch / "unpack.out");
    if (!failed.empty()) faults.push_back(where + ": " + failed);
    for (const std::string& name : FileNames(into)) {
      if (!EndsWithNoCase(name, ".PKT")) faults.push_back(where + " holds " + name + ", not a packet");
      AddPacket(a, ReadBytes(into / name), where + ":" + name);
    }
    fs::remove_all(into);
  }
};

// Reads a BinkleyTerm outbound as binkd sends it to each of `nodes`: the
// bundles their flow files name (unpacked in `scratch`) and their netmail
// packets. Relative paths in flow lines are taken from `root`. What the
// mailer would not send is listed too: packets waiting in the outbound,
// bundles no flow file names.
inline void ReadBinkleyOutbound(MailerView& view, const fs::path& root, const fs::path& outbound,
                                std::uint16_t ownZone, const std::vector<NodeAddress>& nodes, const fs::path& scratch) {
  std::set<fs::path> dirs = {outbound};
  for (const NodeAddress& a : nodes) {
    const fs::path stem = OutboundStem(outbound, ownZone, a);
    dirs.insert(stem.parent_path());
    for (const fs::path& flow : StemFiles(stem, {"FLO", "HLO", "CLO", "DLO"})) {
      for (const std::string& entry : FlowEntries(flow)) {
        const fs::path bundle = fs::path(entry).is_absolute() ? fs::path(entry) : root / entry;
        const std::string where = flow.filename().string() + " -> " + bundle.filename().string();
        view.named.insert(fs::weakly_canonical(bundle).string());
        if (!fs::exists(bundle)) {
          view.faults.push_back(where + ", which is not there");
          continue;
        }
        view.AddBundle(a, bundle, scratch, where);
      }
    }
    for (const fs::path& packet : StemFiles(stem, {"OUT", "CUT", "HUT"})) {
      view.AddPacket(a, ReadBytes(packet), packet.filename().string());
    }
  }
  for (const fs::path& dir : dirs) {
    for (const std::string& name : FileNames(dir)) {
      if (EndsWithNoCase(name, ".PKT")) view.waitingPackets.push_back(name);
      if (IsArcmailName(name) && !view.named.count(fs::weakly_canonical(dir / name).string())) {
        view.unlisted.push_back((dir / name).string());
      }
    }
  }
}

// Netmail still waiting as stored messages in `mail`, unsent: a later run
// packs it for binkd, so it counts for the node it is addressed to.
inline void AddWaitingNetmail(MailerView& view, const fs::path& mail) {
  for (const std::string& name : FileNames(mail)) {
    StoredMessage m;
    if (!EndsWithNoCase(name, ".MSG") || !ReadStoredMessage(ReadBytes(mail / name), m)) continue;
    if (m.attribute & 0x0008) continue;   // sent
    NodeAddress a{m.destZone, m.destNet, m.destNode, m.destPoint};
    static const std::regex topt("\x01TOPT ([0-9]+)");
    std::smatch t;
    if (std::regex_search(m.text, t, topt)) a.point = std::uint16_t(std::stoi(t[1]));
    for (const std::string& token : MarkedTokens(m.text)) {
      view.copies[a.Text()][token].push_back({MsgidOf(m.text), "stored " + name});
    }
  }
}

// The bundles that FrontDoor's ARCmail attaches in `mail` name, for the
// node each attach is addressed to. A subject that is no path from `root`
// or absolute, or names a missing file, is a fault.
inline void ReadAttaches(MailerView& view, const fs::path& root, const fs::path& mail, const fs::path& scratch) {
  for (const std::string& name : FileNames(mail)) {
    StoredMessage m;
    if (!EndsWithNoCase(name, ".MSG") || !ReadStoredMessage(ReadBytes(mail / name), m) || m.from != "ARCmail") {
      continue;
    }
    const NodeAddress a{m.destZone, m.destNet, m.destNode, m.destPoint};
    const fs::path bundle = fs::path(m.subject).is_absolute() ? fs::path(m.subject) : root / m.subject;
    const std::string where = name + " -> " + m.subject;
    view.named.insert(fs::weakly_canonical(bundle).string());
    if (!fs::exists(bundle)) {
      view.faults.push_back(where + ", which is not there");
      continue;
    }
    view.AddBundle(a, bundle, scratch, where);
  }
}

// How the copies the mailer sends compare with what each node should get:
// `expected` holds, by node address text, every token the node gets once.
struct CopyTally {
  std::size_t checked = 0;   // copies expected
  std::size_t lost = 0, doubled = 0;
  std::size_t newMsgid = 0;  // messages that reach a node under two MSGIDs
  std::size_t stray = 0;     // copies at a node that should not get them
  std::vector<std::string> details;

  bool Exact() const { return lost == 0 && doubled == 0 && newMsgid == 0 && stray == 0; }
  void Add(const CopyTally& t) {
    checked += t.checked, lost += t.lost, doubled += t.doubled, newMsgid += t.newMsgid, stray += t.stray;
    details.insert(details.end(), t.details.begin(), t.details.end());
  }
  std::string Summary() const {
    return std::to_string(checked) + " copies checked, " + std::to_string(lost) + " lost, " + std::to_string(doubled) +
           " doubled (" + std::to_string(newMsgid) + " under a new MSGID), " + std::to_string(stray) + " stray";
  }
  // The first details, enough to start looking.
  std::string Details(std::size_t most = 24) const {
    std::string text;
    for (std::size_t i = 0; i < details.size() && i < most; ++i) text += "\n  " + details[i];
    if (details.size() > most) text += "\n  ... and " + std::to_string(details.size() - most) + " more";
    return text;
  }
};

inline CopyTally CountCopies(const std::map<std::string, std::set<std::string>>& expected, const MailerView& view) {
  CopyTally t;
  static const std::map<std::string, std::vector<MailCopy>> none;
  for (const auto& [node, tokens] : expected) {
    const auto found = view.copies.find(node);
    const auto& got = found == view.copies.end() ? none : found->second;
    for (const std::string& token : tokens) {
      ++t.checked;
      const auto it = got.find(token);
      const std::size_t n = it == got.end() ? 0 : it->second.size();
      if (n == 0) {
        ++t.lost;
        t.details.push_back(node + " never gets " + token);
        continue;
      }
      if (n == 1) continue;
      ++t.doubled;
      std::set<std::string> msgids;
      std::string where;
      for (const MailCopy& c : it->second) msgids.insert(c.msgid), where += " [" + c.where + " " + c.msgid + "]";
      if (msgids.size() > 1) ++t.newMsgid;
      t.details.push_back(node + " gets " + token + " " + std::to_string(n) + " times:" + where);
    }
  }
  for (const auto& [node, tokens] : view.copies) {
    const auto want = expected.find(node);
    for (const auto& [token, copies] : tokens) {
      if (want != expected.end() && want->second.count(token)) continue;
      t.stray += copies.size();
      t.details.push_back(node + " gets " + token + ", which is not for it (" + copies[0].where + ")");
    }
  }
  return t;
}

// Every marked message of `expected` at its node exactly once: counted from
// what binkd would send from `outbound` to `nodes` (added to what `view`
// holds already) and the netmail still waiting in MAIL, with nothing left
// that the mailer is not told of.
inline CopyTally ExpectEachOnce(const std::map<std::string, std::set<std::string>>& expected, MailerView& view,
                                const fs::path& root, const fs::path& outbound, const std::vector<NodeAddress>& nodes) {
  ReadBinkleyOutbound(view, root, outbound, 2, nodes, root / "scratch");
  AddWaitingNetmail(view, root / "mail");
  EXPECT_TRUE(view.faults.empty()) << testing::PrintToString(view.faults);
  EXPECT_TRUE(view.waitingPackets.empty()) << testing::PrintToString(view.waitingPackets);
  EXPECT_TRUE(view.unlisted.empty()) << testing::PrintToString(view.unlisted);
  const CopyTally t = CountCopies(expected, view);
  EXPECT_TRUE(t.Exact()) << t.Summary() << t.Details();
  return t;
}

}  // namespace system_testing
