// The type-2 packet layout: the 58-byte packet header and the packed message
// (a 14-byte fixed part, four NUL-terminated strings, the NUL-terminated
// text). The writers of outbound packets and the packet reader both use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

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
  std::array<std::uint8_t, 20> fill{};
};

using PacketHeaderBytes = std::array<std::uint8_t, kPacketHeaderSize>;
PacketHeaderBytes EncodePacketHeader(const PacketHeader& h);
PacketHeader DecodePacketHeader(const std::uint8_t* bytes);   // 58 bytes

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
