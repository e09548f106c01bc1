#include "load/pacer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMs = 1000000;

TEST(PpsFromMbps, Table) {
  struct Case {
    double mbps;
    std::uint32_t bytes;
    std::uint64_t pps;
  };
  const Case cases[] = {
      {1.0, 1266, 99},  // 98.74 rounds half up
      {0.0, 1266, 0},
      {5.0, 0, 0},
      {-1.0, 1266, 0},
      {std::nan(""), 1266, 0},
      {0.000001, 1266, 0},                       // below half a packet per second
      {1.0, 1250, 100},                          // exactly 100
      {1000000.0, 116, 1077586207},              // the largest rate of the smallest datagram
      {1e30, 1, kMax64},                         // beyond 64 bits
      {std::numeric_limits<double>::infinity(), 1266, kMax64},
      {1.0, std::numeric_limits<std::uint32_t>::max(), 0},  // bytes x 8 formed without wrapping
  };
  for (const Case& c : cases) EXPECT_EQ(vt::pps_from_mbps(c.mbps, c.bytes), c.pps) << c.mbps << " " << c.bytes;
}

TEST(PacerSchedule, DueTimes) {
  struct Case {
    std::uint64_t t0, offset, index, pps, due;
  };
  const Case cases[] = {
      {0, 0, 4999, 1000, 4999 * kMs},  // packet 5000 of a 1000 pps level: 4.999 s after t0
      {100, 7, 0, 1000, 107},
      {0, 0, 3, 0, 3000000000},                  // pps 0 counts as 1
      {0, 0, 1, 3, 333333333},                   // fractions round down per packet, not cumulatively
      {0, 0, 2, 3, 666666666},
      {0, 0, 3, 3, 1000000000},
      {0, 0, std::uint64_t{1} << 62, std::uint64_t{1} << 63, 500000000},  // (S mod pps) x 10^9 past 64 bits
      {0, 0, kMax64 - 1, kMax64, 999999999},
      {kMax64 - 10, 0, 0, 1, kMax64 - 10},
      {kMax64 - 10, 0, 1, 1, kMax64},            // saturates instead of wrapping
      {0, kMax64, 1, 1, kMax64},
      {0, 0, kMax64, 1, kMax64},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vt::pacer_due_ns(c.t0, c.offset, c.index, c.pps), c.due) << c.index << " at " << c.pps;
  }
}

// The send loop's steps 1 and 2 at one clock reading: re-anchor, then send every due packet back
// to back.
struct Sim {
  std::uint64_t t0 = 5 * 1000 * kMs;
  std::uint64_t pps = 1000;
  std::uint64_t offset = 0;
  std::uint64_t next = 0;

  std::uint64_t due(std::uint64_t index) const { return vt::pacer_due_ns(t0, offset, index, pps); }
  std::uint64_t send_due(std::uint64_t now) {
    offset = vt::pacer_offset_after_lag(t0, offset, next, pps, now);
    std::uint64_t sent = 0;
    while (due(next) <= now) {
      ++next;
      ++sent;
    }
    return sent;
  }
};

TEST(PacerSchedule, LongStallReanchorsAndKeepsSpacing) {
  Sim s;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.send_due(s.due(s.next)), 1u);
  const std::uint64_t resume = s.due(100) + 2000 * kMs;
  EXPECT_EQ(s.send_due(resume), 1u);  // the next packet at once, no backlog
  EXPECT_EQ(s.offset, 2000 * kMs);
  EXPECT_EQ(s.due(101), resume + 1 * kMs);
  EXPECT_EQ(s.send_due(resume + 1 * kMs - 1), 0u);
  EXPECT_EQ(s.send_due(resume + 1 * kMs), 1u);
  EXPECT_EQ(s.due(1100) - s.due(101), 999 * kMs);
}

TEST(PacerSchedule, ShortStallSendsTheBacklog) {
  Sim s;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(s.send_due(s.due(s.next)), 1u);
  EXPECT_EQ(s.send_due(s.due(100) + 300 * kMs), 301u);  // packets 100..400, back to back
  EXPECT_EQ(s.offset, 0u);
}

TEST(PacerSchedule, ReanchorOnlyWhenMoreThanHalfASecondLate) {
  struct Case {
    std::uint64_t late_ns;
    std::uint64_t offset;
  };
  const std::uint64_t t0 = 1000;
  const std::uint64_t base = vt::pacer_due_ns(t0, 0, 10, 100);
  for (const Case& c : {Case{0, 0}, Case{500 * kMs, 0}, Case{500 * kMs + 1, 500 * kMs + 1}}) {
    EXPECT_EQ(vt::pacer_offset_after_lag(t0, 0, 10, 100, base + c.late_ns), c.offset) << c.late_ns;
  }
  // Early, or at a saturated due time: nothing changes.
  EXPECT_EQ(vt::pacer_offset_after_lag(t0, 42, 10, 100, 0), 42u);
  EXPECT_EQ(vt::pacer_offset_after_lag(t0, 42, kMax64, 1, kMax64), 42u);
  // A second re-anchoring replaces the first offset, measured from the offset-free schedule.
  EXPECT_EQ(vt::pacer_offset_after_lag(t0, 3000 * kMs, 10, 100, base + 3000 * kMs + 600 * kMs), 3600 * kMs);
}

}  // namespace
