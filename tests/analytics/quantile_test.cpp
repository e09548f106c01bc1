/*
 * Tests the statistics helpers and the clock. Quantiles are interpolated between sorted values, q
 * outside 0..1 is clamped, and an empty list gives 0. Mean and max also give 0 on an empty list. A
 * sample-count rule decides when a quantile can be trusted, and the steady clock never goes
 * backwards.
 */
#include "analytics/clock.hpp"
#include "analytics/quantile.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quantile, EmptyAndSingle) {
  for (double q : {-1.0, 0.0, 0.3, 0.5, 1.0, 2.0}) {
    EXPECT_EQ(vt::quantile({}, q), 0.0);
    EXPECT_EQ(vt::quantile({7.0}, q), 7.0);
  }
}

TEST(Quantile, InterpolatesBetweenOrderStatistics) {
  const std::vector<double> xs{4, 1, 3, 2};
  // The expected values fit the position q*(n-1) in the sorted list {1,2,3,4}: q=0.5 gives 1.5,
  // halfway between 2 and 3, so 2.5; q=0.25 gives 0.75, so 1.75; q=1/3 lands exactly on 2.
  EXPECT_EQ(vt::quantile(xs, 0.5), 2.5);
  EXPECT_EQ(vt::quantile(xs, 0.25), 1.75);
  EXPECT_EQ(vt::quantile(xs, -1.0), 1.0);
  EXPECT_EQ(vt::quantile(xs, 2.0), 4.0);
  EXPECT_EQ(vt::quantile(xs, 1.0 / 3.0), 2.0);
  EXPECT_EQ(xs, (std::vector<double>{4, 1, 3, 2}));  // caller's list untouched
}

TEST(Quantile, MeanAndMax) {
  EXPECT_EQ(vt::mean({}), 0.0);
  EXPECT_EQ(vt::mean({1, 2}), 1.5);
  EXPECT_EQ(vt::max_or_zero({}), 0.0);
  EXPECT_EQ(vt::max_or_zero({-3, -1}), -1.0);
}

TEST(Quantile, Reliability) {
  struct Case {
    std::uint64_t n;
    double q;
    bool reliable;
  };
  // The cases come in pairs one sample apart, placed on either side of where the answer changes
  // for each q (199/200 at 0.95, 999/1000 at 0.99, 100/101 at 0.9); zero samples are never
  // reliable.
  for (const Case& c : {Case{199, 0.95, false}, Case{200, 0.95, true}, Case{999, 0.99, false},
                        Case{1000, 0.99, true}, Case{100, 0.9, false}, Case{101, 0.9, true},
                        Case{0, 0.0, false}, Case{0, 0.5, false}, Case{0, 0.99, false}}) {
    EXPECT_EQ(vt::quantile_reliable(c.n, c.q), c.reliable) << c.n << " " << c.q;
  }
}

TEST(Clock, SteadyNeverDecreasesAndPlatformIsNamed) {
  std::uint64_t prev = vt::Clock::steady_now_ns();
  for (int i = 0; i < 1000; ++i) {
    const std::uint64_t now = vt::Clock::steady_now_ns();
    EXPECT_GE(now, prev);
    prev = now;
  }
  // This is only a lower bound, in nanoseconds, that a working wall clock exceeds. 1.6e18 still
  // fits in 64 unsigned bits.
  EXPECT_GT(vt::Clock::unix_now_ns(), 1600000000ull * 1000000000ull);
  EXPECT_EQ(vt::platform_name(), "linux");
}

}  // namespace
