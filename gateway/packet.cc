#include "gateway/packet.h"

#include <cctype>

#include "platform/bytes.h"

namespace gateway {

using platform::GetLe16;
using platform::PutLe16;

PacketHeaderBytes EncodePacketHeader(const PacketHeader& h) {
  PacketHeaderBytes b{};
  const std::uint16_t words[] = {h.origNode, h.destNode, h.year, h.month,  h.day,     h.hour,
                                 h.minute,   h.second,   h.baud, h.packetType, h.origNet, h.destNet};
  for (std::size_t i = 0; i < std::size(words); ++i) PutLe16(&b[2 * i], words[i]);
  b[24] = h.productCode;
  b[25] = h.serialNo;
  for (std::size_t i = 0; i < h.password.size(); ++i) b[26 + i] = h.password[i];
  PutLe16(&b[34], h.origZone);
  PutLe16(&b[36], h.destZone);
  for (std::size_t i = 0; i < h.fill.size(); ++i) b[38 + i] = h.fill[i];
  return b;
}

PacketHeader DecodePacketHeader(const std::uint8_t* b) {
  PacketHeader h;
  std::uint16_t* words[] = {&h.origNode, &h.destNode, &h.year, &h.month,      &h.day,     &h.hour,
                            &h.minute,   &h.second,   &h.baud, &h.packetType, &h.origNet, &h.destNet};
  for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = GetLe16(b + 2 * i);
  h.productCode = b[24];
  h.serialNo = b[25];
  for (std::size_t i = 0; i < h.password.size(); ++i) h.password[i] = b[26 + i];
  h.origZone = GetLe16(b + 34);
  h.destZone = GetLe16(b + 36);
  for (std::size_t i = 0; i < h.fill.size(); ++i) h.fill[i] = b[38 + i];
  return h;
}

PacketPassword PacketPasswordField(std::string_view password) {
  PacketPassword field{};
  for (std::size_t i = 0; i < field.size() && i < password.size(); ++i) field[i] = std::uint8_t(password[i]);
  return field;
}

bool PacketPasswordMatches(const PacketPassword& field, std::string_view password) {
  const PacketPassword expected = PacketPasswordField(password);
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (std::toupper(field[i]) != std::toupper(expected[i])) return false;
  }
  return true;
}

PackedFixedBytes EncodePackedFixed(const PackedFixed& m) {
  PackedFixedBytes b{};
  const std::uint16_t words[] = {m.messageType, m.origNode,  m.destNode, m.origNet,
                                 m.destNet,     m.attribute, m.cost};
  for (std::size_t i = 0; i < std::size(words); ++i) PutLe16(&b[2 * i], words[i]);
  return b;
}

PackedFixed DecodePackedFixed(const std::uint8_t* b) {
  PackedFixed m;
  std::uint16_t* words[] = {&m.messageType, &m.origNode,  &m.destNode, &m.origNet,
                            &m.destNet,     &m.attribute, &m.cost};
  for (std::size_t i = 0; i < std::size(words); ++i) *words[i] = GetLe16(b + 2 * i);
  return m;
}

std::string EncodePackedHead(const PackedFixed& m, std::string_view dateTime, std::string_view toName,
                             std::string_view fromName, std::string_view subject) {
  PackedFixedBytes fixed = EncodePackedFixed(m);
  std::string head(fixed.begin(), fixed.end());
  for (std::string_view s : {dateTime, toName, fromName, subject}) {
    head.append(s);
    head.push_back('\0');
  }
  return head;
}

namespace {

struct CrcTable {
  std::uint32_t entry[256];
  constexpr CrcTable() : entry() {
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      entry[i] = c;
    }
  }
};
constexpr CrcTable kCrc;

}  // namespace

std::uint32_t Crc32Update(std::uint32_t crc, std::uint8_t byte) {
  return kCrc.entry[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

std::uint32_t Crc32Update(std::uint32_t crc, std::string_view bytes) {
  for (unsigned char c : bytes) crc = Crc32Update(crc, c);
  return crc;
}

}  // namespace gateway
