#include "agent/streaming_aggregator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analytics/confidence.hpp"
#include "analytics/event_detector.hpp"

namespace {

using json = nlohmann::json;
using vt::WindowAggregator;
using vt::WindowAggregatorConfig;

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kT0 = 1000000 * kMs;  // receiver clock when seq 1 arrives
constexpr std::uint64_t kS0 = 400000 * kMs;   // sender clock when seq 1 is sent

WindowAggregatorConfig make_config(std::uint32_t window_ms = 1000, std::uint32_t interval_ms = 100,
                                   std::uint32_t timeout_ms = 1000) {
  WindowAggregatorConfig c;
  c.window_ms = window_ms;
  c.stream_interval_ms = interval_ms;
  c.timeout_ms = timeout_ms;
  c.min_grace_ms = 0;
  c.ring_horizon_ms = 10000;
  c.from_agent_id = 2;
  c.to_agent_id = 1;
  c.reservoir_capacity = 10000;
  c.seed = 0x9e3779b97f4a7c15ULL;
  return c;
}

std::uint64_t recv_at(std::uint64_t seq, std::uint64_t interval_ms = 100) {
  return kT0 + (seq - 1) * interval_ms * kMs;
}
std::uint64_t sent_at(std::uint64_t seq, std::uint64_t interval_ms = 100) {
  return kS0 + (seq - 1) * interval_ms * kMs;
}

// Drives one aggregator the way the probe loop does: a pass (advance) every 10 ms of fake time,
// each probe handed over after the pass of its receive time.
struct Drive {
  WindowAggregator agg;
  std::vector<json> records;
  json summary;
  std::uint64_t now = 0;

  explicit Drive(const WindowAggregatorConfig& c = make_config()) : agg(c) {}

  void pass(std::uint64_t t) {
    now = std::max(now, t);
    for (auto& r : agg.advance(now)) records.push_back(std::move(r));
  }
  void until(std::uint64_t t) {
    if (now == 0) now = t;
    while (now + 10 * kMs < t) pass(now + 10 * kMs);
    pass(t);
  }
  void rx(std::uint64_t seq, std::uint64_t recv, std::uint64_t send, bool dup = false,
          bool reordered = false, std::uint64_t depth = 0) {
    until(recv);
    agg.on_stream_rx(seq, send, recv, dup, reordered, depth);
  }
  void end(std::uint64_t last_seq = 0) {
    for (auto& r : agg.finish(last_seq, summary)) records.push_back(std::move(r));
  }
  const json& window(std::uint64_t t_ms) const {
    for (const json& r : records) {
      if (r.at("t_ms").get<std::uint64_t>() == t_ms) return r;
    }
    static const json missing;
    ADD_FAILURE() << "no window record at t_ms " << t_ms;
    return missing;
  }
  // (t_ms of the carrying record, event) for every event of the given type.
  std::vector<std::pair<std::uint64_t, json>> events(const std::string& type) const {
    std::vector<std::pair<std::uint64_t, json>> out;
    for (const json& r : records) {
      for (const json& ev : r.at("events")) {
        if (ev.at("type") == type) out.emplace_back(r.at("t_ms").get<std::uint64_t>(), ev);
      }
    }
    return out;
  }
};

// Seqs first..last at their nominal times, minus the lost ones.
void stream(Drive& run, std::uint64_t first, std::uint64_t last, const std::set<std::uint64_t>& lost = {}) {
  for (std::uint64_t s = first; s <= last; ++s) {
    if (!lost.count(s)) run.rx(s, recv_at(s), sent_at(s));
  }
}

void expect_invariants(const WindowAggregator& a) {
  EXPECT_EQ(a.ge_steps, a.total_offered);
  EXPECT_EQ(a.total_offered, a.total_received + a.total_lost);
  EXPECT_EQ(a.total_offered, a.next_seq - 1);
  EXPECT_EQ(a.ge_lost, a.total_lost);
  if (!a.windows.empty()) {
    EXPECT_GE(a.windows.begin()->first, a.first_open_window);
  }
  if (!a.pending_received.empty()) {
    EXPECT_GE(*a.pending_received.begin(), a.next_seq);
    EXPECT_LE(*a.pending_received.rbegin(), a.max_seq);
  }
  EXPECT_EQ(a.ring_seq.size(), a.ring_recv_ns.size());
  EXPECT_EQ(a.ring_send_ns.size(), a.ring_recv_ns.size());
  EXPECT_EQ(a.lag_ring_t_ns.size(), a.lag_ring_ns.size());
}

void expect_increasing_windows(const std::vector<json>& records) {
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_LT(records[i - 1].at("t_ms").get<std::uint64_t>(), records[i].at("t_ms").get<std::uint64_t>());
  }
}

// Exact member set and JSON kinds: u unsigned, f floating, s string, b bool, o object, a array.
void expect_shape(const json& obj, const std::map<std::string, char>& shape, const std::string& where) {
  ASSERT_TRUE(obj.is_object()) << where;
  EXPECT_EQ(obj.size(), shape.size()) << where << ": " << obj.dump();
  for (const auto& [key, kind] : shape) {
    ASSERT_TRUE(obj.contains(key)) << where << " lacks " << key;
    const json& v = obj.at(key);
    bool ok = false;
    switch (kind) {
      case 'u': ok = v.is_number_unsigned(); break;
      case 'f': ok = v.is_number_float(); break;
      case 's': ok = v.is_string(); break;
      case 'b': ok = v.is_boolean(); break;
      case 'o': ok = v.is_object(); break;
      case 'a': ok = v.is_array(); break;
    }
    EXPECT_TRUE(ok) << where << "." << key << " has the wrong kind: " << v.dump();
  }
}

// ---------------------------------------------------------------------------------------------

TEST(WindowAggregator, CleanStreamClosesWindowsAsTheRunGoes) {
  Drive run;
  stream(run, 1, 50);
  // Windows close one window length plus the grace after their end: 0, 1 and 2 by 4.9 s.
  EXPECT_EQ(run.records.size(), 3u);
  run.end();
  ASSERT_EQ(run.records.size(), 5u);
  expect_increasing_windows(run.records);
  for (std::uint64_t w = 0; w < 5; ++w) {
    const json& r = run.records[w];
    EXPECT_EQ(r["t_ms"], w * 1000);
    EXPECT_EQ(r["duration_ms"], 1000u);
    EXPECT_EQ(r["from_agent_id"], 2u);
    EXPECT_EQ(r["to_agent_id"], 1u);
    EXPECT_EQ(r["expected"], 10u);
    EXPECT_EQ(r["received"], 10u);
    EXPECT_EQ(r["loss_pct"], 0.0);
    EXPECT_EQ(r["jitter_p95_ms"], 0.0);
    EXPECT_EQ(r["max_burst_loss_packets"], 0u);
    EXPECT_TRUE(r["events"].empty());
  }
  const json& s = run.summary;
  EXPECT_EQ(s["offered"], 50u);
  EXPECT_EQ(s["received"], 50u);
  EXPECT_EQ(s["missing"], 0u);
  EXPECT_EQ(s["loss"]["avg_loss_rate"], 0.0);
  EXPECT_EQ(s["loss"]["gilbert_elliott"]["burst_count"], 0u);
  EXPECT_EQ(s["loss"]["gilbert_elliott"]["mean_gap_len"], 50.0);
  EXPECT_EQ(s["loss"]["gilbert_elliott"]["p"], 0.0);
  EXPECT_EQ(s["loss"]["loss_samples"], 50u);
  EXPECT_DOUBLE_EQ(s["loss"]["loss_upper95_pct"].get<double>(), 6.0);  // 3 / 50
  EXPECT_EQ(s["jitter_ms"]["p99"], 0.0);
  expect_invariants(run.agg);
}

struct LossCase {
  const char* name;
  std::set<std::uint64_t> lost;
  std::uint32_t min_grace_ms;
  std::map<std::uint64_t, std::uint64_t> max_burst;  // t_ms -> max_burst_loss_packets
  // (t_ms of the carrying window, start_t_ms, duration_ms, packets)
  std::vector<std::vector<std::uint64_t>> bursts;
};

TEST(WindowAggregator, LossRunsAndBurstEvents) {
  const std::vector<LossCase> cases = {
      {"scattered", {5, 17, 33}, 0, {{0, 1}, {1000, 1}, {2000, 0}, {3000, 1}}, {}},
      {"run of 2", {11, 12}, 0, {{1000, 2}}, {}},
      {"burst of 4", {11, 12, 13, 14}, 0, {{0, 0}, {1000, 4}, {2000, 0}}, {{1000, 1000, 400, 4}}},
      // The run is counted across the boundary; its end (seq 23) is settled at 3.2 s, after
      // window 1 closed at 3.0 s, so the event of its first lost seq has nowhere to go...
      {"across a boundary", {19, 20, 21, 22}, 0, {{1000, 2}, {2000, 4}}, {}},
      // ...unless the grace keeps window 1 open long enough.
      {"across a boundary, long grace", {19, 20, 21, 22}, 2000, {{1000, 2}, {2000, 4}},
       {{1000, 1800, 400, 4}}},
      {"two bursts", {3, 4, 5, 31, 32, 33}, 0, {{0, 3}, {3000, 3}},
       {{0, 200, 300, 3}, {3000, 3000, 300, 3}}},
  };
  for (const LossCase& c : cases) {
    SCOPED_TRACE(c.name);
    WindowAggregatorConfig cfg = make_config();
    cfg.min_grace_ms = c.min_grace_ms;
    Drive run(cfg);
    stream(run, 1, 50, c.lost);
    run.until(recv_at(50) + 5000 * kMs);
    run.end();
    expect_increasing_windows(run.records);
    expect_invariants(run.agg);

    std::uint64_t expected = 0, received = 0;
    for (const json& r : run.records) {
      expected += r["expected"].get<std::uint64_t>();
      received += r["received"].get<std::uint64_t>();
    }
    EXPECT_EQ(expected, 50u);
    EXPECT_EQ(received, 50u - c.lost.size());
    EXPECT_EQ(run.summary["missing"], c.lost.size());
    for (const auto& [t_ms, burst] : c.max_burst) {
      EXPECT_EQ(run.window(t_ms)["max_burst_loss_packets"], burst) << "window " << t_ms;
    }
    const auto bursts = run.events("burst_loss");
    ASSERT_EQ(bursts.size(), c.bursts.size());
    for (std::size_t i = 0; i < bursts.size(); ++i) {
      const auto& [t_ms, ev] = bursts[i];
      EXPECT_EQ(t_ms, c.bursts[i][0]);
      EXPECT_EQ(ev, (json{{"type", "burst_loss"}, {"start_t_ms", c.bursts[i][1]},
                          {"duration_ms", c.bursts[i][2]}, {"loss_pct", 100.0},
                          {"packets", c.bursts[i][3]}}));
    }
  }
}

TEST(WindowAggregator, GilbertElliottCountersOfTheStream) {
  Drive run;
  stream(run, 1, 10, {4, 5});
  run.end();
  const json& s = run.summary;
  EXPECT_EQ(s["offered"], 10u);
  EXPECT_EQ(s["missing"], 2u);
  EXPECT_EQ(s["loss"]["avg_loss_rate"], 0.2);
  const json& ge = s["loss"]["gilbert_elliott"];
  EXPECT_EQ(ge["burst_count"], 1u);
  EXPECT_EQ(ge["mean_burst_len"], 2.0);
  EXPECT_EQ(ge["r"], 0.5);
  EXPECT_EQ(ge["loss_rate"], 0.2);
  EXPECT_EQ(ge["mean_gap_len"], 4.0);
  EXPECT_EQ(ge["p"], 1.0 / 7.0);
  EXPECT_EQ(s["loss"]["loss_upper95_pct"], vt::loss_estimate(2, 10).loss_upper95_pct);
  EXPECT_EQ(s["loss"]["loss_reliable"], false);
  EXPECT_TRUE(run.events("burst_loss").empty());
}

TEST(WindowAggregator, FirstProbeLateInTheStreamSetsTheBaseBack) {
  Drive run;
  run.rx(5, recv_at(5), sent_at(5));
  EXPECT_EQ(run.agg.base_ns, kT0);  // 4 intervals before seq 5 arrived
  run.until(kT0 + 1350 * kMs);      // deadlines of seqs 1-4 (1.0-1.3 s) have passed, seq 5's not
  EXPECT_EQ(run.agg.total_offered, 4u);
  EXPECT_EQ(run.agg.total_lost, 4u);
  run.until(kT0 + 1400 * kMs);
  EXPECT_EQ(run.agg.total_offered, 5u);
  EXPECT_EQ(run.agg.total_received, 1u);
  // Losses after the highest received seq are never settled by the deadline.
  run.until(kT0 + 9000 * kMs);
  EXPECT_EQ(run.agg.total_offered, 5u);
  run.end();
  const auto bursts = run.events("burst_loss");
  ASSERT_EQ(bursts.size(), 1u);
  EXPECT_EQ(bursts[0].second["start_t_ms"], 0u);
  EXPECT_EQ(bursts[0].second["packets"], 4u);
  EXPECT_EQ(run.summary["loss"]["gilbert_elliott"]["burst_count"], 1u);
  EXPECT_EQ(run.summary["loss"]["gilbert_elliott"]["p"], 0.0);  // no step from a received seq
  expect_invariants(run.agg);
}

TEST(WindowAggregator, ReorderDuplicatesAndJitter) {
  Drive run;
  // Window 0: 1, 2, 4, 3 (reordered, depth 1), 3 again (duplicate), 5..10.
  run.rx(1, kT0, sent_at(1));
  run.rx(2, kT0 + 100 * kMs, sent_at(2));
  run.rx(4, kT0 + 300 * kMs, sent_at(4));
  run.rx(3, kT0 + 310 * kMs, sent_at(3), false, true, 1);
  run.rx(3, kT0 + 320 * kMs, sent_at(3), true, false, 0);
  for (std::uint64_t s = 5; s <= 10; ++s) run.rx(s, recv_at(s), sent_at(s));
  // Window 1: 12 arrives after 17 (depth 5); window 2: 23 after 25 (depth 2).
  const std::vector<std::uint64_t> order = {11, 13, 14, 15, 16, 17, 12, 18, 19, 20,
                                            21, 22, 24, 25, 23, 26, 27, 28, 29, 30};
  std::uint64_t highest = 10;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const std::uint64_t s = order[i];
    const bool reordered = s < highest;
    run.rx(s, recv_at(11 + i), sent_at(s), false, reordered, reordered ? highest - s : 0);
    highest = std::max(highest, s);
  }
  // Seq 5 again at 3.5 s, long after its window closed: counted in the earliest open window (2).
  run.until(kT0 + 3500 * kMs);
  run.agg.on_stream_rx(5, sent_at(5), kT0 + 3500 * kMs, true, false, 0);
  run.end();

  const json& w0 = run.window(0);
  EXPECT_EQ(w0["received"], 10u);
  EXPECT_EQ(w0["reorder_pct"], 10.0);
  EXPECT_EQ(w0["duplicate_pct"], 10.0);
  // Jitter: 3 after 4 took 10 ms but was sent 100 ms earlier (110); 5 after 3 took 90 ms and
  // was sent 200 ms later (110); the duplicate gives no sample and moves no stamp.
  EXPECT_DOUBLE_EQ(w0["jitter_p95_ms"].get<double>(), 110.0);
  EXPECT_EQ(run.window(1000)["reorder_pct"], 10.0);
  EXPECT_EQ(run.window(1000)["duplicate_pct"], 0.0);
  EXPECT_EQ(run.window(2000)["reorder_pct"], 10.0);
  EXPECT_EQ(run.window(2000)["duplicate_pct"], 10.0);  // the late duplicate of seq 5
  const json& s = run.summary;
  EXPECT_EQ(s["reorder_total"], 3u);
  EXPECT_EQ(s["reorder_depth_max"], 5u);
  EXPECT_EQ(s["duplicate_total"], 2u);
  EXPECT_EQ(s["offered"], 30u);
  EXPECT_EQ(s["missing"], 0u);
  expect_invariants(run.agg);
}

TEST(WindowAggregator, LateArrivalDoesNotUndoItsLoss) {
  Drive run;
  stream(run, 1, 25, {5});
  // Seq 5 was settled as lost at 1.4 s and window 0 closed at 2 s.
  run.rx(5, kT0 + 2510 * kMs, sent_at(5), false, true, 20);
  run.end();
  EXPECT_EQ(run.summary["missing"], 1u);
  EXPECT_EQ(run.window(0)["expected"], 10u);
  EXPECT_EQ(run.window(0)["received"], 9u);
  EXPECT_EQ(run.window(1000)["reorder_pct"], 10.0);  // the earliest open window at 2.51 s
  EXPECT_EQ(run.summary["reorder_total"], 1u);
}

TEST(WindowAggregator, FarAheadGuard) {
  {
    // Before the base exists, only seqs up to 1 + 2^20 are believed.
    struct GuardCase { std::uint64_t seq; bool admitted; };
    for (const GuardCase c : {GuardCase{1048577, true}, GuardCase{1048578, false},
                              GuardCase{2000000, false}}) {
      WindowAggregator a(make_config());
      a.on_stream_rx(c.seq, sent_at(1), kT0, false, false, 0);
      EXPECT_EQ(a.has_base, c.admitted) << c.seq;
      EXPECT_EQ(a.ring_seq.size(), c.admitted ? 1u : 0u) << c.seq;
      EXPECT_EQ(a.max_seq, c.admitted ? c.seq : 0u) << c.seq;
      EXPECT_EQ(a.windows.size(), c.admitted ? 1u : 0u) << c.seq;
    }
  }
  {
    // With a base, the limit is one interval past the time elapsed since the base: 2,000,000 ms
    // after seq 1 (1 ms apart), seq 2,000,002 could have been sent, seq 2,000,003 not yet.
    struct GuardCase { std::uint64_t seq; bool admitted; };
    for (const GuardCase c : {GuardCase{2000002, true}, GuardCase{2000003, false}}) {
      WindowAggregator a(make_config(1000, 1, 1000));
      a.on_stream_rx(1, sent_at(1, 1), kT0, false, false, 0);
      a.on_stream_rx(c.seq, sent_at(c.seq, 1), kT0 + 2000000 * kMs, false, false, 0);
      EXPECT_EQ(a.max_seq, c.admitted ? c.seq : 1u) << c.seq;
      EXPECT_EQ(a.ring_seq.size(), c.admitted ? 2u : 1u) << c.seq;
    }
  }
  {
    // An ignored first probe leaves the aggregator waiting for a plausible one.
    Drive run;
    run.rx(2000000, kT0 - 50 * kMs, sent_at(1));
    stream(run, 1, 5);
    run.end();
    EXPECT_EQ(run.summary["offered"], 5u);
    EXPECT_EQ(run.summary["missing"], 0u);
    EXPECT_EQ(run.agg.base_ns, kT0);
  }
  {
    // With a base, a seq far ahead is believed once it could have been sent by now; the
    // catch-up then settles seqs at once, deadline or not (none is due with a 2000 s timeout),
    // until the unsettled span is 2^20 seqs.
    WindowAggregator a(make_config(1000, 1, 2000000));
    a.on_stream_rx(1, sent_at(1, 1), kT0, false, false, 0);
    a.on_stream_rx(1100000, sent_at(1100000, 1), kT0 + 1000000 * kMs, false, false, 0);
    EXPECT_EQ(a.max_seq, 1u);
    a.on_stream_rx(1100000, sent_at(1100000, 1), kT0 + 1100000 * kMs, false, false, 0);
    EXPECT_EQ(a.max_seq, 1100000u);
    const auto records = a.advance(kT0 + 1100000 * kMs);
    EXPECT_EQ(a.next_seq, 1100000u - (1u << 20));
    EXPECT_EQ(a.total_offered, 1100000u - (1u << 20) - 1);
    EXPECT_EQ(a.total_received, 1u);
    EXPECT_TRUE(records.empty());  // the grace is 2000 s
    expect_invariants(a);
    json summary;
    EXPECT_EQ(a.finish(0, summary).size(), 1100u);
    EXPECT_EQ(summary["offered"], 1100000u);
    EXPECT_EQ(summary["missing"], 1099998u);
  }
}

TEST(WindowAggregator, LongStreamIntervalDoesNotCloseFarWindowsAtOnce) {
  // An interval of 4e9 ms (from a peer's Hello) puts seq 5000 at a saturated window index; its
  // close time saturates too instead of wrapping to the past.
  Drive run(make_config(1000, 4000000000u, 1000));
  run.rx(1, kT0, kS0);
  run.rx(5000, kT0 + 10 * kMs, kS0 + 10 * kMs);
  run.until(kT0 + 10000 * kMs);
  ASSERT_EQ(run.records.size(), 1u);  // window 0 only
  EXPECT_EQ(run.records[0]["received"], 1u);
  EXPECT_EQ(run.agg.windows.size(), 1u);
  EXPECT_EQ(run.agg.total_offered, 1u);  // seq 2 is due in 46 days
  EXPECT_EQ(run.agg.first_open_window, 1u);
  run.end();
  expect_increasing_windows(run.records);
  EXPECT_EQ(run.summary["offered"], 5000u);
  EXPECT_EQ(run.summary["missing"], 4998u);
  expect_invariants(run.agg);
}

TEST(WindowAggregator, SeqZeroCountsInWindowsButNeverPending) {
  Drive run;
  run.rx(0, kT0, sent_at(1));
  EXPECT_TRUE(run.agg.has_base);
  EXPECT_EQ(run.agg.base_ns, kT0);  // seq 0 is placed as seq 1
  EXPECT_TRUE(run.agg.pending_received.empty());
  EXPECT_EQ(run.agg.max_seq, 0u);
  EXPECT_EQ(run.agg.ring_seq.size(), 1u);
  run.rx(0, kT0 + 100 * kMs, sent_at(2), false, true, 0);
  run.end();
  ASSERT_EQ(run.records.size(), 1u);
  EXPECT_EQ(run.records[0]["expected"], 0u);
  EXPECT_EQ(run.records[0]["received"], 0u);
  EXPECT_EQ(run.records[0]["reorder_pct"], 0.0);  // nothing received into the window
  EXPECT_EQ(run.summary["offered"], 0u);
  EXPECT_EQ(run.summary["reorder_total"], 1u);
  EXPECT_EQ(run.agg.jitter_reservoir.seen, 1u);
}

// ---------------------------------------------------------------------------------------------
// Micro-outages

struct GapCase {
  const char* name;
  bool lost_in_gap;    // seqs 21-27 lost (a hole in the seqs)
  bool sender_paused;  // the sender stopped for 700 ms after seq 20
  bool bunched;        // seqs 21-27 all taken off the socket at 2.65 s
  bool lag;            // a 800 ms scheduler lag recorded at 2.65 s
  std::uint64_t outage_ms;  // duration of the reported outage, 0 for none
};

TEST(WindowAggregator, ReceiveGapsExplainedOrReported) {
  const std::uint64_t late = kT0 + 2650 * kMs;
  const std::vector<GapCase> cases = {
      {"real outage", true, false, false, false, 800},
      {"sender pause", false, true, false, false, 0},
      {"scheduler lag", false, false, true, true, 0},
      {"late arrivals without a lag record", false, false, true, false, 750},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Drive run;
    stream(run, 1, 20);
    const std::uint64_t shift = c.sender_paused ? 700 * kMs : 0;
    for (std::uint64_t s = 21; s <= 150; ++s) {
      if (c.lost_in_gap && s <= 27) continue;
      std::uint64_t recv = recv_at(s) + shift;
      if (c.bunched && s <= 27) recv = late + (s - 21) * 1000;
      if (c.lag && s == 21) {
        run.until(late);
        run.agg.on_scheduler_lag(800.0, late);
      }
      run.rx(s, recv, sent_at(s) + shift);
    }
    run.end();
    expect_increasing_windows(run.records);
    EXPECT_EQ(run.summary["missing"], c.lost_in_gap ? 7u : 0u);
    const auto outages = run.events("micro_outage");
    if (c.outage_ms == 0) {
      EXPECT_TRUE(outages.empty());
      continue;
    }
    // Found again at every close while the 10 s rings hold it, reported once, in window 1
    // (the window of seq 20, the last one before the gap).
    ASSERT_EQ(outages.size(), 1u);
    EXPECT_EQ(outages[0].first, 1000u);
    EXPECT_EQ(outages[0].second["start_seq"], 20u);
    EXPECT_EQ(outages[0].second["start_t_ms"], 2000u);
    EXPECT_EQ(outages[0].second["duration_ms"], c.outage_ms);
  }
}

TEST(WindowAggregator, OutageTouchingTheReportedOneIsDropped) {
  // Gaps 20 -> 28 (1.9 s -> 2.7 s) and then -> 36 (3.5 s); with one arrival between them the
  // second starts exactly where the first ends, with two arrivals 1 ms apart it starts 1 ms later.
  for (const bool second_arrival : {false, true}) {
    SCOPED_TRACE(second_arrival);
    Drive run;
    stream(run, 1, 20);
    run.rx(28, recv_at(28), sent_at(28));
    if (second_arrival) run.rx(29, recv_at(28) + 1 * kMs, sent_at(29));
    stream(run, 36, 60);
    run.end();
    const auto outages = run.events("micro_outage");
    ASSERT_EQ(outages.size(), second_arrival ? 2u : 1u);
    EXPECT_EQ(outages[0].second["start_t_ms"], 2000u);
    if (second_arrival) {
      EXPECT_EQ(outages[1].first, 2000u);  // window of seq 29
      EXPECT_EQ(outages[1].second["start_t_ms"], 2801u);
      EXPECT_EQ(outages[1].second["duration_ms"], 799u);
    }
  }
}

TEST(WindowAggregator, OutagePassOnlyTouchesAWindowToAddAnOutage) {
  WindowAggregator a(make_config());
  a.detect_ring_outages(0);  // empty rings
  EXPECT_TRUE(a.windows.empty());
  for (std::uint64_t s = 1; s <= 20; ++s) a.on_stream_rx(s, sent_at(s), recv_at(s), false, false, 0);
  a.detect_ring_outages(9);  // no gap in the rings
  EXPECT_EQ(a.windows.count(9), 0u);
  EXPECT_EQ(a.last_outage_end_ns, 0u);
  a.on_stream_rx(28, sent_at(28), recv_at(28), false, false, 0);  // 800 ms gap over a seq hole
  a.detect_ring_outages(0);  // the outage belongs to window 1: not yet
  EXPECT_TRUE(a.windows.at(0).events.empty());
  a.detect_ring_outages(9);
  ASSERT_EQ(a.windows.count(9), 1u);
  ASSERT_EQ(a.windows.at(9).events.size(), 1u);
  EXPECT_EQ(a.windows.at(9).events[0]["start_seq"], 20u);
  EXPECT_EQ(a.last_outage_end_ns, kT0 + 2800 * kMs);
  a.detect_ring_outages(10);  // reported already
  EXPECT_EQ(a.windows.count(10), 0u);
}

// The window-by-window rule, run literally: detect over the rings and filter for each window.
std::vector<json> close_all_window_by_window(WindowAggregator& a, std::uint64_t now) {
  auto vec = [](const std::deque<std::uint64_t>& d) { return std::vector<std::uint64_t>(d.begin(), d.end()); };
  std::vector<json> out;
  a.resolve_due(now);
  while (!a.windows.empty()) {
    auto it = a.windows.begin();
    const std::uint64_t b = it->first;
    if (!a.ring_recv_ns.empty()) {
      const auto found = vt::detect_micro_outages(vec(a.ring_recv_ns), vec(a.ring_send_ns), vec(a.ring_seq),
                                                  vec(a.lag_ring_t_ns), vec(a.lag_ring_ns), a.base_ns,
                                                  a.config.stream_interval_ms);
      for (const json& ev : found) {
        const double s = ev.value("start_t_ms", 0.0);
        const std::uint64_t start = a.base_ns + static_cast<std::uint64_t>(s * 1e6);
        if (start <= a.last_outage_end_ns) continue;
        const std::uint64_t seq = ev.value("start_seq", std::uint64_t{0});
        const std::uint64_t w =
            seq != 0 ? a.window_index_for_seq(seq) : static_cast<std::uint64_t>(s) / a.config.window_ms;
        if (w > b) continue;
        it->second.events.push_back(ev);
        a.last_outage_end_ns = start + static_cast<std::uint64_t>(ev.value("duration_ms", 0.0) * 1e6);
      }
    }
    out.push_back(a.emit_window(b, it->second));
    a.windows.erase(it);
    a.first_open_window = b + 1;
  }
  return out;
}

TEST(WindowAggregator, ClosingManyWindowsAtOnceMatchesTheWindowByWindowRule) {
  // One seq per window, a long ring, gaps, holes, seqs far ahead (outages whose own window is
  // later than the windows closing first) and some explaining lags; everything closes at once.
  WindowAggregatorConfig cfg = make_config(100, 100, 1000);
  cfg.ring_horizon_ms = 600000;
  WindowAggregator batch(cfg), literal(cfg);
  std::mt19937_64 rng(7);
  std::uint64_t t = kT0, seq = 1;
  for (int i = 0; i < 400; ++i) {
    const std::uint64_t kind = rng() % 20;
    std::uint64_t arrival_seq = seq;
    if (kind == 0) arrival_seq = seq + 40 + rng() % 200;             // far ahead
    else if (kind == 1 && seq > 20) arrival_seq = seq - 1 - rng() % 15;  // late
    else if (kind < 5) seq += 1 + rng() % 6;                              // hole
    t += (kind >= 5 && kind < 9) ? (300 + rng() % 700) * kMs : 100 * kMs;
    const std::uint64_t send = rng() % 10 == 0 ? 0 : sent_at(std::max<std::uint64_t>(arrival_seq, 1));
    const double lag_ms = static_cast<double>(300 + rng() % 3 * 300);
    for (WindowAggregator* a : {&batch, &literal}) {
      if (kind == 9) a->on_scheduler_lag(lag_ms, t);
      a->on_stream_rx(arrival_seq, send, t, false, false, 0);
    }
    if (arrival_seq == seq) ++seq;
  }
  const std::uint64_t now = t + 3600000 * kMs;
  const std::vector<json> fast = batch.advance(now);
  const std::vector<json> slow = close_all_window_by_window(literal, now);
  ASSERT_EQ(fast.size(), slow.size());
  std::size_t outages = 0;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    ASSERT_EQ(fast[i], slow[i]) << "record " << i;
    for (const json& ev : fast[i]["events"]) outages += ev["type"] == "micro_outage";
  }
  EXPECT_GE(outages, 10u);
  EXPECT_EQ(batch.last_outage_end_ns, literal.last_outage_end_ns);
}

// ---------------------------------------------------------------------------------------------
// finish

TEST(WindowAggregator, FinishSettlesUpToTheHighestReceivedOrLastSeq) {
  struct FinishCase { std::uint64_t last_seq; std::uint64_t offered, missing; bool burst; };
  for (const FinishCase c : {FinishCase{0, 7, 0, false}, FinishCase{5, 7, 0, false},
                             FinishCase{10, 10, 3, true}}) {
    SCOPED_TRACE(c.last_seq);
    Drive run;
    stream(run, 1, 7);  // 8-10 sent but still in flight at the end
    run.end(c.last_seq);
    EXPECT_EQ(run.summary["offered"], c.offered);
    EXPECT_EQ(run.summary["missing"], c.missing);
    EXPECT_EQ(run.agg.loss_run, 0u);
    const auto bursts = run.events("burst_loss");
    ASSERT_EQ(bursts.size(), c.burst ? 1u : 0u);
    if (c.burst) {
      EXPECT_EQ(bursts[0].first, 0u);
      EXPECT_EQ(bursts[0].second["start_t_ms"], 700u);
      EXPECT_EQ(bursts[0].second["duration_ms"], 300u);
      EXPECT_EQ(bursts[0].second["packets"], 3u);
    }
    EXPECT_TRUE(run.agg.windows.empty());
    expect_invariants(run.agg);
  }
  {
    // A tail run whose own window closed goes into the earliest open window.
    Drive run;
    stream(run, 1, 15);
    run.until(kT0 + 3500 * kMs);  // windows 0 and 1 are closed
    ASSERT_EQ(run.records.size(), 2u);
    run.end(25);
    const auto bursts = run.events("burst_loss");
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].first, 2000u);
    EXPECT_EQ(bursts[0].second["start_t_ms"], 1500u);
    EXPECT_EQ(bursts[0].second["packets"], 10u);
    EXPECT_EQ(run.window(2000)["expected"], 10u);
    EXPECT_EQ(run.window(2000)["loss_pct"], 100.0);
  }
}

TEST(WindowAggregator, RunWithoutStreamProbes) {
  {
    Drive run;
    run.until(kT0 + 5000 * kMs);
    run.end();
    EXPECT_TRUE(run.records.empty());
    const json& s = run.summary;
    EXPECT_EQ(s["offered"], 0u);
    EXPECT_EQ(s["loss"]["avg_loss_rate"], 0.0);
    for (const char* k : {"p", "r", "loss_rate", "mean_burst_len", "mean_gap_len"}) {
      EXPECT_EQ(s["loss"]["gilbert_elliott"][k], 0.0) << k;
    }
    EXPECT_EQ(s["loss"]["gilbert_elliott"]["burst_count"], 0u);
    EXPECT_EQ(s["loss"]["loss_upper95_pct"], 0.0);
    for (const char* k : {"p50", "p90", "p95", "p99", "max"}) EXPECT_EQ(s["rtt_ms"][k], 0.0) << k;
    EXPECT_EQ(s["rtt_ms"]["sample_count"], 0u);
    for (const char* k : {"rtt_p95_reliable", "rtt_p99_reliable", "loss_reliable"}) {
      EXPECT_EQ(s["reliability"][k], false) << k;
    }
  }
  {
    // Echo replies only: the first reply sets the base and the RTT windows are emitted.
    Drive run;
    run.until(kT0 + 100 * kMs);
    run.agg.on_echo_rtt(10.0, kT0 + 100 * kMs);
    run.until(kT0 + 1600 * kMs);
    run.agg.on_echo_rtt(20.0, kT0 + 1600 * kMs);
    run.until(kT0 + 2600 * kMs);
    run.agg.on_echo_rtt(30.0, kT0 + 2600 * kMs);
    run.until(kT0 + 9000 * kMs);
    EXPECT_TRUE(run.records.empty());  // nothing closes without a base
    run.end();
    ASSERT_EQ(run.records.size(), 3u);
    for (std::uint64_t w = 0; w < 3; ++w) {
      EXPECT_EQ(run.records[w]["t_ms"], w * 1000);
      EXPECT_EQ(run.records[w]["rtt_p50_ms"], 10.0 * (w + 1));
      EXPECT_EQ(run.records[w]["expected"], 0u);
      EXPECT_EQ(run.records[w]["loss_pct"], 0.0);
    }
    EXPECT_EQ(run.summary["offered"], 0u);
    EXPECT_EQ(run.summary["rtt_ms"]["p50"], 20.0);
    EXPECT_EQ(run.summary["rtt_ms"]["max"], 30.0);
    EXPECT_EQ(run.summary["rtt_ms"]["sample_count"], 3u);
  }
}

TEST(WindowAggregator, EarlyRttsLandInWindowsOnceTheBaseIsSet) {
  Drive run;
  run.agg.on_echo_rtt(5.0, kT0 + 50 * kMs);
  run.agg.on_echo_rtt(7.0, kT0 + 1250 * kMs);
  EXPECT_EQ(run.agg.early_rtts.size(), 2u);
  // Seq 13 at 1.3 s puts the base at 0.1 s: the first RTT is before it (window 0), the second
  // 1.15 s after it (window 1).
  run.rx(13, kT0 + 1300 * kMs, sent_at(13));
  EXPECT_TRUE(run.agg.early_rtts.empty());
  EXPECT_EQ(run.agg.base_ns, kT0 + 100 * kMs);
  run.end();
  EXPECT_EQ(run.window(0)["rtt_max_ms"], 5.0);
  EXPECT_EQ(run.window(1000)["rtt_p99_ms"], 7.0);
  EXPECT_EQ(run.summary["rtt_ms"]["sample_count"], 2u);

  // The early buffer is bounded; what does not fit still reaches the reservoir.
  WindowAggregator a(make_config());
  for (int i = 0; i < 65536 + 10; ++i) a.on_echo_rtt(1.0, kT0 + static_cast<std::uint64_t>(i));
  EXPECT_EQ(a.early_rtts.size(), 65536u);
  EXPECT_EQ(a.rtt_reservoir.seen, 65546u);
}

TEST(WindowAggregator, RecordShapes) {
  Drive run;
  for (std::uint64_t s = 1; s <= 30; ++s) {
    if (s == 4 || s == 5 || s == 6) continue;
    run.rx(s, recv_at(s) + (s % 3) * kMs, sent_at(s), false, false, 0);
    run.agg.on_echo_rtt(20.0 + static_cast<double>(s % 7), recv_at(s) + 2 * kMs);
    run.agg.on_scheduler_lag(0.0, recv_at(s));
  }
  run.end();
  ASSERT_FALSE(run.records.empty());
  const std::map<std::string, char> window_shape = {
      {"schema", 's'}, {"sample_type", 's'}, {"from_agent_id", 'u'}, {"to_agent_id", 'u'},
      {"t_ms", 'u'}, {"duration_ms", 'u'}, {"expected", 'u'}, {"received", 'u'},
      {"loss_pct", 'f'}, {"rtt_p50_ms", 'f'}, {"rtt_p95_ms", 'f'}, {"rtt_p99_ms", 'f'},
      {"rtt_max_ms", 'f'}, {"jitter_p95_ms", 'f'}, {"max_burst_loss_packets", 'u'},
      {"reorder_pct", 'f'}, {"duplicate_pct", 'f'}, {"events", 'a'}};
  for (const json& r : run.records) expect_shape(r, window_shape, "window_summary");
  const json& w0 = run.records[0];
  EXPECT_EQ(w0["schema"], "vantorel.window_summary.v2");
  EXPECT_EQ(w0["sample_type"], "window_summary");
  EXPECT_NE(w0.dump().find("\"reorder_pct\":0.0"), std::string::npos) << w0.dump();
  // Seqs 4-6 lost: the burst (added when seq 7 was settled), then the 400 ms receive gap
  // (added when the window closed).
  ASSERT_EQ(w0["events"].size(), 2u);
  EXPECT_EQ(w0["events"][0]["type"], "burst_loss");
  expect_shape(w0["events"][0],
               {{"type", 's'}, {"start_t_ms", 'u'}, {"duration_ms", 'u'}, {"loss_pct", 'f'}, {"packets", 'u'}},
               "burst_loss");
  EXPECT_EQ(w0["events"][1]["type"], "micro_outage");
  expect_shape(w0["events"][1],
               {{"type", 's'}, {"start_t_ms", 'u'}, {"start_seq", 'u'}, {"duration_ms", 'u'}, {"loss_pct", 'f'}},
               "micro_outage");

  const json& s = run.summary;
  expect_shape(s,
               {{"schema", 's'}, {"sample_type", 's'}, {"from_agent_id", 'u'}, {"to_agent_id", 'u'},
                {"offered", 'u'}, {"received", 'u'}, {"missing", 'u'}, {"loss", 'o'},
                {"rtt_ms", 'o'}, {"jitter_ms", 'o'}, {"scheduler_lag_ms", 'o'},
                {"reorder_total", 'u'}, {"reorder_depth_max", 'u'}, {"duplicate_total", 'u'},
                {"reliability", 'o'}},
               "stream_summary");
  EXPECT_EQ(s["schema"], "vantorel.stream_summary.v1");
  EXPECT_EQ(s["sample_type"], "stream_summary");
  EXPECT_EQ(s["from_agent_id"], 2u);
  EXPECT_EQ(s["to_agent_id"], 1u);
  expect_shape(s["loss"],
               {{"avg_loss_rate", 'f'}, {"gilbert_elliott", 'o'}, {"loss_samples", 'u'},
                {"loss_upper95_pct", 'f'}, {"loss_reliable", 'b'}},
               "loss");
  expect_shape(s["loss"]["gilbert_elliott"],
               {{"p", 'f'}, {"r", 'f'}, {"loss_rate", 'f'}, {"mean_burst_len", 'f'},
                {"mean_gap_len", 'f'}, {"burst_count", 'u'}},
               "gilbert_elliott");
  expect_shape(s["rtt_ms"],
               {{"p50", 'f'}, {"p90", 'f'}, {"p95", 'f'}, {"p99", 'f'}, {"max", 'f'}, {"sample_count", 'u'}},
               "rtt_ms");
  expect_shape(s["jitter_ms"], {{"p50", 'f'}, {"p95", 'f'}, {"p99", 'f'}}, "jitter_ms");
  expect_shape(s["scheduler_lag_ms"], {{"p95", 'f'}, {"p99", 'f'}}, "scheduler_lag_ms");
  expect_shape(s["reliability"],
               {{"rtt_sample_count", 'u'}, {"rtt_p95_reliable", 'b'}, {"rtt_p99_reliable", 'b'},
                {"loss_reliable", 'b'}},
               "reliability");
  EXPECT_NE(s.dump().find("\"p95\":0.0"), std::string::npos) << s.dump();  // lags all 0.0
}

TEST(WindowAggregator, ConfigurationEdges) {
  {
    // window_ms 0 means 1000 ms; stream_interval_ms 0 spaces seqs 1 ms apart while event times
    // and the jitter fallback use 0.
    Drive run(make_config(0, 0, 0));
    for (std::uint64_t s = 1; s <= 1500; ++s) {
      if (s >= 100 && s <= 104) continue;
      run.rx(s, recv_at(s, 1), 0);
    }
    run.end();
    ASSERT_EQ(run.records.size(), 2u);
    EXPECT_EQ(run.records[0]["duration_ms"], 1000u);
    EXPECT_EQ(run.records[1]["t_ms"], 1000u);
    EXPECT_EQ(run.records[0]["expected"], 1000u);
    EXPECT_EQ(run.records[1]["expected"], 500u);
    EXPECT_DOUBLE_EQ(run.records[1]["jitter_p95_ms"].get<double>(), 1.0);  // 1 ms apart, nominal 0
    const auto bursts = run.events("burst_loss");
    ASSERT_EQ(bursts.size(), 1u);
    EXPECT_EQ(bursts[0].second["start_t_ms"], 0u);
    EXPECT_EQ(bursts[0].second["duration_ms"], 0u);
    EXPECT_EQ(bursts[0].second["packets"], 5u);
  }
  {
    // timeout_ms 0: a seq is settled as soon as its nominal time has passed, and a window closes
    // right after its end (min_grace_ms 0).
    Drive run(make_config(1000, 100, 0));
    stream(run, 1, 12, {3});
    EXPECT_EQ(run.agg.total_offered, 11u);  // seq 12 arrived after the pass of its nominal time
    EXPECT_EQ(run.agg.total_lost, 1u);
    ASSERT_EQ(run.records.size(), 1u);
    run.until(recv_at(21) + 1 * kMs);
    EXPECT_EQ(run.records.size(), 2u);
  }
}

TEST(WindowAggregator, RingsKeepTheirHorizonAndTheNewestEntries) {
  WindowAggregator a(make_config());
  a.on_stream_rx(1, sent_at(1), kT0, false, false, 0);
  a.on_stream_rx(2, sent_at(2), kT0 + 20000 * kMs, false, false, 0);
  a.on_stream_rx(3, sent_at(3), kT0 + 40000 * kMs, false, false, 0);
  EXPECT_EQ(std::vector<std::uint64_t>(a.ring_seq.begin(), a.ring_seq.end()),
            (std::vector<std::uint64_t>{2, 3}));
  a.on_stream_rx(4, sent_at(4), kT0 + 45000 * kMs, false, false, 0);
  a.on_stream_rx(5, sent_at(5), kT0 + 50000 * kMs, false, false, 0);
  EXPECT_EQ(std::vector<std::uint64_t>(a.ring_seq.begin(), a.ring_seq.end()),
            (std::vector<std::uint64_t>{3, 4, 5}));  // 10 s back is still inside

  a.on_scheduler_lag(2.5, kT0);
  a.on_scheduler_lag(1.0, kT0 + 20000 * kMs);
  ASSERT_EQ(a.lag_ring_ns.size(), 1u);
  EXPECT_EQ(a.lag_ring_ns.front(), 1000000u);
  EXPECT_EQ(a.lag_ring_t_ns.front(), kT0 + 20000 * kMs);
  a.on_scheduler_lag(0.5, kT0 + 25000 * kMs);
  EXPECT_EQ(a.lag_ring_ns.size(), 2u);
  EXPECT_EQ(a.lag_reservoir.seen, 3u);
}

// ---------------------------------------------------------------------------------------------
// Reservoir

TEST(Reservoir, BoundedSampleWithMaxOutside) {
  vt::Reservoir r(100, 42);
  r.add(1000.0);
  for (int i = 0; i < 100000; ++i) r.add(static_cast<double>(i % 500));
  EXPECT_EQ(r.samples.size(), 100u);
  EXPECT_EQ(r.seen, 100001u);
  EXPECT_EQ(r.max, 1000.0);
  EXPECT_TRUE(r.has_max);
  EXPECT_LE(r.quantile(1.0), 499.0);  // 1000 was almost surely replaced; max keeps it anyway

  vt::Reservoir one(0, 1);
  EXPECT_EQ(one.capacity, 1u);
  one.add(3.0);
  one.add(4.0);
  EXPECT_EQ(one.samples.size(), 1u);
  EXPECT_EQ(vt::Reservoir(5, 1).quantile(0.5), 0.0);
}

TEST(Reservoir, SameSeedSameSampleAndAnUnbiasedOne) {
  auto fill = [](std::uint64_t seed) {
    vt::Reservoir r(1000, seed);
    for (int i = 0; i < 100000; ++i) r.add(static_cast<double>(i));
    return r;
  };
  const vt::Reservoir a = fill(0x9e3779b97f4a7c15ULL), b = fill(0x9e3779b97f4a7c15ULL);
  const vt::Reservoir c = fill(0x9e3779b97f4a7c15ULL ^ 0x1111);
  EXPECT_EQ(a.samples, b.samples);
  EXPECT_NE(a.samples, c.samples);
  // A uniform sample of 0..99999: the mean is near 50000 and late values are kept too.
  double sum = 0;
  for (double x : a.samples) sum += x;
  EXPECT_NEAR(sum / 1000.0, 50000.0, 5000.0);
  EXPECT_GT(a.quantile(0.99), 90000.0);
  EXPECT_LT(a.quantile(0.01), 10000.0);
}

TEST(Reservoir, StreamSummaryCountsEveryRttButSamplesCapacity) {
  WindowAggregator a(make_config());
  for (int i = 0; i < 20000; ++i) {
    a.on_echo_rtt(i == 12345 ? 999.0 : 10.0 + (i % 100) * 0.1, kT0 + static_cast<std::uint64_t>(i) * kMs);
  }
  EXPECT_EQ(a.rtt_reservoir.samples.size(), 10000u);
  json summary;
  a.finish(0, summary);
  EXPECT_EQ(summary["rtt_ms"]["sample_count"], 20000u);
  EXPECT_EQ(summary["reliability"]["rtt_sample_count"], 20000u);
  EXPECT_EQ(summary["rtt_ms"]["max"], 999.0);
  EXPECT_EQ(summary["reliability"]["rtt_p99_reliable"], true);
  EXPECT_EQ(summary["reliability"]["loss_reliable"], false);
}

}  // namespace
