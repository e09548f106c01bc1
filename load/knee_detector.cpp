/*
 * Locates the knee of a load ramp and picks a working rate from it. detect_knee finds the first
 * valid level and derives fixed thresholds from it through thresholds_from. It then walks the
 * later levels, keeps the largest delivered rate seen as the capacity and asks knee_trigger about
 * each one. On the first trigger it steps back with last_good_below. working_rate_mbps reads the
 * resulting KneeResult together with the same ramp.
 */
#include "load/knee_detector.hpp"

#include <algorithm>

namespace vt {

namespace {

struct Thresholds {
  double latency_ms = 0.0;
  double loss_pct = 0.0;
  double efficiency = 1.0;
};

// Index of the first level that is not indeterminate and delivered more than 0; n when none.
std::size_t first_valid_level(const std::vector<RampLevel>& ramp) {
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    if (!ramp[i].indeterminate && ramp[i].delivered_mbps > 0.0) return i;
  }
  return ramp.size();
}

Thresholds thresholds_from(const RampLevel& first, double baseline_ms, const KneeConfig& cfg) {
  // A baseline that is not above 0 falls back to the first level's own round-trip time. For
  // example, b = 20 ms with latency_add_ms 30 and latency_factor 2 gives a limit of max(50, 40) =
  // 50 ms.
  const double b = baseline_ms > 0.0 ? baseline_ms : level_rtt_ms(first);
  Thresholds t;
  t.latency_ms = std::max(b + cfg.latency_add_ms, b * cfg.latency_factor);
  t.loss_pct = std::max(cfg.loss_factor * first.loss_pct, cfg.loss_floor_pct);
  // Efficiency is delivered over offered at the first level: 9.5 of 10 Mbps gives 0.95. A level
  // offered at 40 then counts as a plateau when it delivers less than 40 x 0.95 x delivered_ratio.
  t.efficiency = first.offered_mbps > 0.0 ? first.delivered_mbps / first.offered_mbps : 1.0;
  return t;
}

// The trigger a tested level fires, or nullptr.
const char* knee_trigger(const RampLevel& level, const Thresholds& t, const KneeConfig& cfg) {
  const bool latency = level_rtt_ms(level) >= t.latency_ms;
  const bool plateau = level.offered_mbps * t.efficiency * cfg.delivered_ratio > level.delivered_mbps;
  // The order of the returns decides which trigger is reported when several hold: latency before
  // plateau, and plateau before loss.
  if (latency) return "latency";
  if (plateau) return "delivered_plateau";
  if (level.loss_pct >= t.loss_pct) return "loss";
  return nullptr;
}

// Highest index below the knee whose level is not indeterminate, searched down to the first
// valid level and never below it.
std::size_t last_good_below(const std::vector<RampLevel>& ramp, std::size_t knee, std::size_t first_valid) {
  // The search starts at the knee and decrements before testing, so the knee itself is never
  // returned. If every level in between is indeterminate, the answer is the first valid level.
  std::size_t j = knee;
  while (j > first_valid) {
    --j;
    if (!ramp[j].indeterminate) return j;
  }
  return first_valid;
}

}  // namespace

double level_rtt_ms(const RampLevel& level) {
  return level.steady_rtt_p50_ms > 0.0 ? level.steady_rtt_p50_ms : level.rtt_p50_ms;
}

KneeResult detect_knee(const std::vector<RampLevel>& ramp, double baseline_ms, const KneeConfig& cfg) {
  KneeResult result;
  const std::size_t n = ramp.size();
  const std::size_t first = first_valid_level(ramp);
  // When there is no valid level, found stays false and capacity stays 0. last_good_index is the
  // last index, or 0 for an empty ramp.
  if (first == n) {
    result.last_good_index = n == 0 ? 0 : n - 1;
    return result;
  }
  const Thresholds t = thresholds_from(ramp[first], baseline_ms, cfg);
  double capacity = 0.0;
  for (std::size_t j = first; j < n; ++j) {
    const RampLevel& level = ramp[j];
    if (level.indeterminate) continue;
    // Capacity is raised before the trigger test, so the knee level's own delivered rate counts
    // toward it.
    capacity = std::max(capacity, level.delivered_mbps);
    // The first valid level only sets the thresholds and is never tested against them.
    if (j == first) continue;
    if (const char* trigger = knee_trigger(level, t, cfg)) {
      result.found = true;
      result.knee_index = j;
      result.capacity_mbps = capacity;
      result.last_good_index = last_good_below(ramp, j, first);
      result.trigger = trigger;
      return result;
    }
  }
  result.capacity_mbps = capacity;
  // Without a knee, every level counts as good; n is above 0 here because first < n.
  result.last_good_index = n - 1;
  return result;
}

double working_rate_mbps(const LoadConfig& cfg, const KneeResult& knee, const std::vector<RampLevel>& ramp) {
  switch (cfg.work_mode) {
    case 1:
      return cfg.work_value / 100.0 * knee.capacity_mbps;
    case 2:
      return cfg.work_value;
    default:
      // In automatic mode, a knee at index 4 with last good index 3 gives ramp[3].offered_mbps.
      // Without a knee, the capacity is used instead.
      if (knee.found && knee.last_good_index < ramp.size()) return ramp[knee.last_good_index].offered_mbps;
      return knee.capacity_mbps;
  }
}

}  // namespace vt
