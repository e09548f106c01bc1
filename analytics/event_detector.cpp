/*
 * Turns per-packet timings, loss lists and per-window RTT percentiles into JSON event objects for
 * micro-outages, burst losses and RTT spikes. Micro-outage detection sorts arrivals, measures each
 * gap between neighbours and drops gaps that a scheduler lag or a sender pause accounts for;
 * LagWindow finds the lag as a sliding maximum whose window ends only advance because gaps are
 * visited in arrival order. The burst and spike passes each grow an open run, emit it when the run
 * breaks, and emit once more after the loop.
 */
#include "analytics/event_detector.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <limits>

#include "analytics/saturating.hpp"

namespace vt {
namespace {

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

struct OutageSample {
  std::uint64_t arrival_ns = 0;
  std::uint64_t send_ns = 0;  // 0: unknown
  std::uint64_t seq = 0;      // 0: unknown
};

struct LagSample {
  std::uint64_t time_ns = 0;
  std::uint64_t lag_ms = 0;
};

// Largest scheduler lag recorded inside a time window whose both ends only move forward: the
// neighbouring pairs of sorted arrivals are visited in order, so each lag enters and leaves the
// window once, however many gaps and lags there are.
class LagWindow {
 public:
  // Sorted once by time so max_in can push lags in time order; the stable sort keeps input order
  // among equal times.
  explicit LagWindow(std::vector<LagSample> lags) : lags_(std::move(lags)) {
    std::stable_sort(lags_.begin(), lags_.end(),
                     [](const LagSample& a, const LagSample& b) { return a.time_ns < b.time_ns; });
  }

  // Largest lag (whole ms) recorded at a time in [from_ns, to_ns]; false when there is none.
  bool max_in(std::uint64_t from_ns, std::uint64_t to_ns, std::uint64_t* lag_ms) {
    // Each call needs from_ns and to_ns no smaller than in the previous call: lags already pushed
    // past or popped are never revisited.
    while (next_ < lags_.size() && lags_[next_].time_ns <= to_ns) {
      // A lag at or below the newcomer cannot be the maximum while the newcomer remains, as it
      // leaves no later; this keeps lag_ms strictly decreasing.
      while (!window_.empty() && lags_[window_.back()].lag_ms <= lags_[next_].lag_ms) {
        window_.pop_back();
      }
      window_.push_back(next_++);
    }
    while (!window_.empty() && lags_[window_.front()].time_ns < from_ns) window_.pop_front();
    if (window_.empty()) return false;
    *lag_ms = lags_[window_.front()].lag_ms;
    return true;
  }

 private:
  std::vector<LagSample> lags_;
  std::size_t next_ = 0;
  std::deque<std::size_t> window_;  // indices into lags_, lag_ms decreasing from the front
};

}  // namespace

std::vector<nlohmann::json> detect_micro_outages(const std::vector<std::uint64_t>& arrivals_ns,
                                                 const std::vector<std::uint64_t>& send_ns,
                                                 const std::vector<std::uint64_t>& seqs,
                                                 const std::vector<std::uint64_t>& lag_times_ns,
                                                 const std::vector<std::uint64_t>& lag_ns,
                                                 std::uint64_t base_ns, std::uint32_t interval_ms) {
  std::vector<nlohmann::json> events;
  if (arrivals_ns.size() < 2) return events;

  std::vector<OutageSample> samples(arrivals_ns.size());
  for (std::size_t i = 0; i < arrivals_ns.size(); ++i) {
    samples[i].arrival_ns = arrivals_ns[i];
    samples[i].send_ns = i < send_ns.size() ? send_ns[i] : 0;
    samples[i].seq = i < seqs.size() ? seqs[i] : 0;
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const OutageSample& a, const OutageSample& b) {
                     return a.arrival_ns < b.arrival_ns;
                   });

  const std::uint64_t interval = interval_ms;
  const std::uint64_t threshold = std::max<std::uint64_t>(3 * interval, 300);
  const std::uint64_t interval_ns = interval * kNsPerMs;

  // Unpaired entries of the longer list are dropped; lags truncate to whole ms, so 459.9 ms counts
  // as 459.
  std::vector<LagSample> lags(std::min(lag_times_ns.size(), lag_ns.size()));
  for (std::size_t j = 0; j < lags.size(); ++j) {
    lags[j].time_ns = lag_times_ns[j];
    lags[j].lag_ms = lag_ns[j] / kNsPerMs;
  }
  LagWindow lag_window(std::move(lags));

  for (std::size_t i = 1; i < samples.size(); ++i) {
    const OutageSample& prev = samples[i - 1];
    const OutageSample& next = samples[i];
    // Arrivals are sorted, so the difference cannot wrap; truncation means a 299.9 ms gap against
    // a 300 ms threshold is skipped.
    const std::uint64_t gap = (next.arrival_ns - prev.arrival_ns) / kNsPerMs;
    if (gap < threshold) continue;

    // A lag explains the gap when it alone, plus one interval, covers it.
    std::uint64_t lag = 0;
    // The lag search spans from the last arrival to one interval past the next: with interval 20,
    // a 450 ms gap and a 440 ms lag there is explained, as 440 >= 300 and 440 + 20 >= 450.
    if (lag_window.max_in(prev.arrival_ns, sat_add(next.arrival_ns, interval_ns), &lag) &&
        lag >= threshold && lag + interval >= gap) {
      continue;
    }

    // So does a pause of the sender, unless packets between the two were lost.
    if (prev.send_ns != 0 && prev.send_ns < next.send_ns) {
      const std::uint64_t send_gap = (next.send_ns - prev.send_ns) / kNsPerMs;
      // A zero next.seq fails prev.seq < next.seq, so unknown numbers never count as a hole; seq
      // 10 followed by 14 does.
      const bool hole = prev.seq != 0 && prev.seq < next.seq && next.seq != prev.seq + 1;
      if (send_gap >= threshold && send_gap + interval >= gap && !hole) continue;
    }

    nlohmann::json event = nlohmann::json::object();
    event["type"] = "micro_outage";
    // The outage is dated one interval after the last arrival, when the next packet was due;
    // arrivals at or before base_ns are dated 0.
    event["start_t_ms"] =
        prev.arrival_ns > base_ns ? (prev.arrival_ns - base_ns) / kNsPerMs + interval
                                  : std::uint64_t{0};
    event["start_seq"] = prev.seq;
    event["duration_ms"] = gap;
    event["loss_pct"] = 100.0;
    events.push_back(std::move(event));
  }
  return events;
}

std::vector<nlohmann::json> detect_burst_loss_events(const LossAnalysis& analysis,
                                                     std::uint32_t interval_ms) {
  std::vector<nlohmann::json> events;
  const std::vector<std::uint64_t>& lost = analysis.lost_seqs;
  const std::uint64_t interval = interval_ms;

  auto emit = [&](std::uint64_t first, std::uint64_t length) {
    if (length < 3) return;
    nlohmann::json event = nlohmann::json::object();
    event["type"] = "burst_loss";
    // Number n is taken as sent at (n - 1) x interval: lost 5, 6, 7 at 20 ms gives start 80 and
    // duration 60; number 0 maps to 0.
    event["start_t_ms"] = first == 0 ? std::uint64_t{0} : sat_mul(interval, first - 1);
    event["duration_ms"] = sat_mul(interval, length);
    event["max_consecutive_loss_packets"] = length;
    // The loss rate of the whole analysis, not of this burst.
    event["loss_pct"] = 100 * analysis.loss_rate;
    events.push_back(std::move(event));
  };

  std::uint64_t first = 0;
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < lost.size(); ++i) {
    // length > 0 keeps i == 0 from reading lost[-1]; the kMaxU64 test stops the + 1 from wrapping
    // to 0. Any other step, a repeat included, ends the run.
    if (length > 0 && lost[i - 1] != kMaxU64 && lost[i] == lost[i - 1] + 1) {
      ++length;
      continue;
    }
    emit(first, length);
    first = lost[i];
    length = 1;
  }
  emit(first, length);
  return events;
}

std::vector<nlohmann::json> detect_rtt_spikes(const std::vector<std::uint64_t>& starts_ms,
                                              const std::vector<std::uint64_t>& durations_ms,
                                              const std::vector<double>& p95_ms,
                                              double baseline_ms) {
  std::vector<nlohmann::json> events;
  if (!(baseline_ms > 0)) return events;  // also a baseline that is not a number
  // Baseline 10 gives 60, baseline 40 gives 120: the 50 ms floor rules below a 25 ms baseline.
  const double threshold =
      50 + baseline_ms > 3 * baseline_ms ? 50 + baseline_ms : 3 * baseline_ms;

  bool open = false;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  double peak = 0.0;

  auto emit = [&]() {
    nlohmann::json event = nlohmann::json::object();
    event["type"] = "rtt_spike";
    event["start_t_ms"] = start;
    // Windows merge by position; a later window that starts earlier must not wrap the length.
    event["duration_ms"] = end > start ? end - start : std::uint64_t{0};
    event["rtt_p95_ms"] = peak;
    events.push_back(std::move(event));
    open = false;
  };

  for (std::size_t i = 0; i < starts_ms.size(); ++i) {
    const std::uint64_t duration = i < durations_ms.size() ? durations_ms[i] : 0;
    const double p95 = i < p95_ms.size() ? p95_ms[i] : 0.0;
    if (p95 > threshold) {
      if (!open) {
        open = true;
        start = starts_ms[i];
        peak = p95;
      } else if (p95 > peak) {
        peak = p95;
      }
      // The end follows the last window above the threshold, so 100 ms windows at 0 and 100 that
      // both spike give one event spanning 0 to 200.
      end = sat_add(starts_ms[i], duration);
    } else if (open) {
      emit();
    }
  }
  if (open) emit();
  return events;
}

}  // namespace vt
