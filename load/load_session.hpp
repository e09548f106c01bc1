#pragma once

// The load session: warm-up, ramp to the knee and its confirmation, capacity refinement, working
// rate, latency back-off and the final working run, every run through a LoadTransport.

#include <cstdint>
#include <vector>

#include "load/load_types.hpp"

namespace vt {

// Runs one whole session with load packets of `datagram_bytes` over `transport` and returns
// everything the load report needs. Writes nothing and reports no errors; a path that answers
// nothing still gives a complete result. Throws only what allocation throws.
//
// Runs and their level numbers, in order:
//   warm-up (up to 6, until one gets anything back)   ladder[0]  400 ms           0
//   ramp level j                                      ladder[j]  level_dwell_ms   j + 1
//   knee confirmation of level j                      ladder[j]  level_dwell_ms   0xFD00 + j mod 256
//   refinement round k, first / second probe          mid        refine dwell     0xFE00 + min(2k, 255) / min(2k + 1, 255)
//   initial working run                               working    work_duration_ms 0xFF00
//   step-down (up to 5) and bisection (up to 4) runs  stepped    work_duration_ms 0xFF00 + b, b = 1, 2, ... (at most 254)
//   final run                                         working    work_duration_ms 0xFFFF
// A run at rate r over D ms carries pps_from_mbps(r, datagram + 66) x D / 1000 packets, at least 1.
LoadResult run_load_session(const LoadConfig& cfg, std::uint32_t datagram_bytes, LoadTransport& transport);

// The back-off's median: the element at index n / 2 of the ascending order (the upper middle one
// for an even count); 0 for no samples.
double median_rtt_ms(const std::vector<double>& rtt_ms);

}  // namespace vt
