/*
 * Checks LossDetector::analyze on short hand-worked traces, its refusal of ranges too large to
 * walk, the per-number loss flags of loss_trace and their bound, and the burst events derived from
 * an analysis. analyze takes arrivals in arrival order and an optional expected count. The cases
 * fix how the expected range is chosen, which arrivals count as duplicates or as reordered, and
 * the denominators of the three rates.
 */
#include "analytics/loss_detector.hpp"

#include <limits>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "analytics/bitmap_codec.hpp"
#include "analytics/event_detector.hpp"

namespace {

using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

U64s range(std::uint64_t from, std::uint64_t to) {
  U64s v;
  for (std::uint64_t s = from; s <= to; ++s) v.push_back(s);
  return v;
}

U64s concat(std::initializer_list<U64s> parts) {
  U64s v;
  for (const U64s& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

TEST(LossDetector, SmallTraces) {
  struct Case {
    const char* name;
    U64s seqs;
    std::optional<std::uint64_t> expected_arg;  // none: the form without an expected count
    U64s lost;
    U64s dups;
    U64s reordered;
    U32s bursts;
    std::uint64_t expected;
    std::uint32_t max_burst;
    std::uint32_t max_depth;
    double loss_rate, duplicate_rate, reorder_rate;
  };
  // Without an expected count, or with 0, the range runs from the lowest arrival to the highest,
  // so {5, 6} expects 2. A given count widens the range to 1..expected, and a higher arrival
  // widens it further: {12} against 10 expects 12. The loss rate is over expected; the duplicate
  // and reorder rates are over arrivals. {3, 1, 2, 2, 5} loses 4, has the second 2 as its one
  // duplicate and 1 and 2 as reordered, giving rates of 0.2, 0.2 and 0.4.
  const Case cases[] = {
      {"gaps against expected", {1, 2, 3, 5, 6, 9}, 10, {4, 7, 8, 10}, {}, {}, {1, 2, 1}, 10, 2,
       0, 0.4, 0, 0},
      {"reordered and duplicated", {3, 1, 2, 2, 5}, std::nullopt, {4}, {2}, {1, 2}, {1}, 5, 1, 2,
       0.2, 0.2, 0.4},
      {"range of the arrivals", {5, 6}, 0, {}, {}, {}, {}, 2, 0, 0, 0, 0, 0},
      {"expected widens to 1", {5, 6}, 8, {1, 2, 3, 4, 7, 8}, {}, {}, {4, 2}, 8, 4, 0, 0.75, 0,
       0},
      {"arrival above expected", {12}, 10, range(1, 11), {}, {}, {11}, 12, 11, 0, 11.0 / 12, 0,
       0},
      {"nothing arrived", {}, 4, {1, 2, 3, 4}, {}, {}, {4}, 4, 4, 0, 1.0, 0, 0},
      {"nothing arrived, no expected", {}, std::nullopt, {}, {}, {}, {}, 0, 0, 0, 0, 0, 0},
      {"nothing arrived, expected 0", {}, 0, {}, {}, {}, {}, 0, 0, 0, 0, 0, 0},
      {"duplicate below highest", {1, 3, 1}, std::nullopt, {2}, {1}, {}, {1}, 3, 1, 0, 1.0 / 3,
       1.0 / 3, 0},
      {"three arrivals of one number", {2, 2, 2}, std::nullopt, {}, {2, 2}, {}, {}, 1, 0, 0, 0,
       2.0 / 3, 0},
      {"zero outside 1..expected", {0, 1, 2}, 2, {}, {}, {}, {}, 2, 0, 0, 0, 0, 0},
      {"zero repeated", {0, 2, 0}, 2, {1}, {0}, {}, {1}, 2, 1, 0, 0.5, 1.0 / 3, 0},
      {"zero inside the arrivals' range", {0, 2}, std::nullopt, {1}, {}, {}, {1}, 3, 1, 0,
       1.0 / 3, 0, 0},
      {"runs across bitmap words", concat({range(1, 63), range(67, 127), {129, 130}}), 130,
       {64, 65, 66, 128}, {}, {}, {3, 1}, 130, 3, 0, 4.0 / 130, 0, 0},
      {"high numbers without expected", {kMax - 3, kMax}, std::nullopt, {kMax - 2, kMax - 1}, {},
       {}, {2}, 4, 2, 0, 0.5, 0, 0},
      {"reorder depth is the largest", {10, 9, 1, 12, 11}, std::nullopt, range(2, 8), {},
       {9, 1, 11}, {7}, 12, 7, 9, 7.0 / 12, 0, 0.6},
  };
  // In the last case, 9, 1 and 11 each arrive below a higher number already seen. 1 trails 10 by
  // 9, the largest such gap, and that is the reported depth. Without an expected count, 0 is
  // inside the range, so {0, 2} expects 3 and loses 1.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vt::LossAnalysis a = c.expected_arg ? vt::LossDetector::analyze(c.seqs, *c.expected_arg)
                                              : vt::LossDetector::analyze(c.seqs);
    EXPECT_EQ(a.lost_seqs, c.lost);
    EXPECT_EQ(a.duplicate_seqs, c.dups);
    EXPECT_EQ(a.reordered_seqs, c.reordered);
    EXPECT_EQ(a.burst_lengths, c.bursts);
    EXPECT_EQ(a.expected, c.expected);
    EXPECT_EQ(a.received, c.seqs.size());
    EXPECT_EQ(a.lost, c.lost.size());
    EXPECT_EQ(a.burst_count, c.bursts.size());
    EXPECT_EQ(a.max_burst, c.max_burst);
    EXPECT_EQ(a.duplicate_count, c.dups.size());
    EXPECT_EQ(a.reorder_count, c.reordered.size());
    EXPECT_EQ(a.max_reorder_depth, c.max_depth);
    EXPECT_EQ(a.loss_rate, c.loss_rate);
    EXPECT_EQ(a.duplicate_rate, c.duplicate_rate);
    EXPECT_EQ(a.reorder_rate, c.reorder_rate);
  }
}

// A corrupt number near 2^64 or a huge expected count is refused at once, before the range is
// walked or listed; a range within the admission limit of its arrivals is analysed.
TEST(LossDetector, HostileRangesFailAtOnce) {
  const U64s stream = range(1, 1000);
  EXPECT_THROW(vt::LossDetector::analyze(concat({stream, {kMax}}), 1000), std::length_error);
  EXPECT_THROW(vt::LossDetector::analyze({0, kMax}), std::length_error);  // all 2^64 numbers
  EXPECT_THROW(vt::LossDetector::analyze({1, kMax}), std::length_error);
  EXPECT_THROW(vt::LossDetector::analyze({}, 1000000000000000ull), std::length_error);
  EXPECT_THROW(vt::LossDetector::analyze(stream, 1000000000000000ull), std::length_error);
  // 2^26 + 1 expected numbers with no arrivals already exceeds the limit.
  EXPECT_THROW(vt::LossDetector::analyze({}, 67108865), std::length_error);

  // 1000 arrivals spread over 1..16000 are admitted (16 x 1000 is below 2^26 anyway).
  U64s sparse;
  // Arrivals at every 16th number leave 15 losses before each arrival, giving 1000 bursts of 15.
  for (std::uint64_t s = 16; s <= 16000; s += 16) sparse.push_back(s);
  const vt::LossAnalysis a = vt::LossDetector::analyze(sparse, 16000);
  EXPECT_EQ(a.lost, 15000u);
  EXPECT_EQ(a.burst_count, 1000u);
  EXPECT_EQ(a.max_burst, 15u);
}

TEST(LossTrace, FlagsOnePerExpectedNumber) {
  vt::SeqBitset one_three;
  one_three.set(1);
  one_three.set(3);
  // Flag i stands for number i + 1 and is true when that number was not received.
  EXPECT_EQ(vt::loss_trace(one_three, 4), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(vt::loss_trace(one_three, 2), (std::vector<bool>{false, true}));  // 3 plays no part
  EXPECT_TRUE(vt::loss_trace(one_three, 0).empty());

  struct Case {
    const char* name;
    U64s seqs;
    std::uint64_t expected;
    std::vector<bool> trace;
  };
  const Case cases[] = {
      {"duplicates and zero", {2, 2, 0}, 3, {true, false, true}},
      {"stray huge number ignored", {kMax, 1, 3}, 3, {false, true, false}},
      {"nothing received", {}, 2, {true, true}},
      {"expected 0", {1, 2}, 0, {}},
  };
  // Duplicates, 0 and numbers above expected are ignored rather than refused, unlike in analyze.
  for (const Case& c : cases) EXPECT_EQ(vt::loss_trace(c.seqs, c.expected), c.trace) << c.name;
}

// The trace is bounded like the set's own bitmap: up to max(16 x members, 2^26) numbers.
TEST(LossTrace, HugeExpectedCountFailsAtOnce) {
  EXPECT_THROW(vt::loss_trace(vt::SeqBitset{}, 1000000000000000ull), std::length_error);
  EXPECT_THROW(vt::loss_trace(U64s{1, 2, 3}, kMax), std::length_error);
  EXPECT_THROW(vt::loss_trace(vt::SeqBitset{}, 67108865), std::length_error);
  // Exactly 2^26 numbers is still allowed, and with nothing received every flag is set.
  const std::vector<bool> trace = vt::loss_trace(vt::SeqBitset{}, 67108864);
  EXPECT_EQ(trace.size(), 67108864u);
  EXPECT_TRUE(trace.front() && trace.back());
}

TEST(LossDetector, FeedsBurstLossEvents) {
  const U64s seqs = concat({range(1, 3), range(7, 20), range(25, 30)});
  // Losses 4-6, 21-24 and 31-32 make 9 of 32, or 28.125 percent, which each event reports. At 50
  // ms per number, the first burst starts at (4 - 1) x 50 = 150 ms and lasts 3 x 50 = 150 ms. The
  // two-number run at the end yields no event.
  const auto events = vt::detect_burst_loss_events(vt::LossDetector::analyze(seqs, 32), 50);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(),
            "{\"duration_ms\":150,\"loss_pct\":28.125,\"max_consecutive_loss_packets\":3,"
            "\"start_t_ms\":150,\"type\":\"burst_loss\"}");
  EXPECT_EQ(events[1].dump(),
            "{\"duration_ms\":200,\"loss_pct\":28.125,\"max_consecutive_loss_packets\":4,"
            "\"start_t_ms\":1000,\"type\":\"burst_loss\"}");
}

}  // namespace
