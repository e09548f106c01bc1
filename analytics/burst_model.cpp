#include "analytics/burst_model.hpp"

#include <limits>

namespace vt {

BurstLossModel fit_burst_loss(const std::vector<bool>& trace) {
  // Counted in 64 bits: only the stored burst_count is 32-bit, so the quotients stay right
  // even for a trace with more than 2^32 bursts.
  std::uint64_t lost = 0;
  std::uint64_t bursts = 0;
  std::uint64_t gap_runs = 0;
  std::uint64_t from_good = 0;
  std::uint64_t good_to_bad = 0;

  const std::size_t n = trace.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool bad = trace[i];
    const bool first = i == 0;
    const bool prev_bad = !first && trace[i - 1];
    if (bad) {
      ++lost;
      if (first || !prev_bad) ++bursts;
    } else if (first || prev_bad) {
      ++gap_runs;
    }
    if (!first && !prev_bad) {
      ++from_good;
      if (bad) ++good_to_bad;
    }
  }

  BurstLossModel m;
  m.total = n;
  m.lost = lost;
  m.burst_count = bursts > std::numeric_limits<std::uint32_t>::max()
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(bursts);
  const std::uint64_t received = n - lost;
  if (n > 0) m.loss_rate = static_cast<double>(lost) / static_cast<double>(n);
  if (lost > 0) {
    m.mean_burst_len = static_cast<double>(lost) / static_cast<double>(bursts);
    m.r = static_cast<double>(bursts) / static_cast<double>(lost);
  }
  if (from_good > 0) m.p = static_cast<double>(good_to_bad) / static_cast<double>(from_good);
  if (received > 0 && gap_runs > 0) {
    m.mean_gap_len = static_cast<double>(received) / static_cast<double>(gap_runs);
  }
  return m;
}

void to_json(nlohmann::json& j, const BurstLossModel& model) {
  j = nlohmann::json::object();
  j["burst_count"] = model.burst_count;
  j["loss_rate"] = model.loss_rate;
  j["mean_burst_len"] = model.mean_burst_len;
  j["mean_gap_len"] = model.mean_gap_len;
  j["p"] = model.p;
  j["r"] = model.r;
}

}  // namespace vt
