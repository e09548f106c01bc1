/*
 * Checks ramp_rates, which builds the ladder of offered rates a ramp steps through from a
 * LoadConfig's start rate, ceiling and factor. Each case states the whole expected ladder,
 * including how out-of-range or NaN settings are replaced.
 */
#include "load/load_plan.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// first, first × 2, … for count values.
std::vector<double> powers_of_two(double first, int count) {
  std::vector<double> v;
  for (int i = 0; i < count; ++i) v.push_back(first * std::pow(2.0, i));
  return v;
}

TEST(RampRates, Table) {
  struct Case {
    const char* name;
    double start, max, factor;
    std::vector<double> ladder;
  };
  std::vector<double> tiny = powers_of_two(0.0001, 32);
  tiny.push_back(1000000.0);
  // Rates multiply by the factor and the last step is clamped to the ceiling: 1, 2, … 32, then 64
  // exceeds 50, so 50 ends the ladder. With no ceiling (0 or NaN) rates run up to 10000 inclusive.
  // At most 32 steps come before the ceiling is appended. A start of 0, below 0 or NaN becomes 1,
  // and a factor of 1 or below becomes 2.
  const Case cases[] = {
      {"defaults", 1, 50, 2, {1, 2, 4, 8, 16, 32, 50}},
      {"start at the ceiling", 50, 50, 2, {50}},
      {"start above the ceiling", 60, 50, 2, {50}},
      {"last step reaches the ceiling", 1, 32, 2, {1, 2, 4, 8, 16, 32}},
      {"no ceiling", 1, 0, 2, powers_of_two(1, 14)},
      {"no ceiling, start above 10000", 20000, 0, 2, {}},
      {"no ceiling, start at 10000", 10000, 0, 2, {10000}},
      {"32 steps, then the ceiling", 0.0001, 1000000, 2, tiny},
      {"start 0 means 1", 0, 8, 2, {1, 2, 4, 8}},
      {"negative start means 1", -3, 8, 2, {1, 2, 4, 8}},
      {"factor 1 means 2", 1, 8, 1, {1, 2, 4, 8}},
      {"factor below 1 means 2", 1, 8, 0.5, {1, 2, 4, 8}},
      {"factor 3", 1, 50, 3, {1, 3, 9, 27, 50}},
      {"nan start means 1", std::nan(""), 4, 2, {1, 2, 4}},
      {"nan ceiling means none", 5000, std::nan(""), 2, {5000, 10000}},
  };
  for (const Case& c : cases) {
    vt::LoadConfig cfg;
    cfg.start_mbps = c.start;
    cfg.max_mbps = c.max;
    cfg.ramp_factor = c.factor;
    EXPECT_EQ(vt::ramp_rates(cfg), c.ladder) << c.name;
  }
}

}  // namespace
