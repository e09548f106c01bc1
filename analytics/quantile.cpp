/*
 * Summary statistics over a list of doubles: each returns 0 for an empty list, and quantile sorts
 * its own copy before interpolating.
 */
#include "analytics/quantile.hpp"

#include <algorithm>
#include <cmath>

namespace vt {

double quantile(std::vector<double> samples, double q) {
  if (samples.empty()) return 0.0;
  std::sort(samples.begin(), samples.end());
  if (q <= 0.0) return samples.front();
  if (q >= 1.0) return samples.back();
  const double n = static_cast<double>(samples.size());
  // Position among the sorted samples, from 0 to n-1: for n = 5 and q = 0.9, pos = 3.6, so the
  // result is samples[3]*0.4 + samples[4]*0.6.
  const double pos = q * (n - 1.0);
  const auto lo = static_cast<std::size_t>(std::floor(pos));
  const auto hi = static_cast<std::size_t>(std::ceil(pos));
  if (lo == hi) return samples[lo];
  const double f = pos - static_cast<double>(lo);
  const double a = samples[lo] * (1.0 - f);
  const double b = samples[hi] * f;
  return a + b;
}

double mean(const std::vector<double>& samples) {
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (double v : samples) sum += v;
  return sum / static_cast<double>(samples.size());
}

double max_or_zero(const std::vector<double>& samples) {
  if (samples.empty()) return 0.0;
  double best = samples.front();
  for (double v : samples) best = std::max(best, v);
  return best;
}

bool quantile_reliable(std::uint64_t count, double q) {
  // For q = 0.99, 1000 samples give exactly 10 and pass, while 999 give 9.99 and fail.
  return (1.0 - q) * static_cast<double>(count) >= 10.0;
}

}  // namespace vt
