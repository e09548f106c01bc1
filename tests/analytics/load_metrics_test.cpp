/*
 * Checks the load-level summary and the working timeline. summarize_load_level turns one load
 * step's samples into RTT medians, a delivered rate and a loss share. build_working_timeline
 * spreads the numbers 1..expected evenly over fixed-length windows of the run. For each window it
 * reports loss, the longest loss run, reorder and duplicate shares, and RTT percentiles. A
 * number-by-number reference walk checks ranges far beyond the received set, and further cases
 * cover the bound on the window count and an optional limit on how many windows are built.
 */
#include "analytics/load_metrics.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Seqs = std::vector<std::uint64_t>;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// Holds first..last plus the extras; when first > last, as in set_of(1, 0), only the extras are
// set.
vt::SeqBitset set_of(std::uint64_t first, std::uint64_t last, Seqs extra = {}) {
  vt::SeqBitset s;
  for (std::uint64_t seq = first; seq <= last; ++seq) s.set(seq);
  for (auto seq : extra) s.set(seq);
  return s;
}

// Builds a timeline without RTT samples, so only the loss, burst, reorder and duplicate figures
// vary.
std::vector<vt::TimelineWindow> timeline(const vt::SeqBitset& received, std::uint64_t expected,
                                         std::uint32_t duration_ms, std::uint32_t window_ms,
                                         const vt::SeqBitset* reordered = nullptr,
                                         const vt::SeqBitset* duplicated = nullptr) {
  return vt::build_working_timeline(received, expected, {}, {}, duration_ms, window_ms, reordered, duplicated);
}

TEST(LoadLevel, RttMedians) {
  struct Case {
    std::vector<double> rtt;
    double p50;
    double steady;
  };
  // With an even count, the all-sample median averages the middle pair: {9, 9, 1, 3} sorts to 1,
  // 3, 9, 9 and gives (3 + 9) / 2 = 6. No samples give 0 for both figures, and the indeterminate
  // flag changes neither.
  for (const Case& c : {Case{{}, 0, 0}, Case{{7}, 7, 7}, Case{{5, 1, 3}, 3, 3}, Case{{9, 9, 1, 3}, 6, 2},
                        Case{{10, 20, 30, 40, 50}, 30, 40}}) {
    vt::LoadSamples s;
    s.rtt_ms = c.rtt;
    for (bool indeterminate : {false, true}) {
      s.indeterminate = indeterminate;
      const vt::RampLevel level = vt::summarize_load_level(s);
      EXPECT_EQ(level.rtt_p50_ms, c.p50) << c.rtt.size();
      EXPECT_EQ(level.steady_rtt_p50_ms, c.steady) << c.rtt.size();
    }
  }
}

TEST(LoadLevel, DeliveredRateAndLoss) {
  struct Case {
    const char* name;
    vt::LoadSamples in;
    double delivered;
    double loss;
  };
  // An indeterminate step reports its offered rate as delivered and no loss, whatever was counted.
  vt::LoadSamples indeterminate;
  indeterminate.offered_mbps = 20;
  indeterminate.indeterminate = true;
  indeterminate.sent = 1000;  // nothing received, still no loss figure
  indeterminate.duration_ms = 1000;
  indeterminate.wire_bytes_per_packet = 1266;

  // A known count above `sent` gives 0 loss. With no wire size or duration, the delivered rate is
  // 0.
  vt::LoadSamples known;
  known.sent = 1000;
  known.received_count_known = true;
  known.received_count = 1200;
  known.received = set_of(1, 10);  // ignored when the count is known

  vt::LoadSamples counted;  // 990 of 1..1000 plus members above `sent`, which do not count
  counted.sent = 1000;
  // 10 missing of 1000 sent gives a loss of 1.0 percent.
  counted.received = set_of(11, 1007);

  vt::LoadSamples partial_byte;  // `sent` ending inside a bitmap byte
  partial_byte.sent = 12;
  partial_byte.received = set_of(1, 16);

  // 1000 packets of 1266 bytes in 1000 ms are 1000 x 1266 x 8 = 10,128,000 bits per second, or
  // 10.128 Mbps. Halving the duration doubles it to 20.256.
  vt::LoadSamples rate;
  rate.sent = 1000;
  rate.received = set_of(1, 1000);
  rate.wire_bytes_per_packet = 1266;
  rate.duration_ms = 1000;

  vt::LoadSamples half_second = rate;
  half_second.duration_ms = 500;
  vt::LoadSamples no_wire_bytes = rate;
  no_wire_bytes.wire_bytes_per_packet = 0;
  vt::LoadSamples no_duration = rate;
  no_duration.duration_ms = 0;

  // With `sent` at 0, no member lies in 1..sent, so nothing is delivered and no loss is reported.
  vt::LoadSamples nothing_sent;
  nothing_sent.received = set_of(1, 5);
  nothing_sent.wire_bytes_per_packet = 1266;
  nothing_sent.duration_ms = 1000;

  vt::LoadSamples huge_range;  // a count near the top of the type is not walked number by number
  huge_range.sent = 1000000000000000ull;
  // Loss is (1e15 - 1000) x 100 / 1e15, just under 100 percent.
  huge_range.received = set_of(1, 1000);

  for (const Case& c : {Case{"indeterminate", indeterminate, 20, 0}, Case{"known", known, 0, 0},
                        Case{"counted", counted, 0, 1.0}, Case{"partial_byte", partial_byte, 0, 0},
                        Case{"rate", rate, 10.128, 0}, Case{"half_second", half_second, 20.256, 0},
                        Case{"no_wire_bytes", no_wire_bytes, 0, 0}, Case{"no_duration", no_duration, 0, 0},
                        Case{"nothing_sent", nothing_sent, 0, 0},
                        Case{"huge_range", huge_range, 0, 999999999999000.0 * 100.0 / 1e15}}) {
    const vt::RampLevel level = vt::summarize_load_level(c.in);
    EXPECT_EQ(level.delivered_mbps, c.delivered) << c.name;
    EXPECT_EQ(level.loss_pct, c.loss) << c.name;
    EXPECT_EQ(level.indeterminate, c.in.indeterminate) << c.name;
  }

  // The offered rate, sender limit and local send failures pass through unchanged.
  vt::LoadSamples copied = counted;
  copied.offered_mbps = 12.5;
  copied.sender_limited = true;
  copied.local_send_failures = 7;
  const vt::RampLevel level = vt::summarize_load_level(copied);
  EXPECT_EQ(level.offered_mbps, 12.5);
  EXPECT_TRUE(level.sender_limited);
  EXPECT_EQ(level.local_send_failures, 7u);
}

TEST(WorkingTimeline, WindowPlacement) {
  struct Case {
    std::uint64_t expected;
    std::uint32_t duration_ms;
    std::uint32_t window_ms;
    std::vector<double> t_ms;
    std::vector<double> duration;
    Seqs loss_samples;
  };
  for (const Case& c : {
           // Number s goes to window floor((s - 1) / expected x duration / window). For 10 numbers
           // in 250 ms windows of a 1000 ms run, that is floor(0.4 x (s - 1)), which puts 1-3,
           // 4-5, 6-8 and 9-10 in windows 0 to 3. A duration that is not a multiple of the window
           // leaves a shorter last window: 2500 over 1000 gives 1000, 1000 and 500. A window
           // longer than the run is cut to the run.
           Case{10, 1000, 250, {0, 250, 500, 750}, {250, 250, 250, 250}, {3, 2, 3, 2}},
           Case{5, 2500, 1000, {0, 1000, 2000}, {1000, 1000, 500}, {2, 2, 1}},
           Case{10, 1000, 0, {0}, {1000}, {10}},       // window 0: one window over the whole run
           Case{3, 1000, 100, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900},
                std::vector<double>(10, 100), {1, 0, 0, 1, 0, 0, 1, 0, 0, 0}},  // empty windows stay
           Case{10, 1000, 5000, {0}, {1000}, {10}},
           // A duration near the top of 32 bits: the window count must not wrap to 0.
           Case{10, kMax32, 2147483648u, {0, 2147483648.0}, {2147483648.0, 2147483647.0}, {6, 4}},
       }) {
    // In the 32-bit case the count is ceil((2^32 - 1) / 2^31) = 2. Six numbers land in window 0,
    // because 5 / 10 x (2^32 - 1) / 2^31 is just below 1.
    const auto windows = timeline(set_of(1, c.expected), c.expected, c.duration_ms, c.window_ms);
    ASSERT_EQ(windows.size(), c.t_ms.size()) << c.expected << " " << c.duration_ms << " " << c.window_ms;
    for (std::size_t j = 0; j < windows.size(); ++j) {
      EXPECT_EQ(windows[j].t_ms, c.t_ms[j]) << j;
      EXPECT_EQ(windows[j].duration_ms, c.duration[j]) << j;
      EXPECT_EQ(windows[j].loss_samples, c.loss_samples[j]) << j;
      EXPECT_EQ(windows[j].loss_pct, 0.0) << j;
      EXPECT_EQ(windows[j].max_burst_loss_packets, 0u) << j;
    }
  }
  // No expected numbers, or a zero duration, gives no windows at all.
  EXPECT_TRUE(timeline(set_of(1, 10), 0, 1000, 250).empty());
  EXPECT_TRUE(timeline(set_of(1, 10), 10, 0, 250).empty());
}

TEST(WorkingTimeline, LossAndBurstRestartPerWindow) {
  struct Case {
    vt::SeqBitset received;
    std::vector<double> loss_pct;
    std::vector<std::uint32_t> burst;
  };
  for (const Case& c : {
           Case{set_of(1, 5), {0, 0, 100, 100}, {0, 0, 3, 2}},  // run 6..10 restarts at window 3
           Case{set_of(1, 5, {7}), {0, 0, 200.0 / 3, 100}, {0, 0, 1, 2}},
           Case{set_of(2, 2, {4, 9}), {200.0 / 3, 50, 100, 50}, {1, 1, 3, 1}},
           Case{set_of(1, 0), {100, 100, 100, 100}, {3, 2, 3, 2}},
           Case{set_of(1, 20), {0, 0, 0, 0}, {0, 0, 0, 0}},  // members above expected play no part
       }) {
    // Windows hold 1-3, 4-5, 6-8 and 9-10. In the third case, with {2, 4, 9} received, window 0
    // loses 1 and 3 for 200/3 percent with bursts of 1, and window 2 loses all of 6-8 for a burst
    // of 3.
    const auto windows = timeline(c.received, 10, 1000, 250);
    ASSERT_EQ(windows.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(windows[j].loss_pct, c.loss_pct[j]) << j;
      EXPECT_EQ(windows[j].max_burst_loss_packets, c.burst[j]) << j;
    }
  }
}

TEST(WorkingTimeline, ReorderDuplicateAndRtt) {
  const vt::SeqBitset received = set_of(1, 10);
  const vt::SeqBitset partly_received = set_of(1, 2, {4, 5, 6, 7, 8, 9, 10});  // 3 lost
  const vt::SeqBitset reordered = set_of(2, 3, {9});
  const vt::SeqBitset duplicated = set_of(6, 8, {1});
  struct Case {
    const vt::SeqBitset* received;
    const vt::SeqBitset* reordered;
    const vt::SeqBitset* duplicated;
    std::vector<double> reorder_pct;
    std::vector<double> duplicate_pct;
  };
  // Windows hold 1-3, 4-5, 6-8 and 9-10; shares are of the window's received numbers.
  for (const Case& c : {Case{&received, &reordered, &duplicated, {200.0 / 3, 0, 0, 50}, {100.0 / 3, 0, 100, 0}},
                        Case{&partly_received, &reordered, &duplicated, {50, 0, 0, 50}, {50, 0, 100, 0}},
                        Case{&received, nullptr, nullptr, {0, 0, 0, 0}, {0, 0, 0, 0}},
                        Case{&received, &reordered, nullptr, {200.0 / 3, 0, 0, 50}, {0, 0, 0, 0}},
                        Case{&received, nullptr, &duplicated, {0, 0, 0, 0}, {100.0 / 3, 0, 100, 0}}}) {
    // A flagged number counts only if it was received, and the share is of the window's received
    // count. With 3 lost, window 0 holds received 1 and 2; 2 is reordered and 1 duplicated, so
    // each share is 50.
    const auto windows = timeline(*c.received, 10, 1000, 250, c.reordered, c.duplicated);
    ASSERT_EQ(windows.size(), 4u);
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(windows[j].reorder_pct, c.reorder_pct[j]) << j;
      EXPECT_EQ(windows[j].duplicate_pct, c.duplicate_pct[j]) << j;
    }
  }

  // RTT values pair with rtt_seqs by position. The sixth value has no number and falls in no
  // window, and the samples for numbers outside 1..expected are dropped.
  const auto windows = vt::build_working_timeline(received, 10, {1, 2, 4, 11, 0}, {10, 20, 30, 40, 50, 60},
                                                  1000, 250, nullptr, nullptr);
  ASSERT_EQ(windows.size(), 4u);
  EXPECT_EQ(windows[0].rtt_p50_ms, 15.0);
  // Percentiles interpolate linearly between sorted samples: with 10 and 20, p95 is 10 + 0.95 x 10
  // = 19.5 and p99 is 19.9.
  EXPECT_DOUBLE_EQ(windows[0].rtt_p95_ms, 19.5);
  EXPECT_DOUBLE_EQ(windows[0].rtt_p99_ms, 19.9);
  EXPECT_EQ(windows[0].rtt_max_ms, 20.0);
  for (double v : {windows[1].rtt_p50_ms, windows[1].rtt_p95_ms, windows[1].rtt_p99_ms, windows[1].rtt_max_ms}) {
    EXPECT_EQ(v, 30.0);
  }
  for (std::size_t j : {2, 3}) {  // the samples of 11 and 0 are dropped
    EXPECT_EQ(windows[j].rtt_p50_ms, 0.0);
    EXPECT_EQ(windows[j].rtt_p95_ms, 0.0);
    EXPECT_EQ(windows[j].rtt_p99_ms, 0.0);
    EXPECT_EQ(windows[j].rtt_max_ms, 0.0);
  }
}

TEST(WorkingTimeline, ListFormMatchesSetForm) {
  // An unsorted list with a repeat, a 0 and the largest 64-bit number; the list form must treat it
  // exactly as the set built from it.
  const Seqs seqs{5, 1, 2, 3, 0, 9, 9, kMax64};
  vt::SeqBitset set;
  for (auto s : seqs) set.set(s);
  const Seqs rtt_seqs{1, 9, 3};
  const std::vector<double> rtt{1.5, 2.5, 3.5};
  const auto from_list = vt::build_working_timeline(seqs, 10, rtt_seqs, rtt, 1000, 300);
  const auto from_set = vt::build_working_timeline(set, 10, rtt_seqs, rtt, 1000, 300, nullptr, nullptr);
  ASSERT_EQ(from_list.size(), 4u);
  ASSERT_EQ(from_set.size(), 4u);
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(from_list[j].loss_pct, from_set[j].loss_pct);
    EXPECT_EQ(from_list[j].max_burst_loss_packets, from_set[j].max_burst_loss_packets);
    EXPECT_EQ(from_list[j].rtt_p50_ms, from_set[j].rtt_p50_ms);
    EXPECT_EQ(from_list[j].loss_samples, from_set[j].loss_samples);
  }
  // 1000 ms in 300 ms windows gives ceil(1000 / 300) = 4 windows, the last one 100 ms long.
  EXPECT_EQ(from_list[3].duration_ms, 100.0);
}

// The walk over 1..expected exactly as written, one number at a time: the reference for ranges
// that reach far beyond the received bitmap.
std::vector<vt::TimelineWindow> reference_timeline(const vt::SeqBitset& received, std::uint64_t expected,
                                                   std::uint32_t duration_ms, std::uint32_t window_ms) {
  // Window 0 means one window over the whole run; the count rounds up so that a partial last
  // window is kept.
  const std::uint64_t w = window_ms ? window_ms : duration_ms;
  const std::uint64_t n = (std::uint64_t{duration_ms} + w - 1) / w;
  std::vector<std::uint64_t> sent(n), got(n), longest(n);
  std::uint64_t run = 0;
  std::uint64_t last = kMax64;
  for (std::uint64_t s = 1; s <= expected; ++s) {
    // Uses the same floating-point placement as the code under test, clamped so that rounding
    // never puts a number past the last window.
    auto k = static_cast<std::uint64_t>(static_cast<double>(s - 1) / static_cast<double>(expected) *
                                        static_cast<double>(duration_ms) / static_cast<double>(w));
    k = std::min(k, n - 1);
    ++sent[k];
    if (received.test(s)) {
      ++got[k];
      run = 0;
    } else {
      // A loss extends the run only if the previous loss fell in the same window, and a receipt
      // resets it, so bursts never cross a window border. `last` starts at the top value, which no
      // window index reaches, so the first loss starts a run of 1.
      run = last == k ? run + 1 : 1;
      longest[k] = std::max(longest[k], run);
      last = k;
    }
  }
  std::vector<vt::TimelineWindow> out(n);
  for (std::uint64_t j = 0; j < n; ++j) {
    out[j].loss_samples = sent[j];
    // Empty windows report 0 percent instead of dividing by zero.
    out[j].loss_pct = sent[j] ? static_cast<double>(sent[j] - got[j]) * 100.0 / static_cast<double>(sent[j]) : 0.0;
    out[j].max_burst_loss_packets = static_cast<std::uint32_t>(longest[j]);
  }
  return out;
}

TEST(WorkingTimeline, RangeBeyondTheBitmapMatchesTheNumberWalk) {
  std::mt19937_64 rng(42);
  struct Case {
    std::uint64_t expected;
    std::uint32_t duration_ms;
    std::uint32_t window_ms;
  };
  for (const Case& c : {Case{10, 1000, 250}, Case{1000, 1000, 7}, Case{5000, 3000, 1000}, Case{77777, 9999, 13},
                        Case{3, 1000, 10}, Case{100003, 60000, 1000}, Case{65536, 1, 1}, Case{250000, 7, 3}}) {
    // Fill levels are none, one, a third and all of the range, with a fixed seed so that runs
    // repeat. Numbers above `filled` are all lost, so most of the range lies above the set's
    // members.
    for (std::uint64_t filled : {std::uint64_t{0}, std::uint64_t{1}, c.expected / 3, c.expected}) {
      vt::SeqBitset received;
      for (std::uint64_t s = 1; s <= filled; ++s) {
        if (rng() % 10 != 0) received.set(s);  // scattered loss below `filled`, all lost above it
      }
      const auto got = timeline(received, c.expected, c.duration_ms, c.window_ms);
      const auto want = reference_timeline(received, c.expected, c.duration_ms, c.window_ms);
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t j = 0; j < got.size(); ++j) {
        ASSERT_EQ(got[j].loss_samples, want[j].loss_samples) << c.expected << " window " << j;
        // The shares are compared exactly, so the treatment of far ranges must give the same
        // counts as the walk.
        ASSERT_EQ(got[j].loss_pct, want[j].loss_pct) << c.expected << " window " << j;
        ASSERT_EQ(got[j].max_burst_loss_packets, want[j].max_burst_loss_packets) << c.expected << " window " << j;
      }
    }
  }
}

TEST(WorkingTimeline, HostileRangeFinishesWithoutWalkingIt) {
  for (std::uint64_t expected : {std::uint64_t{1000000000000000}, kMax64}) {
    // One received stretch 1..100 is set against 10^15 or 2^64 - 1 expected numbers. The RTT
    // sample at 2^64 - 1 falls inside the range only when expected is that top value, which puts 9
    // ms in the last window.
    const auto windows = vt::build_working_timeline(set_of(1, 100), expected, {kMax64, 1}, {9.0, 4.0}, 1000, 250,
                                                    nullptr, nullptr);
    ASSERT_EQ(windows.size(), 4u);
    std::uint64_t total = 0;
    for (const auto& w : windows) {
      total += w.loss_samples;
      EXPECT_NEAR(static_cast<double>(w.loss_samples), static_cast<double>(expected) / 4, 1e-9 * static_cast<double>(expected));
      EXPECT_EQ(w.max_burst_loss_packets, kMax32);  // longer runs than the field holds saturate
    }
    // The window counts must sum to expected exactly, although each is only about a quarter of it.
    EXPECT_EQ(total, expected);
    EXPECT_LT(windows[0].loss_pct, 100.0);
    EXPECT_EQ(windows[3].loss_pct, 100.0);
    EXPECT_EQ(windows[0].rtt_max_ms, 4.0);
    EXPECT_EQ(windows[3].rtt_max_ms, expected == kMax64 ? 9.0 : 0.0);
  }
}

// A window count past the bound is refused before anything is allocated: for 2^32 windows an
// allocation first would end in std::bad_alloc, not std::length_error.
TEST(WorkingTimeline, WindowCountBeyondTheBoundFailsAtOnce) {
  struct Case {
    std::uint32_t duration_ms;
    std::uint32_t window_ms;
    std::uint64_t limit;
  };
  // Each request needs more windows than allowed. For example, 2^32 - 1 ms over 63 ms windows is
  // 68,174,085 windows, and already 1,048,577 one-ms windows are refused. The last case asks for
  // every window with a limit one above kMaxTimelineWindows.
  for (const Case& c : {Case{kMax32, 1, vt::kAllTimelineWindows}, Case{67108865, 1, vt::kAllTimelineWindows},
                        Case{kMax32, 63, vt::kAllTimelineWindows}, Case{1048577, 1, vt::kAllTimelineWindows},
                        Case{kMax32, 1, vt::kMaxTimelineWindows + 1}}) {
    EXPECT_THROW(vt::build_working_timeline(set_of(1, 10), 10, {}, {}, c.duration_ms, c.window_ms, nullptr, nullptr,
                                            c.limit),
                 std::length_error)
        << c.duration_ms << " " << c.window_ms << " " << c.limit;
  }
  // The list form applies the same bound.
  EXPECT_THROW(vt::build_working_timeline(Seqs{1, 2}, 10, {}, {}, kMax32, 1), std::length_error);
  EXPECT_THROW(vt::build_working_timeline(Seqs{1, 2}, 10, {}, {}, 1048577, 1), std::length_error);

  // A limit within the bound makes the same request buildable.
  const auto first = vt::build_working_timeline(set_of(1, 10), 10, {}, {}, kMax32, 1, nullptr, nullptr, 3);
  // Even with the limit, placement uses the full run of 2^32 - 1 one-ms windows. Number 1 falls in
  // window 0 and number 2 in window 429,496,729, so windows 1 and 2 are empty.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].loss_samples, 1u);
  EXPECT_EQ(first[1].loss_samples, 0u);
  EXPECT_EQ(first[2].t_ms, 2.0);
}

TEST(WorkingTimeline, WindowLimitKeepsTheFirstWindowsUnchanged) {
  std::mt19937_64 rng(77);
  const std::uint64_t expected = 5000;
  vt::SeqBitset received;
  vt::SeqBitset reordered;
  vt::SeqBitset duplicated;
  Seqs rtt_seqs;
  std::vector<double> rtt;
  // Numbers 3001..5000 are never set and so count as lost; the fixed seed keeps the trace the same
  // on every run.
  for (std::uint64_t s = 1; s <= 3000; ++s) {  // numbers above 3000 lie beyond the bitmap
    if (rng() % 7 == 0) continue;
    received.set(s);
    if (rng() % 5 == 0) reordered.set(s);
    if (rng() % 9 == 0) duplicated.set(s);
    if (rng() % 3 == 0) {
      rtt_seqs.push_back(s);
      rtt.push_back(static_cast<double>(rng() % 1000) / 10.0);
    }
  }
  // An RTT sample near the end of the range, so that the last window has one too.
  rtt_seqs.push_back(4999);
  rtt.push_back(123.0);
  const auto whole = vt::build_working_timeline(received, expected, rtt_seqs, rtt, 10000, 700, &reordered, &duplicated);
  // 10000 ms in 700 ms windows rounds up to 15.
  ASSERT_EQ(whole.size(), 15u);
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{14},
                                    std::uint64_t{15}, std::uint64_t{16}, vt::kAllTimelineWindows}) {
    const auto part = vt::build_working_timeline(received, expected, rtt_seqs, rtt, 10000, 700, &reordered,
                                                 &duplicated, limit);
    // A limit of 0 builds nothing, and limits above 15 build all 15. Any shorter result must equal
    // the start of the full one, field by field.
    ASSERT_EQ(part.size(), std::min<std::uint64_t>(limit, whole.size())) << limit;
    for (std::size_t j = 0; j < part.size(); ++j) {
      const vt::TimelineWindow& a = part[j];
      const vt::TimelineWindow& b = whole[j];
      EXPECT_EQ(a.t_ms, b.t_ms) << limit << " window " << j;
      EXPECT_EQ(a.duration_ms, b.duration_ms) << limit << " window " << j;
      EXPECT_EQ(a.loss_pct, b.loss_pct) << limit << " window " << j;
      EXPECT_EQ(a.rtt_p50_ms, b.rtt_p50_ms) << limit << " window " << j;
      EXPECT_EQ(a.rtt_p95_ms, b.rtt_p95_ms) << limit << " window " << j;
      EXPECT_EQ(a.rtt_p99_ms, b.rtt_p99_ms) << limit << " window " << j;
      EXPECT_EQ(a.rtt_max_ms, b.rtt_max_ms) << limit << " window " << j;
      EXPECT_EQ(a.max_burst_loss_packets, b.max_burst_loss_packets) << limit << " window " << j;
      EXPECT_EQ(a.reorder_pct, b.reorder_pct) << limit << " window " << j;
      EXPECT_EQ(a.duplicate_pct, b.duplicate_pct) << limit << " window " << j;
      EXPECT_EQ(a.loss_samples, b.loss_samples) << limit << " window " << j;
    }
  }
}

}  // namespace
