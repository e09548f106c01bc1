#include "load/load_session.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// 12500 bytes (10^5 bits) on the wire: r Mbps is 10 x r packets a second, and k packets in 1 s
// deliver k / 10 Mbps exactly.
constexpr std::uint32_t kDatagram = 12434;

struct Call {
  double mbps;
  std::uint64_t count;
  std::uint32_t dwell_ms;
  std::uint16_t level;
};

// Answers every run from a script and records the calls.
class FakeTransport : public vt::LoadTransport {
 public:
  using Script = std::function<vt::LevelOutcome(const Call&)>;
  explicit FakeTransport(Script script) : script_(std::move(script)) {}

  vt::LevelOutcome run_level(double mbps, std::uint64_t count, std::uint32_t dwell_ms, std::uint16_t level) override {
    calls.push_back({mbps, count, dwell_ms, level});
    return script_(calls.back());
  }

  std::vector<std::uint16_t> levels() const {
    std::vector<std::uint16_t> v;
    for (const Call& c : calls) v.push_back(c.level);
    return v;
  }
  // Levels of the calls from the first one at `level` on.
  std::vector<std::uint16_t> levels_from(std::uint16_t level) const {
    std::vector<std::uint16_t> v = levels();
    v.erase(v.begin(), std::find(v.begin(), v.end(), level));
    return v;
  }

  std::vector<Call> calls;

 private:
  Script script_;
};

// `delivered` of `sent` packets arrive (numbers 1..delivered); up to four replies of `rtt_ms`.
vt::LevelOutcome outcome(std::uint64_t sent, std::uint64_t delivered, double rtt_ms) {
  vt::LevelOutcome o;
  for (std::uint64_t s = 1; s <= delivered; ++s) o.received.set(s);
  for (std::uint64_t s = 1; s <= std::min<std::uint64_t>(delivered, 4); ++s) {
    o.rtt_ms.push_back(rtt_ms);
    o.rtt_seqs.push_back(s);
  }
  o.sent = sent;
  return o;
}

vt::LevelOutcome indeterminate_outcome(const Call& c) {
  vt::LevelOutcome o;
  o.sent = c.count;
  o.indeterminate = true;
  return o;
}

// A path that carries up to `capacity` Mbps with `rtt_ms`; above it the excess is lost and the
// queue adds 90 ms.
vt::LevelOutcome path(const Call& c, double capacity, double rtt_ms = 10.0) {
  if (c.mbps <= capacity) return outcome(c.count, c.count, rtt_ms);
  const auto delivered = static_cast<std::uint64_t>(static_cast<double>(c.count) * capacity / c.mbps);
  return outcome(c.count, delivered, rtt_ms + 90.0);
}

vt::LoadConfig config(double start_mbps, double max_mbps) {
  vt::LoadConfig cfg;
  cfg.start_mbps = start_mbps;
  cfg.max_mbps = max_mbps;
  cfg.ramp_factor = 2.0;
  cfg.level_dwell_ms = 1000;
  cfg.work_duration_ms = 1000;
  cfg.work_mode = 0;
  cfg.timeline_window_ms = 100;
  cfg.refine_iters = 4;
  cfg.refine_dwell_ms = 1000;
  return cfg;
}

std::vector<std::string> phases(const vt::LoadResult& r) {
  std::vector<std::string> v;
  for (const vt::BackoffProbe& p : r.backoff_trace) v.push_back(p.phase);
  return v;
}

std::vector<bool> bloated(const vt::LoadResult& r) {
  std::vector<bool> v;
  for (const vt::BackoffProbe& p : r.backoff_trace) v.push_back(p.bloated);
  return v;
}

using Levels = std::vector<std::uint16_t>;

TEST(MedianRtt, UpperMiddleElement) {
  struct Case {
    std::vector<double> samples;
    double median;
  };
  for (const Case& c : {Case{{}, 0.0}, Case{{3}, 3}, Case{{5, 1, 9}, 5}, Case{{4, 1, 3, 2}, 3},
                        Case{{7, 7, 1, 1}, 7}}) {
    EXPECT_EQ(vt::median_rtt_ms(c.samples), c.median) << c.samples.size();
  }
}

TEST(LoadSession, EmptyLadderStillRunsTheWorkingPoint) {
  FakeTransport t([](const Call&) { return vt::LevelOutcome{}; });
  const vt::LoadResult r = vt::run_load_session(config(20000, 0), kDatagram, t);

  ASSERT_EQ(t.calls.size(), 2u);
  for (const Call& c : t.calls) {
    EXPECT_EQ(c.mbps, 0.0);
    EXPECT_EQ(c.count, 1u);  // no packet at 0 Mbps is raised to one
    EXPECT_EQ(c.dwell_ms, 1000u);
  }
  EXPECT_EQ(t.levels(), (Levels{0xFF00, 0xFFFF}));
  EXPECT_TRUE(r.ramp.empty());
  EXPECT_FALSE(r.knee.found);
  EXPECT_EQ(r.knee.capacity_mbps, 0.0);
  EXPECT_EQ(r.working_mbps, 0.0);
  EXPECT_EQ(r.latency_budget_ms, 0.0);
  EXPECT_EQ(phases(r), (std::vector<std::string>{"initial", "final"}));
  EXPECT_EQ(r.offered_count, 1u);
  EXPECT_EQ(r.burst_model.total, 1u);
  EXPECT_EQ(r.burst_model.lost, 1u);
  EXPECT_EQ(r.datagram_bytes, kDatagram);
  EXPECT_EQ(r.l1_overhead_bytes, 66u);
  EXPECT_FALSE(r.vlan_tagged);
}

TEST(LoadSession, WarmUpStopsAtTheFirstAnswerAndGivesUpAfterSix) {
  struct Case {
    int empty_runs;
    std::size_t warmups;
  };
  for (const Case& c : {Case{0, 1}, Case{2, 3}, Case{5, 6}, Case{100, 6}}) {
    int warmups_seen = 0;
    FakeTransport t([&](const Call& call) {
      if (call.level == 0) {
        // Warm-up replies are slow; they must not become the baseline.
        return ++warmups_seen <= c.empty_runs ? vt::LevelOutcome{} : outcome(call.count, 1, 500.0);
      }
      return path(call, 1000.0);
    });
    const vt::LoadResult r = vt::run_load_session(config(1, 4), kDatagram, t);

    ASSERT_GT(t.calls.size(), c.warmups) << c.empty_runs;
    for (std::size_t i = 0; i < c.warmups; ++i) {
      EXPECT_EQ(t.calls[i].level, 0u) << c.empty_runs;
      EXPECT_EQ(t.calls[i].mbps, 1.0) << c.empty_runs;
      EXPECT_EQ(t.calls[i].count, 4u) << c.empty_runs;  // 0.4 s at 10 packets/s
      EXPECT_EQ(t.calls[i].dwell_ms, 400u) << c.empty_runs;
    }
    EXPECT_EQ(t.calls[c.warmups].level, 1u) << c.empty_runs;
    EXPECT_EQ(r.ramp.size(), 3u) << c.empty_runs;
    EXPECT_EQ(r.latency_budget_ms, 30.0) << c.empty_runs;  // from the first ramp level's 10 ms
  }
}

TEST(LoadSession, LevelSummaryFromTheOutcome) {
  const auto with = [](std::uint64_t sent, std::uint64_t delivered, std::uint64_t elapsed_ms, std::uint64_t failures) {
    vt::LevelOutcome o = outcome(sent, delivered, 10.0);
    o.send_elapsed_ms = elapsed_ms;
    o.send_failures = failures;
    return o;
  };
  vt::LevelOutcome counted = with(0, 0, 0, 0);
  counted.peer_count_known = true;
  counted.peer_received_count = 5;
  vt::LevelOutcome unknown = with(10, 0, 0, 0);
  unknown.indeterminate = true;
  struct Case {
    const char* name;
    vt::LevelOutcome o;
    double delivered, loss;
    bool sender_limited;
    std::uint64_t failures;
  };
  // One level at 1 Mbps for 1000 ms: 10 packets planned.
  const Case cases[] = {
      {"all arrive", with(10, 10, 1000, 0), 1.0, 0.0, false, 0},
      {"nothing sent counts the planned packets", counted, 0.5, 50.0, false, 0},
      {"elapsed up to a tenth over plan", with(10, 10, 1100, 0), 10.0 * 12500 * 8.0 / (1100 / 1000.0) / 1000000.0,
       0.0, false, 0},
      {"elapsed beyond a tenth over plan", with(10, 10, 1101, 0), 10.0 * 12500 * 8.0 / (1101 / 1000.0) / 1000000.0,
       0.0, true, 0},
      {"send failures", with(10, 7, 1000, 3), 0.7, 30.0, true, 3},
      {"indeterminate delivers the offered rate", unknown, 1.0, 0.0, false, 0},
  };
  for (const Case& c : cases) {
    FakeTransport t([&](const Call& call) { return call.level == 1 ? c.o : path(call, 1000.0); });
    const vt::LoadResult r = vt::run_load_session(config(1, 1), kDatagram, t);
    ASSERT_EQ(r.ramp.size(), 1u) << c.name;
    const vt::RampLevel& l = r.ramp[0];
    EXPECT_EQ(l.offered_mbps, 1.0) << c.name;
    EXPECT_EQ(l.delivered_mbps, c.delivered) << c.name;
    EXPECT_EQ(l.loss_pct, c.loss) << c.name;
    EXPECT_EQ(l.sender_limited, c.sender_limited) << c.name;
    EXPECT_EQ(l.local_send_failures, c.failures) << c.name;
    EXPECT_EQ(l.indeterminate, c.o.indeterminate) << c.name;
  }
}

// Ladder 1, 2, 4, 8, 16, 32, 50 over a 10 Mbps path: the knee is 16 Mbps (index 4, level 5).
TEST(LoadSession, KneeConfirmedEndsTheRamp) {
  FakeTransport t([](const Call& c) { return c.level == 0xFD04 ? path(c, 10.0, 60.0) : path(c, 10.0); });
  const vt::LoadResult r = vt::run_load_session(config(1, 50), kDatagram, t);

  EXPECT_EQ(t.levels(), (Levels{0, 1, 2, 3, 4, 5, 0xFD04, 0xFE00, 0xFE02, 0xFF00, 0xFFFF}));
  ASSERT_EQ(r.ramp.size(), 5u);
  EXPECT_EQ(r.ramp.back().rtt_p50_ms, 150.0);  // the confirmation run's entry
  EXPECT_EQ(t.calls[6].mbps, 16.0);
  EXPECT_EQ(t.calls[6].count, t.calls[5].count);
  EXPECT_EQ(t.calls[6].dwell_ms, 1000u);
  EXPECT_TRUE(r.knee.found);
  EXPECT_EQ(r.knee.knee_index, 4u);
  EXPECT_EQ(r.knee.last_good_index, 3u);
  EXPECT_EQ(r.knee.trigger, "latency");
  EXPECT_EQ(r.latency_budget_ms, 30.0);  // the baseline stays the first level's
  EXPECT_EQ(r.working_mbps, 8.0);        // automatic: the last good level's offered rate
}

TEST(LoadSession, KneeNotConfirmedIsReplacedAndTheRampGoesOn) {
  // 16 Mbps first looks like a knee but its re-run is clean; 32 Mbps is the knee for good.
  FakeTransport t([](const Call& c) { return path(c, c.level == 5 ? 10.0 : 20.0); });
  const vt::LoadResult r = vt::run_load_session(config(1, 50), kDatagram, t);

  const Levels levels = t.levels();
  ASSERT_GE(levels.size(), 9u);
  EXPECT_EQ(Levels(levels.begin(), levels.begin() + 9), (Levels{0, 1, 2, 3, 4, 5, 0xFD04, 6, 0xFD05}));
  ASSERT_EQ(r.ramp.size(), 6u);
  EXPECT_EQ(r.ramp[4].delivered_mbps, 16.0);
  EXPECT_EQ(r.ramp[4].rtt_p50_ms, 10.0);
  EXPECT_TRUE(r.knee.found);
  EXPECT_EQ(r.knee.knee_index, 5u);
  EXPECT_EQ(r.knee.last_good_index, 4u);
}

// Over the 10 Mbps path the refinement starts from lo 8 (last good) and hi 10 (the knee's delivery).
TEST(LoadSession, CapacityRefinement) {
  const auto lossy = [](const Call& c) { return outcome(c.count, c.count / 2, 10.0); };
  struct Case {
    const char* name;
    std::uint32_t refine_iters;
    std::uint32_t refine_dwell_ms;
    double capacity;  // of the path
    std::function<vt::LevelOutcome(const Call&)> probe;  // null: the path itself
    Levels probe_levels;
    std::vector<double> probe_rates;
    bool refined;
    double knee_capacity;
  };
  const Case cases[] = {
      {"off", 0, 1000, 10, nullptr, {}, {}, false, 10},
      {"two passing rounds until hi - lo is 0.5", 4, 1000, 10, nullptr, {0xFE00, 0xFE02}, {9, 9.5}, true, 9.5},
      {"round limit", 1, 1000, 10, nullptr, {0xFE00}, {9}, true, 9},
      {"hi - lo of 0.5 or less runs no probe", 4, 1000, 8.4, nullptr, {}, {}, false, 8.4},
      {"first probe indeterminate", 4, 1000, 10,
       [](const Call& c) { return c.level == 0xFE00 ? indeterminate_outcome(c) : path(c, 10); }, {0xFE00}, {9},
       false, 10},
      {"indeterminate probe in a later round", 4, 1000, 10,
       [](const Call& c) { return c.level == 0xFE02 ? indeterminate_outcome(c) : path(c, 10); }, {0xFE00, 0xFE02},
       {9, 9.5}, true, 9},
      {"second probe passes", 4, 1000, 10,
       [&](const Call& c) { return c.level == 0xFE00 ? lossy(c) : path(c, 10); }, {0xFE00, 0xFE01, 0xFE02},
       {9, 9, 9.5}, true, 9.5},
      {"second probe fails", 4, 1000, 10,
       [&](const Call& c) { return c.level <= 0xFE01 ? lossy(c) : path(c, 10); }, {0xFE00, 0xFE01, 0xFE02},
       {9, 9, 8.5}, true, 8.5},
      {"second probe indeterminate", 4, 1000, 10,
       [&](const Call& c) { return c.level == 0xFE00 ? lossy(c) : c.level == 0xFE01 ? indeterminate_outcome(c) : path(c, 10); },
       {0xFE00, 0xFE01, 0xFE02}, {9, 9, 8.5}, true, 8.5},
      {"probe hold from the level dwell", 1, 0, 10, nullptr, {0xFE00}, {9}, true, 9},
  };
  for (const Case& c : cases) {
    vt::LoadConfig cfg = config(1, 50);
    cfg.refine_iters = c.refine_iters;
    cfg.refine_dwell_ms = c.refine_dwell_ms;
    FakeTransport t([&](const Call& call) {
      if (c.probe && call.level >= 0xFE00 && call.level < 0xFF00) return c.probe(call);
      return path(call, c.capacity);
    });
    const vt::LoadResult r = vt::run_load_session(cfg, kDatagram, t);

    ASSERT_TRUE(r.knee.found) << c.name;
    Levels levels;
    std::vector<double> rates;
    for (const Call& call : t.calls) {
      if (call.level < 0xFE00 || call.level >= 0xFF00) continue;
      levels.push_back(call.level);
      rates.push_back(call.mbps);
      EXPECT_EQ(call.dwell_ms, c.refine_dwell_ms != 0 ? c.refine_dwell_ms : 4000u) << c.name;
      EXPECT_EQ(call.count, static_cast<std::uint64_t>(call.mbps * 10 * (call.dwell_ms / 1000.0))) << c.name;
    }
    EXPECT_EQ(levels, c.probe_levels) << c.name;
    EXPECT_EQ(rates, c.probe_rates) << c.name;
    ASSERT_EQ(r.refine_probes.size(), c.probe_rates.size()) << c.name;
    for (std::size_t i = 0; i < rates.size(); ++i) EXPECT_EQ(r.refine_probes[i].offered_mbps, rates[i]) << c.name;
    EXPECT_EQ(r.capacity_refined, c.refined) << c.name;
    EXPECT_EQ(r.knee.capacity_mbps, c.knee_capacity) << c.name;
  }
}

// The working point over a clean path (no knee, baseline 10 ms, budget 30 ms) with scripted
// round-trip times for the working runs.
TEST(LoadSession, BackoffShapes) {
  struct Case {
    const char* name;
    int work_mode;
    double work_value;
    double ramp_rtt_ms;
    double initial_rtt_ms;
    Levels working_levels;
    std::vector<bool> bloated;
    bool backed_off;
    double working_mbps;
    double budget_ms;
  };
  const Case cases[] = {
      {"clean", 0, 0, 10, 10, {0xFF00, 0xFFFF}, {false, false}, false, 50, 30},
      {"median equal to the budget", 0, 0, 10, 30, {0xFF00, 0xFFFF}, {false, false}, false, 50, 30},
      // Working rate below the lowest ramp rate: c is 0, no step-down however bloated.
      {"c is 0", 2, 0.5, 10, 500, {0xFF00, 0xFFFF}, {true, false}, false, 0.5, 30},
      // Without a baseline the budget is 0: a positive median is bloated, nothing steps down.
      {"no baseline", 0, 0, 0, 500, {0xFF00, 0xFFFF}, {true, true}, false, 50, 0},
      // Bloated at 50, clean after one step down to 32; bisection between 32 and 50 (41, 45.5,
      // 43.25, 44.375) keeps what stays within the budget (up to 45 Mbps).
      {"one step down, then bisection", 0, 0, 10, 500, {0xFF00, 0xFF01, 0xFF02, 0xFF03, 0xFF04, 0xFF05, 0xFFFF},
       {true, false, false, true, false, false, false}, true, 44.375, 30},
  };
  for (const Case& c : cases) {
    vt::LoadConfig cfg = config(1, 50);
    cfg.work_mode = c.work_mode;
    cfg.work_value = c.work_value;
    FakeTransport t([&](const Call& call) {
      if (call.level < 0xFF00) {
        vt::LevelOutcome o = path(call, 1000.0, c.ramp_rtt_ms);
        if (c.ramp_rtt_ms == 0) {
          o.rtt_ms.clear();
          o.rtt_seqs.clear();
        }
        return o;
      }
      if (call.level == 0xFF00) return path(call, 1000.0, c.initial_rtt_ms);
      if (call.level == 0xFFFF) return path(call, 1000.0, 10.0);
      return path(call, 1000.0, call.mbps > 45 ? 500.0 : 10.0);  // step-down and bisection runs
    });
    const vt::LoadResult r = vt::run_load_session(cfg, kDatagram, t);

    EXPECT_EQ(t.levels_from(0xFF00), c.working_levels) << c.name;
    EXPECT_EQ(bloated(r), c.bloated) << c.name;
    EXPECT_EQ(r.latency_backed_off, c.backed_off) << c.name;
    EXPECT_EQ(r.working_mbps, c.working_mbps) << c.name;
    EXPECT_EQ(r.latency_budget_ms, c.budget_ms) << c.name;
    EXPECT_EQ(t.calls.back().mbps, c.working_mbps) << c.name;
    EXPECT_EQ(r.backoff_trace.front().phase, "initial") << c.name;
    EXPECT_EQ(r.backoff_trace.back().phase, "final") << c.name;
  }
}

// Ladder 1 .. 4096, 5000 (14 levels) over a clean path; every step-down run is bloated, bisection
// runs only above 300 Mbps. The whole call log, with the level number of every run.
TEST(LoadSession, FiveStepDownsThenBisectionCallByCall) {
  FakeTransport t([](const Call& c) {
    if (c.level >= 0xFF00 && c.level <= 0xFF05) return path(c, 1e9, 100.0);
    if (c.level > 0xFF05 && c.level < 0xFFFF) return path(c, 1e9, c.mbps > 300 ? 100.0 : 10.0);
    return path(c, 1e9);
  });
  const vt::LoadResult r = vt::run_load_session(config(1, 5000), kDatagram, t);

  std::vector<Call> want = {{1, 4, 400, 0}};
  const std::vector<double> ladder = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 5000};
  for (std::size_t j = 0; j < ladder.size(); ++j) {
    want.push_back({ladder[j], static_cast<std::uint64_t>(ladder[j] * 10), 1000, static_cast<std::uint16_t>(j + 1)});
  }
  const std::vector<std::pair<double, std::uint16_t>> working = {
      {5000, 0xFF00}, {4096, 0xFF01}, {2048, 0xFF02}, {1024, 0xFF03}, {512, 0xFF04}, {256, 0xFF05},
      {384, 0xFF06},  {320, 0xFF07},  {288, 0xFF08},  {304, 0xFF09}, {288, 0xFFFF}};
  for (const auto& [mbps, level] : working) want.push_back({mbps, static_cast<std::uint64_t>(mbps * 10), 1000, level});

  ASSERT_EQ(t.calls.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(t.calls[i].mbps, want[i].mbps) << "call " << i;
    EXPECT_EQ(t.calls[i].count, want[i].count) << "call " << i;
    EXPECT_EQ(t.calls[i].dwell_ms, want[i].dwell_ms) << "call " << i;
    EXPECT_EQ(t.calls[i].level, want[i].level) << "call " << i;
  }
  EXPECT_FALSE(r.knee.found);
  EXPECT_TRUE(r.latency_backed_off);
  EXPECT_EQ(r.working_mbps, 288.0);
  EXPECT_EQ(phases(r), (std::vector<std::string>{"initial", "stepdown", "stepdown", "stepdown", "stepdown", "stepdown",
                                                 "bisect", "bisect", "bisect", "bisect", "final"}));
  EXPECT_EQ(bloated(r), (std::vector<bool>{true, true, true, true, true, true, true, true, false, true, false}));
  ASSERT_EQ(r.backoff_trace.size(), working.size());
  for (std::size_t i = 0; i < working.size(); ++i) {
    EXPECT_EQ(r.backoff_trace[i].rate_mbps, working[i].first) << i;
    EXPECT_EQ(r.backoff_trace[i].rtt_samples, 4u) << i;
  }
}

// One level at 8 Mbps; the final run of 80 packets arrives whole, into a bitmap capped at 4 bytes
// (numbers 1..32) in the capped case.
TEST(LoadSession, FinalRunAndCappedBitmap) {
  struct Case {
    const char* name;
    std::uint64_t cap_bytes;
    bool capped;
    std::uint64_t offered;
    std::uint32_t duration_ms;
    std::size_t windows;
    double loss_pct;
  };
  for (const Case& c : {Case{"whole", 0, false, 80, 1000, 10, 0.0}, Case{"capped", 4, true, 32, 400, 4, 60.0}}) {
    FakeTransport t([&](const Call& call) {
      if (call.level != 0xFFFF) return path(call, 1000.0);
      vt::LevelOutcome o;
      o.received.max_bytes = c.cap_bytes;
      for (std::uint64_t s = 1; s <= call.count; ++s) o.received.set(s);
      o.reordered.set(2);
      o.rtt_ms = {12.0, 14.0};
      o.rtt_seqs = {1, 30};
      o.sent = call.count;
      return o;
    });
    const vt::LoadResult r = vt::run_load_session(config(8, 8), kDatagram, t);

    EXPECT_EQ(t.calls.back().count, 80u) << c.name;
    EXPECT_EQ(r.memory_capped, c.capped) << c.name;
    EXPECT_EQ(r.offered_count, c.offered) << c.name;
    EXPECT_EQ(r.timeline_duration_ms, c.duration_ms) << c.name;
    EXPECT_EQ(r.timeline_window_ms, 100u) << c.name;
    EXPECT_EQ(r.working_timeline.size(), c.windows) << c.name;
    EXPECT_EQ(r.working_timeline[0].reorder_pct, 100.0 / 8) << c.name;  // the reordered set is passed on
    EXPECT_EQ(r.working_level.offered_mbps, 8.0) << c.name;
    EXPECT_EQ(r.working_level.delivered_mbps, 8.0) << c.name;  // 32 packets in 400 ms, or 80 in 1 s
    EXPECT_EQ(r.working_level.loss_pct, c.loss_pct) << c.name;
    EXPECT_EQ(r.working_level.rtt_p50_ms, 13.0) << c.name;
    EXPECT_EQ(r.burst_model.total, c.offered) << c.name;
    EXPECT_EQ(r.burst_model.lost, 0u) << c.name;
    EXPECT_EQ(r.received.count, c.offered) << c.name;
    EXPECT_EQ(r.rtt_seqs, (std::vector<std::uint64_t>{1, 30})) << c.name;
    EXPECT_EQ(r.rtt_ms, (std::vector<double>{12.0, 14.0})) << c.name;
  }
}

// The result says whether the final run got nothing back (no reply, no count): only that run's
// outcome decides, whatever the ramp and the other working runs measured.
TEST(LoadSession, FinalRunThatGotNothingBackIsIndeterminate) {
  struct Case {
    const char* name;
    std::uint16_t silent_level;  // the level that gets nothing back
    bool indeterminate;
  };
  for (const Case& c : {Case{"final run", 0xFFFF, true}, Case{"initial run", 0xFF00, false},
                        Case{"none", 0x1234, false}}) {
    FakeTransport t([&](const Call& call) {
      return call.level == c.silent_level ? indeterminate_outcome(call) : path(call, 1000.0);
    });
    const vt::LoadResult r = vt::run_load_session(config(1, 4), kDatagram, t);
    EXPECT_EQ(r.working_level.indeterminate, c.indeterminate) << c.name;
    EXPECT_GT(r.knee.capacity_mbps, 0.0) << c.name;  // the ramp was measured
    EXPECT_EQ(r.backoff_trace.back().phase, "final") << c.name;
  }
}

// A long fast final run seen through thinned echoes: 7e7 packets planned (beyond the trace form's
// limit for so few members), one echo in 5000 numbers over the first 10^6. Completes with the
// bitmap fit instead of ending in an exception.
TEST(LoadSession, LongFastFinalRunWithThinnedEchoes) {
  vt::LoadConfig cfg = config(1, 1);
  cfg.work_mode = 2;
  cfg.work_value = 10000;
  cfg.work_duration_ms = 700000;
  cfg.timeline_window_ms = 1000;
  FakeTransport t([](const Call& c) {
    if (c.level < 0xFF00) return path(c, 1000.0);
    vt::LevelOutcome o = outcome(c.count, 1, 10.0);
    if (c.level == 0xFFFF) {
      for (std::uint64_t s = 1; s <= 1000000; s += 5000) o.received.set(s);
    }
    return o;
  });
  const vt::LoadResult r = vt::run_load_session(cfg, kDatagram, t);

  const std::uint64_t n = 70000000;
  EXPECT_EQ(r.offered_count, n);
  EXPECT_EQ(r.burst_model.total, n);
  EXPECT_EQ(r.burst_model.lost, n - 200);
  EXPECT_EQ(r.burst_model.burst_count, 200u);
  EXPECT_EQ(r.working_timeline.size(), 700u);
}

}  // namespace
