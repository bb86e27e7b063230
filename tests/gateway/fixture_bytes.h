// Byte-level helpers shared by the gateway test fixtures: little-endian
// words, MBF numbers, whole-file reads and writes, blank-padded fields, an
// empty PCBoard base and a reader of bases as PCBoard reads them. They follow the file layouts on their own, without the
// gateway's code, so that a fault there shows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace fixture_bytes {

// ---- Little-endian words ----------------------------------------------------

inline std::string Le16(std::uint16_t v) { return std::string{char(v & 0xFF), char(v >> 8)}; }

inline std::string Le32(std::uint32_t v) {
  std::string b;
  for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xFF);
  return b;
}

inline std::uint16_t GetLe16(const std::string& s, std::size_t at) {
  return std::uint16_t(std::uint8_t(s[at]) | (std::uint8_t(s[at + 1]) << 8));
}

inline std::uint32_t GetLe32(const std::string& s, std::size_t at) {
  return std::uint32_t(GetLe16(s, at)) | (std::uint32_t(GetLe16(s, at + 2)) << 16);
}

// ---- MBF single precision -----------------------------------------------------

// MBF bytes of n by way of frexp (n = f * 2^e, f in [0.5, 1)), independent
// of the gateway's bit counting.
inline std::string Mbf(std::uint32_t n) {
  if (n == 0) return std::string(4, '\0');
  int exponent = 0;
  const double fraction = std::frexp(double(n), &exponent);
  const auto mantissa = static_cast<std::uint32_t>(std::ldexp(fraction, 24));
  return std::string{char(mantissa & 0xFF), char((mantissa >> 8) & 0xFF), char((mantissa >> 16) & 0x7F),
                     char(128 + exponent)};
}

// The value of four MBF bytes; 0 for an exponent of 128 or less, or above
// 152 (more than 24 bits).
inline std::uint32_t Mbf(const std::string& s, std::size_t at) {
  const int exponent = std::uint8_t(s[at + 3]);
  if (exponent <= 128 || exponent > 152) return 0;
  const std::uint32_t mantissa =
      std::uint8_t(s[at]) | (std::uint8_t(s[at + 1]) << 8) | ((std::uint8_t(s[at + 2]) | 0x80u) << 16);
  return mantissa >> (152 - exponent);
}

// ---- Files --------------------------------------------------------------------

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An empty base as the configuration editor creates it: one header record
// with zero counts and an index of 4,096 empty entries.
inline void WriteEmptyBase(const std::filesystem::path& messages) {
  WriteBytes(messages, std::string(12, '\0') + std::string(116, ' '));
  WriteBytes(messages.string() + ".NDX", std::string(16384, '\0'));
}

// ---- Fields -------------------------------------------------------------------

// `s` cut or blank-padded to `width`.
inline std::string Padded(const std::string& s, std::size_t width) {
  std::string r = s.substr(0, width);
  r.resize(width, ' ');
  return r;
}

// `s` without its trailing blanks.
inline std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A NUL-terminated text field of at most `size` bytes at `at`.
inline std::string Field(const std::string& s, std::size_t at, std::size_t size) {
  std::string f = s.substr(at, size);
  return f.substr(0, f.find('\0'));
}

// ---- PCBoard bases, read back --------------------------------------------------

struct BaseMessage {
  std::uint32_t record = 0;
  char status = 0;
  std::uint32_t number = 0;
  int blockCount = 0;
  std::uint8_t activeFlag = 0;
  char echoFlag = 0;
  std::string date, time, to, from, subject;   // blank padding removed
  std::string text;                            // the text records without the trailing blanks
};

struct Base {
  bool present = false;
  std::uint32_t high = 0, low = 0, active = 0;
  std::vector<BaseMessage> messages;   // by number
  // Ways in which the base is not what a reader may rely on; empty when it
  // is sound.
  std::vector<std::string> faults;
};

// A base read as PCBoard reads it: the header's counts, and for every
// message number up to highMessage the index entry and the message it
// points to. Each counted message must be there, consistent with its number
// and inside the file. Whatever lies beyond (records appended but never
// counted, index entries past highMessage) is not part of the base.
inline Base ReadBase(const std::filesystem::path& messagesPath) {
  Base base;
  const std::string file = ReadBytes(messagesPath);
  const std::string index = ReadBytes(messagesPath.string() + ".NDX");
  if (file.size() < 128) {
    base.faults.push_back(messagesPath.string() + ": no header record");
    return base;
  }
  base.present = true;
  base.high = Mbf(file, 0);
  base.low = Mbf(file, 4);
  base.active = Mbf(file, 8);
  auto fault = [&](std::uint32_t n, const std::string& what) {
    base.faults.push_back(messagesPath.filename().string() + " message " + std::to_string(n) + ": " + what);
  };
  for (std::uint32_t n = std::max<std::uint32_t>(base.low, 1); n <= base.high; ++n) {
    const std::size_t at = 4 * std::size_t(n - base.low);
    if (at + 4 > index.size()) {
      fault(n, "index ends before its entry");
      continue;
    }
    const std::uint32_t record = Mbf(index, at);
    if (record <= 1) {
      fault(n, "empty index entry");
      continue;
    }
    const std::size_t offset = std::size_t(record - 1) * 128;
    if (offset + 128 > file.size()) {
      fault(n, "header record " + std::to_string(record) + " beyond the end of the file");
      continue;
    }
    BaseMessage m;
    m.record = record;
    m.status = file[offset];
    m.number = Mbf(file, offset + 1);
    m.blockCount = std::uint8_t(file[offset + 9]);
    m.date = file.substr(offset + 10, 8);
    m.time = file.substr(offset + 18, 5);
    m.to = TrimRight(file.substr(offset + 23, 25));
    m.from = TrimRight(file.substr(offset + 58, 25));
    m.subject = TrimRight(file.substr(offset + 83, 25));
    m.activeFlag = std::uint8_t(file[offset + 120]);
    m.echoFlag = file[offset + 121];
    if (m.number != n) fault(n, "header carries number " + std::to_string(m.number));
    if (m.activeFlag != 0xE1) fault(n, "not active");
    if (m.blockCount < 2) fault(n, "blockCount " + std::to_string(m.blockCount));
    if (offset + std::size_t(m.blockCount) * 128 > file.size()) {
      fault(n, "text records beyond the end of the file");
      continue;
    }
    if (m.blockCount >= 1) m.text = TrimRight(file.substr(offset + 128, std::size_t(m.blockCount - 1) * 128));
    base.messages.push_back(m);
  }
  return base;
}

// ---- PCBoard bases, written as PCBoard writes a caller's message ---------------

// A message as a caller leaves it: lines of `text` end in 0xE3; names and
// subject are cut or padded to their fields; a status of '*' is private.
struct LocalPost {
  std::string from = "JOHN SMITH", to = "ALL", subject, text;
  char status = ' ';
  std::string date = "12-03-92", time = "04:28";
};

// Appends `posts` to the base at `messages` (an empty one is made when it
// is missing): for each a header record and its text records at the end of
// the file, its index entry, and the new counts in the base header. Bytes
// 122 to 127 of a header stay zero: the caller's message is not one the
// gateway imported.
inline void AppendLocalMessages(const std::filesystem::path& messages, const std::vector<LocalPost>& posts) {
  if (!std::filesystem::exists(messages)) WriteEmptyBase(messages);
  std::string file = ReadBytes(messages);
  std::string index = ReadBytes(messages.string() + ".NDX");
  file.resize((file.size() + 127) / 128 * 128, ' ');
  std::uint32_t high = Mbf(file, 0);
  const std::uint32_t low = Mbf(file, 4);
  std::uint32_t active = Mbf(file, 8);
  auto upper = [](std::string s) {
    for (char& c : s) c = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
    return s;
  };
  for (const LocalPost& post : posts) {
    const std::uint32_t record = std::uint32_t(file.size() / 128 + 1);
    const std::uint32_t number = ++high;
    ++active;
    const std::size_t blocks = post.text.size() / 128 + 2;
    std::string h;
    h += post.status;
    h += Mbf(number) + std::string(4, '\0') + char(blocks);
    h += Padded(post.date, 8) + Padded(post.time, 5) + Padded(upper(post.to), 25) + std::string(4, '\0') +
         std::string(6, ' ') + Padded(upper(post.from), 25) + Padded(post.subject, 25) + std::string(12, ' ');
    h += '\xE1';
    h += 'E';
    h += std::string(6, '\0');
    file += h + Padded(post.text, (blocks - 1) * 128);
    const std::size_t at = 4 * std::size_t(number - low);
    if (index.size() < at + 4) index.resize((at + 4 + 16383) / 16384 * 16384, '\0');
    index.replace(at, 4, Mbf(record));
  }
  file.replace(0, 4, Mbf(high));
  file.replace(8, 4, Mbf(active));
  WriteBytes(messages, file);
  WriteBytes(messages.string() + ".NDX", index);
}

// ---- The fixed clock ----------------------------------------------------------

// Thursday 3 December 1992, 04:28:39.
inline platform::LocalTime Thursday() {
  platform::LocalTime t;
  t.year = 1992;
  t.month = 12;
  t.day = 3;
  t.hour = 4;
  t.minute = 28;
  t.second = 39;
  t.weekday = 4;
  return t;
}

}  // namespace fixture_bytes
