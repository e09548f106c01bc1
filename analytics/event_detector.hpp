#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/loss_detector.hpp"

namespace vt {

// Receive gaps of at least max(3 x interval, 300) ms that neither a recorded scheduler lag nor a
// pause of the sender explains, as "micro_outage" objects in ascending order of the arrival
// before the gap. send_ns and seqs belong to arrivals index by index (missing entries are 0,
// unknown); lag_times_ns and lag_ns belong together index by index.
std::vector<nlohmann::json> detect_micro_outages(const std::vector<std::uint64_t>& arrivals_ns,
                                                 const std::vector<std::uint64_t>& send_ns,
                                                 const std::vector<std::uint64_t>& seqs,
                                                 const std::vector<std::uint64_t>& lag_times_ns,
                                                 const std::vector<std::uint64_t>& lag_ns,
                                                 std::uint64_t base_ns, std::uint32_t interval_ms);

// Runs of three or more consecutive lost numbers, as "burst_loss" objects in ascending order.
std::vector<nlohmann::json> detect_burst_loss_events(const LossAnalysis& analysis,
                                                     std::uint32_t interval_ms);

// Runs of neighbouring windows whose p95 RTT is above max(50 + baseline, 3 x baseline), as
// "rtt_spike" objects. Missing durations and p95 values count as 0; a baseline of 0 or less
// yields nothing.
std::vector<nlohmann::json> detect_rtt_spikes(const std::vector<std::uint64_t>& starts_ms,
                                              const std::vector<std::uint64_t>& durations_ms,
                                              const std::vector<double>& p95_ms, double baseline_ms);

}  // namespace vt
