#include "analytics/confidence.hpp"

#include <algorithm>
#include <cmath>

namespace vt {

namespace {

// One-sided 95 % quantile of the standard normal distribution and its square.
constexpr double kZ = 1.6448536269514722;
constexpr double kZ2 = 2.705543454095413;

}  // namespace

LossEstimate loss_estimate(std::uint64_t lost, std::uint64_t total) {
  LossEstimate e;
  e.samples = total;
  if (total == 0) return e;

  const double n = static_cast<double>(total);
  const double x = static_cast<double>(lost);
  const double f = x / n;
  e.loss_pct = f * 100.0;

  // The operations below are kept in this exact order: stored documents carry the result
  // to the last bit.
  double u;
  if (lost == 0) {
    u = 3.0 / n;
  } else {
    const double d = kZ2 / n + 1.0;
    const double centre = (kZ2 / (n + n) + f) / d;
    const double spread = (1.0 - f) * f / n + kZ2 / (n * (4.0 * n));
    u = std::sqrt(spread) * (kZ / d) + centre;
  }
  // std::min(1, NaN) is 1: even a lost > total that drives the spread negative stays capped.
  e.loss_upper95_pct = std::min(1.0, u) * 100.0;
  e.reliable = total > 999;
  return e;
}

}  // namespace vt
