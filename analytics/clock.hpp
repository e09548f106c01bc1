#pragma once

#include <cstdint>
#include <string>

namespace vt {

class Clock {
 public:
  // Monotonic nanoseconds; only differences between readings on one host mean anything.
  static std::uint64_t steady_now_ns();
  // Wall-clock nanoseconds since 1970-01-01 00:00:00 UTC.
  static std::uint64_t unix_now_ns();
};

// The platform the programs were built for: "windows" or "linux".
std::string platform_name();

}  // namespace vt
