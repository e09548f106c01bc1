/*
 * Tests a two-state burst loss fit: p is the share of steps from a received packet into a loss,
 * and r is the share of steps out of a loss. The fit works from a bool trace or from a sequence
 * bitset with a count n. On fixed and random sets the bitmap form must match the trace that
 * loss_trace builds. It must also handle counts too large for any trace, where loss_trace throws
 * std::length_error. The JSON form carries six fields under sorted keys.
 */
#include "analytics/burst_model.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "analytics/bitmap_codec.hpp"
#include "analytics/loss_detector.hpp"

#include <gtest/gtest.h>

namespace {

constexpr bool L = true;   // lost
constexpr bool R = false;  // received

TEST(FitBurstLoss, SmallTraces) {
  struct Case {
    const char* name;
    std::vector<bool> trace;
    double p, r, loss_rate, mean_burst_len, mean_gap_len;
    std::uint32_t burst_count;
    std::uint64_t lost;
  };
  // In R L L R the one step from R goes into loss, so p is 1, and one of the two steps from L
  // leaves, so r is 0.5; the final R has no step after it. In all lost, the end counts as the one
  // exit among four steps, giving r 0.25.
  const Case cases[] = {
      {"empty", {}, 0, 0, 0, 0, 0, 0, 0},
      {"no loss", {R, R, R, R, R}, 0, 0, 0, 0, 5, 0, 0},
      {"all lost", {L, L, L, L}, 0, 0.25, 1, 4, 0, 1, 4},
      {"R L L R", {R, L, L, R}, 1.0, 0.5, 0.5, 2, 1, 1, 2},
      {"L R R", {L, R, R}, 0, 1, 1.0 / 3.0, 1, 2, 1, 1},
      // A burst running to the end still counts as an exit from the bad state.
      {"R R L", {R, R, L}, 0.5, 1, 1.0 / 3.0, 1, 2, 1, 1},
      // Bursts of one and two, three gaps; three steps from good, two of them into loss.
      {"R L R L L R R", {R, L, R, L, L, R, R}, 2.0 / 3.0, 2.0 / 3.0, 3.0 / 7.0, 1.5, 4.0 / 3.0, 2, 3},
  };
  for (const Case& c : cases) {
    const vt::BurstLossModel m = vt::fit_burst_loss(c.trace);
    EXPECT_EQ(m.p, c.p) << c.name;
    EXPECT_EQ(m.r, c.r) << c.name;
    EXPECT_EQ(m.loss_rate, c.loss_rate) << c.name;
    EXPECT_EQ(m.mean_burst_len, c.mean_burst_len) << c.name;
    EXPECT_EQ(m.mean_gap_len, c.mean_gap_len) << c.name;
    EXPECT_EQ(m.burst_count, c.burst_count) << c.name;
    EXPECT_EQ(m.total, c.trace.size()) << c.name;
    EXPECT_EQ(m.lost, c.lost) << c.name;
  }
}

TEST(FitBurstLoss, GilbertElliottObject) {
  const vt::BurstLossModel m = vt::fit_burst_loss({R, L, L, R});
  // The dump holds neither total nor lost, and whole quotients such as 2 are still written as
  // floating numbers.
  EXPECT_EQ(nlohmann::json(m).dump(),
            R"({"burst_count":1,"loss_rate":0.5,"mean_burst_len":2.0,"mean_gap_len":1.0,"p":1.0,"r":0.5})");

  // Undefined quotients are written as floating zeros; the count stays an unsigned integer.
  const nlohmann::json empty = vt::fit_burst_loss({});
  EXPECT_EQ(empty.dump(),
            R"({"burst_count":0,"loss_rate":0.0,"mean_burst_len":0.0,"mean_gap_len":0.0,"p":0.0,"r":0.0})");
  EXPECT_TRUE(empty["burst_count"].is_number_unsigned());

  // A default model carrying the largest 32-bit burst_count must write it unchanged.
  vt::BurstLossModel big;
  big.burst_count = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(nlohmann::json(big)["burst_count"].get<std::uint64_t>(), 4294967295u);
}

using Seqs = std::vector<std::uint64_t>;

vt::SeqBitset set_of(const Seqs& seqs) {
  vt::SeqBitset s;
  for (const std::uint64_t seq : seqs) s.set(seq);
  return s;
}

// Inclusive of last, stepping from first, so range(1, 63, 2) gives the odd numbers 1 to 63.
Seqs range(std::uint64_t first, std::uint64_t last, std::uint64_t step = 1) {
  Seqs v;
  for (std::uint64_t s = first; s <= last; s += step) v.push_back(s);
  return v;
}

void expect_same_model(const vt::BurstLossModel& got, const vt::BurstLossModel& want, const std::string& what) {
  EXPECT_EQ(got.p, want.p) << what;
  EXPECT_EQ(got.r, want.r) << what;
  EXPECT_EQ(got.loss_rate, want.loss_rate) << what;
  EXPECT_EQ(got.mean_burst_len, want.mean_burst_len) << what;
  EXPECT_EQ(got.mean_gap_len, want.mean_gap_len) << what;
  EXPECT_EQ(got.burst_count, want.burst_count) << what;
  EXPECT_EQ(got.total, want.total) << what;
  EXPECT_EQ(got.lost, want.lost) << what;
}

TEST(FitBurstLossBitmap, EqualsTheTraceFormOnATableOfSets) {
  Seqs crossing = range(5, 12);
  for (std::uint64_t s : range(20, 35)) crossing.push_back(s);
  struct Case {
    const char* name;
    vt::SeqBitset set;
    std::uint64_t n;
  };
  // n sits inside, at and past the end of the bitmap and at 0, with runs crossing byte edges and a
  // whole lost byte, each compared with the fit of the expanded trace.
  const Case cases[] = {
      {"empty set, n 0", {}, 0},
      {"empty set, all lost", {}, 20},
      {"all received", set_of(range(1, 64)), 64},
      {"all received, n inside the last byte", set_of(range(1, 64)), 61},
      {"alternating", set_of(range(1, 63, 2)), 64},
      {"alternating from a loss", set_of(range(2, 64, 2)), 64},
      {"runs crossing byte edges", set_of(crossing), 40},
      {"members above n", set_of(range(1, 30)), 17},
      {"members above n after a loss", set_of({1, 2, 9, 10, 11, 12}), 9},
      {"n beyond the bitmap", set_of({2, 3, 9}), 100},
      {"n beyond the bitmap, last bit received", set_of(range(1, 16)), 17},
      {"n 0 with members", set_of({1, 2, 3}), 0},
      {"zero bytes behind the members", vt::SeqBitset::from_base64("/wAAAA=="), 40},
      {"a lost run of whole bytes", set_of({1, 40}), 40},
  };
  for (const Case& c : cases) {
    expect_same_model(vt::fit_burst_loss(c.set, c.n), vt::fit_burst_loss(vt::loss_trace(c.set, c.n)), c.name);
  }
}

TEST(FitBurstLossBitmap, EqualsTheTraceFormOnRandomSets) {
  // The fixed seed keeps the 400 rounds repeatable.
  std::mt19937_64 rng(20240601);
  for (int round = 0; round < 400; ++round) {
    // Runs of random lengths, received with a varying share: from scattered loss to long outages.
    const std::uint64_t span = 1 + rng() % 3000;
    const std::uint64_t mean_run = 1 + rng() % 40;
    vt::SeqBitset set;
    bool received = rng() % 2 == 0;
    for (std::uint64_t s = 1; s <= span;) {
      const std::uint64_t len = 1 + rng() % (2 * mean_run);
      for (std::uint64_t k = 0; k < len && s <= span; ++k, ++s) {
        if (received) set.set(s);
      }
      received = !received;
    }
    // n takes 0, a random point inside, the span itself and points past it, so the lost tail after
    // the last member is covered.
    for (const std::uint64_t n : {std::uint64_t{0}, rng() % (span + 1), span, span + rng() % 100, span + 1000}) {
      expect_same_model(vt::fit_burst_loss(set, n), vt::fit_burst_loss(vt::loss_trace(set, n)),
                        "round " + std::to_string(round) + " n " + std::to_string(n));
    }
  }
}

// A long fast run seen through its echoes: one member in 500 numbers, over billions of numbers.
// The trace form refuses such a count; the bitmap form gives the closed-form figures.
TEST(FitBurstLossBitmap, ThinnedEchoSetOverACountNoTraceCanHold) {
  const std::uint64_t members = 134218;
  const std::uint64_t n = 2800000000;
  // The last member is 134217 x 500 + 1 = 67108501, under 2^26, so every member passes admission.
  const vt::SeqBitset set = set_of(range(1, (members - 1) * 500 + 1, 500));  // within the first 2^26
  ASSERT_EQ(set.count, members);
  EXPECT_THROW(vt::loss_trace(set, n), std::length_error);

  const vt::BurstLossModel m = vt::fit_burst_loss(set, n);
  const std::uint64_t lost = n - members;
  EXPECT_EQ(m.total, n);
  EXPECT_EQ(m.lost, lost);
  EXPECT_EQ(m.burst_count, members);  // every member is followed by a lost run, the last by the tail
  // Each member is followed by a loss, so every step from received enters loss and p is 1; r is
  // members exits over lost steps.
  EXPECT_EQ(m.p, 1.0);
  EXPECT_EQ(m.r, static_cast<double>(members) / static_cast<double>(lost));
  EXPECT_EQ(m.loss_rate, static_cast<double>(lost) / static_cast<double>(n));
  EXPECT_EQ(m.mean_burst_len, static_cast<double>(lost) / static_cast<double>(members));
  EXPECT_EQ(m.mean_gap_len, 1.0);

  // At the top of the range, too.
  const vt::BurstLossModel top = vt::fit_burst_loss(set_of(range(1, 10)), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(top.lost, std::numeric_limits<std::uint64_t>::max() - 10);
  EXPECT_EQ(top.burst_count, 1u);
  EXPECT_EQ(top.p, 0.1);
  EXPECT_EQ(top.mean_gap_len, 10.0);
}

}  // namespace
