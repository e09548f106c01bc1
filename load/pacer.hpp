#pragma once

// Pacing of a level: the packet rate of a layer-1 rate and the due-time schedule of the send loop,
// as small pure functions. Times are steady-clock nanoseconds; packets are indexed from 0 (packet
// index S carries sequence number S + 1).

#include <cstdint>

namespace vt {

// A sender more than this far behind the due time of its next packet re-anchors the schedule
// instead of making up the backlog.
inline constexpr std::uint64_t kPacerReanchorLagNs = 500000000;

// Packets per second of `mbps` (layer-1 Mbps) with `l1_bytes_per_packet` on the wire per packet
// (datagram + 66): mbps x 1,000,000 / (bytes x 8) + 0.5, fraction dropped. 0 when the rate is not
// above 0 (NaN included) or the byte count is 0; a rate beyond 64 bits gives the largest u64.
std::uint64_t pps_from_mbps(double mbps, std::uint32_t l1_bytes_per_packet);

// Due time of packet index S:
//   t0 + offset + (S div pps) x 10^9 + ((S mod pps) x 10^9) div pps
// in integer nanoseconds, so rounding never accumulates over a level. pps 0 counts as 1. A time
// beyond 64 bits saturates at the largest u64 instead of wrapping.
std::uint64_t pacer_due_ns(std::uint64_t t0_ns, std::uint64_t offset_ns, std::uint64_t index, std::uint64_t pps);

// The schedule offset to use for packet index S at time `now`: unchanged while now is at most
// kPacerReanchorLagNs past S's due time; otherwise the offset that makes S due exactly now
// (now minus S's due time computed with offset 0). Packets after S keep their spacing from there.
std::uint64_t pacer_offset_after_lag(std::uint64_t t0_ns, std::uint64_t offset_ns, std::uint64_t index,
                                     std::uint64_t pps, std::uint64_t now_ns);

}  // namespace vt
