/*
 * Computes a reply's round trip net of the responder's hold time, refusing any pair of stamps
 * whose difference would go below zero.
 */
#include "load/twoway_rtt.hpp"

namespace vt {

bool twoway_rtt_ns(std::uint64_t t1, std::uint64_t t4, std::uint64_t t2, std::uint64_t t3, std::uint64_t* rtt_ns) {
  if (t4 < t1 || t3 < t2) return false;
  const std::uint64_t round_trip = t4 - t1;
  const std::uint64_t hold = t3 - t2;
  if (round_trip < hold) return false;
  if (rtt_ns != nullptr) *rtt_ns = round_trip - hold;
  return true;
}

}  // namespace vt
