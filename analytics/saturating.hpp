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

// A non-negative double truncated toward zero into a 64-bit count: NaN and values not above 0
// give 0, values at or beyond 2^64 give the maximum.
inline constexpr std::uint64_t saturate_u64(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

}  // namespace vt
