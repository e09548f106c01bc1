#pragma once

// Fields of the wire formats in network byte order: unsigned, most significant byte first.

#include <cstdint>

namespace vt {

// Writes the low `bytes` bytes of `value` to `dst`, most significant first.
inline void put_be(std::uint8_t* dst, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    dst[i] = static_cast<std::uint8_t>(value & 0xFFu);
    value >>= 8;
  }
}

// Reads `bytes` bytes from `src`, most significant first.
inline std::uint64_t get_be(const std::uint8_t* src, int bytes) {
  std::uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | src[i];
  return value;
}

}  // namespace vt
