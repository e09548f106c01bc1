/*
 * Tests loss_estimate, which turns lost and total counts into a loss percentage, a 95% upper bound
 * in percent, the sample count and a reliability flag. The tests check bit-exact values, that the
 * bound lies between the estimate and 100, and that lost above total stays finite.
 */
#include "analytics/confidence.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

// Exact expectations: documents carry these values to the last bit.
TEST(LossEstimate, BitExactValues) {
  struct Case {
    std::uint64_t lost, total;
    double pct, upper;
    bool reliable;
  };
  // The cases are reliable exactly where total reaches 1000; with no loss the bound is 3 / total
  // as a percentage, capped at 100, so 3 / 2 becomes 100.
  const Case cases[] = {
      {0, 0, 0.0, 0.0, false},
      {0, 1000, 0.0, 0.3, true},          // rule of three: 3 / 1000 x 100
      {0, 999, 0.0, 3.0 / 999.0 * 100.0, false},
      {0, 2, 0.0, 100.0, false},          // 3 / 2 capped at 1
      {10, 1000, 1.0, 1.6656992522365113, true},
      {8, 16, 50.0, 69.01569031534285, false},
      {1, 3, 33.33333333333333, 74.64661317187759, false},
      {1, 1, 100.0, 99.99999999999999, false},
  };
  for (const Case& c : cases) {
    const vt::LossEstimate e = vt::loss_estimate(c.lost, c.total);
    EXPECT_EQ(e.loss_pct, c.pct) << c.lost << "/" << c.total;
    EXPECT_EQ(e.loss_upper95_pct, c.upper) << c.lost << "/" << c.total;
    EXPECT_EQ(e.samples, c.total);
    EXPECT_EQ(e.reliable, c.reliable) << c.lost << "/" << c.total;
  }
}

TEST(LossEstimate, BoundLiesBetweenPointEstimateAndHundred) {
  const std::uint64_t totals[] = {1, 2, 7, 999, 1000, 123456789, ~std::uint64_t{0}};
  for (std::uint64_t n : totals) {
    for (std::uint64_t lost : {std::uint64_t{1}, n / 2, n}) {
      // For n of 1, n / 2 is 0 and is skipped.
      if (lost == 0) continue;
      const vt::LossEstimate e = vt::loss_estimate(lost, n);
      EXPECT_LE(e.loss_upper95_pct, 100.0) << lost << "/" << n;
      if (lost < n) EXPECT_GT(e.loss_upper95_pct, e.loss_pct) << lost << "/" << n;
      else EXPECT_NEAR(e.loss_upper95_pct, 100.0, 1e-12) << n;  // all lost: 100 up to rounding
    }
  }
}

TEST(LossEstimate, LostAboveTotalStaysFiniteAndCapped) {
  const vt::LossEstimate e = vt::loss_estimate(5, 3);
  EXPECT_EQ(e.loss_upper95_pct, 100.0);
  EXPECT_GT(e.loss_pct, 100.0);
}

}  // namespace
