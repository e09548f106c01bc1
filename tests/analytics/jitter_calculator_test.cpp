/*
 * Checks the jitter functions against hand-worked gaps: differences between consecutive RTT
 * values, arrival gaps against a fixed interval, and arrival gaps against the matching send gaps.
 * Every case expects absolute differences, one per adjacent pair. Fewer than two inputs give an
 * empty result, and so do lists of different lengths.
 */
#include "analytics/jitter_calculator.hpp"

#include <gtest/gtest.h>

namespace {

using vt::JitterCalculator;
using U64s = std::vector<std::uint64_t>;
using Doubles = std::vector<double>;

// Times are in nanoseconds and results in milliseconds, so arrivals at 0 and 1,500,000 ns against
// a 1 ms interval give 0.5.
constexpr std::uint64_t kMs = 1000000;

TEST(JitterCalculator, RttDifferences) {
  EXPECT_EQ(JitterCalculator::rtt_jitter_ms({10, 12, 9}), (Doubles{2, 3}));
  EXPECT_EQ(JitterCalculator::rtt_jitter_ms({}), Doubles{});
  EXPECT_EQ(JitterCalculator::rtt_jitter_ms({10}), Doubles{});
  EXPECT_EQ(JitterCalculator::rtt_jitter_ms({0.1, 0.3}), (Doubles{0.3 - 0.1}));
}

TEST(JitterCalculator, AgainstNominalInterval) {
  struct Case {
    U64s arrivals;
    std::uint32_t interval_ms;
    Doubles expected;
  };
  // Sorted, the arrivals are 100, 200 and 300 ms, with gaps of 100 and 100. Each result is |gap -
  // interval|, so interval 50 gives 50 and 50, and two equal times give |0 - 100| = 100.
  const Case cases[] = {
      {{300 * kMs, 100 * kMs, 200 * kMs}, 100, {0, 0}},  // sorted before the gaps are taken
      {{300 * kMs, 100 * kMs, 200 * kMs}, 50, {50, 50}},
      {{7 * kMs, 7 * kMs}, 100, {100}},                  // a 0-ms gap
      {{0, 1500000}, 1, {0.5}},                          // sub-millisecond gap
      {{5 * kMs}, 100, {}},
      {{}, 100, {}},
  };
  for (const Case& c : cases) {
    const U64s before = c.arrivals;
    EXPECT_EQ(JitterCalculator::inter_arrival_jitter_ms(c.arrivals, c.interval_ms), c.expected);
    EXPECT_EQ(c.arrivals, before);  // the caller's list is not sorted
  }
}

TEST(JitterCalculator, AgainstSendTimes) {
  struct Case {
    U64s arrivals, sends;
    Doubles expected;
  };
  // Each result is |arrival gap - send gap|. In the second case, arrival gaps 10 and 10 against
  // send gaps 30 and -15 give 20 and 25.
  const Case cases[] = {
      {{0, 25 * kMs}, {0, 20 * kMs}, {5}},
      // Input order is kept: a packet sent before its predecessor gives a negative send gap.
      {{0, 10 * kMs, 20 * kMs}, {0, 30 * kMs, 15 * kMs}, {20, 25}},
      {{0, 25 * kMs}, {0}, {}},
      {{0}, {0}, {}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JitterCalculator::inter_arrival_jitter_ms(c.arrivals, c.sends), c.expected);
    EXPECT_EQ(JitterCalculator::inter_arrival_jitter_ms(c.sends, c.arrivals), c.expected);  // symmetric
  }
}

}  // namespace
