#include "analytics/load_metrics.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <stdexcept>
#include <string>

#include "analytics/quantile.hpp"

namespace vt {

namespace {

constexpr std::uint64_t kNoWindow = std::numeric_limits<std::uint64_t>::max();

// Median of the second half of the samples (all of them when there are at most 3).
double steady_tail_p50(const std::vector<double>& v) {
  if (v.empty()) return 0.0;
  if (v.size() <= 3) return quantile(v, 0.5);
  return quantile(std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end()), 0.5);
}

// Members of `set` among 1..limit, counted from the bitmap without walking the range.
std::uint64_t members_up_to(const SeqBitset& set, std::uint64_t limit) {
  const std::uint64_t full = std::min<std::uint64_t>(limit / 8, set.bytes.size());
  std::uint64_t n = 0;
  for (std::uint64_t i = 0; i < full; ++i) n += static_cast<std::uint64_t>(std::popcount(unsigned{set.bytes[i]}));
  const unsigned rest = static_cast<unsigned>(limit % 8);
  if (rest != 0 && full == limit / 8 && full < set.bytes.size()) {
    n += static_cast<std::uint64_t>(std::popcount(set.bytes[full] & ((1u << rest) - 1u)));
  }
  return n;
}

// One past the highest number the bitmap could hold as a member (0 when it holds none).
std::uint64_t member_bound(const SeqBitset& set) {
  for (std::size_t i = set.bytes.size(); i > 0; --i) {
    if (set.bytes[i - 1] != 0) return 8 * static_cast<std::uint64_t>(i);
  }
  return 0;
}

// Smallest x in [lo, hi] with pred(x), for a predicate that is monotone on [lo, hi] and true at
// hi. Searches outward from `guess` first, so a good guess costs a handful of evaluations.
template <class Pred>
std::uint64_t first_true(std::uint64_t lo, std::uint64_t hi, std::uint64_t guess, Pred pred) {
  guess = std::clamp(guess, lo, hi);
  std::uint64_t below;  // pred false here
  std::uint64_t above;  // pred true here
  std::uint64_t step = 1;
  if (pred(guess)) {
    above = guess;
    for (;;) {
      if (above == lo) return lo;
      const std::uint64_t probe = above - lo > step ? above - step : lo;
      if (!pred(probe)) {
        below = probe;
        break;
      }
      above = probe;
      if (step < (std::uint64_t{1} << 62)) step *= 2;
    }
  } else {
    below = guess;
    for (;;) {
      const std::uint64_t probe = hi - below > step ? below + step : hi;
      if (pred(probe)) {
        above = probe;
        break;
      }
      below = probe;
      if (step < (std::uint64_t{1} << 62)) step *= 2;
    }
  }
  while (above - below > 1) {
    const std::uint64_t mid = below + (above - below) / 2;
    if (pred(mid)) {
      above = mid;
    } else {
      below = mid;
    }
  }
  return above;
}

struct WindowCounts {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t longest_run = 0;
};

}  // namespace

RampLevel summarize_load_level(const LoadSamples& samples) {
  RampLevel level;
  level.offered_mbps = samples.offered_mbps;
  level.sender_limited = samples.sender_limited;
  level.local_send_failures = samples.local_send_failures;
  if (samples.indeterminate) {
    level.indeterminate = true;
    level.delivered_mbps = samples.offered_mbps;
  } else {
    const std::uint64_t r = samples.received_count_known ? std::min(samples.received_count, samples.sent)
                                                         : members_up_to(samples.received, samples.sent);
    if (samples.sent > 0) {
      level.loss_pct = static_cast<double>(samples.sent - r) * 100.0 / static_cast<double>(samples.sent);
    }
    if (samples.duration_ms > 0 && samples.wire_bytes_per_packet > 0) {
      level.delivered_mbps = static_cast<double>(r) * static_cast<double>(samples.wire_bytes_per_packet) * 8.0 /
                             (static_cast<double>(samples.duration_ms) / 1000.0) / 1000000.0;
    }
  }
  if (!samples.rtt_ms.empty()) {
    level.rtt_p50_ms = quantile(samples.rtt_ms, 0.5);
    level.steady_rtt_p50_ms = steady_tail_p50(samples.rtt_ms);
  }
  return level;
}

std::vector<TimelineWindow> build_working_timeline(const SeqBitset& received, std::uint64_t expected,
                                                   const std::vector<std::uint64_t>& rtt_seqs,
                                                   const std::vector<double>& rtt_ms,
                                                   std::uint32_t duration_ms, std::uint32_t window_ms,
                                                   const SeqBitset* reordered, const SeqBitset* duplicated,
                                                   std::uint64_t window_limit) {
  if (expected == 0 || duration_ms == 0) return {};
  const std::uint64_t duration = duration_ms;
  const std::uint64_t w = window_ms != 0 ? window_ms : duration_ms;
  // In 64 bits: a duration near the top of 32 bits must not wrap the window count to 0.
  const std::uint64_t n = (duration + w - 1) / w;
  // Numbers are placed among all n windows; only the first `built` are kept.
  const std::uint64_t built = std::min(n, window_limit);
  if (built > kMaxTimelineWindows) {
    throw std::length_error("working timeline of " + std::to_string(built) + " windows exceeds the limit of " +
                            std::to_string(kMaxTimelineWindows));
  }
  if (built == 0) return {};

  const double expected_d = static_cast<double>(expected);
  const double duration_d = static_cast<double>(duration_ms);
  const double w_d = static_cast<double>(w);
  const auto window_of = [&](std::uint64_t seq) -> std::uint64_t {
    const double pos = static_cast<double>(seq - 1) / expected_d * duration_d / w_d;
    if (pos >= static_cast<double>(n - 1)) return n - 1;
    return static_cast<std::uint64_t>(pos);
  };

  std::vector<WindowCounts> counts(built);
  std::vector<std::vector<double>> rtts(built);
  std::uint64_t run = 0;
  std::uint64_t run_window = kNoWindow;

  // Numbers that the received bitmap can hold are walked one by one.
  const std::uint64_t walk_end = std::min(expected, member_bound(received));
  for (std::uint64_t i = 0; i < walk_end; ++i) {
    const std::uint64_t seq = i + 1;
    const std::uint64_t k = window_of(seq);
    if (k >= built) break;  // windows grow with the number: the rest are not built either
    WindowCounts& c = counts[k];
    ++c.sent;
    if (received.test(seq)) {
      ++c.received;
      if (reordered != nullptr && reordered->test(seq)) ++c.reordered;
      if (duplicated != nullptr && duplicated->test(seq)) ++c.duplicated;
      run = 0;
    } else {
      run = run_window == k ? run + 1 : 1;
      c.longest_run = std::max(c.longest_run, run);
      run_window = k;
    }
  }

  // Beyond the bitmap every number is lost. Windows are assigned monotonically, so the rest of
  // the range is taken window by window, each window's share found by searching its boundary
  // instead of stepping through a range that may be as long as 2^64 - 1.
  for (std::uint64_t i = walk_end; i < expected;) {
    const std::uint64_t k = window_of(i + 1);
    if (k >= built) break;
    std::uint64_t end = expected;  // first index of a later window
    if (k + 1 < n) {
      const std::uint64_t next = k + 1;
      // Index where real arithmetic would start window `next`: ceil(next * w * expected / duration).
      const unsigned __int128 scaled = static_cast<unsigned __int128>(next * w) * expected;
      const unsigned __int128 guess = (scaled + duration - 1) / duration;
      const std::uint64_t guess64 =
          guess > expected ? expected : static_cast<std::uint64_t>(guess);
      end = first_true(i + 1, expected, guess64,
                       [&](std::uint64_t x) { return x == expected || window_of(x + 1) >= next; });
    }
    const std::uint64_t lost = end - i;
    WindowCounts& c = counts[k];
    c.sent += lost;
    run = run_window == k ? run + lost : lost;
    c.longest_run = std::max(c.longest_run, run);
    run_window = k;
    i = end;
  }

  const std::size_t samples = std::min(rtt_seqs.size(), rtt_ms.size());
  for (std::size_t i = 0; i < samples; ++i) {
    const std::uint64_t seq = rtt_seqs[i];
    if (seq < 1 || seq > expected) continue;
    const std::uint64_t k = window_of(seq);
    if (k < built) rtts[k].push_back(rtt_ms[i]);
  }

  std::vector<TimelineWindow> out(built);
  for (std::uint64_t j = 0; j < built; ++j) {
    TimelineWindow& tw = out[j];
    const WindowCounts& c = counts[j];
    const std::uint64_t t = j * w;
    tw.t_ms = static_cast<double>(t);
    tw.duration_ms = static_cast<double>(std::min(duration - t, w));
    tw.loss_samples = c.sent;
    if (c.sent > 0) tw.loss_pct = static_cast<double>(c.sent - c.received) * 100.0 / static_cast<double>(c.sent);
    if (c.received > 0) {
      tw.reorder_pct = static_cast<double>(c.reordered) * 100.0 / static_cast<double>(c.received);
      tw.duplicate_pct = static_cast<double>(c.duplicated) * 100.0 / static_cast<double>(c.received);
    }
    const std::vector<double>& v = rtts[j];
    if (!v.empty()) {
      tw.rtt_p50_ms = quantile(v, 0.5);
      tw.rtt_p95_ms = quantile(v, 0.95);
      tw.rtt_p99_ms = quantile(v, 0.99);
      tw.rtt_max_ms = max_or_zero(v);
    }
    // A run longer than the field can hold is reported at the field's maximum.
    tw.max_burst_loss_packets = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(c.longest_run, std::numeric_limits<std::uint32_t>::max()));
  }
  return out;
}

std::vector<TimelineWindow> build_working_timeline(const std::vector<std::uint64_t>& seqs,
                                                   std::uint64_t expected,
                                                   const std::vector<std::uint64_t>& rtt_seqs,
                                                   const std::vector<double>& rtt_ms,
                                                   std::uint32_t duration_ms, std::uint32_t window_ms) {
  SeqBitset received;
  for (const std::uint64_t seq : seqs) received.set(seq);
  return build_working_timeline(received, expected, rtt_seqs, rtt_ms, duration_ms, window_ms, nullptr, nullptr);
}

}  // namespace vt
