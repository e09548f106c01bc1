#pragma once

// Saturating arithmetic for times and counts that outside input can reach: a sum or product that
// would pass the top of its type stays at the top instead of wrapping.

#include <cstdint>
#include <limits>

namespace vt {

inline constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

inline constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  return (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) ? std::numeric_limits<std::uint64_t>::max()
                                                                         : a * b;
}

// Adds 1 unless the count is already at the top of its type.
template <class T>
inline constexpr void sat_inc(T& v) {
  if (v != std::numeric_limits<T>::max()) ++v;
}

// A 64-bit count held in 32 bits: values beyond the type give its maximum.
inline constexpr std::uint32_t saturate32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

}  // namespace vt
