/*
 * Converts a payload byte count over a nanosecond span into megabits per second.
 */
#include "tcp/tcp_throughput.hpp"

namespace vt {

double goodput_mbps(std::uint64_t bytes, std::uint64_t ns) {
  if (ns == 0) return 0.0;
  // Example: 1250 bytes in 1000 ns gives 1250 × 8000 / 1000 = 10000 Mbps.
  return static_cast<double>(bytes) * 8000.0 / static_cast<double>(ns);
}

}  // namespace vt
