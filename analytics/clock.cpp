/*
 * Reads the steady and system clocks as 64-bit nanosecond counts since each clock's epoch, and
 * names the build platform.
 */
#include "analytics/clock.hpp"

#include <chrono>

namespace vt {

std::uint64_t Clock::steady_now_ns() {
  const auto d = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

std::uint64_t Clock::unix_now_ns() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Decided at compile time: every target without _WIN32 reports linux.
std::string platform_name() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace vt
