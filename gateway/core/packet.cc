#include "gateway/core/packet.h"

#include <cctype>

#include "gateway/core/ftn.h"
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
  PutLe16(&b[38], h.auxNet);
  PutLe16(&b[40], h.capabilityCopy);
  b[42] = h.productCodeHigh;
  b[43] = h.revisionMinor;
  const std::uint16_t plus[] = {h.capability, h.origZonePlus, h.destZonePlus, h.origPoint, h.destPoint};
  for (std::size_t i = 0; i < std::size(plus); ++i) PutLe16(&b[44 + 2 * i], plus[i]);
  for (std::size_t i = 0; i < h.productData.size(); ++i) b[54 + i] = h.productData[i];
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
  h.auxNet = GetLe16(b + 38);
  h.capabilityCopy = GetLe16(b + 40);
  h.productCodeHigh = b[42];
  h.revisionMinor = b[43];
  std::uint16_t* plus[] = {&h.capability, &h.origZonePlus, &h.destZonePlus, &h.origPoint, &h.destPoint};
  for (std::size_t i = 0; i < std::size(plus); ++i) *plus[i] = GetLe16(b + 44 + 2 * i);
  for (std::size_t i = 0; i < h.productData.size(); ++i) h.productData[i] = b[54 + i];
  return h;
}

namespace {

std::uint16_t Swapped(std::uint16_t word) { return static_cast<std::uint16_t>((word >> 8) | (word << 8)); }
std::uint16_t U16(std::int16_t value) { return static_cast<std::uint16_t>(value); }
std::int16_t S16(std::uint16_t value) { return static_cast<std::int16_t>(value); }

}  // namespace

bool IsTwoPlusHeader(const PacketHeader& h) {
  return (h.capability & kCapabilityTwoPlus) != 0 && h.capabilityCopy == Swapped(h.capability);
}

void SetHeaderAddresses(PacketHeader& h, const FidoAddress& orig, const FidoAddress& dest) {
  h.origZone = h.origZonePlus = U16(orig.zone);
  h.origNet = U16(orig.net);
  h.origNode = U16(orig.node);
  h.origPoint = U16(orig.point);
  h.destZone = h.destZonePlus = U16(dest.zone);
  h.destNet = U16(dest.net);
  h.destNode = U16(dest.node);
  h.destPoint = U16(dest.point);
  h.auxNet = 0;
  h.capability = kCapabilityTwoPlus;
  h.capabilityCopy = Swapped(kCapabilityTwoPlus);
}

PacketAddresses HeaderAddresses(const PacketHeader& h) {
  PacketAddresses a;
  a.orig = {S16(h.origZone), S16(h.origNet), S16(h.origNode), 0};
  a.dest = {S16(h.destZone), S16(h.destNet), S16(h.destNode), 0};
  if (!IsTwoPlusHeader(h)) return a;
  a.pointsKnown = true;
  a.orig.point = S16(h.origPoint);
  a.dest.point = S16(h.destPoint);
  // The 2+ zones are the ones meant; some writers leave them 0.
  if (h.origZonePlus != 0) a.orig.zone = S16(h.origZonePlus);
  if (h.destZonePlus != 0) a.dest.zone = S16(h.destZonePlus);
  // FSC-0048: a point writes 0xFFFF as its net and its boss's net in auxNet.
  if (h.origNet == 0xFFFF && h.origPoint != 0) a.orig.net = S16(h.auxNet);
  return a;
}

PacketPassword PacketPasswordField(std::string_view password) {
  PacketPassword field{};
  for (std::size_t i = 0; i < field.size() && i < password.size(); ++i) field[i] = std::uint8_t(password[i]);
  return field;
}

bool PacketPasswordMatches(const PacketPassword& field, std::string_view password) {
  const PacketPassword expected = PacketPasswordField(password);
  return EqualNoCase(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()),
                     std::string_view(reinterpret_cast<const char*>(expected.data()), expected.size()));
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
