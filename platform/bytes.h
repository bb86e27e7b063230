// Little-endian field access for the fixed file layouts. Every layout is read
// and written field by field through these, never as a block of memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

inline std::uint16_t GetLe16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t GetLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A NUL-filled fixed-width text field: at most width - 1 characters of
// `text` when `keepNul`, else at most width.
inline void PutText(std::uint8_t* p, std::size_t width, std::string_view text, bool keepNul = true) {
  std::size_t n = std::min(text.size(), keepNul ? width - 1 : width);
  for (std::size_t i = 0; i < width; ++i) p[i] = i < n ? static_cast<std::uint8_t>(text[i]) : 0;
}
// The text of a fixed-width field up to its first NUL (the whole field when
// it has none).
inline std::string GetText(const std::uint8_t* p, std::size_t width) {
  std::size_t n = 0;
  while (n < width && p[n]) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace platform
