#include "analytics/burst_model.hpp"

#include <limits>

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
  EXPECT_EQ(nlohmann::json(m).dump(),
            R"({"burst_count":1,"loss_rate":0.5,"mean_burst_len":2.0,"mean_gap_len":1.0,"p":1.0,"r":0.5})");

  // Undefined quotients are written as floating zeros; the count stays an unsigned integer.
  const nlohmann::json empty = vt::fit_burst_loss({});
  EXPECT_EQ(empty.dump(),
            R"({"burst_count":0,"loss_rate":0.0,"mean_burst_len":0.0,"mean_gap_len":0.0,"p":0.0,"r":0.0})");
  EXPECT_TRUE(empty["burst_count"].is_number_unsigned());

  vt::BurstLossModel big;
  big.burst_count = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(nlohmann::json(big)["burst_count"].get<std::uint64_t>(), 4294967295u);
}

}  // namespace
