/*
 * Checks detect_knee and working_rate_mbps with tables of hand-built cases. Each detect_knee case
 * runs a ramp of RampLevel values against a baseline and a default KneeConfig. It then compares
 * the found flag, the knee and last-good indices, the capacity and the trigger name. The cases pin
 * when each trigger fires at its threshold, which trigger wins when two fire, and how
 * indeterminate or zero-delivery levels are passed over. The working-rate cases feed a hand-made
 * KneeResult into the three working-point modes.
 */
#include "load/knee_detector.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Loss and the steady-state median default to 0. With steady left at 0 the level's plain median is
// what the latency check sees; a nonzero steady median takes its place, as the "steady median is
// the level's time" case shows with 12 overriding 100.
vt::RampLevel level(double offered, double delivered, double rtt, double loss = 0.0, double steady = 0.0) {
  vt::RampLevel l;
  l.offered_mbps = offered;
  l.delivered_mbps = delivered;
  l.rtt_p50_ms = rtt;
  l.steady_rtt_p50_ms = steady;
  l.loss_pct = loss;
  return l;
}

// Delivered equals offered and the median is 0, so such a level would never trip a threshold. The
// cases therefore show it is skipped for what it is, not for its figures.
vt::RampLevel indeterminate(double offered) {
  vt::RampLevel l = level(offered, offered, 0.0);
  l.indeterminate = true;
  return l;
}

TEST(DetectKnee, Table) {
  struct Case {
    const char* name;
    std::vector<vt::RampLevel> ramp;
    double baseline;
    bool found;
    std::uint64_t knee_index;
    std::uint64_t last_good_index;
    double capacity;
    std::string trigger;
  };
  // The plateau limit at level 2 after a level of (1, 1) is 0.9 × 2 = 1.8, and only a rate
  // strictly below it triggers: 1.79 does, 1.8 does not. Latency and loss fire at equality, as 30
  // and 1.0 show. A loss limit from a first loss of 3 is 6, so 5.99 passes and 6 trips.
  const Case cases[] = {
      {"empty list", {}, 10, false, 0, 0, 0, ""},
      {"all indeterminate or delivering nothing", {indeterminate(1), level(2, 0, 5), indeterminate(4)}, 10, false,
       0, 2, 0, ""},
      {"no knee: capacity is the largest delivered rate",
       {level(1, 1, 10), level(2, 2, 11), indeterminate(4), level(8, 7.9, 12)}, 10, false, 0, 3, 7.9, ""},
      // Level 1 is the first valid one: however bad, it only sets the thresholds.
      {"first valid level never tests", {indeterminate(1), level(2, 0.5, 900, 60), level(4, 1, 950, 60)}, 0, false,
       0, 2, 1, ""},
      // Baseline 10: latency threshold max(30, 15) = 30.
      {"latency at equality", {level(1, 1, 10), level(2, 2, 30)}, 10, true, 1, 0, 2, "latency"},
      {"latency just below", {level(1, 1, 10), level(2, 2, 29.999)}, 10, false, 0, 1, 2, ""},
      {"steady median is the level's time", {level(1, 1, 10), level(2, 2, 100, 0, 12)}, 10, false, 0, 1, 2, ""},
      {"latency beats plateau", {level(1, 1, 10), level(2, 1, 30)}, 10, true, 1, 0, 1, "latency"},
      {"plateau", {level(1, 1, 10), level(2, 1.79, 10)}, 10, true, 1, 0, 1.79, "delivered_plateau"},
      {"exactly 0.9 of the prediction is no plateau", {level(1, 1, 10), level(2, 1.8, 10)}, 10, false, 0, 1, 1.8,
       ""},
      // First valid loss 0.4: loss threshold max(0.8, 1.0) = 1.0.
      {"loss at equality", {level(1, 1, 10, 0.4), level(2, 2, 10, 1.0)}, 10, true, 1, 0, 2, "loss"},
      {"loss threshold from the first level", {level(1, 1, 10, 3), level(2, 2, 10, 5.99), level(4, 4, 10, 6)}, 10,
       true, 2, 1, 4, "loss"},
      // Baseline 0 and the first level's medians 0: threshold max(0 + 20, 0) = 20.
      {"baseline 0 gives 20 ms", {level(1, 1, 0), level(2, 2, 19.99), level(4, 4, 20)}, 0, true, 2, 1, 4,
       "latency"},
      {"baseline 0 takes the first level's steady median",
       {level(1, 1, 50, 0, 10), level(2, 2, 29), level(4, 4, 30)}, 0, true, 2, 1, 4, "latency"},
      {"last good skips an indeterminate level",
       {level(1, 1, 10), level(2, 2, 10), indeterminate(4), level(8, 8, 40)}, 10, true, 3, 1, 8, "latency"},
      {"only the first valid level below the knee",
       {indeterminate(1), level(2, 2, 10), indeterminate(4), level(8, 8, 40)}, 10, true, 3, 1, 8, "latency"},
      {"last good never below the first valid level",
       {level(1, 0, 10), level(2, 2, 10), indeterminate(4), level(8, 8, 40)}, 10, true, 3, 1, 8, "latency"},
      {"capacity stops at the knee", {level(1, 1, 10), level(2, 1.5, 10), level(4, 4, 10)}, 10, true, 1, 0, 1.5,
       "delivered_plateau"},
  };
  // Default thresholds; the limits traced in the case comments assume these defaults.
  const vt::KneeConfig cfg;
  for (const Case& c : cases) {
    const vt::KneeResult k = vt::detect_knee(c.ramp, c.baseline, cfg);
    EXPECT_EQ(k.found, c.found) << c.name;
    EXPECT_EQ(k.knee_index, c.knee_index) << c.name;
    EXPECT_EQ(k.last_good_index, c.last_good_index) << c.name;
    // In every case the expected capacity is one level's own delivered rate: the largest up to and
    // including the knee, or over the whole ramp without one. So exact floating equality holds.
    EXPECT_EQ(k.capacity_mbps, c.capacity) << c.name;
    EXPECT_EQ(k.trigger, c.trigger) << c.name;
  }
}

TEST(WorkingRate, Table) {
  // Offered rates 1 and 2 at indices 0 and 1, and a delivered rate of 3 at index 2. This lets each
  // automatic case show whether it picked an offered rate or the capacity.
  const std::vector<vt::RampLevel> ramp = {level(1, 1, 10), level(2, 2, 10), level(4, 3, 40)};
  struct Case {
    const char* name;
    int mode;
    double value;
    bool found;
    std::uint64_t last_good;
    double capacity;
    double rate;
  };
  // Mode 1 takes value as a percentage of the capacity whatever found says (80 % of 50 = 40, 50 %
  // of 3 = 1.5). Mode 2 returns value unchanged. Mode 0, or any other number such as 7, returns
  // ramp[last_good].offered_mbps when a knee was found and the index lies inside the ramp, else
  // the capacity.
  const Case cases[] = {
      {"80 % of 50", 1, 80, true, 1, 50, 40},
      {"percent ignores the ladder", 1, 50, false, 0, 3, 1.5},
      {"absolute rate", 2, 7.5, true, 1, 50, 7.5},
      {"automatic: last good level's offered rate", 0, 0, true, 1, 3, 2},
      {"automatic without a knee: the capacity", 0, 0, false, 2, 3, 3},
      {"automatic with an index outside the ramp: the capacity", 0, 0, true, 3, 3, 3},
      {"unknown mode is automatic", 7, 99, true, 0, 3, 1},
  };
  for (const Case& c : cases) {
    vt::LoadConfig cfg;
    cfg.work_mode = c.mode;
    cfg.work_value = c.value;
    vt::KneeResult knee;
    knee.found = c.found;
    knee.last_good_index = c.last_good;
    knee.capacity_mbps = c.capacity;
    // The knee result is filled by hand, so found, last_good_index and capacity can be combined
    // freely, including an index of 3 past the three-level ramp.
    EXPECT_EQ(vt::working_rate_mbps(cfg, knee, ramp), c.rate) << c.name;
  }
}

}  // namespace
