// The type-2 packet layout: the 58-byte packet header and the packed message
// (a 14-byte fixed part, four NUL-terminated strings, the NUL-terminated
// text). The writers of outbound packets and the packet reader both use it.
// Headers are written as type 2+ (FSC-0039), which keeps every type-2 field
// where it was and adds points and zones in the type-2 fill.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/core/config_model.h"

namespace gateway {

inline constexpr std::size_t kPacketHeaderSize = 58;
inline constexpr std::size_t kPackedFixedSize = 14;
inline constexpr std::size_t kPacketPasswordSize = 8;   // NUL-filled at offset 26

// String limits of a packed message, NUL included.
inline constexpr std::size_t kDateTimeLimit = 20;
inline constexpr std::size_t kUserNameLimit = 36;
inline constexpr std::size_t kSubjectLimit = 72;

struct PacketHeader {
  std::uint16_t origNode = 0;
  std::uint16_t destNode = 0;
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t baud = 0;
  std::uint16_t packetType = 2;
  std::uint16_t origNet = 0;
  std::uint16_t destNet = 0;
  std::uint8_t productCode = 0x6B;
  std::uint8_t serialNo = 1;
  std::array<std::uint8_t, kPacketPasswordSize> password{};
  std::uint16_t origZone = 0;
  std::uint16_t destZone = 0;
  // Type 2+, in what a plain type-2 header leaves as fill (offset 38 on).
  std::uint16_t auxNet = 0;            // FSC-0048: a point's net when origNet is 0xFFFF
  std::uint16_t capabilityCopy = 0;    // the capability word byte-swapped
  std::uint8_t productCodeHigh = 0;
  std::uint8_t revisionMinor = 0;
  std::uint16_t capability = 0;        // bit 0: type 2+
  std::uint16_t origZonePlus = 0;
  std::uint16_t destZonePlus = 0;
  std::uint16_t origPoint = 0;
  std::uint16_t destPoint = 0;
  std::array<std::uint8_t, 4> productData{};
};

inline constexpr std::uint16_t kCapabilityTwoPlus = 0x0001;

using PacketHeaderBytes = std::array<std::uint8_t, kPacketHeaderSize>;
PacketHeaderBytes EncodePacketHeader(const PacketHeader& h);
PacketHeader DecodePacketHeader(const std::uint8_t* bytes);   // 58 bytes

// Whether the header's 2+ fields count: the capability word has bit 0 and
// its validation copy is the same word byte-swapped.
bool IsTwoPlusHeader(const PacketHeader& h);

// Fills in the addresses of a 2+ header: zone, net and node in the type-2
// fields (read by every reader), zones again and points in the 2+ fields.
// A point's net is its boss's real net (FSC-0039), not FSC-0048's 0xFFFF.
void SetHeaderAddresses(PacketHeader& h, const FidoAddress& orig, const FidoAddress& dest);

// The addresses a packet header carries. Points are known only from a 2+
// header; a plain type-2 header has none, and its points read as 0.
struct PacketAddresses {
  FidoAddress orig;
  FidoAddress dest;
  bool pointsKnown = false;
};
PacketAddresses HeaderAddresses(const PacketHeader& h);

using PacketPassword = std::array<std::uint8_t, kPacketPasswordSize>;
// The password field for `password`: its first 8 bytes, NUL-filled.
PacketPassword PacketPasswordField(std::string_view password);
// Whether `field` holds `password`. Letters compare without regard to case,
// as the tossers that check the field do.
bool PacketPasswordMatches(const PacketPassword& field, std::string_view password);

struct PackedFixed {
  std::uint16_t messageType = 2;
  std::uint16_t origNode = 0;
  std::uint16_t destNode = 0;
  std::uint16_t origNet = 0;
  std::uint16_t destNet = 0;
  std::uint16_t attribute = 0;
  std::uint16_t cost = 0;
};

using PackedFixedBytes = std::array<std::uint8_t, kPackedFixedSize>;
PackedFixedBytes EncodePackedFixed(const PackedFixed& m);
PackedFixed DecodePackedFixed(const std::uint8_t* bytes);     // 14 bytes

// The fixed part followed by the four strings, each with its NUL: the head of
// a packed message as written to a packet.
std::string EncodePackedHead(const PackedFixed& m, std::string_view dateTime, std::string_view toName,
                             std::string_view fromName, std::string_view subject);

// One step of the message checksum: CRC-32 with the reflected polynomial
// 0xEDB88320, no final inversion.
std::uint32_t Crc32Update(std::uint32_t crc, std::uint8_t byte);
std::uint32_t Crc32Update(std::uint32_t crc, std::string_view bytes);

}  // namespace gateway
