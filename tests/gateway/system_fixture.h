// Shared by the end-to-end tests that run the built programs on systems set
// up in temporary directories: running marlock, pcbpost and the archiver
// front-ends, writing inbound packets and empty message bases, and reading
// back PCBoard bases, packets and stored messages. The writers and readers
// follow the file layouts on their own, without the gateway's code, so that
// a fault there shows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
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
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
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

inline std::string Program(const std::string& name) { return testing_support::BinDir() + "/" + name; }

inline std::string ArchiversDir() { return std::string(MARLOCK_SOURCE_DIR) + "/tools/archivers"; }

// The archiver front-ends first on PATH, as an installation puts them.
inline void PutArchiversOnPath() {
  const std::string dir = ArchiversDir();
  const char* old = std::getenv("PATH");
  std::string path = old ? old : "/usr/bin:/bin";
  if (path.rfind(dir + ":", 0) != 0) ::setenv("PATH", (dir + ":" + path).c_str(), 1);
}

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

}  // namespace system_testing
