// The raw-sample build: agent pair, timeline windows, and logs with hostile numbers.

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "profile_test_util.hpp"

namespace {

using profiletest::echo;
using profiletest::json;
using profiletest::LoadedBuilder;
using profiletest::stream_rx;
using profiletest::tx_summary;
using Records = std::vector<json>;

constexpr std::uint64_t kMs = 1000000;

TEST(ProfileRawBuild, AgentPairAndDirectionIds) {
  struct Case {
    Records records;
    std::uint32_t a, b;
  };
  const std::vector<Case> cases = {
      {{}, 1, 2},
      {{echo(7, 1, 1)}, 7, 8},
      {{echo(4294967295u, 1, 1)}, 4294967295u, 0},  // X + 1 wraps
      {{stream_rx(5, 2, 1, 0, 1), stream_rx(9, 2, 1, 0, 1)}, 2, 5},
  };
  for (const Case& c : cases) {
    LoadedBuilder b(c.records);
    const json p = b.builder.build(1000);
    ASSERT_EQ(p["endpoints"].size(), 2u);
    EXPECT_EQ(p["endpoints"][0]["agent_id"], c.a);
    EXPECT_EQ(p["endpoints"][1]["agent_id"], c.b);
    EXPECT_EQ(p["endpoints"][0]["name"], "agent_" + std::to_string(c.a));
  }
  LoadedBuilder b(Records{stream_rx(5, 2, 1, 0, 1), stream_rx(9, 2, 1, 0, 1), stream_rx(2, 5, 1, 0, 1)});
  const json p = b.builder.build(0);
  ASSERT_EQ(p["directions"].size(), 3u);
  EXPECT_EQ(p["directions"][0]["id"], "A_TO_B");  // 2 -> 5
  EXPECT_EQ(p["directions"][1]["id"], "B_TO_A");  // 5 -> 2
  EXPECT_EQ(p["directions"][2]["id"], "9_TO_2");
  EXPECT_EQ(p["measurement"]["window_ms"], 1000);  // 0 means 1000
}

TEST(ProfileRawBuild, NoDataStillGivesACompleteDocument) {
  LoadedBuilder b(Records{});
  const json p = b.builder.build(1000);
  EXPECT_EQ(p.size(), 9u);
  EXPECT_TRUE(p["directions"].is_array());
  EXPECT_TRUE(p["directions"].empty());
  EXPECT_EQ(p["measurement"]["payload_sizes_bytes"], json::parse("[1200]"));
  EXPECT_EQ(p["measurement"]["duration_sec"], 0);
  EXPECT_TRUE(p["summary"]["combined_rtt_ms"]["p50"].is_number_float());
  EXPECT_EQ(p["summary"]["combined_rtt_ms"]["p50"], 0.0);
  EXPECT_EQ(p["quality"]["profile_confidence"], "medium");
}

TEST(ProfileRawBuild, TimelineJoinsReceiveAndSequenceWindows) {
  // Ten sent at 100 ms intervals with 500 ms windows: positions 0-400 and 500-900. Seqs 4-7 are
  // lost, a run across the window boundary; 8-10 arrive late, in the receive window at 2000 ms.
  Records records = {tx_summary(1, 2, 10)};
  for (std::uint64_t s : {1, 2, 3}) records.push_back(stream_rx(1, 2, s, 0, 1000 * kMs + (s - 1) * 100 * kMs));
  for (std::uint64_t s : {8, 9, 10}) records.push_back(stream_rx(1, 2, s, 0, 3000 * kMs + (s - 8) * 100 * kMs));
  records.push_back(echo(2, 1000 * kMs + 50 * kMs, 40 * kMs));  // receiver's echo, window 0
  records.push_back(echo(2, 1000 * kMs + 150 * kMs, 60 * kMs));
  records.push_back(echo(1, 1000 * kMs, 100 * kMs));  // the sender's: pooled only
  LoadedBuilder b(records);
  const json p = b.builder.build(500);
  ASSERT_EQ(p["directions"].size(), 1u);
  const json& d = p["directions"][0];
  const json& loss = d["loss"];
  EXPECT_EQ(loss["max_consecutive_loss_packets"], 4);  // one burst of four in the loss object
  EXPECT_EQ(loss["burst_count"], 1);
  EXPECT_EQ(loss["avg_loss_rate"], 0.4);

  const json& t = d["timeline"];
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(t[0]["t_ms"], 0);
  EXPECT_EQ(t[0]["loss_pct"], 40.0);  // 4 and 5 of 1-5
  EXPECT_EQ(t[0]["max_burst_loss_packets"], 2);
  EXPECT_EQ(t[0]["rtt_p50_ms"], 50.0);  // receiver's own echoes of the window
  EXPECT_EQ(t[0]["rtt_max_ms"], 60.0);
  EXPECT_EQ(t[1]["t_ms"], 500);  // sequence positions only
  EXPECT_EQ(t[1]["loss_pct"], 40.0);  // 6 and 7 of 6-10
  EXPECT_EQ(t[1]["max_burst_loss_packets"], 2);
  EXPECT_EQ(t[1]["reorder_pct"], 0.0);
  EXPECT_EQ(t[1]["rtt_p50_ms"], 60.0);  // no echo here: the pooled figures (40, 60, 100)
  EXPECT_EQ(t[1]["rtt_max_ms"], 100.0);
  EXPECT_EQ(t[2]["t_ms"], 2000);  // received samples only
  EXPECT_EQ(t[2]["loss_pct"], 0.0);
  EXPECT_EQ(t[2]["max_burst_loss_packets"], 0);
  EXPECT_EQ(t[2]["jitter_p95_ms"], 0.0);  // 100 ms gaps at a 100 ms interval
  for (const json& w : t) EXPECT_EQ(w["duration_ms"], 500);
}

TEST(ProfileRawBuild, RttSpikesUseTheReceiversWindows) {
  // Pooled baseline 10 ms (threshold 60); the receiver's window at 1000 ms holds 200 ms trips.
  Records records;
  // The sender paused between its probes, which explains the receive gaps.
  for (std::uint64_t i = 0; i < 3; ++i) {
    records.push_back(stream_rx(1, 2, i + 1, 1000 * kMs * i + 1, 1000 * kMs * i + 1));
  }
  for (std::uint64_t i = 0; i < 9; ++i) records.push_back(echo(1, 10 + i, 10 * kMs));
  records.push_back(echo(2, 1000 * kMs + 5, 200 * kMs));
  LoadedBuilder b(records);
  const json p = b.builder.build(1000);
  const json& events = p["directions"][0]["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], json::parse(R"({"type":"rtt_spike","start_t_ms":1000,"duration_ms":1000,"rtt_p95_ms":200.0})"));
  EXPECT_EQ(p["directions"][0]["outage"]["count"], 0);
}

TEST(ProfileRawBuild, SchedulerLagDecidesConfidence) {
  for (const auto& [lag_ns, expected] : std::vector<std::pair<std::uint64_t, std::string>>{
           {20 * kMs, "low"}, {20 * kMs - 1, "medium"}}) {
    LoadedBuilder b(Records{profiletest::raw_record("scheduler_lag", {{"agent_id", 1}, {"lag_ns", lag_ns}})});
    const json p = b.builder.build(1000);
    EXPECT_EQ(p["quality"]["profile_confidence"], expected);
  }
}

TEST(ProfileRawBuild, HostileNumbersStayBounded) {
  // A corrupt seq near 2^64 among real ones, and a transmit count of 10^15: neither may drive a
  // range walk, an allocation or a timeline of that size.
  Records records = {tx_summary(1, 2, 1000000000000000ull), tx_summary(2, 1, 8)};
  for (std::uint64_t s = 1; s <= 5; ++s) {
    records.push_back(stream_rx(1, 2, s, s * 100 * kMs, s * 100 * kMs));
    records.push_back(stream_rx(2, 1, s, s * 100 * kMs, s * 100 * kMs));
  }
  records.push_back(stream_rx(1, 2, 18446744073709551615ull, 0, 550 * kMs));
  records.push_back(stream_rx(2, 1, 18446744073709551615ull, 0, 550 * kMs));
  LoadedBuilder b(records);
  const auto start = std::chrono::steady_clock::now();
  const json p = b.builder.build(1);  // the smallest window
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ASSERT_EQ(p["directions"].size(), 2u);

  // 1 -> 2: the count cannot be right for six arrivals and counts as not logged.
  const json& ab = p["directions"][0];
  EXPECT_EQ(ab["loss"]["avg_loss_rate"], 0.0);
  EXPECT_EQ(ab["loss"]["loss_samples"], 5);
  EXPECT_EQ(ab["loss"]["gilbert_elliott"]["loss_rate"], 0.0);
  EXPECT_LT(ab["timeline"].size(), 1000u);

  // 2 -> 1: the count of 8 stands; seqs 6-8 are lost and the corrupt seq is left out.
  const json& ba = p["directions"][1];
  EXPECT_EQ(ba["loss"]["loss_samples"], 8);
  EXPECT_EQ(ba["loss"]["max_consecutive_loss_packets"], 3);
  EXPECT_EQ(ba["loss"]["avg_loss_rate"], 3.0 / 8.0);
  EXPECT_LT(ba["timeline"].size(), 1000u);
}

TEST(ProfileRawBuild, SequenceRangesAreBoundedOnlyWhenTooLarge) {
  // The range the loss analysis walks counts, not the size of the numbers: a stream whose numbers
  // start high is analysed as it stands. Only a range beyond what a set of so many arrivals admits
  // loses its corrupt numbers, or its transmit count.
  constexpr std::uint64_t kTop = 18446744073709551615ull;
  struct Case {
    std::vector<std::uint64_t> seqs;
    std::uint64_t sent;  // 0: no transmit summary
    std::uint64_t loss_samples;
    double loss_rate;
    std::uint64_t longest_run;
    double window_loss_pct;
  };
  const std::vector<Case> cases = {
      {{100000000, 100000002}, 0, 3, 1.0 / 3.0, 1, 100.0 / 3.0},
      {{kTop - 1, kTop}, 0, 2, 0.0, 0, 0.0},
      {{67108864}, 0, 1, 0.0, 0, 0.0},
      {{1, 3}, 67108864 + 1, 3, 1.0 / 3.0, 1, 100.0 / 3.0},  // count beyond the limit: not logged
      {{1, kTop}, 0, 1, 0.0, 0, 0.0},                          // the corrupt number is left out
      {{0, kTop}, 0, 1, 0.0, 0, 0.0},                          // the whole 64-bit range
      {{kTop}, 5, 5, 1.0, 5, 100.0},
      // Left out above the limit, kept at it: 67108864 is admitted for seven arrivals.
      {{67108859, 67108860, 67108861, 67108862, 67108863, 67108864, kTop}, 0, 6, 0.0, 0, 0.0},
  };
  for (const Case& c : cases) {
    Records records;
    if (c.sent > 0) records.push_back(tx_summary(1, 2, c.sent));
    std::uint64_t recv = 1;
    for (const std::uint64_t s : c.seqs) records.push_back(stream_rx(1, 2, s, 0, recv++));
    LoadedBuilder b(records);
    json p;
    ASSERT_NO_THROW(p = b.builder.build(1000)) << c.seqs.back();
    ASSERT_EQ(p["directions"].size(), 1u);
    const json& d = p["directions"][0];
    EXPECT_EQ(d["loss"]["loss_samples"], c.loss_samples) << c.seqs.back();
    EXPECT_EQ(d["loss"]["avg_loss_rate"], c.loss_rate) << c.seqs.back();
    EXPECT_EQ(d["loss"]["max_consecutive_loss_packets"], c.longest_run) << c.seqs.back();
    ASSERT_EQ(d["timeline"].size(), 1u) << c.seqs.back();
    EXPECT_EQ(d["timeline"][0]["loss_pct"], c.window_loss_pct) << c.seqs.back();
    EXPECT_EQ(d["timeline"][0]["max_burst_loss_packets"], c.longest_run) << c.seqs.back();
  }
}

TEST(ProfileRawBuild, LongSequenceRangeCostsWindowsNotNumbers) {
  // One arrival and a count of six million: their positions at 100 ms span 600,000 s, which
  // are seven windows of a day.
  Records records = {tx_summary(1, 2, 6000000), stream_rx(1, 2, 1, 0, 1)};
  LoadedBuilder b(records);
  const json p = b.builder.build(86400000);
  const json& t = p["directions"][0]["timeline"];
  ASSERT_EQ(t.size(), 7u);
  EXPECT_EQ(t[0]["max_burst_loss_packets"], 863999);  // 2 .. 864000
  EXPECT_EQ(t[1]["max_burst_loss_packets"], 864000);
  EXPECT_EQ(t[6]["t_ms"], 6ull * 86400000);
  EXPECT_EQ(t[6]["loss_pct"], 100.0);
  EXPECT_EQ(p["directions"][0]["loss"]["max_consecutive_loss_packets"], 5999999);
}

// The window count the build checks before it builds anything, against the rule it counts: every
// position k x I of the range in the window of its key, joined with the receive windows.
TEST(ProfileRawBuild, TimelineWindowCountFollowsTheWindowRule) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i) {
    const bool has_range = rng() % 8 != 0;
    const std::uint64_t lo = rng() % 5;
    const std::uint64_t hi = lo + rng() % 60;
    const std::uint64_t interval = rng() % 4 == 0 ? rng() % 3 : rng() % 400;
    const std::uint64_t window = 1 + rng() % 500;
    std::set<std::uint64_t> keys;
    if (has_range) {
      for (std::uint64_t k = 0; k <= hi - lo; ++k) keys.insert(k * interval / window * window);
    }
    std::set<std::uint64_t> receive;
    for (std::uint64_t n = rng() % 6; n > 0; --n) receive.insert(rng() % 30000 / window * window);
    keys.insert(receive.begin(), receive.end());
    const std::vector<std::uint64_t> receive_keys(receive.begin(), receive.end());
    ASSERT_EQ(vt::profile_detail::timeline_window_count(has_range, lo, hi, receive_keys, interval, window), keys.size())
        << has_range << " " << lo << ".." << hi << " I " << interval << " W " << window;
  }
  // Positions past 2^64 ms: more windows than any timeline may hold, whatever the exact count.
  EXPECT_GT(vt::profile_detail::timeline_window_count(true, 1, 1ull << 62, {}, 4294967295u, 1), 1ull << 40);
  EXPECT_EQ(vt::profile_detail::timeline_window_count(false, 0, 0, {}, 100, 1000), 0u);
}

// A transmit count of 67108864 with one arrival asks for 6.7 million windows at 1 s: refused
// before any of them is built, naming the count and the limit; so is one window past the limit,
// for one timeline and for the timelines of all directions together. A timeline within the limit
// is built with the windows counted.
TEST(ProfileRawBuild, TimelineBeyondItsLimitIsRefused) {
  struct Case {
    std::uint64_t sent;
    std::uint32_t window_ms;
    std::uint64_t windows;
  };
  for (const Case& c : {Case{67108864, 1000, 6710887}, Case{67108864, 100, 67108864}, Case{1048577, 100, 1048577}}) {
    LoadedBuilder b(Records{tx_summary(1, 2, c.sent), stream_rx(1, 2, 1, 0, 1)});
    try {
      b.builder.build(c.window_ms);
      ADD_FAILURE() << c.sent << " at " << c.window_ms << " ms was built";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), "raw-sample timeline of " + std::to_string(c.windows) +
                                           " windows exceeds the limit of 1048576");
    }
  }
  // Two directions, the second one too long: nothing is built.
  LoadedBuilder two(Records{tx_summary(1, 2, 10), stream_rx(1, 2, 1, 0, 1), tx_summary(2, 1, 67108864),
                            stream_rx(2, 1, 1, 0, 1)});
  EXPECT_THROW(two.builder.build(1000), std::length_error);

  // Each timeline within its limit, but more windows in all than two timelines at the limit: two
  // pairs at the limit and one more window, or four pairs (as two logs of two pairs each can name)
  // just under it.
  struct InAll {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::vector<std::uint64_t> sent;  // per pair; 100 ms positions in 100 ms windows: one window each
    std::uint64_t windows;
  };
  for (const InAll& c : {InAll{{{1, 2}, {2, 1}, {3, 1}}, {1048576, 1048576, 1}, 2097153},
                         InAll{{{1, 2}, {2, 1}, {3, 4}, {4, 3}}, {1048570, 1048570, 1048570, 1048570}, 4194280}}) {
    Records records;
    for (std::size_t i = 0; i < c.pairs.size(); ++i) {
      records.push_back(tx_summary(c.pairs[i].first, c.pairs[i].second, c.sent[i]));
      records.push_back(stream_rx(c.pairs[i].first, c.pairs[i].second, 1, 0, 1));
    }
    LoadedBuilder b(records);
    try {
      b.builder.build(100);
      ADD_FAILURE() << c.windows << " windows in all were built";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), "raw-sample timelines of " + std::to_string(c.windows) +
                                           " windows in all exceed the limit of 2097152");
    }
  }

  // 1,048,576 positions of 100 ms at 1 s windows: 104,858 windows, plus the receive windows that
  // hold no position.
  Records records = {tx_summary(1, 2, 1048576), stream_rx(1, 2, 1, 0, 1)};
  records.push_back(profiletest::echo(2, 1, 1));  // the receiver's span starts at 1 ns
  records.push_back(stream_rx(1, 2, 2, 0, 1 + 500000 * kMs));        // 500 s: a position's window
  records.push_back(stream_rx(1, 2, 3, 0, 1 + 200000000ull * kMs));  // 200,000 s: past the last position
  LoadedBuilder b(records);
  const json p = b.builder.build(1000);
  EXPECT_EQ(p["directions"][0]["timeline"].size(), 104858u + 1);
}

}  // namespace
