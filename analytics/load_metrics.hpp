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

// Most windows a working timeline may hold (12 days of 1 s windows): no count from outside
// input makes the builder allocate more.
inline constexpr std::uint64_t kMaxTimelineWindows = 1048576;
// Window limit that builds every window.
inline constexpr std::uint64_t kAllTimelineWindows = UINT64_MAX;

// Cuts a run that sent 1..expected over duration_ms into ceil(duration_ms / window_ms) windows
// (window_ms 0: one window) and summarises each. Numbers are placed by their position in the
// range, not by time. Only the windows below `window_limit` are built: placement does not depend on
// later windows, so the first ones are the same as in the whole timeline.
// Throws std::length_error, before allocating, when the number of windows to build,
// min(ceil(duration_ms / window_ms), window_limit), exceeds kMaxTimelineWindows.
std::vector<TimelineWindow> build_working_timeline(const SeqBitset& received, std::uint64_t expected,
                                                   const std::vector<std::uint64_t>& rtt_seqs,
                                                   const std::vector<double>& rtt_ms,
                                                   std::uint32_t duration_ms, std::uint32_t window_ms,
                                                   const SeqBitset* reordered, const SeqBitset* duplicated,
                                                   std::uint64_t window_limit = kAllTimelineWindows);

// Same, from a list of received numbers, without reorder and duplicate sets and with every window
// built (the same std::length_error beyond kMaxTimelineWindows).
std::vector<TimelineWindow> build_working_timeline(const std::vector<std::uint64_t>& seqs,
                                                   std::uint64_t expected,
                                                   const std::vector<std::uint64_t>& rtt_seqs,
                                                   const std::vector<double>& rtt_ms,
                                                   std::uint32_t duration_ms, std::uint32_t window_ms);

}  // namespace vt
