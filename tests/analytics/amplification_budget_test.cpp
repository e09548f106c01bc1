#include "analytics/amplification_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

TEST(AmplificationBudget, SendsAtMostFactorTimesWhatCameIn) {
  vt::AmplificationBudget budget(16);
  EXPECT_FALSE(budget.allows(1)) << "nothing received yet";
  EXPECT_TRUE(budget.allows(0));

  budget.on_received(100);
  EXPECT_TRUE(budget.allows(1600));
  EXPECT_FALSE(budget.allows(1601));

  budget.on_sent(1000);
  budget.on_sent(-1);  // a failed send costs nothing
  budget.on_sent(0);
  EXPECT_EQ(budget.sent_bytes(), 1000u);
  EXPECT_TRUE(budget.allows(600));
  EXPECT_FALSE(budget.allows(601));

  budget.on_received(10);  // every datagram counts, whatever it holds
  EXPECT_EQ(budget.received_bytes(), 110u);
  EXPECT_TRUE(budget.allows(760));
  EXPECT_FALSE(budget.allows(761));
}

TEST(AmplificationBudget, HugeCountsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  vt::AmplificationBudget budget(256);
  budget.on_received(max / 2);
  budget.on_received(max / 2);
  EXPECT_TRUE(budget.allows(max));  // 256 x received passes the top: everything is allowed
  vt::AmplificationBudget small(16);
  small.on_received(1);
  small.on_sent(16);
  EXPECT_FALSE(small.allows(max)) << "sent + bytes must not wrap to a small number";
}

}  // namespace
