// Shared by the end-to-end tests that run the built programs on systems set
// up in temporary directories: running marlock, pcbpost and the archiver
// front-ends, writing inbound packets and empty message bases, and reading
// back PCBoard bases, packets and stored messages. The writers and readers
// follow the file layouts on their own, without the gateway's code, so that
// a fault there shows.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/gateway/binkd_fixture.h"
#include "tests/gateway/fixture_bytes.h"
#include "tests/support/test_support.h"

namespace system_testing {

namespace fs = std::filesystem;

using fixture_bytes::Base;
using fixture_bytes::BaseMessage;
using fixture_bytes::Field;
using fixture_bytes::GetLe16;
using fixture_bytes::Le16;
using fixture_bytes::Mbf;
using fixture_bytes::ReadBase;
using fixture_bytes::ReadBytes;
using fixture_bytes::TrimRight;
using fixture_bytes::WriteBytes;
using fixture_bytes::WriteEmptyBase;

// The names of the regular files in `dir`, sorted; none for a missing one.
inline std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code gone;   // a file may go while another program runs
    if (it->is_regular_file(gone)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Whether a file name ends with `suffix`, in any letter case.
inline bool EndsWithNoCase(const std::string& name, const std::string& suffix) {
  return name.size() >= suffix.size() && Upper(name.substr(name.size() - suffix.size())) == Upper(suffix);
}

// ---- Programs -------------------------------------------------------------

// A number from the environment (seeds, rounds), `fallback` when unset.
inline int EnvNumber(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::atoi(value) : fallback;
}

inline std::string Program(const std::string& name) { return testing_support::BinDir() + "/" + name; }

using testing_support::ArchiversDir;
using testing_support::PutArchiversOnPath;

struct RunResult {
  int status = -1;      // exit status; -1 when it did not end normally in time
  std::string output;   // standard output and standard error
};

// Runs a program in `workdir` and waits for it (generously), its output
// kept in `outputFile`.
inline RunResult RunIn(const std::vector<std::string>& argv, const fs::path& workdir, const fs::path& outputFile,
                     const std::string& input = "/dev/null") {
  RunResult r;
  binkd_testing::Child child(argv, outputFile.string(), workdir.string(), input);
  if (child.Started() && child.Exited(std::chrono::minutes(3))) r.status = child.ExitStatus();
  r.output = ReadBytes(outputFile);
  return r;
}

// ---- PCBoard bases ----------------------------------------------------------

// PCBoard's line end inside message text.
inline const std::string kLineEnd = "\xE3";

// ---- Packets ----------------------------------------------------------------

struct Address {
  std::uint16_t zone = 2, net = 0, node = 0;
};

// A type-2 packet header (FTS-0001) from `orig` to `dest`, no password.
inline std::string PacketHeader(Address orig, Address dest) {
  std::string h;
  for (std::uint16_t v : {orig.node, dest.node, std::uint16_t(1992), std::uint16_t(11), std::uint16_t(3),
                          std::uint16_t(4), std::uint16_t(28), std::uint16_t(39), std::uint16_t(0),
                          std::uint16_t(2), orig.net, dest.net}) {
    h += Le16(v);
  }
  h += '\x6B';   // product code
  h += '\x01';   // serial
  h += std::string(8, '\0');
  h += Le16(orig.zone) + Le16(dest.zone);
  h += std::string(20, '\0');
  return h;
}

// One packed message; `body` is what follows the subject: AREA line,
// control lines and text, without the closing NUL.
struct Packed {
  std::uint16_t origNode = 0, destNode = 0, origNet = 0, destNet = 0;
  std::uint16_t attribute = 0, cost = 0;
  std::string date = "03 Dec 92  04:28:39";
  std::string to, from, subject, body;
};

inline std::string EncodeMessage(const Packed& m) {
  return Le16(2) + Le16(m.origNode) + Le16(m.destNode) + Le16(m.origNet) + Le16(m.destNet) + Le16(m.attribute) +
         Le16(m.cost) + m.date + '\0' + m.to + '\0' + m.from + '\0' + m.subject + '\0' + m.body + '\0';
}

inline std::string Packet(Address orig, Address dest, const std::vector<Packed>& messages) {
  std::string p = PacketHeader(orig, dest);
  for (const Packed& m : messages) p += EncodeMessage(m);
  return p + std::string(2, '\0');
}

struct ParsedPacket {
  bool ok = false;
  Address orig, dest;
  int type = 0;
  std::vector<Packed> messages;
};

// Splits a packet into its header and messages; `ok` only when it is whole
// and ends with its end mark.
inline ParsedPacket ParsePacket(const std::string& p) {
  ParsedPacket r;
  if (p.size() < 58) return r;
  r.orig = {GetLe16(p, 34), GetLe16(p, 20), GetLe16(p, 0)};
  r.dest = {GetLe16(p, 36), GetLe16(p, 22), GetLe16(p, 2)};
  r.type = GetLe16(p, 18);
  std::size_t at = 58;
  auto string = [&](std::string& to) {
    const std::size_t nul = p.find('\0', at);
    if (nul == std::string::npos) return false;
    to = p.substr(at, nul - at);
    at = nul + 1;
    return true;
  };
  while (at + 2 <= p.size()) {
    if (GetLe16(p, at) == 0) {
      r.ok = true;
      break;
    }
    if (GetLe16(p, at) != 2 || at + 14 > p.size()) break;
    Packed m;
    m.origNode = GetLe16(p, at + 2);
    m.destNode = GetLe16(p, at + 4);
    m.origNet = GetLe16(p, at + 6);
    m.destNet = GetLe16(p, at + 8);
    m.attribute = GetLe16(p, at + 10);
    m.cost = GetLe16(p, at + 12);
    at += 14;
    if (!string(m.date) || !string(m.to) || !string(m.from) || !string(m.subject) || !string(m.body)) break;
    r.messages.push_back(m);
  }
  return r;
}

// ---- Stored messages (*.MSG) ------------------------------------------------

struct StoredMessage {
  std::string from, to, subject, date;
  std::uint16_t timesRead = 0, destNode = 0, origNode = 0, cost = 0, origNet = 0, destNet = 0;
  std::uint16_t destZone = 0, origZone = 0, destPoint = 0, origPoint = 0, replyTo = 0, attribute = 0,
                nextReply = 0;
  std::string text;   // everything after the 190-byte header
};

inline bool ReadStoredMessage(const std::string& bytes, StoredMessage& m) {
  if (bytes.size() < 190) return false;
  m.from = Field(bytes, 0, 36);
  m.to = Field(bytes, 36, 36);
  m.subject = Field(bytes, 72, 72);
  m.date = Field(bytes, 144, 20);
  std::uint16_t* words[] = {&m.timesRead, &m.destNode, &m.origNode, &m.cost,    &m.origNet,
                            &m.destNet,   &m.destZone, &m.origZone, &m.destPoint, &m.origPoint,
                            &m.replyTo,   &m.attribute, &m.nextReply};
  for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = GetLe16(bytes, 164 + 2 * i);
  m.text = bytes.substr(190);
  return true;
}

// ---- Mail with tokens: a system with mail waiting, and where it went ------------

// Every message of a test carries a token ("T0042"): its text begins with
// "<T0042>" and ends with "<END T0042>", so only a whole text counts.
inline std::string Token(int n) {
  char t[16];
  std::snprintf(t, sizeof t, "T%04d", n);
  return t;
}

// A text of a few lines to a few records, lines ended by CR.
inline std::string TokenText(int n, const std::string& what = "a test") {
  const std::string token = Token(n);
  std::string text = "<" + token + "> is message " + std::to_string(n) + " of " + what + ".\r";
  for (int line = 0; line < 2 + (n * 7) % 23; ++line) {
    text += "Line " + std::to_string(line) + " of " + token + ", filling a record or two of the base.\r";
  }
  return text + "<END " + token + ">\r";
}

// The tokens of every whole text in `text`.
inline void CollectTokens(const std::string& text, std::multiset<std::string>& into) {
  static const std::regex token("<(T[0-9]{4})>");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
    const std::string t = (*it)[1];
    if (text.find("<END " + t + ">") != std::string::npos) into.insert(t);
  }
}

// The test system 2:5/7 (AKA 2:6/1): its hub 2:5/2, which sends all the
// inbound mail, and the downlinks 2:5/9 and 2:5/11, all three linked to the
// areas C_ECHO, D_ECHO and E_ECHO; D_ECHO and E_ECHO are dupe-checked.
struct Node {
  std::string address;   // as the configuration and the census name it
  std::uint16_t net = 0, node = 0;
  std::string FlowName() const {
    char name[16];
    std::snprintf(name, sizeof name, "%04x%04x", net, node);
    return name;
  }
};
inline const std::vector<Node>& MailNodes() {
  static const std::vector<Node> nodes = {{"2:5/2", 5, 2}, {"2:5/9", 5, 9}, {"2:5/11", 5, 11}};
  return nodes;
}
inline const std::vector<std::string>& MailBases() {
  static const std::vector<std::string> bases = {"pcb/cecho/MSGS", "pcb/decho/MSGS", "pcb/eecho/MSGS",
                                                 "pcb/matrix/MATRIX", "pcb/lost/LOST"};
  return bases;
}
// The place of routed netmail in a census: the netmail packet for binkd in
// the outbound (binkd takes no stored messages).
inline const std::string kNetmailPlace = "netmail";
inline std::string CopiesPlace(const std::string& address) { return "to " + address; }

// What was waiting or posted, by token: where it came from and where it
// belongs.
struct Sent {
  std::string source;   // packet, bundle or stored message; "posted" for local mail
  // C_ECHO, D_ECHO, E_ECHO, X_ECHO (an unknown area), MATRIX, AKA (netmail
  // to the AKA), ROUTED (netmail for 2:5/9), STORED (netmail in MAIL for
  // this system), LOCAL (posted here)
  std::string kind;
  std::string home;     // a base of MailBases() or kNetmailPlace
  // Echomail a TOSS forwards, local mail an EXPORT sends: one copy to each.
  std::vector<std::string> copiesTo;
  bool Imported() const { return kind != "LOCAL"; }
};

// How much mail a system built by MakeMailSystem has waiting.
struct MailLoad {
  int packets = 8;             // the last bundles x packetsPerBundle travel in bundles
  int bundles = 2;             // ZIP bundles in the inbound from the hub
  int packetsPerBundle = 1;
  int messagesPerPacket = 24;
  int storedMessages = 2;      // netmail for this system in MAIL
  int firstToken = 0;
  std::string extraConfig;     // more lines for MARLOCK.CFG, e.g. "NETWORK ON\n"
};

using SentMail = std::map<std::string, Sent>;

// Builds the test system under `root` (see MailNodes) with `load`'s mail:
// packets in WORK, bundles in the inbound and stored netmail in MAIL, every
// message with its own token; what was sent goes into `sent`. The echomail
// travels as it does in a network (SEEN-BY 5/2 7, a PATH), one in four of
// them without tear and origin line.
inline void MakeMailSystem(const fs::path& root, const MailLoad& load, SentMail& sent) {
  for (const char* d : {"out", "in", "work", "bad", "mail", "mailer", "pcb/cecho", "pcb/decho", "pcb/eecho",
                        "pcb/matrix", "pcb/lost", "scratch"}) {
    fs::create_directories(root / d);
  }
  std::string nodes;
  for (const Node& n : MailNodes()) nodes += "NODE " + n.address + " 1,2,3\n";
  WriteBytes(root / "MARLOCK.CFG",
             "ORIGIN 2:5/7\nAKA 1 2:6/1\nSYSOP Sysop B\nTAG Exactly once test system (2:5/7)\n"
             "AREA 1 C_ECHO pcb/cecho\nAREA 2 D_ECHO pcb/decho DUPE\nAREA 3 E_ECHO pcb/eecho DUPE\n"
             "NET_MAIL pcb/matrix\nLOST_MAIL pcb/lost\nMAIL mail\nPACKET out\nFILE in\nWORK work\nBAD bad\n"
             "FRONTDOOR mailer\nINTERFACE BINKLEY\nNET_TOSS PCBOARD\n" +
                 load.extraConfig + nodes);
  for (const std::string& base : MailBases()) WriteEmptyBase(root / base);

  static const char* const kinds[] = {"C_ECHO", "D_ECHO", "MATRIX", "E_ECHO", "X_ECHO",
                                      "C_ECHO", "AKA",    "D_ECHO", "ROUTED", "E_ECHO"};
  const std::vector<std::string> downlinks = {"2:5/9", "2:5/11"};
  auto home = [](const std::string& kind) -> std::string {
    if (kind == "C_ECHO") return "pcb/cecho/MSGS";
    if (kind == "D_ECHO") return "pcb/decho/MSGS";
    if (kind == "E_ECHO") return "pcb/eecho/MSGS";
    if (kind == "X_ECHO") return "pcb/lost/LOST";
    if (kind == "ROUTED") return kNetmailPlace;
    return "pcb/matrix/MATRIX";
  };
  const int bundled = load.bundles * load.packetsPerBundle;
  static const char* const bundleNames[] = {"0000fffb.MO0", "6b3621cd.th0", "0000fffb.TU1", "0c0ffee0.we3"};
  int n = load.firstToken;
  std::vector<std::pair<std::string, std::string>> toBundle;   // bundle, packet in scratch
  for (int p = 0; p < load.packets; ++p) {
    char name[16];
    std::snprintf(name, sizeof name, "03%02d28%02x.PKT", p % 100, p % 256);
    const bool inBundle = p >= load.packets - bundled;
    const int bundle = inBundle ? (p - (load.packets - bundled)) / load.packetsPerBundle : -1;
    const std::string source = inBundle ? std::string(bundleNames[bundle % 4]) + "/" + name : name;
    std::vector<Packed> messages;
    for (int i = 0; i < load.messagesPerPacket; ++i, ++n) {
      const std::string kind = kinds[(n * 3 + p) % 10];
      Packed m;
      m.origNet = 5;
      m.origNode = 2;
      m.destNet = 5;
      m.destNode = 7;
      char date[32];
      std::snprintf(date, sizeof date, "%02d Dec 92  %02d:%02d:%02d", 1 + n % 28, n % 24, n % 60, (n * 7) % 60);
      m.date = date;
      m.from = "Hub Sender";
      m.to = "All";
      m.subject = "Message " + Token(n);
      const std::string msgid = "\x01MSGID: 2:5/2@fidonet.org " + Token(n) + "\r";
      if (kind == "MATRIX") {
        m.to = "Sysop B";
        m.body = msgid + TokenText(n);
      } else if (kind == "AKA") {
        m.to = "Sysop B";
        m.destNet = 6;
        m.destNode = 1;
        m.body = "\x01INTL 2:6/1 2:5/2\r" + msgid + TokenText(n);
      } else if (kind == "ROUTED") {
        m.to = "Downlink User";
        m.destNode = 9;
        m.body = msgid + TokenText(n);
      } else {
        m.body = "AREA:" + kind + "\r\n" + msgid + TokenText(n) +
                 (n % 4 == 3 ? "" : "--- hub tosser\r * Origin: The hub (2:5/2)\r") +
                 "SEEN-BY: 5/2 7\r\x01PATH: 5/2\r";
      }
      messages.push_back(m);
      Sent s{source, kind, home(kind), {}};
      if (kind != "X_ECHO" && kind.size() == 6 && kind.compare(1, 5, "_ECHO") == 0) s.copiesTo = downlinks;
      sent[Token(n)] = s;
    }
    const fs::path where = root / (inBundle ? "scratch" : "work") / name;
    WriteBytes(where, Packet({2, 5, 2}, {2, 5, 7}, messages));
    if (inBundle) toBundle.emplace_back(bundleNames[bundle % 4], where.string());
  }
  for (const auto& [bundle, packet] : toBundle) {
    const RunResult r = RunIn({ArchiversDir() + "/PKZIP", "-M", (root / "in" / bundle).string(), packet}, root,
                              root / "scratch/pkzip.out");
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // Stored netmail for this system, imported into MATRIX and then deleted
  // (NET_TOSS PCBOARD).
  for (int s = 1; s <= load.storedMessages; ++s, ++n) {
    std::string msg(190, '\0');
    auto put = [&](std::size_t at, const std::string& field) { msg.replace(at, field.size(), field); };
    put(0, "Hub Sender");
    put(36, "Sysop B");
    put(72, "Stored " + Token(n));
    put(144, "02 Dec 92  10:00:00");
    const std::pair<std::size_t, std::uint16_t> words[] = {
        {166, 7}, {168, 2}, {170, 1}, {172, 5}, {174, 5}, {176, 2}, {178, 2}, {186, 0x0101}};
    for (const auto& [at, value] : words) put(at, Le16(value));
    msg += TokenText(n) + std::string(1, '\0');
    const std::string name = std::to_string(s) + ".MSG";
    WriteBytes(root / "mail" / name, msg);
    sent[Token(n)] = {"mail/" + name, "STORED", "pcb/matrix/MATRIX", {}};
  }
}

// Local messages posted with pcbpost into `base` (one of MailBases()),
// tokens from `firstToken` on; an EXPORT sends each to every node.
inline void PostLocalMail(const fs::path& root, const std::string& base, int firstToken, int count, SentMail& sent) {
  std::vector<std::string> all;
  for (const Node& n : MailNodes()) all.push_back(n.address);
  for (int n = firstToken; n < firstToken + count; ++n) {
    std::string text = TokenText(n, "the local mail");
    std::replace(text.begin(), text.end(), '\r', '\n');
    WriteBytes(root / "scratch/post.txt", text);
    const RunResult r = RunIn({Program("pcbpost"), base, "LOCAL CALLER", "ALL", "Local " + Token(n)}, root,
                              root / "scratch/post.out", (root / "scratch/post.txt").string());
    ASSERT_EQ(r.status, 0) << r.output;
    sent[Token(n)] = {"posted", "LOCAL", base, all};
  }
}

// A copy of a whole system, for a round of a test.
inline void CopySystem(const fs::path& from, const fs::path& to) {
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
}

// Ways in which a base disagrees with itself: ReadBase's findings, and
// counts that disagree with the messages a reader finds walking 1..high.
inline std::vector<std::string> BaseFaults(const std::string& name, const Base& base) {
  std::vector<std::string> faults = base.faults;
  std::uint32_t active = 0;
  for (const BaseMessage& m : base.messages) active += m.activeFlag == 0xE1;
  auto fault = [&](const std::string& what) { faults.push_back(name + ": " + what); };
  if (base.active != active) {
    fault("activeMessages " + std::to_string(base.active) + ", but " + std::to_string(active) +
          " active messages in 1.." + std::to_string(base.high));
  }
  return faults;
}

// The files a flow file still asks the mailer to send: its lines but those
// done ("~"), without the "^" or "#" in front.
inline std::vector<std::string> FlowEntries(const fs::path& flow) {
  std::vector<std::string> files;
  const std::string text = ReadBytes(flow);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '~') continue;
    if (line[0] == '^' || line[0] == '#') line.erase(0, 1);
    files.push_back(line);
  }
  return files;
}

// Where every token is after a run: per place (each base, kNetmailPlace,
// CopiesPlace(node) for what the mailer will send a node), the inputs that
// still wait, and what is unsound on the way.
struct Census {
  std::map<std::string, std::multiset<std::string>> at;
  std::multiset<std::string> waiting;   // in WORK's packets, the inbound's bundles, MAIL's stored messages
  // Copies in packets that wait in the outbound, which binkd does not send:
  // open ones (*.PK$), which the next run completes or cuts back to what
  // its predecessor committed, and closed ones the next run bundles.
  std::map<std::string, std::multiset<std::string>> open;
  std::vector<std::string> faults;
};

// The packets of a ZIP bundle (or a packet), read whole; a bundle unzip
// cannot read, or a packet that is not whole, is a fault.
inline std::vector<ParsedPacket> PacketsOf(const fs::path& root, const fs::path& file,
                                           std::vector<std::string>& faults) {
  std::vector<ParsedPacket> packets;
  const std::string bytes = ReadBytes(file);
  if (bytes.rfind("PK", 0) != 0) {
    packets.push_back(ParsePacket(bytes));
    if (!packets.back().ok) faults.push_back(file.string() + ": packet not whole");
    return packets;
  }
  static int unpacked = 0;
  const fs::path into = root / "scratch" / ("census" + std::to_string(++unpacked));
  fs::create_directories(into);
  const RunResult r = RunIn({testing_support::FindProgram("unzip"), "-qq", "-o", "-j", fs::absolute(file).string(),
                             "-d", into.string()},
                            root, root / "scratch/unzip.out");
  if (r.status != 0) faults.push_back(file.string() + ": unzip cannot read it: " + r.output);
  for (const std::string& name : FileNames(into)) {
    packets.push_back(ParsePacket(ReadBytes(into / name)));
    if (!packets.back().ok) faults.push_back(file.string() + ": packet " + name + " not whole");
  }
  std::error_code ec;
  fs::remove_all(into, ec);
  return packets;
}

// The census of the system at `root` built by MakeMailSystem. Copies for a
// node are what the bundles its flow files name hold (each bundle once,
// however often named); with `loosePackets`, the packets for it that wait
// in the outbound are read too (Census::open).
inline Census TakeCensus(const fs::path& root, bool loosePackets = false) {
  Census c;
  for (const std::string& path : MailBases()) {
    const Base base = ReadBase(root / path);
    const std::vector<std::string> faults = BaseFaults(path, base);
    c.faults.insert(c.faults.end(), faults.begin(), faults.end());
    std::multiset<std::string>& here = c.at[path];
    for (const BaseMessage& m : base.messages) CollectTokens(m.text, here);
  }
  // Stored messages wait: netmail for us to be imported, routed netmail to
  // be packed into the netmail packet, the one binkd sends.
  std::multiset<std::string>& netmail = c.at[kNetmailPlace];
  for (const std::string& name : FileNames(root / "mail")) {
    StoredMessage m;
    if (!EndsWithNoCase(name, ".MSG") || !ReadStoredMessage(ReadBytes(root / "mail" / name), m)) continue;
    CollectTokens(m.text, c.waiting);
  }
  const std::vector<std::string> outbound = FileNames(root / "out");
  for (const std::string& name : outbound) {
    if (EndsWithNoCase(name, ".OUT") || EndsWithNoCase(name, ".CUT") || EndsWithNoCase(name, ".HUT")) {
      const ParsedPacket p = ParsePacket(ReadBytes(root / "out" / name));
      if (!p.ok) c.faults.push_back("netmail packet " + name + " not whole");
      for (const Packed& m : p.messages) CollectTokens(m.body, netmail);
    }
  }
  for (const Node& node : MailNodes()) {
    std::multiset<std::string>& copies = c.at[CopiesPlace(node.address)];
    std::set<std::string> bundles;
    for (const char* flavour : {".FLO", ".CLO", ".HLO", ".DLO", ".ILO"}) {
      const fs::path flow = root / "out" / (node.FlowName() + flavour);
      for (const std::string& line : FlowEntries(flow)) {
        fs::path bundle = line;
        if (bundle.is_relative()) bundle = root / bundle;
        bundles.insert(fs::weakly_canonical(bundle).string());
      }
    }
    // While a node's busy flag is there, binkd leaves its flow files alone.
    const bool busy = fs::exists(root / "out" / (node.FlowName() + ".bsy"));
    for (const std::string& bundle : bundles) {
      if (!fs::exists(bundle)) {
        if (!busy) c.faults.push_back(node.address + "'s flow file names " + bundle + ", which is not there");
        continue;
      }
      for (const ParsedPacket& p : PacketsOf(root, bundle, c.faults)) {
        if (p.dest.net != node.net || p.dest.node != node.node) {
          c.faults.push_back(bundle + " for " + node.address + " holds a packet for 5/" + std::to_string(p.dest.node));
        }
        for (const Packed& m : p.messages) CollectTokens(m.body, copies);
      }
    }
    if (!loosePackets) continue;
    for (const std::string& name : outbound) {
      const bool open = EndsWithNoCase(name, ".PK$");
      if (!open && !EndsWithNoCase(name, ".PKT")) continue;
      const ParsedPacket p = ParsePacket(ReadBytes(root / "out" / name));
      if (p.dest.net != node.net || p.dest.node != node.node) continue;
      if (!p.ok && !open) c.faults.push_back("closed packet " + name + " not whole");
      for (const Packed& m : p.messages) CollectTokens(m.body, c.open[CopiesPlace(node.address)]);
    }
  }
  // Packets set aside (RETOSS takes them) and held mail (the next run
  // takes it) wait as well.
  for (const std::string& name : FileNames(root / "work")) {
    if (!EndsWithNoCase(name, ".PKT") && !EndsWithNoCase(name, ".BAD") && !EndsWithNoCase(name, ".HLD")) continue;
    for (const Packed& m : ParsePacket(ReadBytes(root / "work" / name)).messages) CollectTokens(m.body, c.waiting);
  }
  for (const std::string& name : FileNames(root / "bad")) {
    std::vector<std::string> ignored;
    for (const ParsedPacket& p : PacketsOf(root, root / "bad" / name, ignored)) {
      for (const Packed& m : p.messages) CollectTokens(m.body, c.waiting);
    }
  }
  for (const std::string& name : FileNames(root / "in")) {
    std::vector<std::string> ignored;   // a bundle cut short by a kill is no fault of the program
    for (const ParsedPacket& p : PacketsOf(root, root / "in" / name, ignored)) {
      for (const Packed& m : p.messages) CollectTokens(m.body, c.waiting);
    }
  }
  return c;
}

// The result of comparing a census with what was sent.
struct Tally {
  std::size_t checked = 0;   // deliveries expected: one per message, plus one per copy
  std::size_t lost = 0;      // messages with a delivery missing
  std::size_t doubled = 0;   // messages somewhere more often than they belong
  std::size_t waiting = 0;   // delivered, yet their input is still there for a next run to deliver again
  std::vector<std::string> details;   // the first few, for the failure message
  void Add(const Tally& t) {
    checked += t.checked;
    lost += t.lost;
    doubled += t.doubled;
    waiting += t.waiting;
  }
  std::string Describe() const {
    std::string text;
    for (const std::string& d : details) text += "\n  " + d;
    return text;
  }
};

// What a census must show: every message once in its home, and one copy
// for each node of its copiesTo when the runs passed imported echomail on
// (TOSS: `forwarded`) or sent local mail (EXPORT: `exported`), otherwise no
// copy for any node. With `interim`, after a run that failed or was killed:
// nothing anywhere twice, and what is not delivered yet still waits in its
// input (a copy for a node may also wait in a packet in the outbound).
struct Expect {
  bool forwarded = false;   // imported echomail went on to the downlinks
  bool exported = false;    // local mail went to every node
  bool interim = false;
};

inline Tally CheckDeliveries(const SentMail& sent, const Census& census, Expect expect) {
  Tally t;
  for (const auto& [token, s] : sent) {
    bool lost = false, doubled = false;
    std::string where;
    const bool copies = s.Imported() ? expect.forwarded : expect.exported;
    const bool waiting = census.waiting.count(token) > 0;
    for (const auto& [place, tokens] : census.at) {
      std::size_t expected = place == s.home ? 1 : 0;
      if (copies) {
        for (const std::string& a : s.copiesTo) expected += place == CopiesPlace(a);
      }
      const std::size_t count = tokens.count(token);
      t.checked += expected;
      const bool pending =
          expect.interim && (waiting || (census.open.count(place) && census.open.at(place).count(token)));
      if (count < expected && !pending) lost = true;
      if (count > expected) doubled = true;
      if (count != expected) where += " " + place + " " + std::to_string(count) + "/" + std::to_string(expected);
    }
    const bool left = !expect.interim && waiting;
    t.lost += lost;
    t.doubled += doubled;
    t.waiting += left;
    if ((lost || doubled || left) && t.details.size() < 12) {
      t.details.push_back(token + " " + s.kind + " from " + s.source + (lost ? " lost" : "") +
                          (doubled ? " doubled" : "") + (left ? " still waiting in its input" : "") +
                          ", found/expected:" + where);
    }
  }
  return t;
}

// What a finished run leaves besides the mail: nothing in WORK or the
// inbound, no journal (nor one half written), no configuration written aside,
// no stored message half written, and in the outbound
// only what binkd sends (flow files, the bundles they name, netmail
// packets). A busy flag left behind holds binkd off the node: binkd does
// not call a node whose .bsy is there, so the run after a kill while the
// flag was held must take away the dead run's "00050009.bsy" (or its
// "00050009.bsy.<pid>").
inline std::vector<std::string> MailLeftovers(const fs::path& root) {
  std::vector<std::string> left;
  for (const char* dir : {"work", "in", "bad"}) {
    for (const std::string& name : FileNames(root / dir)) left.push_back(std::string(dir) + "/" + name);
  }
  for (const char* name : {"MARLOCK.JNL", "MARLOCK.JN$", "MARLOCK.CF$"}) {
    if (fs::exists(root / name)) left.push_back(name);
  }
  for (const std::string& name : FileNames(root / "mail")) {
    if (!EndsWithNoCase(name, ".MSG")) left.push_back("mail/" + name);
  }
  static const std::regex mailerFile("([0-9a-f]{8}\\.(FLO|OUT))|([0-9a-f]{8}\\.(su|mo|tu|we|th|fr|sa)[0-9a-z])",
                                     std::regex::icase);
  for (const std::string& name : FileNames(root / "out")) {
    if (!std::regex_match(name, mailerFile)) left.push_back("out/" + name);
  }
  return left;
}

// ---- File systems that fail -------------------------------------------------

// A tmpfs of `bytes` mounted over `dir` while the object lives, with what
// `dir` held copied onto it (only root may mount; Error() says why not).
class Tmpfs {
 public:
  Tmpfs(const fs::path& dir, std::size_t bytes) : dir_(dir) {
    const fs::path aside = dir.string() + ".before-tmpfs";
    std::error_code ec;
    fs::rename(dir, aside, ec);
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, Options(bytes).c_str()) != 0) {
      error_ = std::strerror(errno);
      fs::remove_all(dir, ec);
      fs::rename(aside, dir, ec);
      return;
    }
    mounted_ = true;
    if (fs::exists(aside)) {
      fs::copy(aside, dir, fs::copy_options::recursive, ec);
      if (ec) error_ = "copying onto the tmpfs: " + ec.message();
      fs::remove_all(aside, ec);
    }
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool Mounted() const { return mounted_ && error_.empty(); }
  const std::string& Error() const { return error_; }

  bool Resize(std::size_t bytes) { return Remount(Options(bytes)); }
  bool ReadOnly(bool on) { return Remount(on ? "ro" : "rw"); }

  // Fills the file system up to `free` bytes with the file "filler".
  bool LeaveFree(std::size_t free) {
    struct statvfs s {};
    if (::statvfs(dir_.c_str(), &s) != 0) return false;
    const std::size_t available = std::size_t(s.f_bavail) * s.f_frsize;
    if (available <= free) return true;
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    const std::string block(1 << 16, 'f');
    for (std::size_t left = available - free; left > 0;) {
      const ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
      if (n <= 0) break;
      left -= std::size_t(n);
    }
    ::close(fd);
    return true;
  }
  void RemoveFiller() {
    std::error_code ec;
    fs::remove(dir_ / "filler", ec);
  }

 private:
  static std::string Options(std::size_t bytes) { return "size=" + std::to_string(bytes) + ",mode=755"; }
  bool Remount(const std::string& options) {
    return ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_REMOUNT | (options == "ro" ? MS_RDONLY : 0),
                   options == "ro" || options == "rw" ? nullptr : options.c_str()) == 0;
  }

  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// Sets or clears the immutable flag of a file or directory: then not even
// root may change it. False (errno set) where the file system has no such
// flag.
inline bool SetImmutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

}  // namespace system_testing
