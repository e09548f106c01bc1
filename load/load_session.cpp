#include "load/load_session.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "analytics/burst_model.hpp"
#include "analytics/load_metrics.hpp"
#include "analytics/saturating.hpp"
#include "load/knee_detector.hpp"
#include "load/load_packet.hpp"
#include "load/load_plan.hpp"
#include "load/pacer.hpp"

namespace vt {

namespace {

constexpr std::uint16_t kWarmupLevel = 0;
constexpr std::uint16_t kConfirmLevelBase = 0xFD00;
constexpr std::uint16_t kRefineLevelBase = 0xFE00;
constexpr std::uint16_t kInitialLevel = 0xFF00;  // step-down and bisection runs: + b
constexpr std::uint64_t kMaxLevelOffset = 255;
constexpr std::uint64_t kMaxBackoffStep = 254;

constexpr std::uint32_t kWarmupDwellMs = 400;
constexpr int kWarmupRuns = 6;
constexpr std::uint32_t kMinRefineDwellMs = 4000;
constexpr std::uint64_t kMaxStepDowns = 5;
constexpr int kMaxBisections = 4;
constexpr double kStepSlackMbps = 0.000001;
constexpr double kRefineStopMbps = 0.5;
constexpr double kBisectStopMbps = 1.0;

constexpr KneeConfig kSessionKnee{1.5, 20.0, 1.0, 2.0, 0.9};

std::uint32_t wire_bytes(std::uint32_t datagram_bytes) {
  return saturate32(std::uint64_t{datagram_bytes} + kL1OverheadBytes);
}

// Packets of a run at `mbps` planned for `dwell_ms`: the packet rate x dwell / 1000, truncated,
// at least 1. A count beyond 64 bits (no rate the command line accepts comes near) gives the
// largest u64.
std::uint64_t run_count(double mbps, std::uint32_t datagram_bytes, std::uint32_t dwell_ms) {
  const double packets = static_cast<double>(pps_from_mbps(mbps, wire_bytes(datagram_bytes))) *
                         (static_cast<double>(dwell_ms) / 1000.0);
  const std::uint64_t count = saturate_u64(packets);
  return count == 0 ? 1 : count;
}

// Latency budget: the larger of w + 20 and 1.5 x w.
double budget_over(double baseline_ms) { return std::max(baseline_ms + 20.0, 1.5 * baseline_ms); }

// The working run's round-trip median is above the budget (a run without samples never is).
bool over_budget(const LevelOutcome& outcome, double budget_ms) {
  return !outcome.rtt_ms.empty() && median_rtt_ms(outcome.rtt_ms) > budget_ms;
}

// Summary of one run at `mbps` with planned duration `planned_ms` and planned count.
RampLevel summarize_run(const LevelOutcome& o, double mbps, std::uint32_t planned_ms, std::uint64_t planned_count,
                        std::uint32_t datagram_bytes) {
  LoadSamples s;
  s.received = o.received;
  s.rtt_ms = o.rtt_ms;
  s.sent = o.sent != 0 ? o.sent : planned_count;
  s.offered_mbps = mbps;
  s.wire_bytes_per_packet = wire_bytes(datagram_bytes);
  s.duration_ms = planned_ms >= o.send_elapsed_ms ? planned_ms : saturate32(o.send_elapsed_ms);
  s.received_count = o.peer_received_count;
  s.received_count_known = o.peer_count_known;
  s.indeterminate = o.indeterminate;
  s.sender_limited =
      o.send_failures > 0 || o.send_elapsed_ms > std::uint64_t{planned_ms} + std::uint64_t{planned_ms} / 10;
  s.local_send_failures = o.send_failures;
  return summarize_load_level(s);
}

BackoffProbe backoff_probe(const LevelOutcome& o, double mbps, double budget_ms, const char* phase) {
  BackoffProbe p;
  p.rate_mbps = mbps;
  p.rtt_samples = o.rtt_ms.size();
  p.rtt_median_ms = median_rtt_ms(o.rtt_ms);
  p.bloated = p.rtt_median_ms > budget_ms;
  p.phase = phase;
  return p;
}

std::uint16_t ramp_level(std::size_t j) { return static_cast<std::uint16_t>(j + 1); }
std::uint16_t confirm_level(std::size_t j) { return static_cast<std::uint16_t>(kConfirmLevelBase + j % 256); }
std::uint16_t refine_level(std::uint64_t probe) {
  return static_cast<std::uint16_t>(kRefineLevelBase + std::min(probe, kMaxLevelOffset));
}

// What the stages share while the session runs.
struct Session {
  const LoadConfig& cfg;
  std::uint32_t datagram_bytes;
  LoadTransport& transport;
  LoadResult result;
  std::vector<double> ladder;
  double baseline_ms = 0.0;     // w: the first ramp level's median round-trip time
  double budget_ms = 0.0;       // G: the working point's latency budget (0 without a baseline)
  LevelOutcome working;         // the current working outcome
  std::uint64_t backoff_step = 1;  // b

  Session(const LoadConfig& c, std::uint32_t datagram, LoadTransport& t)
      : cfg(c), datagram_bytes(datagram), transport(t) {}

  LevelOutcome run(double mbps, std::uint64_t count, std::uint32_t dwell_ms, std::uint16_t level) {
    return transport.run_level(mbps, count, dwell_ms, level);
  }
  std::uint64_t count_for(double mbps, std::uint32_t dwell_ms) const {
    return run_count(mbps, datagram_bytes, dwell_ms);
  }
  // Runs at `mbps` for `dwell_ms` and summarises the run.
  RampLevel run_and_summarize(double mbps, std::uint32_t dwell_ms, std::uint16_t level) {
    const std::uint64_t count = count_for(mbps, dwell_ms);
    return summarize_run(run(mbps, count, dwell_ms, level), mbps, dwell_ms, count, datagram_bytes);
  }
  // One working-point run (initial, step-down or bisection) and its back-off probe.
  LevelOutcome working_run(double mbps, std::uint16_t level, const char* phase) {
    const std::uint32_t dwell_ms = cfg.work_duration_ms;
    LevelOutcome o = run(mbps, count_for(mbps, dwell_ms), dwell_ms, level);
    result.backoff_trace.push_back(backoff_probe(o, mbps, budget_ms, phase));
    return o;
  }
  // Level of the next step-down or bisection run: 0xFF00 + b, then b grows up to 254.
  std::uint16_t next_backoff_level() {
    const auto level = static_cast<std::uint16_t>(kInitialLevel + backoff_step);
    backoff_step = std::min(backoff_step + 1, kMaxBackoffStep);
    return level;
  }
};

// Up to 6 short runs at the first rate, until one gets anything back. Their outcomes are dropped.
void warm_up(Session& s) {
  const double mbps = s.ladder[0];
  const std::uint64_t count = s.count_for(mbps, kWarmupDwellMs);
  for (int attempt = 0; attempt < kWarmupRuns; ++attempt) {
    if (s.run(mbps, count, kWarmupDwellMs, kWarmupLevel).received.count != 0) return;
  }
}

// Runs the ladder until a confirmed knee; returns whether one was confirmed (it is then the
// result's knee).
bool ramp_to_knee(Session& s) {
  const std::uint32_t dwell_ms = s.cfg.level_dwell_ms;
  std::vector<RampLevel>& ramp = s.result.ramp;
  for (std::size_t j = 0; j < s.ladder.size(); ++j) {
    const double mbps = s.ladder[j];
    ramp.push_back(s.run_and_summarize(mbps, dwell_ms, ramp_level(j)));
    if (j == 0) s.baseline_ms = ramp.front().rtt_p50_ms;
    if (!detect_knee(ramp, s.baseline_ms, kSessionKnee).found) continue;
    // Confirm with a re-run at the same rate, which replaces the level's entry.
    ramp.back() = s.run_and_summarize(mbps, dwell_ms, confirm_level(j));
    KneeResult confirmed = detect_knee(ramp, s.baseline_ms, kSessionKnee);
    if (confirmed.found) {
      s.result.knee = std::move(confirmed);
      return true;
    }
  }
  return false;
}

// Bisects between the last good level's and the knee level's delivered rates.
void refine_capacity(Session& s) {
  const LoadConfig& cfg = s.cfg;
  const std::vector<RampLevel>& ramp = s.result.ramp;
  KneeResult& knee = s.result.knee;
  if (cfg.refine_iters == 0 || !knee.found || knee.knee_index >= ramp.size() ||
      knee.last_good_index >= ramp.size() || !(ramp[knee.last_good_index].delivered_mbps > 0.0)) {
    return;
  }
  const double budget_ms = budget_over(s.baseline_ms);
  double efficiency = 1.0;
  double loss_limit_pct = 1.0;
  for (const RampLevel& level : ramp) {
    if (level.indeterminate || !(level.delivered_mbps > 0.0)) continue;
    efficiency = level.offered_mbps > 0.0 ? level.delivered_mbps / level.offered_mbps : 1.0;
    loss_limit_pct = 2.0 * level.loss_pct > 1.0 ? 2.0 * level.loss_pct : 1.0;
    break;
  }
  double lo = ramp[knee.last_good_index].delivered_mbps;
  double hi = std::max(ramp[knee.knee_index].delivered_mbps, lo);
  const std::uint32_t probe_ms =
      cfg.refine_dwell_ms != 0 ? cfg.refine_dwell_ms : std::max(cfg.level_dwell_ms, kMinRefineDwellMs);
  const auto passes = [&](const RampLevel& p, double mid) {
    return p.loss_pct < loss_limit_pct && level_rtt_ms(p) < budget_ms && p.delivered_mbps >= efficiency * mid * 0.9;
  };

  std::uint64_t completed = 0;
  for (std::uint64_t k = 0; hi - lo > kRefineStopMbps; ++k) {
    const double mid = (hi + lo) * 0.5;
    const RampLevel first = s.run_and_summarize(mid, probe_ms, refine_level(2 * k));
    s.result.refine_probes.push_back(first);
    if (first.indeterminate) break;
    if (passes(first, mid)) {
      lo = mid;
    } else {
      const RampLevel second = s.run_and_summarize(mid, probe_ms, refine_level(2 * k + 1));
      s.result.refine_probes.push_back(second);
      if (!second.indeterminate && passes(second, mid)) {
        lo = mid;
      } else {
        hi = mid;
      }
    }
    ++completed;
    if (completed >= cfg.refine_iters) break;
  }
  if (completed > 0) {
    s.result.capacity_refined = true;
    knee.capacity_mbps = lo;
  }
}

// Working rate and latency budget; returns the step index c: the highest ramp level offered at
// most the working rate, 0 when none.
std::size_t choose_working_rate(Session& s) {
  LoadResult& r = s.result;
  r.working_mbps = working_rate_mbps(s.cfg, r.knee, r.ramp);
  s.budget_ms = s.baseline_ms > 0.0 ? budget_over(s.baseline_ms) : 0.0;
  r.latency_budget_ms = s.budget_ms;
  std::size_t c = 0;
  for (std::size_t i = 0; i < r.ramp.size(); ++i) {
    if (r.ramp[i].offered_mbps <= r.working_mbps + kStepSlackMbps) c = i;
  }
  return c;
}

void initial_run(Session& s) { s.working = s.working_run(s.result.working_mbps, kInitialLevel, "initial"); }

// Steps down the ramp from level c while the working run is bloated, at most 5 times; returns the
// level index reached.
std::size_t step_down(Session& s, std::size_t c) {
  std::size_t i = c;
  for (;;) {
    if (!over_budget(s.working, s.budget_ms)) break;
    --i;
    s.result.working_mbps = s.result.ramp[i].offered_mbps;
    s.result.latency_backed_off = true;
    s.working = s.working_run(s.result.working_mbps, s.next_backoff_level(), "stepdown");
    if (c - i >= kMaxStepDowns || i == 0) break;
  }
  return i;
}

// Bisects between ramp levels i and i + 1 for the highest rate within the budget.
void bisect(Session& s, std::size_t i) {
  double lo = s.result.ramp[i].offered_mbps;
  double hi = s.result.ramp[i + 1].offered_mbps;
  for (int round = 0; round < kMaxBisections && hi - lo > kBisectStopMbps; ++round) {
    const double mid = (lo + hi) * 0.5;
    LevelOutcome o = s.working_run(mid, s.next_backoff_level(), "bisect");
    if (!over_budget(o, s.budget_ms)) {
      s.result.working_mbps = mid;
      s.working = std::move(o);
      lo = mid;
    } else {
      hi = mid;
    }
  }
}

void final_run(Session& s) {
  LoadResult& r = s.result;
  const LoadConfig& cfg = s.cfg;
  const std::uint64_t planned = s.count_for(r.working_mbps, cfg.work_duration_ms);
  s.working = s.run(r.working_mbps, planned, cfg.work_duration_ms, kFinalRunLevel);
  LevelOutcome& f = s.working;
  r.backoff_trace.push_back(backoff_probe(f, r.working_mbps, s.budget_ms, "final"));

  r.offered_count = planned;
  std::uint32_t duration_ms = cfg.work_duration_ms;
  std::uint64_t summary_count = planned;
  if (f.received.capped && f.received.max_seq != 0) {
    r.memory_capped = true;
    r.offered_count = f.received.max_seq;
    duration_ms = saturate32(saturate_u64(static_cast<double>(cfg.work_duration_ms) *
                                          static_cast<double>(f.received.max_seq) / static_cast<double>(planned)));
    summary_count = f.received.max_seq;
  }
  r.working_level = summarize_run(f, r.working_mbps, duration_ms, summary_count, s.datagram_bytes);
  // The bitmap form: the received set of a long fast run may be far smaller than its count.
  r.burst_model = fit_burst_loss(f.received, r.offered_count);
  r.received = std::move(f.received);
  r.rtt_seqs = std::move(f.rtt_seqs);
  r.rtt_ms = std::move(f.rtt_ms);
  r.timeline_duration_ms = duration_ms;
  r.timeline_window_ms = cfg.timeline_window_ms;
  // The command line refuses settings with more windows than the bound; any other caller gets the
  // first kMaxTimelineWindows windows rather than an exception.
  r.working_timeline = build_working_timeline(r.received, r.offered_count, r.rtt_seqs, r.rtt_ms, duration_ms,
                                              r.timeline_window_ms, &f.reordered, &f.duplicated,
                                              kMaxTimelineWindows);
  r.datagram_bytes = s.datagram_bytes;
  r.l1_overhead_bytes = kL1OverheadBytes;
  r.vlan_tagged = false;
}

}  // namespace

double median_rtt_ms(const std::vector<double>& rtt_ms) {
  if (rtt_ms.empty()) return 0.0;
  std::vector<double> v = rtt_ms;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

LoadResult run_load_session(const LoadConfig& cfg, std::uint32_t datagram_bytes, LoadTransport& transport) {
  Session s(cfg, datagram_bytes, transport);
  s.ladder = ramp_rates(cfg);
  bool confirmed = false;
  if (!s.ladder.empty()) {
    warm_up(s);
    confirmed = ramp_to_knee(s);
  }
  if (!confirmed) s.result.knee = detect_knee(s.result.ramp, s.baseline_ms, kSessionKnee);
  refine_capacity(s);
  const std::size_t c = choose_working_rate(s);
  initial_run(s);
  std::size_t i = c;
  if (s.budget_ms > 0.0 && c > 0) i = step_down(s, c);
  if (s.result.latency_backed_off && i + 1 < s.result.ramp.size() && s.budget_ms > 0.0) bisect(s, i);
  final_run(s);
  return std::move(s.result);
}

}  // namespace vt
