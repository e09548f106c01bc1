#include "load/pacer.hpp"

#include "analytics/saturating.hpp"

namespace vt {

namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000;

}  // namespace

std::uint64_t pps_from_mbps(double mbps, std::uint32_t l1_bytes_per_packet) {
  if (!(mbps > 0.0) || l1_bytes_per_packet == 0) return 0;
  const double bits_per_packet = static_cast<double>(std::uint64_t{l1_bytes_per_packet} * 8);
  return saturate_u64(mbps * 1000000.0 / bits_per_packet + 0.5);
}

std::uint64_t pacer_due_ns(std::uint64_t t0_ns, std::uint64_t offset_ns, std::uint64_t index, std::uint64_t pps) {
  if (pps == 0) pps = 1;
  const std::uint64_t whole_seconds = sat_mul(index / pps, kNsPerSecond);
  // (S mod pps) x 10^9 passes 64 bits once pps exceeds about 1.8e10: form it in 128 bits. The
  // quotient is below 10^9.
  const auto part = static_cast<std::uint64_t>(static_cast<unsigned __int128>(index % pps) * kNsPerSecond / pps);
  return sat_add(sat_add(sat_add(t0_ns, offset_ns), whole_seconds), part);
}

std::uint64_t pacer_offset_after_lag(std::uint64_t t0_ns, std::uint64_t offset_ns, std::uint64_t index,
                                     std::uint64_t pps, std::uint64_t now_ns) {
  const std::uint64_t due = pacer_due_ns(t0_ns, offset_ns, index, pps);
  if (now_ns <= due || now_ns - due <= kPacerReanchorLagNs) return offset_ns;
  // now > due >= the due time with offset 0, so the difference does not wrap.
  return now_ns - pacer_due_ns(t0_ns, 0, index, pps);
}

}  // namespace vt
