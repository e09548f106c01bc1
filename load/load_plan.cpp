/*
 * Builds the ramp's geometric ladder of offered rates. The ceiling carries a tiny slack, so a step
 * that reaches max_mbps only up to rounding error still counts as reaching it.
 */
#include "load/load_plan.hpp"

namespace vt {

namespace {

constexpr double kCeilingSlack = 1e-9;
// Without a ceiling, steps end at 10000; the slack keeps a rate that lands on 10000 with rounding
// error in the ladder.
constexpr double kNoCeilingLimit = 10000.000000001;
constexpr std::size_t kMaxGeometricRates = 32;

// Appends first, first x factor, ... while not above the limit, at most kMaxGeometricRates rates.
void append_geometric(std::vector<double>& ladder, double first, double factor, double limit) {
  ladder.push_back(first);
  double rate = first * factor;
  while (rate <= limit && ladder.size() < kMaxGeometricRates) {
    ladder.push_back(rate);
    rate = rate * factor;
  }
}

}  // namespace

std::vector<double> ramp_rates(const LoadConfig& cfg) {
  const double first = cfg.start_mbps > 0.0 ? cfg.start_mbps : 1.0;
  const double factor = cfg.ramp_factor > 1.0 ? cfg.ramp_factor : 2.0;
  std::vector<double> ladder;
  if (cfg.max_mbps > 0.0) {
    const double limit = cfg.max_mbps + kCeilingSlack;
    // A start above the ceiling yields only the ceiling: start 50 with max 20 gives {20}.
    if (first > limit) return {cfg.max_mbps};
    append_geometric(ladder, first, factor, limit);
    // Start 1, factor 2 and max 100 give 1, 2, 4, ..., 64, then 100 is appended. With max 64,
    // nothing is appended.
    if (ladder.empty() || ladder.back() < cfg.max_mbps - kCeilingSlack) ladder.push_back(cfg.max_mbps);
    return ladder;
  }
  if (first > kNoCeilingLimit) return ladder;
  append_geometric(ladder, first, factor, kNoCeilingLimit);
  return ladder;
}

}  // namespace vt
