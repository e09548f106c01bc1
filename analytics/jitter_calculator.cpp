/*
 * Computes jitter series in milliseconds from RTT samples or arrival timestamps, measured either
 * against a fixed send interval or against matching send timestamps; each method is stateless and
 * yields one value per neighbouring pair.
 */
#include "analytics/jitter_calculator.hpp"

#include <algorithm>
#include <cmath>

namespace vt {

std::vector<double> JitterCalculator::rtt_jitter_ms(const std::vector<double>& rtt_ms) {
  std::vector<double> out;
  if (rtt_ms.size() < 2) return out;
  out.reserve(rtt_ms.size() - 1);
  for (std::size_t i = 1; i < rtt_ms.size(); ++i) out.push_back(std::fabs(rtt_ms[i] - rtt_ms[i - 1]));
  return out;
}

std::vector<double> JitterCalculator::inter_arrival_jitter_ms(const std::vector<std::uint64_t>& arrivals_ns,
                                                              std::uint32_t interval_ms) {
  std::vector<double> out;
  if (arrivals_ns.size() < 2) return out;
  // Copied so sorting leaves the caller's vector intact; after sorting each difference is
  // non-negative and the unsigned subtraction cannot wrap.
  std::vector<std::uint64_t> t = arrivals_ns;
  std::sort(t.begin(), t.end());
  const double interval = static_cast<double>(interval_ms);
  out.reserve(t.size() - 1);
  for (std::size_t i = 1; i < t.size(); ++i) {
    const double d = static_cast<double>(t[i] - t[i - 1]);
    out.push_back(std::fabs(d / 1000000.0 - interval));
  }
  return out;
}

std::vector<double> JitterCalculator::inter_arrival_jitter_ms(const std::vector<std::uint64_t>& arrivals_ns,
                                                              const std::vector<std::uint64_t>& sends_ns) {
  std::vector<double> out;
  if (arrivals_ns.size() != sends_ns.size() || arrivals_ns.size() < 2) return out;
  out.reserve(arrivals_ns.size() - 1);
  for (std::size_t i = 1; i < arrivals_ns.size(); ++i) {
    // Differences are taken in double, so an out-of-order timestamp gives a negative term rather
    // than wrapping; an arrival gap of 21 ms against a send gap of 20 ms yields 1.0.
    const double da = static_cast<double>(arrivals_ns[i]) - static_cast<double>(arrivals_ns[i - 1]);
    const double ds = static_cast<double>(sends_ns[i]) - static_cast<double>(sends_ns[i - 1]);
    out.push_back(std::fabs(da - ds) / 1000000.0);
  }
  return out;
}

}  // namespace vt
