/*
 * Aggregates one direction of a probe stream into per-window summaries and a final stream summary.
 * Stream probes, echo round trips and scheduler lag enter through the on_* methods: stream
 * arrivals fix a time base, mark seqs received and feed bounded rings, while resolve_due settles
 * each seq as received or lost once its deadline passes, updating window counters, burst events
 * and two-state loss counters. advance closes the windows whose end plus grace has passed and adds
 * the micro-outages found in the rings through one OutagePass per call. finish settles everything
 * left, closes all windows and builds the summary from totals and reservoirs.
 */
#include "agent/streaming_aggregator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "analytics/burst_model.hpp"
#include "analytics/confidence.hpp"
#include "analytics/event_detector.hpp"
#include "analytics/quantile.hpp"
#include "analytics/saturating.hpp"

namespace vt {

namespace {

using json = nlohmann::json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kNsPerMs = 1000000;
// How far past the next unsettled seq a received seq may lie before its plausibility is checked,
// and before resolve_due skips ahead.
constexpr std::uint64_t kFarAheadSpan = 1ULL << 20;
// Bound on echo round trips buffered before a time base exists; later ones reach only the
// reservoir.
constexpr std::size_t kMaxEarlyRtts = 65536;

double ratio(std::uint64_t num, std::uint64_t den) {
  // A zero denominator gives 0 rather than NaN or infinity.
  return den == 0 ? 0.0 : static_cast<double>(num) / static_cast<double>(den);
}

double pct(std::uint64_t num, std::uint64_t den) {
  return den == 0 ? 0.0 : 100.0 * static_cast<double>(num) / static_cast<double>(den);
}

// Unbiased draw in [0, n - 1] (n >= 1): reject the low 2^64 mod n outputs, then reduce.
std::uint64_t uniform_below(std::mt19937_64& rng, std::uint64_t n) {
  // Example: n = 3 gives a threshold of 1 (2^64 mod 3), so only r = 0 is rejected and the
  // remaining values split evenly over 0, 1 and 2.
  const std::uint64_t threshold = (0 - n) % n;
  for (;;) {
    const std::uint64_t r = rng();
    if (r >= threshold) return r % n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reservoir

Reservoir::Reservoir(std::uint64_t capacity_in, std::uint64_t seed)
    : capacity(capacity_in == 0 ? 1 : capacity_in), rng(seed) {}

// The first `capacity` values are kept; after that, value n replaces a random slot with
// probability capacity/n. Example: with capacity 2, the third value draws j from 0..2 and replaces
// slot j when j is 0 or 1. The max is tracked over every value, not only the kept ones.
void Reservoir::add(double x) {
  seen += 1;
  const std::uint64_t n = seen;
  if (!has_max || x > max) {
    max = x;
    has_max = true;
  }
  if (samples.size() < capacity) {
    samples.push_back(x);
    return;
  }
  const std::uint64_t j = uniform_below(rng, n);
  if (j < capacity) samples[j] = x;
}

// Quantiles come from the kept samples only, so once more values than `capacity` were seen they
// are estimates.
double Reservoir::quantile(double q) const { return vt::quantile(samples, q); }

// ---------------------------------------------------------------------------------------------
// Micro-outage pass
//
// The rings do not change while one `advance` or `finish` closes its windows, so the detector's
// result is the same for every window closed in that call: it is computed once and each closing
// window takes, in list order, the events that start after the last reported outage and whose own
// window is not later than the closing one. Event starts do not decrease along the detector's list
// (it reports in order of the arrival before each gap), so the events skipped for good always form
// a prefix and each event is looked at a bounded number of times: closing k windows over m events
// costs O(k + m) instead of O(k x m), with the same outcome as running the pass per window.

class WindowAggregator::OutagePass {
 public:
  // One micro-outage from the detector, with its absolute extent and the window it belongs to.
  struct Item {
    json event;
    std::uint64_t start = 0;   // absolute start on the local clock
    std::uint64_t end = 0;     // start + duration
    std::uint64_t window = 0;  // the outage's own window
  };

  OutagePass() = default;

  explicit OutagePass(std::vector<Item> items_in) : items_(std::move(items_in)) {
    // Checks the start order; any decrease sends apply to the full scan.
    for (std::size_t i = 1; i < items_.size(); ++i) {
      if (items_[i].start < items_[i - 1].start) monotone_ = false;
    }
    suffix_min_window_.resize(items_.size());
    std::uint64_t m = kU64Max;
    // suffix_min_window_[i] is the smallest window among items i to the end. Example: windows 3,
    // 1, 4 give suffix minima 1, 1, 4.
    for (std::size_t i = items_.size(); i-- > 0;) {
      m = std::min(m, items_[i].window);
      suffix_min_window_[i] = m;
    }
  }

  // Appends to `events` the outages window `b` reports as it closes; raises `last_end`.
  void apply(std::uint64_t b, std::uint64_t& last_end, std::vector<json>& events) {
    // With unordered starts, every item is checked in list order on each call.
    if (!monotone_) {
      for (const Item& item : items_) {
        if (item.start <= last_end || item.window > b) continue;
        events.push_back(item.event);
        last_end = item.end;
      }
      return;
    }
    for (;;) {
      while (next_ < items_.size() && items_[next_].start <= last_end) ++next_;
      // When the smallest window still ahead lies after b, nothing more is due for this window;
      // otherwise the scan below is sure to stop at an item due by b.
      if (next_ == items_.size() || suffix_min_window_[next_] > b) return;
      std::size_t i = next_;
      while (items_[i].window > b) ++i;
      events.push_back(items_[i].event);
      last_end = items_[i].end;
      // Everything before i starts no later than item i, hence inside the outage just reported.
      next_ = i + 1;
    }
  }

 private:
  std::vector<Item> items_;
  std::vector<std::uint64_t> suffix_min_window_;
  bool monotone_ = true;
  std::size_t next_ = 0;
};

WindowAggregator::OutagePass WindowAggregator::start_outage_pass() const {
  // With no stream arrivals kept, an empty pass reports nothing.
  if (ring_recv_ns.empty()) return OutagePass();
  // The rings are copied for the detector; the pass keeps only its results, so later ring changes
  // do not affect it.
  const std::vector<std::uint64_t> recv(ring_recv_ns.begin(), ring_recv_ns.end());
  const std::vector<std::uint64_t> send(ring_send_ns.begin(), ring_send_ns.end());
  const std::vector<std::uint64_t> seqs(ring_seq.begin(), ring_seq.end());
  const std::vector<std::uint64_t> lag_t(lag_ring_t_ns.begin(), lag_ring_t_ns.end());
  const std::vector<std::uint64_t> lag(lag_ring_ns.begin(), lag_ring_ns.end());
  const auto found =
      detect_micro_outages(recv, send, seqs, lag_t, lag, base_ns, config.stream_interval_ms);

  std::vector<OutagePass::Item> items;
  items.reserve(found.size());
  for (const auto& ev : found) {
    OutagePass::Item item;
    item.event = ev;
    const double s = ev.contains("start_t_ms") ? ev.at("start_t_ms").get<double>() : 0.0;
    // Example: base_ns 5,000,000,000 and start_t_ms 1500 give a start of 6,500,000,000 ns; the
    // conversion saturates instead of overflowing.
    item.start = sat_add(base_ns, saturate_u64(s * 1e6));
    const double d = ev.contains("duration_ms") ? ev.at("duration_ms").get<double>() : 0.0;
    item.end = sat_add(item.start, saturate_u64(d * 1e6));
    const std::uint64_t start_seq =
        ev.contains("start_seq") ? ev.at("start_seq").get<std::uint64_t>() : 0;
    // Taken from the start seq when one is given, else from the start time: start_t_ms 2500 with
    // window_ms 1000 gives window 2.
    item.window = start_seq != 0 ? window_index_for_seq(start_seq) : saturate_u64(s) / config.window_ms;
    items.push_back(std::move(item));
  }
  return OutagePass(std::move(items));
}

// ---------------------------------------------------------------------------------------------
// Aggregator

WindowAggregator::WindowAggregator(const WindowAggregatorConfig& cfg)
    : config(cfg),
      rtt_reservoir(cfg.reservoir_capacity, cfg.seed),
      jitter_reservoir(cfg.reservoir_capacity, cfg.seed ^ 0x1111),
      lag_reservoir(cfg.reservoir_capacity, cfg.seed ^ 0x2222) {
  // A zero window would make every index division fail, so it becomes 1000 ms; a zero stream
  // interval is treated as 1 ms.
  if (config.window_ms == 0) config.window_ms = 1000;
  window_ns = static_cast<std::uint64_t>(config.window_ms) * kNsPerMs;
  interval_ns = config.stream_interval_ms == 0
                    ? kNsPerMs
                    : static_cast<std::uint64_t>(config.stream_interval_ms) * kNsPerMs;
  // Because the grace is at least the timeout, every seq of a window up to the highest received is
  // due before that window can close.
  grace_ns = static_cast<std::uint64_t>(std::max(config.timeout_ms, config.min_grace_ms)) * kNsPerMs;
  timeout_ns = static_cast<std::uint64_t>(config.timeout_ms) * kNsPerMs;
}

std::uint64_t WindowAggregator::window_index_for_seq(std::uint64_t seq) const {
  const std::uint64_t s = seq == 0 ? 1 : seq;
  // Maps a seq to the window of its nominal send time: with a 10 ms interval and 1000 ms windows,
  // seqs 1 to 100 fall in window 0 and seq 101 in window 1. Seq 0 counts as 1.
  return sat_mul(s - 1, interval_ns) / window_ns;
}

std::uint64_t WindowAggregator::window_index_for_time(std::uint64_t t_ns) const {
  // Without a base, or at or before it, a time maps to window 0.
  if (!has_base || t_ns <= base_ns) return 0;
  return (t_ns - base_ns) / window_ns;
}

WindowAggregator::WindowAcc& WindowAggregator::window_at(std::uint64_t index) {
  // Indexes of closed windows are redirected to the oldest open one; operator[] creates the window
  // when it is missing.
  return windows[std::max(index, first_open_window)];
}

void WindowAggregator::set_base(std::uint64_t base) {
  base_ns = base;
  has_base = true;
  // Replays the buffered RTTs into their windows, then releases the buffer's memory.
  for (const auto& [rtt, t] : early_rtts) window_at(window_index_for_time(t)).rtt_ms.push_back(rtt);
  std::vector<std::pair<double, std::uint64_t>>().swap(early_rtts);
}

void WindowAggregator::on_echo_rtt(double rtt_ms, std::uint64_t recv_mono_ns) {
  rtt_reservoir.add(rtt_ms);
  if (has_base) {
    // Echo RTTs are placed by receive time against the stream's base, not by any seq.
    window_at(window_index_for_time(recv_mono_ns)).rtt_ms.push_back(rtt_ms);
  } else if (early_rtts.size() < kMaxEarlyRtts) {
    early_rtts.emplace_back(rtt_ms, recv_mono_ns);
  }
}

void WindowAggregator::on_scheduler_lag(double lag_ms, std::uint64_t now_mono_ns) {
  lag_reservoir.add(lag_ms);
  lag_ring_t_ns.push_back(now_mono_ns);
  // Kept in ns for the outage detector, saturating on very large lags.
  lag_ring_ns.push_back(saturate_u64(lag_ms * 1e6));
  const std::uint64_t horizon = static_cast<std::uint64_t>(config.ring_horizon_ms) * kNsPerMs;
  // Drops entries older than ring_horizon_ms but always keeps the newest; the time test keeps an
  // older reading from wrapping.
  while (lag_ring_t_ns.size() > 1 && now_mono_ns > lag_ring_t_ns.front() &&
         now_mono_ns - lag_ring_t_ns.front() > horizon) {
    lag_ring_t_ns.pop_front();
    lag_ring_ns.pop_front();
  }
}

void WindowAggregator::on_stream_rx(std::uint64_t seq, std::uint64_t sender_send_mono_ns,
                                    std::uint64_t recv_mono_ns, bool duplicate, bool reordered,
                                    std::uint64_t reorder_depth) {
  // A seq far ahead of the resolve point is believed only when it could have been sent by now.
  const std::uint64_t elapsed =
      (has_base && recv_mono_ns > base_ns) ? recv_mono_ns - base_ns : 0;
  // Example: with a 10 ms interval and 5 s since the base, a seq more than 2^20 past next_seq
  // claims a send offset of about 10,486 s, far beyond 5.01 s, so the probe is ignored entirely,
  // rings and duplicate counts included.
  if (seq > sat_add(next_seq, kFarAheadSpan) &&
      sat_mul(seq - 1, interval_ns) > sat_add(interval_ns, elapsed)) {
    return;
  }

  if (!has_base) {
    const std::uint64_t ahead = sat_mul((seq == 0 ? 1 : seq) - 1, interval_ns);
    // The base is the receive time minus the seq's nominal offset: seq 51 at 10 ms arriving at 2.0
    // s gives a base of 1.5 s. An offset larger than the clock reading makes the receive time
    // itself the base.
    set_base(ahead > recv_mono_ns ? recv_mono_ns : recv_mono_ns - ahead);
  }

  // Seqs below next_seq are already settled, so a late arrival leaves the loss counts alone; it
  // still feeds the duplicate, reorder and jitter figures below.
  if (seq >= next_seq) {
    pending_received.insert(seq);
    max_seq = std::max(max_seq, seq);
  }

  // Counters go to the window of the seq's nominal send time, redirected forward if that window
  // has closed.
  WindowAcc& acc = window_at(window_index_for_seq(seq));
  if (duplicate) {
    sat_inc(acc.duplicates);
    total_duplicates += 1;
  } else {
    if (reordered) {
      sat_inc(acc.reordered);
      total_reordered += 1;
      max_reorder_depth = std::max(max_reorder_depth, reorder_depth);
    }
    // Jitter compares the gap between consecutive non-duplicate arrivals with the gap between
    // their send stamps: 12 ms apart on arrival and 10 ms at send give 2 ms. A send stamp of 0
    // makes the configured interval stand for the send gap, and an arrival earlier than the
    // previous one gives no sample.
    if (has_last_rx && recv_mono_ns >= last_rx_recv_ns) {
      const double d_recv = static_cast<double>(recv_mono_ns - last_rx_recv_ns) / 1e6;
      const double d_send =
          (sender_send_mono_ns == 0 || last_rx_send_ns == 0)
              ? static_cast<double>(config.stream_interval_ms)
              : (static_cast<double>(sender_send_mono_ns) - static_cast<double>(last_rx_send_ns)) /
                    1e6;
      const double jitter = std::abs(d_recv - d_send);
      acc.jitter_ms.push_back(jitter);
      jitter_reservoir.add(jitter);
    }
    last_rx_recv_ns = recv_mono_ns;
    last_rx_send_ns = sender_send_mono_ns;
    has_last_rx = true;
  }

  // Every accepted arrival, duplicates included, enters the rings used by the outage detector.
  ring_seq.push_back(seq);
  ring_send_ns.push_back(sender_send_mono_ns);
  ring_recv_ns.push_back(recv_mono_ns);
  const std::uint64_t horizon = static_cast<std::uint64_t>(config.ring_horizon_ms) * kNsPerMs;
  // Pruned like the lag ring, but at least two arrivals are kept.
  while (ring_recv_ns.size() > 2 && recv_mono_ns > ring_recv_ns.front() &&
         recv_mono_ns - ring_recv_ns.front() > horizon) {
    ring_seq.pop_front();
    ring_send_ns.pop_front();
    ring_recv_ns.pop_front();
  }
}

void WindowAggregator::resolve_next() {
  // A seq never marked received is settled as lost.
  const bool received = pending_received.erase(next_seq) != 0;
  resolve_seq(next_seq, !received);
  next_seq += 1;
}

void WindowAggregator::resolve_due(std::uint64_t now_mono_ns) {
  if (!has_base || now_mono_ns <= base_ns) return;
  while (sat_add(next_seq, kFarAheadSpan) < max_seq) resolve_next();
  const std::uint64_t elapsed = now_mono_ns - base_ns;
  while (next_seq <= max_seq &&
         elapsed >= sat_add(timeout_ns, sat_mul(next_seq - 1, interval_ns))) {
    resolve_next();
  }
}

json WindowAggregator::burst_event(std::uint64_t first_lost, std::uint32_t run) const {
  json ev = json::object();
  ev["type"] = "burst_loss";
  // Times follow the nominal send schedule: a run of 3 whose first lost seq is 4, at 10 ms, starts
  // at 30 ms and lasts 30 ms.
  ev["start_t_ms"] = sat_mul(first_lost - 1, config.stream_interval_ms);
  ev["duration_ms"] = static_cast<std::uint64_t>(run) * config.stream_interval_ms;
  ev["loss_pct"] = 100.0;
  ev["packets"] = static_cast<std::uint64_t>(run);
  return ev;
}

void WindowAggregator::resolve_seq(std::uint64_t seq, bool lost) {
  // Two-state counters: ge_bursts counts runs of losses, ge_gaps runs of receptions, ge_from_good
  // the steps that follow a received seq, and ge_good_to_bad those among them that are lost. The
  // first step opens a run without counting a transition.
  if (lost) {
    ge_lost += 1;
    if (!ge_has_prev) {
      sat_inc(ge_bursts);
    } else if (!ge_prev_lost) {
      sat_inc(ge_bursts);
      ge_from_good += 1;
      ge_good_to_bad += 1;
    }
  } else {
    if (!ge_has_prev || ge_prev_lost) {
      sat_inc(ge_gaps);
    } else {
      ge_from_good += 1;
    }
  }
  ge_steps += 1;
  total_offered += 1;
  ge_prev_lost = lost;
  ge_has_prev = true;

  WindowAcc& acc = window_at(window_index_for_seq(seq));
  acc.expected += 1;
  if (lost) {
    sat_inc(loss_run);
    total_lost += 1;
    acc.lost += 1;
    // loss_run grows over consecutive losses across windows; max_burst keeps the longest run
    // length reached at a seq of this window.
    acc.max_burst = std::max(acc.max_burst, loss_run);
    return;
  }
  total_received += 1;
  acc.received += 1;
  // A run of at least three losses ended by this reception becomes a burst event: lost 4, 5, 6 and
  // received 7 give first 4 and run 3. It goes to the window of the first lost seq and is dropped
  // if that window has closed.
  if (loss_run >= 3) {
    const std::uint64_t first = seq - loss_run;
    const std::uint64_t index = window_index_for_seq(first);
    if (index >= first_open_window) windows[index].events.push_back(burst_event(first, loss_run));
  }
  loss_run = 0;
}

void WindowAggregator::close_window(OutagePass& pass,
                                    std::map<std::uint64_t, WindowAcc>::iterator it,
                                    std::vector<json>& records) {
  const std::uint64_t b = it->first;
  // last_outage_end_ns persists across calls, so an outage already reported is skipped by every
  // later pass.
  pass.apply(b, last_outage_end_ns, it->second.events);
  records.push_back(emit_window(b, it->second));
  windows.erase(it);
  // Later input for this or any earlier index now lands in window b + 1 or later through
  // window_at.
  first_open_window = b + 1;
}

void WindowAggregator::detect_ring_outages(std::uint64_t index) {
  // A fresh pass over the current rings, sharing last_outage_end_ns with the passes that close
  // windows.
  OutagePass pass = start_outage_pass();
  std::vector<json> found;
  pass.apply(index, last_outage_end_ns, found);
  // A window is only created when something is put into it.
  if (found.empty()) return;
  std::vector<json>& events = windows[index].events;
  events.insert(events.end(), found.begin(), found.end());
}

std::vector<json> WindowAggregator::advance(std::uint64_t now_mono_ns) {
  std::vector<json> records;
  // Without a base no seq or time can be placed in a window, so nothing settles or closes.
  if (!has_base) return records;
  // Settling first lets due seqs reach their windows before those windows are emitted.
  resolve_due(now_mono_ns);
  std::optional<OutagePass> pass;
  while (!windows.empty()) {
    const auto it = windows.begin();
    const std::uint64_t close_at =
        sat_add(sat_add(base_ns, sat_mul(it->first + 1, window_ns)), grace_ns);
    // Example: base 0, 1000 ms windows and 2000 ms grace: window 0 closes on the first call with
    // now past 3000 ms. Windows close in index order, and the loop stops at the first one still
    // within its grace.
    if (close_at >= now_mono_ns) break;
    // Built at most once per call, and only when a window actually closes.
    if (!pass) pass.emplace(start_outage_pass());
    close_window(*pass, it, records);
  }
  return records;
}

json WindowAggregator::emit_window(std::uint64_t index, const WindowAcc& acc) const {
  json rec = json::object();
  rec["schema"] = "vantorel.window_summary.v2";
  rec["sample_type"] = "window_summary";
  rec["from_agent_id"] = static_cast<std::uint64_t>(config.from_agent_id);
  rec["to_agent_id"] = static_cast<std::uint64_t>(config.to_agent_id);
  rec["t_ms"] = index * config.window_ms;
  rec["duration_ms"] = static_cast<std::uint64_t>(config.window_ms);
  rec["expected"] = acc.expected;
  rec["received"] = acc.received;
  // Loss is taken over settled seqs; the reorder and duplicate rates below are taken over received
  // ones.
  rec["loss_pct"] = pct(acc.lost, acc.expected);
  rec["rtt_p50_ms"] = vt::quantile(acc.rtt_ms, 0.5);
  rec["rtt_p95_ms"] = vt::quantile(acc.rtt_ms, 0.95);
  rec["rtt_p99_ms"] = vt::quantile(acc.rtt_ms, 0.99);
  rec["rtt_max_ms"] = vt::max_or_zero(acc.rtt_ms);
  rec["jitter_p95_ms"] = vt::quantile(acc.jitter_ms, 0.95);
  rec["max_burst_loss_packets"] = static_cast<std::uint64_t>(acc.max_burst);
  rec["reorder_pct"] = pct(acc.reordered, acc.received);
  rec["duplicate_pct"] = pct(acc.duplicates, acc.received);
  rec["events"] = json::array();
  for (const json& ev : acc.events) rec["events"].push_back(ev);
  return rec;
}

std::vector<json> WindowAggregator::finish(std::uint64_t last_seq, json& stream_summary) {
  // Echo replies came but no stream probe: the first reply sets the time base.
  if (!has_base && !early_rtts.empty()) set_base(early_rtts.front().second);

  // Settle every seq up to the highest received (or last_seq), deadlines or not.
  const std::uint64_t hi = std::max(last_seq, max_seq);
  // Settles every seq up to hi; breaking on the last one keeps next_seq from being tested past hi,
  // so an hi at the largest value cannot loop forever. Example: last_seq 100 and max_seq 90 settle
  // seqs 91 to 100 as lost.
  while (next_seq <= hi) {
    const bool last = next_seq == hi;
    resolve_next();
    if (last) break;
  }

  if (loss_run != 0 && total_offered != 0) {
    if (loss_run >= 3) {
      // The trailing run is taken to end at seq total_offered: 100 offered with a run of 4 gives
      // first 97.
      const std::uint64_t first = total_offered + 1 - loss_run;
      window_at(window_index_for_seq(first)).events.push_back(burst_event(first, loss_run));
    }
    loss_run = 0;
  }

  std::vector<json> records;
  if (!windows.empty()) {
    OutagePass pass = start_outage_pass();
    while (!windows.empty()) close_window(pass, windows.begin(), records);
  }

  // The two-state loss model from the streaming counters kept by resolve_seq.
  BurstLossModel ge;
  // Example: received, received, lost, lost, received give 5 steps, 2 lost, 1 burst, 2 gaps and 2
  // steps from good, 1 of them turning bad: p 0.5, r 0.5, loss rate 0.4, mean burst 2, mean gap
  // 1.5.
  ge.p = ratio(ge_good_to_bad, ge_from_good);
  ge.r = ge_lost == 0 ? 0.0 : ratio(ge_bursts, ge_lost);
  ge.loss_rate = ratio(ge_lost, ge_steps);
  ge.mean_burst_len = ge_lost == 0 ? 0.0 : ratio(ge_lost, ge_bursts);
  ge.mean_gap_len = (ge_steps - ge_lost == 0) ? 0.0 : ratio(ge_steps - ge_lost, ge_gaps);
  ge.burst_count = ge_bursts;
  ge.total = ge_steps;
  ge.lost = ge_lost;

  const LossEstimate est = loss_estimate(total_lost, total_offered);
  json loss = json::object();
  loss["avg_loss_rate"] = ratio(total_lost, total_offered);
  loss["gilbert_elliott"] = ge;
  loss["loss_samples"] = static_cast<std::uint64_t>(est.samples);
  loss["loss_upper95_pct"] = est.loss_upper95_pct;
  loss["loss_reliable"] = est.reliable;

  json rtt = json::object();
  rtt["p50"] = rtt_reservoir.quantile(0.5);
  rtt["p90"] = rtt_reservoir.quantile(0.9);
  rtt["p95"] = rtt_reservoir.quantile(0.95);
  rtt["p99"] = rtt_reservoir.quantile(0.99);
  // The max covers every RTT seen, not only the reservoir's samples.
  rtt["max"] = rtt_reservoir.has_max ? rtt_reservoir.max : 0.0;
  rtt["sample_count"] = rtt_reservoir.seen;

  json jitter = json::object();
  jitter["p50"] = jitter_reservoir.quantile(0.5);
  jitter["p95"] = jitter_reservoir.quantile(0.95);
  jitter["p99"] = jitter_reservoir.quantile(0.99);

  json lag = json::object();
  lag["p95"] = lag_reservoir.quantile(0.95);
  lag["p99"] = lag_reservoir.quantile(0.99);

  json reliability = json::object();
  reliability["rtt_sample_count"] = rtt_reservoir.seen;
  reliability["rtt_p95_reliable"] = quantile_reliable(rtt_reservoir.seen, 0.95);
  reliability["rtt_p99_reliable"] = quantile_reliable(rtt_reservoir.seen, 0.99);
  reliability["loss_reliable"] = est.reliable;

  json summary = json::object();
  summary["schema"] = "vantorel.stream_summary.v1";
  summary["sample_type"] = "stream_summary";
  summary["from_agent_id"] = static_cast<std::uint64_t>(config.from_agent_id);
  summary["to_agent_id"] = static_cast<std::uint64_t>(config.to_agent_id);
  summary["offered"] = total_offered;
  summary["received"] = total_received;
  summary["missing"] = total_lost;
  summary["loss"] = std::move(loss);
  summary["rtt_ms"] = std::move(rtt);
  summary["jitter_ms"] = std::move(jitter);
  summary["scheduler_lag_ms"] = std::move(lag);
  summary["reorder_total"] = total_reordered;
  summary["reorder_depth_max"] = max_reorder_depth;
  summary["duplicate_total"] = total_duplicates;
  summary["reliability"] = std::move(reliability);
  // The summary leaves through the out parameter; the records of the windows closed here are the
  // return value.
  stream_summary = std::move(summary);
  return records;
}

}  // namespace vt
