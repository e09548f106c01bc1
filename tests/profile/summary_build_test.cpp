// The summary-mode build: in-flight allowance, blends, and summary members of the wrong type.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analytics/confidence.hpp"
#include "profile_test_util.hpp"

namespace {

using profiletest::json;
using profiletest::LoadedBuilder;
using profiletest::tx_summary;
using Records = std::vector<json>;

// Unlike raw_record, no schema member is set; the sample type and the pair overwrite any members
// of the same name passed in.
json stream_summary(std::uint32_t from, std::uint32_t to, json members = json::object()) {
  members["sample_type"] = "stream_summary";
  members["from_agent_id"] = from;
  members["to_agent_id"] = to;
  return members;
}

// Same shape as stream_summary, for the per-window records of a pair.
json window_summary(std::uint32_t from, std::uint32_t to, json members = json::object()) {
  members["sample_type"] = "window_summary";
  members["from_agent_id"] = from;
  members["to_agent_id"] = to;
  return members;
}

TEST(ProfileSummaryBuild, InFlightAllowance) {
  struct Case {
    std::uint64_t offered, received, sent;  // sent 0: no transmit summary
    double rate;
    std::uint64_t samples;
    std::uint64_t longest_run;
  };
  // The allowance is 10 without a session configuration.
  const std::vector<Case> cases = {
      {1000, 990, 1005, 0.01, 1005, 0},
      {1000, 1000, 1030, 20.0 / 1020.0, 1020, 20},  // 20 beyond the allowance: the estimate is redone
      {100, 90, 0, 0.1, 100, 0},
      {0, 0, 5, 0.0, 5, 0},
      {0, 0, 0, 0.0, 0, 0},
  };
  // Second case traced: 1030 sent and 1000 received leave 30 unaccounted; minus the allowance of
  // 10, that gives 20 lost out of 1020 samples, one run of 20.
  for (const Case& c : cases) {
    Records records = {stream_summary(1, 2, {{"offered", c.offered}, {"received", c.received}})};
    if (c.sent > 0) records.push_back(tx_summary(1, 2, c.sent));
    LoadedBuilder b(records);
    const json p = b.builder.build(1000);
    ASSERT_EQ(p["directions"].size(), 1u);
    const json& loss = p["directions"][0]["loss"];
    EXPECT_EQ(loss["avg_loss_rate"], c.rate) << c.offered << " " << c.sent;
    EXPECT_EQ(loss["loss_samples"], c.samples) << c.offered << " " << c.sent;
    EXPECT_EQ(loss["max_consecutive_loss_packets"], c.longest_run);
    // Only the case with a run of losses is compared with loss_estimate(20, 1020), the figures of
    // that redone estimate.
    if (c.longest_run > 0) {
      EXPECT_EQ(loss["loss_upper95_pct"], vt::loss_estimate(20, 1020).loss_upper95_pct);
      EXPECT_EQ(loss["loss_reliable"], true);
    }
  }
}

TEST(ProfileSummaryBuild, AllowanceFollowsTheSessionConfiguration) {
  struct Case {
    std::uint32_t timeout_ms, interval_ms;
    double rate;
  };
  // With 120 sent and 100 received, the expected rates imply an allowance of 10 with no interval,
  // 5 at 500/100 and 0 at 50/100; e.g. 20 minus 5 gives 15 lost of 115.
  const std::vector<Case> cases = {{1000, 0, 10.0 / 110.0}, {500, 100, 15.0 / 115.0}, {50, 100, 20.0 / 120.0}};
  for (const Case& c : cases) {
    LoadedBuilder b(Records{stream_summary(1, 2, {{"offered", 100}, {"received", 100}}), tx_summary(1, 2, 120)});
    vt::SessionConfig config;
    config.timeout_ms = c.timeout_ms;
    config.stream_interval_ms = c.interval_ms;
    // The configuration is set after loading but before build, and its interval is expected back
    // in the measurement block.
    b.builder.set_session_config(config);
    const json p = b.builder.build(1000);
    EXPECT_EQ(p["directions"][0]["loss"]["avg_loss_rate"], c.rate) << c.timeout_ms << "/" << c.interval_ms;
    EXPECT_EQ(p["measurement"]["stream_interval_ms"], c.interval_ms);
  }
}

// Window summaries alone create no direction, yet their times still set the duration; the other
// summary figures fall back to zero, false and medium confidence.
TEST(ProfileSummaryBuild, WindowsWithoutStreamSummaries) {
  LoadedBuilder b(Records{window_summary(1, 2, {{"t_ms", 4000}, {"duration_ms", 1000}}),
                          window_summary(2, 1, {{"t_ms", 6001}})});
  const json p = b.builder.build(1000);
  EXPECT_TRUE(p["directions"].is_array());
  EXPECT_TRUE(p["directions"].empty());
  EXPECT_EQ(p["measurement"]["duration_sec"], 7);  // 6001 ms, the window without length counts 0
  EXPECT_EQ(p["summary"]["combined_rtt_ms"]["p50"], 0.0);
  EXPECT_EQ(p["summary"]["reliability"]["rtt_p95_reliable"], false);
  EXPECT_EQ(p["quality"]["profile_confidence"], "medium");
  EXPECT_EQ(p["quality"]["scheduler_lag_p95_ms"], 0.0);
}

// A stream summary alone is enough for a direction; every member it lacks is expected as an empty
// array, an empty object or zeros.
TEST(ProfileSummaryBuild, StreamSummaryWithoutWindowsOrFigures) {
  LoadedBuilder b(Records{stream_summary(3, 4, {{"rtt_ms", {{"sample_count", 0}, {"p50", 12.0}}}})});
  const json p = b.builder.build(1000);
  ASSERT_EQ(p["directions"].size(), 1u);
  const json& d = p["directions"][0];
  EXPECT_EQ(d["id"], "A_TO_B");
  EXPECT_TRUE(d["timeline"].is_array() && d["timeline"].empty());
  EXPECT_TRUE(d["events"].is_array() && d["events"].empty());
  EXPECT_EQ(d["outage"], json::parse(R"({"count":0,"max_duration_ms":0.0,"p95_duration_ms":0.0})"));
  EXPECT_EQ(d["loss"]["gilbert_elliott"], json::object());
  EXPECT_EQ(d["loss"]["loss_upper95_pct"], 0.0);
  EXPECT_EQ(d["reorder"], json::parse(R"({"rate":0.0,"rate_pct":0.0,"max_depth":0})"));
  EXPECT_EQ(p["summary"]["combined_rtt_ms"]["p50"], 0.0);  // zero weights
}

// The window's 900 ms p95 would be a spike, but there is no baseline to compare against; a
// scheduler lag p95 of 20 ms alone is expected to make the confidence low.
TEST(ProfileSummaryBuild, NoSpikesWithoutABaselineAndLagDecidesConfidence) {
  const json hot_window = window_summary(1, 2, {{"t_ms", 0}, {"rtt_p95_ms", 900.0}});
  LoadedBuilder b(Records{hot_window, stream_summary(1, 2, {{"scheduler_lag_ms", {{"p95", 20.0}, {"p99", 30.0}}}})});
  const json p = b.builder.build(1000);
  EXPECT_TRUE(p["directions"][0]["events"].empty());
  EXPECT_EQ(p["quality"]["profile_confidence"], "low");
  EXPECT_EQ(p["quality"]["scheduler_lag_p99_ms"], 30.0);
}

TEST(ProfileSummaryBuild, EventsOfEveryShape) {
  // An array gives its elements, an object its member values in key order, null nothing.
  const json outage = {{"type", "micro_outage"}, {"duration_ms", 300}};
  LoadedBuilder b(Records{
      window_summary(1, 2, {{"t_ms", 0}, {"events", json::array({outage, outage})}}),
      window_summary(1, 2, {{"t_ms", 1000}, {"events", {{"b", outage}, {"a", {{"type", "x"}}}}}}),
      window_summary(1, 2, {{"t_ms", 3000}, {"events", nullptr}}),
      stream_summary(1, 2),
  });
  const json p = b.builder.build(1000);
  const json& events = p["directions"][0]["events"];
  // Two from the array, then the object's values in key order, "a" before "b", so index 2 is the
  // "x" event; the null window adds nothing.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[2]["type"], "x");
  // Three of the four events are of type micro_outage.
  EXPECT_EQ(p["directions"][0]["outage"]["count"], 3);
}

TEST(ProfileSummaryBuild, HugeCountsSaturate) {
  LoadedBuilder b(Records{stream_summary(1, 2, {{"offered", 5}, {"received", 5}, {"rtt_ms", {{"sample_count", 5}}}}),
                          stream_summary(2, 1, {{"rtt_ms", {{"sample_count", 18446744073709551615ull}}}}),
                          tx_summary(1, 2, 1000000000000000ull),
                          window_summary(1, 2, {{"t_ms", 18446744073709551615ull}, {"duration_ms", 5000}})});
  const json p = b.builder.build(1000);
  // The window's t_ms near 2^64 plus its 5000 ms length saturates, and the duration clamps to the
  // largest 32-bit value.
  EXPECT_EQ(p["measurement"]["duration_sec"], 4294967295u);
  // Five plus the largest 64-bit count saturates instead of wrapping.
  EXPECT_EQ(p["summary"]["combined_rtt_ms"]["sample_count"], 18446744073709551615ull);
  const json& loss = p["directions"][0]["loss"];
  // A transmit count of 10^15 against five arrivals leaves a loss run that clamps to the largest
  // 32-bit value.
  EXPECT_EQ(loss["max_consecutive_loss_packets"], 4294967295u);
  EXPECT_GT(loss["avg_loss_rate"].get<double>(), 0.99);
}

TEST(ProfileSummaryBuild, MembersOfTheWrongTypeRaise) {
  // Each case puts one member of the wrong type where the build reads it, so the build is expected
  // to throw nlohmann's type_error.
  const std::vector<Records> cases = {
      {window_summary(1, 2, {{"t_ms", "5"}}), stream_summary(1, 2)},
      {window_summary(1, 2, {{"rtt_p95_ms", "slow"}}), stream_summary(1, 2)},
      {window_summary(1, 2, {{"duration_ms", nullptr}}), stream_summary(1, 2)},
      {window_summary(1, 2, {{"events", json::array({5})}}), stream_summary(1, 2)},
      {window_summary(1, 2, {{"events", json::array({{{"type", 5}}})}}), stream_summary(1, 2)},
      {window_summary(1, 2, {{"events", json::array({{{"type", "micro_outage"}, {"duration_ms", "x"}}})}}),
       stream_summary(1, 2)},
      {stream_summary(1, 2, {{"rtt_ms", json::array()}})},
      {stream_summary(1, 2, {{"rtt_ms", nullptr}})},
      {stream_summary(1, 2, {{"loss", json::array()}})},
      {stream_summary(1, 2, {{"loss", {{"loss_reliable", 1}}}})},
      {stream_summary(1, 2, {{"loss", {{"gilbert_elliott", 7}}}})},
      {stream_summary(1, 2, {{"offered", "10"}})},
      {stream_summary(1, 2, {{"reliability", {{"rtt_p95_reliable", "yes"}}}})},
      // a window of a pair without stream summary still counts in the duration
      {stream_summary(1, 2), window_summary(3, 4, {{"t_ms", "x"}})},
  };
  for (const Records& records : cases) {
    LoadedBuilder b(records);
    EXPECT_THROW(b.builder.build(1000), nlohmann::json::type_error) << records.front().dump();
  }
  // With two bad members, the one read first names the error: window members in the order of the
  // timeline entry, stream summary members in the order of the direction's entry.
  const std::vector<std::pair<Records, std::string>> first_bad = {
      {{window_summary(1, 2, {{"rtt_p50_ms", "x"}, {"max_burst_loss_packets", json::array()}}), stream_summary(1, 2)},
       "type must be number, but is string"},
      {{stream_summary(1, 2, {{"reorder_depth_max", "x"}, {"duplicate_total", json::array()}})},
       "type must be number, but is string"},
      {{stream_summary(1, 2, {{"offered", "x"}, {"loss", 5}})}, "type must be number, but is string"},
      {{stream_summary(1, 2, {{"jitter_ms", 5}, {"reorder_total", "x"}})}, "cannot use value() with number"},
  };
  // Only a substring of what() is compared, so the rest of nlohmann's message does not matter.
  for (const auto& [records, message] : first_bad) {
    LoadedBuilder b(records);
    try {
      b.builder.build(1000);
      ADD_FAILURE() << "no error for " << records.front().dump();
    } catch (const nlohmann::json::type_error& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
  }
  // A flag is no longer read once an earlier summary set it.
  LoadedBuilder b(Records{stream_summary(1, 2, {{"reliability", {{"rtt_p95_reliable", true}}}}),
                          stream_summary(2, 1, {{"reliability", {{"rtt_p95_reliable", "yes"}}}})});
  // The second summary's "yes" is never read, because the first summary already set the flag, so
  // the build does not throw.
  EXPECT_EQ(b.builder.build(1000)["summary"]["reliability"]["rtt_p95_reliable"], true);
}

}  // namespace
