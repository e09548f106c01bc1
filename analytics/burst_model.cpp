#include "analytics/burst_model.hpp"

#include <algorithm>
#include <limits>

namespace vt {

namespace {

// What the fit counts over a trace. Counted in 64 bits: only the stored burst_count is 32-bit,
// so the quotients stay right even for a trace with more than 2^32 bursts.
struct TraceCounts {
  std::uint64_t lost = 0;
  std::uint64_t bursts = 0;       // runs of lost entries
  std::uint64_t gap_runs = 0;     // runs of good entries
  std::uint64_t from_good = 0;    // steps whose previous entry was good
  std::uint64_t good_to_bad = 0;  // of those, steps into a lost entry
};

BurstLossModel model_of(const TraceCounts& c, std::uint64_t total) {
  BurstLossModel m;
  m.total = total;
  m.lost = c.lost;
  m.burst_count = c.bursts > std::numeric_limits<std::uint32_t>::max()
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(c.bursts);
  const std::uint64_t received = total - c.lost;
  if (total > 0) m.loss_rate = static_cast<double>(c.lost) / static_cast<double>(total);
  if (c.lost > 0) {
    m.mean_burst_len = static_cast<double>(c.lost) / static_cast<double>(c.bursts);
    m.r = static_cast<double>(c.bursts) / static_cast<double>(c.lost);
  }
  if (c.from_good > 0) m.p = static_cast<double>(c.good_to_bad) / static_cast<double>(c.from_good);
  if (received > 0 && c.gap_runs > 0) {
    m.mean_gap_len = static_cast<double>(received) / static_cast<double>(c.gap_runs);
  }
  return m;
}

// Counts a trace given as runs of equal entries, in order; neighbouring runs may have the same
// value (a run of received bytes followed by another).
class RunCounter {
 public:
  void add(bool lost, std::uint64_t len) {
    if (len == 0) return;
    if (lost) {
      c_.lost += len;
      if (prev_ != Prev::kLost) ++c_.bursts;
      if (prev_ == Prev::kGood) {
        ++c_.from_good;
        ++c_.good_to_bad;
      }
      prev_ = Prev::kLost;
    } else {
      if (prev_ != Prev::kGood) ++c_.gap_runs;
      // Every entry of the run but the first follows a good one; the first does when the run
      // continues a good one.
      c_.from_good += prev_ == Prev::kGood ? len : len - 1;
      prev_ = Prev::kGood;
    }
  }
  const TraceCounts& counts() const { return c_; }

 private:
  enum class Prev { kNone, kGood, kLost };
  TraceCounts c_;
  Prev prev_ = Prev::kNone;
};

// Adds bits 0..bits-1 of one bitmap byte (a set bit is a received number).
void add_byte_bits(RunCounter& runs, std::uint8_t byte, unsigned bits) {
  for (unsigned k = 0; k < bits; ++k) runs.add(((byte >> k) & 1u) == 0, 1);
}

}  // namespace

BurstLossModel fit_burst_loss(const std::vector<bool>& trace) {
  TraceCounts c;
  const std::size_t n = trace.size();
  for (std::size_t i = 0; i < n; ++i) {
    const bool bad = trace[i];
    const bool first = i == 0;
    const bool prev_bad = !first && trace[i - 1];
    if (bad) {
      ++c.lost;
      if (first || !prev_bad) ++c.bursts;
    } else if (first || prev_bad) {
      ++c.gap_runs;
    }
    if (!first && !prev_bad) {
      ++c.from_good;
      if (bad) ++c.good_to_bad;
    }
  }
  return model_of(c, n);
}

BurstLossModel fit_burst_loss(const SeqBitset& received, std::uint64_t n) {
  const std::uint64_t bits_held = static_cast<std::uint64_t>(received.bytes.size()) * 8;
  const std::uint64_t walked = std::min(n, bits_held);
  const std::uint64_t whole_bytes = walked / 8;
  RunCounter runs;
  for (std::uint64_t i = 0; i < whole_bytes; ++i) {
    const std::uint8_t byte = received.bytes[i];
    if (byte == 0xFF) {
      runs.add(false, 8);
    } else if (byte == 0x00) {
      runs.add(true, 8);
    } else {
      add_byte_bits(runs, byte, 8);
    }
  }
  if (walked % 8 != 0) add_byte_bits(runs, received.bytes[whole_bytes], static_cast<unsigned>(walked % 8));
  // The bitmap holds no number beyond its bytes: the rest of 1..n is one lost run.
  runs.add(true, n - walked);
  return model_of(runs.counts(), n);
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
