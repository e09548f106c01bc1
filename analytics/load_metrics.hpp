#pragma once

#include <cstdint>
#include <vector>

#include "analytics/bitmap_codec.hpp"

namespace vt {

// What was measured at one offered load level.
struct LoadSamples {
  SeqBitset received;                     // numbers that arrived, counted from 1
  std::vector<double> rtt_ms;             // round-trip times in measurement order
  std::uint64_t sent = 0;                 // packets sent, numbered 1..sent
  double offered_mbps = 0.0;
  std::uint32_t wire_bytes_per_packet = 0;
  std::uint32_t duration_ms = 0;          // effective duration of the level
  std::uint64_t received_count = 0;       // as reported by the peer
  bool received_count_known = false;      // use received_count instead of counting `received`
  bool indeterminate = false;             // delivery could not be measured
  bool sender_limited = false;
  std::uint64_t local_send_failures = 0;
};

// Summary of one load level.
struct RampLevel {
  double offered_mbps = 0.0;
  double delivered_mbps = 0.0;
  double rtt_p50_ms = 0.0;
  double loss_pct = 0.0;
  bool indeterminate = false;
  double steady_rtt_p50_ms = 0.0;  // median of the second half of the RTT samples
  bool sender_limited = false;
  std::uint64_t local_send_failures = 0;
};

// One window of a working timeline.
struct TimelineWindow {
  double t_ms = 0.0;
  double duration_ms = 0.0;
  double loss_pct = 0.0;
  double rtt_p50_ms = 0.0;
  double rtt_p95_ms = 0.0;
  double rtt_p99_ms = 0.0;
  double rtt_max_ms = 0.0;
  std::uint32_t max_burst_loss_packets = 0;
  double reorder_pct = 0.0;
  double duplicate_pct = 0.0;
  std::uint64_t loss_samples = 0;
};

// Delivered rate, loss and RTT medians of one level.
RampLevel summarize_load_level(const LoadSamples& samples);

// Cuts a run that sent 1..expected over duration_ms into windows of window_ms (0: one window)
// and summarises each. Numbers are placed by their position in the range, not by time.
// Throws std::length_error, before allocating, when the window count exceeds what the received
// set's admission rule allows (max(16 x members, 2^26)).
std::vector<TimelineWindow> build_working_timeline(const SeqBitset& received, std::uint64_t expected,
                                                   const std::vector<std::uint64_t>& rtt_seqs,
                                                   const std::vector<double>& rtt_ms,
                                                   std::uint32_t duration_ms, std::uint32_t window_ms,
                                                   const SeqBitset* reordered, const SeqBitset* duplicated);

// Same, from a list of received numbers and without reorder and duplicate sets.
std::vector<TimelineWindow> build_working_timeline(const std::vector<std::uint64_t>& seqs,
                                                   std::uint64_t expected,
                                                   const std::vector<std::uint64_t>& rtt_seqs,
                                                   const std::vector<double>& rtt_ms,
                                                   std::uint32_t duration_ms, std::uint32_t window_ms);

}  // namespace vt
