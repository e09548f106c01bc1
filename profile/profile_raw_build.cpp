// The profile built from per-packet records: echo round trips, received stream probes,
// scheduler lag samples and transmit summaries.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "analytics/bitmap_codec.hpp"
#include "analytics/burst_model.hpp"
#include "analytics/confidence.hpp"
#include "analytics/event_detector.hpp"
#include "analytics/jitter_calculator.hpp"
#include "analytics/load_metrics.hpp"
#include "analytics/loss_detector.hpp"
#include "analytics/quantile.hpp"
#include "analytics/saturating.hpp"
#include "profile/profile_internal.hpp"

namespace vt {

namespace {

using json = nlohmann::json;
using profile_detail::EchoSample;
using profile_detail::Pair;
using profile_detail::StreamSample;

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint64_t kNsPerSec = 1000000000;
constexpr std::uint64_t kAdmissionFloor = 67108864;
// The timelines of one build together: two directions at the bound of one timeline.
constexpr std::uint64_t kMaxTimelineWindowsInAll = 2 * kMaxTimelineWindows;

// Highest number a set of `members` numbers admits (the sequence bitset's rule).
std::uint64_t admission_limit(std::uint64_t members) {
  return std::max<std::uint64_t>(members * 16, kAdmissionFloor);
}

// Whether the loss analysis and the loss trace take these arrivals and this expected count as
// they stand: each refuses a range larger than a sequence set of that many members admits.
bool loss_ranges_admitted(const std::vector<std::uint64_t>& seqs, std::uint64_t expected, const SeqBitset& received) {
  if (expected != 0 && !bitmap_seq_admitted(expected, received.count)) return false;
  if (seqs.empty()) return true;
  const auto [min_it, max_it] = std::minmax_element(seqs.begin(), seqs.end());
  std::uint64_t lo = *min_it;
  std::uint64_t hi = *max_it;
  if (expected != 0) {
    lo = 1;
    hi = std::max(hi, expected);
  }
  return bitmap_seq_admitted(hi - lo + 1, seqs.size());  // a size of 0 is the whole 64-bit range
}

// The numbers as a sequence set, added in their order (the set's admission depends on it).
SeqBitset seq_set(const std::vector<std::uint64_t>& seqs) {
  SeqBitset set;
  for (const std::uint64_t s : seqs) set.set(s);
  return set;
}

// Milliseconds since the base, rounded down to a multiple of the window; at or before the base 0.
std::uint64_t window_key(std::uint64_t stamp_ns, std::uint64_t base_ns, std::uint64_t window_ms) {
  const std::uint64_t ms = stamp_ns > base_ns ? (stamp_ns - base_ns) / kNsPerMs : 0;
  return ms / window_ms * window_ms;
}

// Loss figures of one timeline window over its positions of the sequence range.
struct WindowLossStats {
  std::uint64_t expected = 0;
  std::uint64_t lost = 0;
  std::uint32_t run = 0;
  std::uint32_t max_run = 0;
};

struct SeqWindow {
  std::uint64_t key = 0;
  WindowLossStats stats;
};

// The sequence windows of one direction: the k-th number of the range [lo, hi] lies at k x I ms
// and belongs to the window of that position. Works window by window over the received numbers
// (sorted, distinct, all within the range), so the cost follows the windows and the samples, not
// the length of the range.
std::vector<SeqWindow> sequence_windows(std::uint64_t lo, std::uint64_t hi, const std::vector<std::uint64_t>& received,
                                        std::uint64_t interval_ms, std::uint64_t window_ms) {
  std::vector<SeqWindow> windows;
  const std::uint64_t last_k = hi - lo;
  std::size_t next_received = 0;
  std::uint64_t k = 0;
  for (;;) {
    const std::uint64_t key = sat_mul(k, interval_ms) / window_ms * window_ms;
    // Last position of this window: the largest k' with k' x I < key + W.
    std::uint64_t k_end = last_k;
    if (interval_ms != 0) {
      const std::uint64_t bound = sat_add(key, window_ms - 1) / interval_ms;
      if (bound < k_end) k_end = bound;
    }
    if (k_end < k) k_end = k;  // saturated positions: one number per window
    const std::uint64_t first_seq = lo + k;
    const std::uint64_t last_seq = lo + k_end;

    SeqWindow window;
    window.key = key;
    window.stats.expected = k_end - k + 1;
    std::uint64_t held = 0;
    std::uint64_t longest = 0;
    std::uint64_t run_from = first_seq;  // first number of the current run of missing ones
    while (next_received < received.size() && received[next_received] <= last_seq) {
      const std::uint64_t s = received[next_received++];
      if (s < first_seq) continue;
      longest = std::max(longest, s - run_from);
      run_from = s + 1;
      ++held;
    }
    if (run_from <= last_seq) longest = std::max(longest, last_seq - run_from + 1);
    window.stats.lost = window.stats.expected - held;
    window.stats.max_run = static_cast<std::uint32_t>(longest);
    window.stats.run = static_cast<std::uint32_t>(run_from <= last_seq ? last_seq - run_from + 1 : 0);
    if (!windows.empty() && windows.back().key == key) {
      // Only reachable when positions saturate at the top of the range of times.
      WindowLossStats& prev = windows.back().stats;
      prev.expected += window.stats.expected;
      prev.lost += window.stats.lost;
      prev.max_run = std::max(prev.max_run, window.stats.max_run);
      prev.run = window.stats.run;
    } else {
      windows.push_back(window);
    }

    if (k_end >= last_k) break;
    k = k_end + 1;
  }
  return windows;
}

// What the build of one direction starts from: its samples in receive order, the lists and
// counts taken from them, and the numbers the loss analysis takes as they stand. Nothing here is
// larger than the direction's samples: the sequence set, which can be as large as the highest
// number, is made again when the direction is built, so that no more than one is held at a time.
struct DirectionInput {
  Pair pair;
  std::vector<StreamSample>* samples = nullptr;  // sorted by receive time
  std::vector<std::uint64_t> seqs;
  std::vector<std::uint64_t> sends;
  std::vector<std::uint64_t> recvs;
  std::uint64_t duplicates = 0;  // D
  std::uint64_t reordered = 0;   // Q
  bool any_send = false;
  std::uint64_t expected = 0;  // N, 0 when not logged (or not believable)
  std::uint64_t base_ns = 0;   // T0
  std::vector<std::uint64_t> analysed;  // the numbers the loss analysis takes
  std::vector<std::uint64_t> distinct;  // the same, distinct and ascending
};

DirectionInput prepare_direction(const ProfileBuilder::Accumulator& acc, const Pair& pair,
                                 std::vector<StreamSample>& samples) {
  DirectionInput in;
  in.pair = pair;
  in.samples = &samples;
  std::stable_sort(samples.begin(), samples.end(), [](const StreamSample& a, const StreamSample& b) {
    return a.receiver_recv_mono_ns < b.receiver_recv_mono_ns;
  });
  const std::size_t n = samples.size();
  in.seqs.resize(n);
  in.sends.resize(n);
  in.recvs.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    in.seqs[i] = samples[i].seq;
    in.sends[i] = samples[i].sender_send_mono_ns;
    in.recvs[i] = samples[i].receiver_recv_mono_ns;
    if (samples[i].duplicate) ++in.duplicates;
    if (samples[i].reordered) ++in.reordered;
    if (in.sends[i] != 0) in.any_send = true;
  }
  const auto tx = acc.tx_sent_counts.find(pair);
  in.expected = tx == acc.tx_sent_counts.end() ? 0 : tx->second;
  const auto span = acc.mono_spans.find(pair.second);
  in.base_ns = span == acc.mono_spans.end() ? 0 : span->second.min_ns;

  // A number from a log never widens the analysed range beyond what a sequence set of this
  // many arrivals admits. Only when the loss analysis or the trace would refuse the range: a
  // corrupt number (2^64 - 1) is left out of the loss analysis, and a transmit count beyond the
  // limit counts as not logged. A number equal to the limit is admitted, and kept.
  in.analysed = in.seqs;
  if (!loss_ranges_admitted(in.analysed, in.expected, seq_set(in.analysed))) {
    for (;;) {
      const std::uint64_t limit = admission_limit(in.analysed.size());
      const std::size_t before = in.analysed.size();
      in.analysed.erase(
          std::remove_if(in.analysed.begin(), in.analysed.end(), [limit](std::uint64_t s) { return s > limit; }),
          in.analysed.end());
      if (in.analysed.size() == before) break;
    }
    if (in.expected > admission_limit(seq_set(in.analysed).count)) in.expected = 0;
  }
  in.distinct = in.analysed;
  std::sort(in.distinct.begin(), in.distinct.end());
  in.distinct.erase(std::unique(in.distinct.begin(), in.distinct.end()), in.distinct.end());
  return in;
}

// The sequence range of a direction's timeline: 1 to the larger of the transmit count and the
// highest number with a count, else the numbers' own range; none without either.
struct SeqRange {
  bool any = false;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
};

SeqRange sequence_range(const DirectionInput& in) {
  if (in.expected > 0) return {true, 1, std::max(in.expected, in.distinct.empty() ? 0 : in.distinct.back())};
  if (!in.distinct.empty()) return {true, in.distinct.front(), in.distinct.back()};
  return {};
}

// Window keys of the samples (in receive order, so ascending), each once.
std::vector<std::uint64_t> receive_window_keys(const DirectionInput& in, std::uint64_t window_ms) {
  std::vector<std::uint64_t> keys;
  for (const std::uint64_t recv : in.recvs) {
    const std::uint64_t key = window_key(recv, in.base_ns, window_ms);
    if (keys.empty() || keys.back() != key) keys.push_back(key);
  }
  return keys;
}

json rtt_stats_object(const std::vector<double>& values, bool with_p90) {
  json o = json::object();
  o["p50"] = quantile(values, 0.5);
  if (with_p90) o["p90"] = quantile(values, 0.9);
  o["p95"] = quantile(values, 0.95);
  o["p99"] = quantile(values, 0.99);
  o["max"] = max_or_zero(values);
  return o;
}

std::vector<double> to_doubles(const std::vector<std::uint32_t>& values) {
  return std::vector<double>(values.begin(), values.end());
}

}  // namespace

namespace profile_detail {

std::uint64_t timeline_window_count(bool has_range, std::uint64_t lo, std::uint64_t hi,
                                    const std::vector<std::uint64_t>& receive_keys, std::uint64_t interval_ms,
                                    std::uint64_t window_ms) {
  using u128 = unsigned __int128;
  const std::uint64_t last_k = has_range ? hi - lo : 0;
  // Whether some position k x I (k = 0 .. last_k) lies in the window [t, t + W).
  const auto holds_position = [&](std::uint64_t t) {
    if (!has_range) return false;
    if (interval_ms == 0) return t == 0;
    const u128 k = (static_cast<u128>(t) + interval_ms - 1) / interval_ms;
    return k <= last_k && k * interval_ms < static_cast<u128>(t) + window_ms;
  };
  // Positions step by I: with I >= W every position has a window of its own, with I < W no window
  // up to the last position's is skipped. (Positions beyond 2^64 ms, which the build merges at the
  // top, only arise for ranges whose count is far beyond any limit either way.)
  u128 count = 0;
  if (has_range) {
    const u128 last_window = static_cast<u128>(last_k) * interval_ms / window_ms;
    count = std::min<u128>(last_k, last_window) + 1;
  }
  for (const std::uint64_t key : receive_keys) {
    if (!holds_position(key)) ++count;
  }
  return count > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(count);
}

}  // namespace profile_detail

json ProfileBuilder::build(std::uint32_t window_ms) {
  Accumulator& acc = *accumulator;
  const std::uint32_t W = window_ms == 0 ? 1000 : window_ms;
  if (acc.has_summaries) return build_streaming(W);

  if (acc.payload_sizes.empty()) acc.payload_sizes.insert(1200);
  if (acc.agent_ids.empty()) acc.agent_ids = {1, 2};

  const std::optional<SessionConfig>& config = session_config;
  const std::uint32_t I = config ? config->stream_interval_ms : 100;
  const std::uint32_t echo_interval = config ? config->echo_interval_ms : 100;
  const std::uint32_t timeout_ms = config ? config->timeout_ms : 1000;
  const std::string transport = config ? config->transport : std::string("udp");

  const Pair agents = profile_detail::choose_agents(acc.agent_ids, config);

  // Every direction's timeline is counted before anything of the document is built: one of more
  // windows than a timeline may hold (a transmit count or a number from the log can ask for
  // millions), or more windows in all than two such timelines (a log can name any number of
  // sender/receiver pairs), refuses the whole build.
  std::vector<DirectionInput> inputs;
  std::uint64_t windows_in_all = 0;
  for (auto& [pair, samples] : acc.stream_samples) {
    inputs.push_back(prepare_direction(acc, pair, samples));
    const DirectionInput& in = inputs.back();
    const SeqRange range = sequence_range(in);
    const std::uint64_t windows =
        profile_detail::timeline_window_count(range.any, range.lo, range.hi, receive_window_keys(in, W), I, W);
    if (windows > kMaxTimelineWindows) {
      throw std::length_error("raw-sample timeline of " + std::to_string(windows) + " windows exceeds the limit of " +
                              std::to_string(kMaxTimelineWindows));
    }
    windows_in_all = sat_add(windows_in_all, windows);
  }
  if (windows_in_all > kMaxTimelineWindowsInAll) {
    throw std::length_error("raw-sample timelines of " + std::to_string(windows_in_all) +
                            " windows in all exceed the limit of " + std::to_string(kMaxTimelineWindowsInAll));
  }

  // Pooled round trips of both agents, in send order.
  std::stable_sort(acc.echo_samples.begin(), acc.echo_samples.end(),
                   [](const EchoSample& a, const EchoSample& b) { return a.send_mono_ns < b.send_mono_ns; });
  std::vector<double> pooled;
  std::uint64_t timeout_count = 0;
  for (const EchoSample& e : acc.echo_samples) {
    if (e.timeout) {
      ++timeout_count;
    } else {
      pooled.push_back(e.rtt_ms);
    }
  }
  const std::vector<double> rtt_jitter = JitterCalculator::rtt_jitter_ms(pooled);
  const double pooled_p50 = quantile(pooled, 0.5);
  const double pooled_p95 = quantile(pooled, 0.95);
  const double pooled_p99 = quantile(pooled, 0.99);
  const double pooled_max = max_or_zero(pooled);

  std::uint64_t longest_span = 0;
  for (const auto& [agent, span] : acc.mono_spans) {
    (void)agent;
    if (span.max_ns > span.min_ns) longest_span = std::max(longest_span, span.max_ns - span.min_ns);
  }
  const std::uint64_t duration_sec = longest_span / kNsPerSec + (longest_span % kNsPerSec != 0 ? 1 : 0);

  json payload_sizes = json::array();
  if (config) {
    for (const std::uint32_t size : config->payload_sizes_bytes) payload_sizes.push_back(size);
  } else {
    for (const std::uint16_t size : acc.payload_sizes) payload_sizes.push_back(size);
  }

  json doc = json::object();
  profile_detail::add_header(doc);

  json measurement = json::object();
  measurement["duration_sec"] = duration_sec;
  measurement["window_ms"] = W;
  measurement["probe_transport"] = transport;
  measurement["echo_interval_ms"] = echo_interval;
  measurement["stream_interval_ms"] = I;
  measurement["timeout_ms"] = timeout_ms;
  measurement["payload_sizes_bytes"] = std::move(payload_sizes);
  measurement["clock_sync"] = profile_detail::clock_sync_json();
  doc["measurement"] = std::move(measurement);
  doc["endpoints"] = profile_detail::endpoints_json(agents, config);

  json summary = json::object();
  json combined = json::object();
  combined["method"] = "pooled_samples";
  combined["p50"] = pooled_p50;
  combined["p90"] = quantile(pooled, 0.9);
  combined["p95"] = pooled_p95;
  combined["p99"] = pooled_p99;
  combined["max"] = pooled_max;
  combined["mean"] = mean(pooled);
  combined["sample_count"] = static_cast<std::uint64_t>(pooled.size());
  combined["timeout_count"] = timeout_count;
  summary["combined_rtt_ms"] = std::move(combined);
  summary["rtt_jitter_ms"] = rtt_stats_object(rtt_jitter, false);
  json one_way = json::object();
  one_way["source"] = "rtt_half_estimate";
  one_way["p50"] = pooled_p50 / 2.0;
  one_way["p95"] = pooled_p95 / 2.0;
  one_way["p99"] = pooled_p99 / 2.0;
  one_way["confidence"] = "low";
  one_way["assumes_path_symmetry"] = true;
  summary["estimated_one_way_delay_ms"] = std::move(one_way);
  json reliability = json::object();
  reliability["rtt_sample_count"] = static_cast<std::uint64_t>(pooled.size());
  reliability["rtt_p95_reliable"] = quantile_reliable(pooled.size(), 0.95);
  reliability["rtt_p99_reliable"] = quantile_reliable(pooled.size(), 0.99);
  reliability["rtt_jitter_p95_reliable"] = quantile_reliable(rtt_jitter.size(), 0.95);
  summary["reliability"] = std::move(reliability);
  doc["summary"] = std::move(summary);

  json directions = json::array();
  for (DirectionInput& in : inputs) {
    const std::uint32_t S = in.pair.first;
    const std::uint32_t R = in.pair.second;
    const std::vector<StreamSample>& samples = *in.samples;
    const std::size_t n = samples.size();
    const std::vector<std::uint64_t>& seqs = in.seqs;
    const std::vector<std::uint64_t>& sends = in.sends;
    const std::vector<std::uint64_t>& recvs = in.recvs;
    const std::uint64_t D = in.duplicates;
    const std::uint64_t Q = in.reordered;
    const std::uint64_t N = in.expected;
    const std::uint64_t T0 = in.base_ns;
    const std::vector<std::uint64_t>& analysed = in.analysed;

    LossAnalysis analysis = LossDetector::analyze(analysed, N);
    if (D > 0) {
      analysis.duplicate_count = static_cast<std::uint32_t>(D);
      analysis.duplicate_rate = static_cast<double>(D) / static_cast<double>(n);
    }
    if (Q > 0) {
      analysis.reorder_count = static_cast<std::uint32_t>(Q);
      analysis.reorder_rate = static_cast<double>(Q) / static_cast<double>(n);
    }
    const BurstLossModel model = N > 0 ? fit_burst_loss(loss_trace(seq_set(analysed), N)) : BurstLossModel{};
    const LossEstimate estimate = loss_estimate(analysis.lost, analysis.expected);
    const std::vector<double> jitter = in.any_send ? JitterCalculator::inter_arrival_jitter_ms(recvs, sends)
                                                : JitterCalculator::inter_arrival_jitter_ms(recvs, I);

    std::vector<json> events;
    {
      std::vector<std::uint64_t> lag_times;
      std::vector<std::uint64_t> lags;
      const auto sched = acc.scheduler_samples.find(R);
      if (sched != acc.scheduler_samples.end()) {
        for (const auto& s : sched->second) {
          lag_times.push_back(s.actual_send_mono_ns);
          lags.push_back(s.lag_ns);
        }
      }
      for (json& e : detect_micro_outages(recvs, sends, seqs, lag_times, lags, T0, I)) events.push_back(std::move(e));
      for (json& e : detect_burst_loss_events(analysis, I)) events.push_back(std::move(e));
    }

    // ----- timeline -----
    // Receive windows: the samples are in receive order, so each window is one run of them.
    struct RecvWindow {
      std::uint64_t key;
      std::size_t begin;
      std::size_t end;
    };
    std::vector<RecvWindow> recv_windows;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t key = window_key(recvs[i], T0, W);
      if (recv_windows.empty() || recv_windows.back().key != key) recv_windows.push_back({key, i, i});
      recv_windows.back().end = i + 1;
    }

    // Sequence windows over the range of distinct received numbers.
    const std::vector<std::uint64_t>& distinct = in.distinct;
    const SeqRange range = sequence_range(in);
    std::vector<SeqWindow> seq_windows;
    if (range.any) {
      const std::vector<std::uint64_t> in_range(std::lower_bound(distinct.begin(), distinct.end(), range.lo),
                                                distinct.end());
      seq_windows = sequence_windows(range.lo, range.hi, in_range, I, W);
    }

    // The receiver's echo round trips, grouped by the window of their send time.
    struct EchoWindow {
      std::uint64_t key;
      std::vector<double> rtts;
    };
    std::vector<EchoWindow> echo_windows;
    for (const EchoSample& e : acc.echo_samples) {
      if (e.timeout || e.agent_id != R) continue;
      const std::uint64_t key = window_key(e.send_mono_ns, T0, W);
      if (echo_windows.empty() || echo_windows.back().key != key) echo_windows.push_back({key, {}});
      echo_windows.back().rtts.push_back(e.rtt_ms);
    }

    json timeline = json::array();
    std::vector<std::uint64_t> spike_starts;
    std::vector<std::uint64_t> spike_lengths;
    std::vector<double> spike_p95s;
    std::size_t ri = 0;
    std::size_t si = 0;
    std::size_t ei = 0;
    static const std::vector<double> kNoRtts;
    while (ri < recv_windows.size() || si < seq_windows.size()) {
      std::uint64_t t = UINT64_MAX;
      if (ri < recv_windows.size()) t = recv_windows[ri].key;
      if (si < seq_windows.size()) t = std::min(t, seq_windows[si].key);
      const RecvWindow* rw = ri < recv_windows.size() && recv_windows[ri].key == t ? &recv_windows[ri++] : nullptr;
      const SeqWindow* sw = si < seq_windows.size() && seq_windows[si].key == t ? &seq_windows[si++] : nullptr;
      while (ei < echo_windows.size() && echo_windows[ei].key < t) ++ei;
      const std::vector<double>& rtts = ei < echo_windows.size() && echo_windows[ei].key == t ? echo_windows[ei].rtts : kNoRtts;

      std::vector<std::uint64_t> w_recvs;
      std::vector<std::uint64_t> w_sends;
      std::uint64_t w_reordered = 0;
      std::uint64_t w_duplicates = 0;
      bool w_any_send = false;
      if (rw) {
        for (std::size_t i = rw->begin; i < rw->end; ++i) {
          w_recvs.push_back(recvs[i]);
          w_sends.push_back(sends[i]);
          if (sends[i] != 0) w_any_send = true;
          if (samples[i].reordered) ++w_reordered;
          if (samples[i].duplicate) ++w_duplicates;
        }
      }
      const std::vector<double> w_jitter = w_any_send ? JitterCalculator::inter_arrival_jitter_ms(w_recvs, w_sends)
                                                      : JitterCalculator::inter_arrival_jitter_ms(w_recvs, I);
      const double w_p95 = quantile(rtts, 0.95);

      json window = json::object();
      window["t_ms"] = t;
      window["duration_ms"] = W;
      if (rtts.empty()) {
        window["rtt_p50_ms"] = pooled_p50;
        window["rtt_p95_ms"] = pooled_p95;
        window["rtt_p99_ms"] = pooled_p99;
        window["rtt_max_ms"] = pooled_max;
      } else {
        window["rtt_p50_ms"] = quantile(rtts, 0.5);
        window["rtt_p95_ms"] = w_p95;
        window["rtt_p99_ms"] = quantile(rtts, 0.99);
        window["rtt_max_ms"] = max_or_zero(rtts);
      }
      window["jitter_p95_ms"] = quantile(w_jitter, 0.95);
      window["loss_pct"] = sw && sw->stats.expected > 0
                               ? static_cast<double>(sw->stats.lost) * 100 / static_cast<double>(sw->stats.expected)
                               : 0.0;
      window["max_burst_loss_packets"] = sw ? sw->stats.max_run : std::uint32_t{0};
      const double w_count = static_cast<double>(w_recvs.size());
      window["reorder_pct"] = w_recvs.empty() ? 0.0 : static_cast<double>(w_reordered) * 100 / w_count;
      window["duplicate_pct"] = w_recvs.empty() ? 0.0 : static_cast<double>(w_duplicates) * 100 / w_count;
      timeline.push_back(std::move(window));

      spike_starts.push_back(t);
      spike_lengths.push_back(W);
      spike_p95s.push_back(rtts.empty() ? 0.0 : w_p95);
    }
    for (json& e : detect_rtt_spikes(spike_starts, spike_lengths, spike_p95s, pooled_p50)) events.push_back(std::move(e));

    json direction = json::object();
    direction["id"] = direction_id(S, R, agents.first, agents.second);
    direction["from_agent_id"] = S;
    direction["to_agent_id"] = R;
    json loss = json::object();
    loss["avg_loss_rate"] = analysis.loss_rate;
    loss["avg_loss_pct"] = analysis.loss_rate * 100;
    loss["max_consecutive_loss_packets"] = analysis.max_burst;
    loss["burst_count"] = analysis.burst_count;
    const std::vector<double> bursts = to_doubles(analysis.burst_lengths);
    loss["burst_p50_packets"] = quantile(bursts, 0.5);
    loss["burst_p95_packets"] = quantile(bursts, 0.95);
    loss["burst_p99_packets"] = quantile(bursts, 0.99);
    loss["gilbert_elliott"] = model;
    loss["loss_samples"] = estimate.samples;
    loss["loss_upper95_pct"] = estimate.loss_upper95_pct;
    loss["loss_reliable"] = estimate.reliable;
    direction["loss"] = std::move(loss);
    json jitter_obj = json::object();
    jitter_obj["inter_arrival_jitter_p50_ms"] = quantile(jitter, 0.5);
    jitter_obj["inter_arrival_jitter_p95_ms"] = quantile(jitter, 0.95);
    jitter_obj["inter_arrival_jitter_p99_ms"] = quantile(jitter, 0.99);
    direction["jitter"] = std::move(jitter_obj);
    json reorder = json::object();
    reorder["rate"] = analysis.reorder_rate;
    reorder["rate_pct"] = analysis.reorder_rate * 100;
    reorder["max_depth"] = analysis.max_reorder_depth;
    direction["reorder"] = std::move(reorder);
    json duplicate = json::object();
    duplicate["rate"] = analysis.duplicate_rate;
    duplicate["rate_pct"] = analysis.duplicate_rate * 100;
    direction["duplicate"] = std::move(duplicate);
    direction["outage"] = summarize_outages(events);
    direction["timeline"] = std::move(timeline);
    direction["events"] = json(std::move(events));
    directions.push_back(std::move(direction));
  }
  doc["directions"] = std::move(directions);

  json quality = json::object();
  quality["sample_count"] = acc.record_count;
  const double lag_p95 = quantile(acc.scheduler_lag_ms, 0.95);
  quality["scheduler_lag_p95_ms"] = lag_p95;
  quality["scheduler_lag_p99_ms"] = quantile(acc.scheduler_lag_ms, 0.99);
  quality["profile_confidence"] = acc.scheduler_lag_ms.empty() || lag_p95 < 20.0 ? "medium" : "low";
  quality["warnings"] = json::array({profile_detail::kOneWayWarning});
  doc["quality"] = std::move(quality);
  return doc;
}

}  // namespace vt
