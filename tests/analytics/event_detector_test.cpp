/*
 * Tests three detectors that return JSON events, compared through their dumps one per line. Micro
 * outages are arrival gaps that no sender pause or recorded scheduler lag explains, and burst loss
 * events are runs of three or more lost sequence numbers. RTT spikes are merged runs of windows
 * whose p95 exceeds a threshold set by the baseline. Times go in at 1000000 units per millisecond
 * and come out in milliseconds, and sums near the top of the type saturate.
 */
#include "analytics/event_detector.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

namespace {

using U64s = std::vector<std::uint64_t>;
constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

std::string dump_all(const std::vector<nlohmann::json>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump() + "\n";
  return out;
}

// Expected line for an outage, with keys in the sorted order the dump writes and loss_pct fixed at
// 100.0.
std::string outage(std::uint64_t start_t, std::uint64_t start_seq, std::uint64_t duration) {
  return "{\"duration_ms\":" + std::to_string(duration) + ",\"loss_pct\":100.0,\"start_seq\":" +
         std::to_string(start_seq) + ",\"start_t_ms\":" + std::to_string(start_t) +
         ",\"type\":\"micro_outage\"}\n";
}

TEST(MicroOutages, GapsExplainedOrNot) {
  struct Case {
    const char* name;
    U64s arrivals, sends, seqs, lag_times, lags;
    std::uint64_t base;
    std::uint32_t interval;
    std::string expected;
  };
  const U64s quad{0, 100 * kMs, 600 * kMs, 700 * kMs};
  // The cases fit a gap threshold of 300 ms or three intervals, whichever is more, so interval 200
  // raises it to 600 and the 500 ms gap passes. start_t_ms is the earlier arrival minus base plus
  // one interval, 100 + 100 = 200, but 0 when that arrival is at or before the base; duration is
  // the gap in whole milliseconds.
  const Case cases[] = {
      {"500 ms gap, threshold 300", quad, {}, {}, {}, {}, 0, 100, outage(200, 0, 500)},
      {"short interval keeps 300 ms", quad, {}, {}, {}, {}, 0, 20, outage(120, 0, 500)},
      {"interval 200: threshold 600", quad, {}, {}, {}, {}, 0, 200, ""},
      {"given out of order", {700 * kMs, 0, 600 * kMs, 100 * kMs}, {}, {}, {}, {}, 0, 100,
       outage(200, 0, 500)},
      {"299.9 ms truncates to 299", {0, 299900000}, {}, {}, {}, {}, 0, 100, ""},
      {"exactly the threshold", {0, 300 * kMs}, {}, {}, {}, {}, 0, 100, outage(0, 0, 300)},
      {"prev arrival at the base", {50 * kMs, 600 * kMs}, {}, {}, {}, {}, 50 * kMs, 100,
       outage(0, 0, 550)},
      {"base after prev arrival", {50 * kMs, 600 * kMs}, {}, {}, {}, {}, 80 * kMs, 100,
       outage(0, 0, 550)},
      {"base offsets start", {1050 * kMs, 1600 * kMs}, {}, {}, {}, {}, 50 * kMs, 100,
       outage(1100, 0, 550)},
      // Sender pause: sent 450 ms apart, consecutive seqs.
      {"sender pause", {0, 500 * kMs}, {1000 * kMs, 1450 * kMs}, {7, 8}, {}, {}, 0, 100, ""},
      {"pause with a seq hole", {0, 500 * kMs}, {1000 * kMs, 1450 * kMs}, {7, 12}, {}, {}, 0, 100,
       outage(0, 7, 500)},
      {"pause too short to cover", {0, 500 * kMs}, {1000 * kMs, 1350 * kMs}, {7, 8}, {}, {}, 0,
       100, outage(0, 7, 500)},
      {"unknown prev send time", {0, 500 * kMs}, {0, 450 * kMs}, {7, 8}, {}, {}, 0, 100,
       outage(0, 7, 500)},
      {"unknown prev seq: no hole", {0, 500 * kMs}, {1000 * kMs, 1450 * kMs}, {0, 12}, {}, {}, 0,
       100, ""},
      {"send list shorter", {0, 500 * kMs}, {1000 * kMs}, {7, 8}, {}, {}, 0, 100,
       outage(0, 7, 500)},
      // Scheduler lag recorded between the arrivals.
      {"lag 420 ms explains", {0, 500 * kMs}, {}, {}, {250 * kMs}, {420 * kMs}, 0, 100, ""},
      {"lag 250 ms below threshold", {0, 500 * kMs}, {}, {}, {250 * kMs}, {250 * kMs}, 0, 100,
       outage(0, 0, 500)},
      {"lag too short to cover", {0, 500 * kMs}, {}, {}, {250 * kMs}, {399 * kMs}, 0, 100,
       outage(0, 0, 500)},
      {"lag at next arrival + interval", {0, 500 * kMs}, {}, {}, {600 * kMs}, {420 * kMs}, 0, 100,
       ""},
      {"lag just after that", {0, 500 * kMs}, {}, {}, {600 * kMs + 1}, {420 * kMs}, 0, 100,
       outage(0, 0, 500)},
      {"lag before prev arrival", {10 * kMs, 510 * kMs}, {}, {}, {10 * kMs - 1}, {420 * kMs}, 0,
       100, outage(110, 0, 500)},
      {"lag amount without a time", {0, 500 * kMs}, {}, {}, {}, {420 * kMs}, 0, 100,
       outage(0, 0, 500)},
      {"one arrival", {0}, {}, {}, {}, {}, 0, 100, ""},
      // A lag near the top of the clock still lies inside [prev, next + interval].
      {"window end saturates", {kMax - 600 * kMs, kMax - 50 * kMs}, {}, {}, {kMax}, {500 * kMs},
       0, 100, ""},
  };
  // A pause explains a gap only with consecutive known seqs and a send difference that covers it
  // with the interval added: 450 + 100 >= 500, but 350 + 100 < 500. A seq of 0 counts as no hole,
  // while a send time of 0 or a missing send leaves the gap unexplained. A lag explains a gap when
  // it reaches the threshold, covers the gap the same way and lies between the earlier arrival and
  // the later one plus the interval, both ends included.
  for (const Case& c : cases) {
    EXPECT_EQ(dump_all(vt::detect_micro_outages(c.arrivals, c.sends, c.seqs, c.lag_times, c.lags,
                                                c.base, c.interval)),
              c.expected)
        << c.name;
  }
}

// Every gap is judged against the lags of its own time window, also when gaps and lags are many
// and the windows of neighbouring gaps overlap. The reference applies the rule pair by pair.
TEST(MicroOutages, ManyGapsAgainstManyLags) {
  // Steps of 100 ms or 300 to 699 ms mix short steps with gaps at or over the threshold, and lag
  // times reach 200 ms past the last arrival.
  std::mt19937_64 rng(7);
  const std::uint32_t interval = 100;
  U64s arrivals, lag_times, lags;
  std::uint64_t t = 0;
  for (int i = 0; i < 400; ++i) {
    t += (rng() % 2 ? 100 : 300 + rng() % 400) * kMs;
    arrivals.push_back(t);
  }
  for (int j = 0; j < 300; ++j) {
    lag_times.push_back(rng() % (t + 200 * kMs));
    lags.push_back((200 + rng() % 500) * kMs);
  }
  std::string expected;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    const std::uint64_t gap = (arrivals[i] - arrivals[i - 1]) / kMs;
    if (gap < 300) continue;
    bool explained = false;
    for (std::size_t j = 0; j < lags.size(); ++j) {
      const std::uint64_t lag = lags[j] / kMs;
      explained = explained || (lag >= 300 && lag + interval >= gap &&
                                arrivals[i - 1] <= lag_times[j] &&
                                lag_times[j] <= arrivals[i] + interval * kMs);
    }
    // The reference start adds the interval to the earlier arrival directly, which matches because
    // the first arrival is already past 0.
    if (!explained) expected += outage(arrivals[i - 1] / kMs + interval, 0, gap);
  }
  const auto events = vt::detect_micro_outages(arrivals, {}, {}, lag_times, lags, 0, interval);
  EXPECT_EQ(dump_all(events), expected);
  EXPECT_GT(events.size(), 10u);
}

// Hundreds of thousands of gaps and lags are judged in one pass, not one pass per gap.
TEST(MicroOutages, LargeInputsStayLinear) {
  // Lag i sits 500 ms after arrival i, inside only the gap to arrival i + 1. Odd i carry 950 ms,
  // which with the 100 ms interval covers the 1000 ms gap, so the 50000 gaps after even arrivals
  // stay outages.
  U64s arrivals, lag_times, lags;
  for (std::uint64_t i = 0; i < 100000; ++i) {
    arrivals.push_back(i * 1000 * kMs);
    lag_times.push_back(i * 1000 * kMs + 500 * kMs);
    lags.push_back(i % 2 ? 950 * kMs : 100 * kMs);
  }
  EXPECT_EQ(vt::detect_micro_outages(arrivals, {}, {}, lag_times, lags, 0, 100).size(), 50000u);
}

TEST(BurstLossEvents, RunsOfThreeOrMore) {
  vt::LossAnalysis a;
  a.lost_seqs = {4, 5, 6, 9, 10, 20, 21, 22, 23};
  a.loss_rate = 0.09;
  // Runs 4-6 and 20-23 qualify and 9-10 is too short. start_t_ms is (first seq - 1) x interval, so
  // 3 x 100 = 300 and 19 x 100 = 1900; duration is run length x interval, and loss_pct is
  // loss_rate x 100.
  EXPECT_EQ(dump_all(vt::detect_burst_loss_events(a, 100)),
            "{\"duration_ms\":300,\"loss_pct\":9.0,\"max_consecutive_loss_packets\":3,"
            "\"start_t_ms\":300,\"type\":\"burst_loss\"}\n"
            "{\"duration_ms\":400,\"loss_pct\":9.0,\"max_consecutive_loss_packets\":4,"
            "\"start_t_ms\":1900,\"type\":\"burst_loss\"}\n");

  struct Case {
    const char* name;
    U64s lost;
    std::uint32_t interval;
    std::string expected;
  };
  // A run from seq 0 starts at 0 rather than below it, and a run at the top of the type saturates
  // its start at the maximum.
  const Case cases[] = {
      {"none lost", {}, 100, ""},
      {"runs of one and two", {1, 3, 4, 7}, 100, ""},
      {"run from 0", {0, 1, 2}, 20,
       "{\"duration_ms\":60,\"loss_pct\":50.0,\"max_consecutive_loss_packets\":3,"
       "\"start_t_ms\":0,\"type\":\"burst_loss\"}\n"},
      {"times saturate", {kMax - 2, kMax - 1, kMax}, 100,
       "{\"duration_ms\":300,\"loss_pct\":50.0,\"max_consecutive_loss_packets\":3,"
       "\"start_t_ms\":18446744073709551615,\"type\":\"burst_loss\"}\n"},
  };
  for (const Case& c : cases) {
    vt::LossAnalysis b;
    b.lost_seqs = c.lost;
    b.loss_rate = 0.5;
    EXPECT_EQ(dump_all(vt::detect_burst_loss_events(b, c.interval)), c.expected) << c.name;
  }
}

std::string spike(std::uint64_t start, std::uint64_t duration, const char* p95) {
  return "{\"duration_ms\":" + std::to_string(duration) + ",\"rtt_p95_ms\":" + p95 +
         ",\"start_t_ms\":" + std::to_string(start) + ",\"type\":\"rtt_spike\"}\n";
}

TEST(RttSpikes, WindowsAboveThreshold) {
  struct Case {
    const char* name;
    U64s starts, durations;
    std::vector<double> p95s;
    double baseline;
    std::string expected;
  };
  const U64s four{0, 1000, 2000, 3000};
  const U64s secs{1000, 1000, 1000, 1000};
  const double nan = std::nan("");
  // The names give the thresholds, 70 for baseline 20 and 120 for 40, and a window counts only
  // when its p95 is strictly above; a baseline of 0, below 0 or not a number yields nothing.
  const Case cases[] = {
      {"baseline 20: threshold 70", four, secs, {50, 80, 90, 60}, 20, spike(1000, 2000, "90.0")},
      {"baseline 40: threshold 120", four, secs, {50, 80, 90, 60}, 40, ""},
      {"equal to threshold", four, secs, {70, 70, 70, 70}, 20, ""},
      {"baseline 0", four, secs, {500, 500, 500, 500}, 0, ""},
      {"negative baseline", four, secs, {500, 500, 500, 500}, -5, ""},
      {"baseline not a number", four, secs, {500, 500, 500, 500}, nan, ""},
      {"quiet window splits", four, secs, {80, 60, 75.5, 60}, 20,
       spike(0, 1000, "80.0") + spike(2000, 1000, "75.5")},
      {"open at the end", four, secs, {10, 10, 71, 95}, 20, spike(2000, 2000, "95.0")},
      {"peak stays highest", four, secs, {99, 80, 71, 10}, 20, spike(0, 3000, "99.0")},
      {"merge by position, not time", {0, 5000}, {1000, 500}, {80, 80}, 20,
       spike(0, 5500, "80.0")},
      {"missing duration and p95", four, {1000}, {80, 80}, 20, spike(0, 1000, "80.0")},
      // A later window starting earlier must not wrap the spike's length.
      {"starts going back", {5000, 1000}, {100, 100}, {80, 80}, 20, spike(5000, 0, "80.0")},
      {"end saturates", {kMax - 10}, {100}, {80}, 20, spike(kMax - 10, 10, "80.0")},
  };
  // Windows above the threshold merge by list position, ignoring time gaps. A spike starts at its
  // first window, ends at the last window's start plus duration, 3000 - 1000 = 2000, and reports
  // the highest p95. A length that would go below 0 becomes 0, and an end past the top saturates,
  // leaving kMax - 10 a length of 10.
  for (const Case& c : cases) {
    EXPECT_EQ(dump_all(vt::detect_rtt_spikes(c.starts, c.durations, c.p95s, c.baseline)),
              c.expected)
        << c.name;
  }
}

}  // namespace
