#pragma once

#include <vector>

#include "analytics/load_metrics.hpp"
#include "load/load_types.hpp"

namespace vt {

// The round-trip time a level is judged by: its steady_rtt_p50_ms when above 0, else its
// rtt_p50_ms.
double level_rtt_ms(const RampLevel& level);

// Finds where the path stopped carrying the offered load. From the first valid level (not
// indeterminate, delivering more than 0), which sets the thresholds and is never tested itself,
// every later level that is not indeterminate is tested for, in this order: latency (its
// round-trip time at or above max(b + latency_add_ms, b x latency_factor), b being `baseline_ms`
// when above 0, else the first valid level's round-trip time), delivered plateau (delivering less
// than delivered_ratio of what the first valid level's efficiency predicts) and loss (at or above
// max(loss_factor x the first valid level's loss, loss_floor_pct)); a level's round-trip time is
// level_rtt_ms. The capacity is the largest delivered
// rate from the first valid level up to the knee (all levels without one).
KneeResult detect_knee(const std::vector<RampLevel>& ramp, double baseline_ms, const KneeConfig& cfg);

// The working rate: work_mode 1 takes work_value percent of the capacity, 2 takes work_value
// itself; any other mode (automatic) the offered rate of the last good level when a knee was found
// and that index is valid, else the capacity.
double working_rate_mbps(const LoadConfig& cfg, const KneeResult& knee, const std::vector<RampLevel>& ramp);

}  // namespace vt
