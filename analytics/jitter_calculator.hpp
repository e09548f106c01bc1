#pragma once

#include <cstdint>
#include <vector>

namespace vt {

// Per-sample jitter series in milliseconds; each result has one element fewer than its input
// (empty for fewer than two samples). No state is kept.
class JitterCalculator {
 public:
  // |rtt[i] - rtt[i-1]| in input order.
  static std::vector<double> rtt_jitter_ms(const std::vector<double>& rtt_ms);

  // Inter-arrival gap against the nominal send interval: on the arrivals sorted ascending,
  // |(t[i] - t[i-1]) / 1e6 - interval_ms|.
  static std::vector<double> inter_arrival_jitter_ms(const std::vector<std::uint64_t>& arrivals_ns,
                                                     std::uint32_t interval_ms);

  // Inter-arrival gap against the send gap of the same packets, in input order:
  // |(a[i] - a[i-1]) - (s[i] - s[i-1])| / 1e6. Empty unless both lists have the same length.
  static std::vector<double> inter_arrival_jitter_ms(const std::vector<std::uint64_t>& arrivals_ns,
                                                     const std::vector<std::uint64_t>& sends_ns);
};

}  // namespace vt
