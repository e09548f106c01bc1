/*
 * Tests a send budget that lets at most a fixed factor times the bytes received go out. It is
 * tested first on its own, then in a shared form that several threads charge at once through
 * try_send and that restart empties for a new peer.
 */
#include "analytics/amplification_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <vector>

namespace {

TEST(AmplificationBudget, SendsAtMostFactorTimesWhatCameIn) {
  vt::AmplificationBudget budget(16);
  EXPECT_FALSE(budget.allows(1)) << "nothing received yet";
  EXPECT_TRUE(budget.allows(0));

  budget.on_received(100);
  // With factor 16 and 100 bytes received the limit is 1600, and a request is allowed while sent
  // plus it reaches the limit exactly.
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
  // 16 x 110 = 1760, minus the 1000 already sent, leaves 760.
  EXPECT_TRUE(budget.allows(760));
  EXPECT_FALSE(budget.allows(761));
}

TEST(AmplificationBudget, HugeCountsSaturateInsteadOfWrapping) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  vt::AmplificationBudget budget(256);
  budget.on_received(max / 2);
  budget.on_received(max / 2);
  // max / 2 twice makes max - 1 received, and 256 times that must saturate at the maximum rather
  // than wrap.
  EXPECT_TRUE(budget.allows(max));  // 256 x received passes the top: everything is allowed
  vt::AmplificationBudget small(16);
  small.on_received(1);
  small.on_sent(16);
  EXPECT_FALSE(small.allows(max)) << "sent + bytes must not wrap to a small number";
}

TEST(SharedAmplificationBudget, ThreadsSendingAtOnceTakeTheRoomOnlyOnce) {
  vt::SharedAmplificationBudget budget(256);
  budget.on_received(400);
  std::atomic<std::uint64_t> granted{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (budget.try_send(50)) granted += 50;
      }
    });
  }
  for (std::thread& t : senders) t.join();
  // 256 x 400 = 102400 bytes of room while the 4 threads ask for 200000 in all, so exact equality
  // shows no room was granted twice.
  EXPECT_EQ(granted.load(), 102400u);
  EXPECT_EQ(budget.sent_bytes(), 102400u);
  EXPECT_FALSE(budget.try_send(1));

  budget.on_received(1);  // room for 256 more bytes
  EXPECT_FALSE(budget.try_send(257));
  EXPECT_TRUE(budget.try_send(256));

  // Another peer starts from nothing.
  budget.restart();
  EXPECT_EQ(budget.received_bytes(), 0u);
  EXPECT_EQ(budget.sent_bytes(), 0u);
  EXPECT_FALSE(budget.try_send(1));
  EXPECT_TRUE(budget.try_send(0));
}

}  // namespace
