/*
 * Checks how load_reports_to_device_scenario turns a load report, plus an optional peer report for
 * the other direction, into a stepped emulator scenario. Window i of each report's
 * working_timeline feeds step i. Each step's direction block carries a normal delay built from the
 * window's round-trip percentiles, and a Gilbert–Elliott or fixed-rate loss. The tests pin the
 * loss and delay formulas, when loss may be replayed at all, step times and labels, conversion of
 * out-of-range times, and the library type errors raised by malformed members.
 */
#include "scenario/device_scenario.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// Compared as text so that 100 and 100.0 differ.
void expect_same(const json& actual, const std::string& expected) {
  // Round-tripping the expected literal through parse and dump sorts its keys and drops its
  // spacing, so literals may list members in any order.
  EXPECT_EQ(actual.dump(), json::parse(expected).dump());
}

// A block holding only mode 0 is how each switched-off impairment appears. kDisabledDirection is a
// whole side with enabled false and every impairment off.
const char* const kOff = R"({"mode": 0})";
const char* const kDisabledDirection = R"({"bandwidth": {"mode": 0}, "delay": {"mode": 0}, "enabled": false,
  "jitter": {"mode": 0}, "loss": {"mode": 0}, "reorder": {"mode": 0}})";

std::string gilbert(const std::string& good_to_bad, const std::string& bad_to_good) {
  return R"({"bad_to_good_prob": )" + bad_to_good + R"(, "good_to_bad_prob": )" + good_to_bad +
         R"(, "loss_in_bad_state": 1.0, "loss_in_good_state": 0.0, "mode": 5})";
}

// A null peer pointer asks for the report alone.
json device(const json& report, const json* peer = nullptr) {
  return vt::load_reports_to_device_scenario(report, peer);
}

// at() is used at every level, so a missing step or side fails the test with an exception instead
// of inserting null.
const json& block(const json& scenario, std::size_t step, const char* side) {
  return scenario.at("steps").at(step).at("config").at(side);
}

TEST(DeviceScenario, LoneReportWithoutTimelineIsOneStep) {
  // With no working_timeline there is still one step at 0 ms. A round_trip report leaves loss off,
  // absent percentiles give zero delay, the integer capacity 100 comes back as 100.0, and with no
  // peer the B-to-A side is disabled.
  const json report = json::parse(R"({"direction": "A_TO_B", "loss_method": "round_trip", "capacity_mbps": 100})");
  expect_same(device(report), std::string(R"({
    "description": "Generated from a Kestova load report: per-window bandwidth/delay/loss as emulator steps. delay=NORMAL(p50/2, (p95-p50)/3.29); loss=Gilbert-Elliott.",
    "duration_seconds": 1, "generated_by": "vantorel", "id": "vantorel/captured",
    "measured_capacity_layer": "l1_wire", "measured_capacity_mbps": {"a_to_b": 100.0},
    "name": "Kestova captured replay", "schema": "vantorel.device_scenario.v1", "step_count": 1,
    "steps": [{"at_ms": 0, "label": "t=0s", "config": {
      "direction_a_to_b": {"bandwidth": {"mode": 0}, "enabled": true, "jitter": {"mode": 0}, "loss": {"mode": 0},
                           "reorder": {"mode": 0},
                           "delay": {"allow_reorder": false, "mean_ms": 0.0, "mode": 3, "stddev_ms": 0.0}},
      "direction_b_to_a": )") + kDisabledDirection + "}}]}");
}

TEST(DeviceScenario, LossBlockFromWindowLossAndBurstRecovery) {
  struct Case {
    const char* window;      // the one window of a corrected report
    const char* burst_loss;  // nullptr: the report has none
    std::string expected;
  };
  // Expected p solves L = p / (p + r) for p, giving p = L·r / (1 − L); the first row gives 0.02 ·
  // 0.25 / 0.98 = 0.0051020…. An r of zero, below zero or absent becomes 1.0, so 5% gives 0.05 /
  // 0.95 = 0.0526…. A p above 1, such as 0.6 · 0.9 / 0.4 = 1.35, falls back to fixed-rate mode 1
  // at L. An L of 1 caps that rate at 0.999.
  const std::vector<Case> cases = {
      {R"({"loss_pct": 2.0})", R"({"r": 0.25})", gilbert("0.005102040816326531", "0.25")},
      {R"({"loss_pct": 5.0})", R"({"r": 0.0})", gilbert("0.052631578947368425", "1.0")},
      {R"({"loss_pct": 50.0})", R"({"r": 1.0})", gilbert("1.0", "1.0")},  // p exactly 1 stays two-state
      {R"({"loss_pct": 60.0})", R"({"r": 0.9})", R"({"mode": 1, "rate": 0.6})"},
      {R"({"loss_pct": 100.0})", R"({"r": 0.25})", R"({"mode": 1, "rate": 0.999})"},
      {R"({"loss_pct": 2})", nullptr, gilbert("0.020408163265306124", "1.0")},
      {R"({"loss_pct": 2})", R"({})", gilbert("0.020408163265306124", "1.0")},
      {R"({"loss_pct": 0.0})", R"({"r": 0.25})", gilbert("0.0", "0.25")},
      {R"({"loss_pct": -3.0})", R"({"r": -1})", gilbert("0.0", "1.0")},
      {R"({"rtt_p50_ms": 8.0})", R"({"r": 0.25, "p": null})", gilbert("0.0", "0.25")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    // Each case is a corrected report with one window. A negative loss_pct clamps p to 0. A window
    // without loss_pct gives p 0, and a null p in burst_loss is not read.
    json report = {{"loss_method", "forward_truth"}, {"working_timeline", json::array({json::parse(c.window)})}};
    if (c.burst_loss != nullptr) report["burst_loss"] = json::parse(c.burst_loss);
    expect_same(block(device(report), 0, "direction_a_to_b").at("loss"), c.expected);
  }
}

TEST(DeviceScenario, DelayBlockFromWindowRoundTrip) {
  struct Case {
    const char* window;
    const char* expected;
  };
  // mean_ms is half of rtt_p50_ms and stddev_ms is (p95 − p50) / 3.29, so 40 and 73 give 20 and 33
  // / 3.29 = 10.0304…. A p95 below p50, or a missing p95, gives stddev 0. A window with neither
  // percentile gives mean 0.
  const std::vector<Case> cases = {
      {R"({"rtt_p50_ms": 40.0, "rtt_p95_ms": 73.0})",
       R"({"allow_reorder": false, "mean_ms": 20.0, "mode": 3, "stddev_ms": 10.030395136778115})"},
      {R"({"rtt_p50_ms": 30.0, "rtt_p95_ms": 20.0})",
       R"({"allow_reorder": false, "mean_ms": 15.0, "mode": 3, "stddev_ms": 0.0})"},
      {R"({"rtt_p50_ms": 41})", R"({"allow_reorder": false, "mean_ms": 20.5, "mode": 3, "stddev_ms": 0.0})"},
      {R"({})", R"({"allow_reorder": false, "mean_ms": 0.0, "mode": 3, "stddev_ms": 0.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window);
    const json report = {{"working_timeline", json::array({json::parse(c.window)})}};
    expect_same(block(device(report), 0, "direction_a_to_b").at("delay"), c.expected);
  }
}

TEST(DeviceScenario, LossOnlyFromCorrectedReportsWithPlausibleWorkingLoss) {
  const std::string on = gilbert("0.005102040816326531", "0.25");
  struct Case {
    const char* name;
    json changes;
    std::string expected;
  };
  // Loss is replayed only when loss_method is forward_truth and the working point's loss_pct, when
  // present, is at most 10; 10.000001 already switches it off. The ruling holds for every step, so
  // both windows are checked.
  const std::vector<Case> cases = {
      {"working loss 10.0", {{"working_point", {{"loss_pct", 10.0}}}}, on},
      {"working loss 10.000001", {{"working_point", {{"loss_pct", 10.000001}}}}, kOff},
      {"no working point", {{"working_point", nullptr}}, on},
      {"working loss not measured", {{"working_point", {{"loss_pct", nullptr}, {"rtt_p50_ms", nullptr}}}}, on},
      {"round trip", {{"loss_method", "round_trip"}}, kOff},
      {"no loss method", {{"loss_method", nullptr}}, kOff},
      // The model's own loss figure plays no part here.
      {"model loss high", {{"burst_loss", {{"r", 0.25}, {"loss_pct", 50.0}}}}, on},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json report = json::parse(R"({"loss_method": "forward_truth", "working_point": {"loss_pct": 2.0},
      "burst_loss": {"r": 0.25}, "working_timeline": [{"loss_pct": 2.0}, {"loss_pct": 2.0}]})");
    // A null in changes erases the member instead of storing null.
    for (const auto& [key, value] : c.changes.items()) {
      if (value.is_null()) {
        report.erase(key);
      } else {
        report[key] = value;
      }
    }
    const json scenario = device(report);
    expect_same(block(scenario, 0, "direction_a_to_b").at("loss"), c.expected);
    expect_same(block(scenario, 1, "direction_a_to_b").at("loss"), c.expected);
  }

  // A round-trip report's nulls are never read.
  const json round_trip = json::parse(R"({"direction": "A_TO_B", "loss_method": "round_trip",
    "capacity_mbps": 20.0, "working_point": {"loss_pct": 0.4, "rtt_p50_ms": 3.0},
    "burst_loss": {"model": "gilbert_elliott", "p": null, "r": null, "uncorrected": true},
    "working_timeline": [{"t_ms": 0.0, "duration_ms": 1000.0, "rtt_p50_ms": 3.0, "rtt_p95_ms": 3.0,
                          "loss_pct": null, "loss_samples": null}]})");
  // Had the null r or the null window loss_pct been read as numbers, this would raise type error
  // 302, as it does for the malformed rows further down.
  expect_same(block(device(round_trip), 0, "direction_a_to_b").at("loss"), kOff);

  // Nor are the working point's nulls of a final run where nothing came back; the steps still
  // replay the windows' delay.
  json not_measured = round_trip;
  for (const char* key : {"loss_pct", "delivered_mbps", "delivered_payload_mbps", "delivered_l2_mbps", "rtt_p50_ms"}) {
    not_measured["working_point"][key] = nullptr;
  }
  // Whole documents are compared, so nulling the working point's figures changes nothing in the
  // output, delay included.
  EXPECT_EQ(device(not_measured), device(round_trip));
}

// Collects every step's at_ms, read back as an unsigned 64-bit value.
std::vector<std::uint64_t> at_ms_of(const json& scenario) {
  std::vector<std::uint64_t> out;
  for (const auto& step : scenario.at("steps")) out.push_back(step.at("at_ms").get<std::uint64_t>());
  return out;
}

TEST(DeviceScenario, StepsPairWindowsByIndex) {
  // A-to-B: 3 corrected windows; B-to-A (the peer): 5 uncorrected windows, the last one short.
  const json report = json::parse(R"({"direction": "A_TO_B", "loss_method": "forward_truth", "capacity_mbps": 80,
    "burst_loss": {"r": 0.5}, "working_timeline": [
      {"t_ms": 0, "duration_ms": 1000, "rtt_p50_ms": 10, "loss_pct": 0.0},
      {"t_ms": 1000, "duration_ms": 1000, "rtt_p50_ms": 10, "loss_pct": 0.0},
      {"t_ms": 2000, "duration_ms": 1000, "rtt_p50_ms": 10, "loss_pct": 0.0}]})");
  // The peer fills the side the report does not take, whatever its own direction member says.
  json peer = {{"direction", "ignored"}, {"capacity_mbps", 40.5}, {"working_timeline", json::array()}};
  for (int i = 0; i < 5; ++i) {
    peer["working_timeline"].push_back(
        {{"t_ms", 100.0 + i * 1000.0}, {"duration_ms", i == 4 ? 500.0 : 1000.0}, {"rtt_p50_ms", 20.0}});
  }
  const json scenario = device(report, &peer);
  EXPECT_EQ(scenario.at("step_count"), 5);
  EXPECT_EQ(at_ms_of(scenario), (std::vector<std::uint64_t>{0, 1000, 2000, 3100, 4100}));
  // Whole seconds, rounded up from where the last window ends.
  EXPECT_EQ(scenario.at("duration_seconds"), 5);  // ends at 4600 ms
  expect_same(scenario.at("measured_capacity_mbps"), R"({"a_to_b": 80.0, "b_to_a": 40.5})");
  // A-to-B ran out of windows: still enabled, with zero delay and no loss from an empty window.
  expect_same(block(scenario, 3, "direction_a_to_b"),
              R"({"bandwidth": {"mode": 0}, "enabled": true, "jitter": {"mode": 0}, "reorder": {"mode": 0},
                  "delay": {"allow_reorder": false, "mean_ms": 0.0, "mode": 3, "stddev_ms": 0.0},
                  "loss": )" + gilbert("0.0", "0.5") + "}");
  // mean_ms is half of rtt_p50_ms: 10 gives 5.0, and the peer's 20 gives 10.0.
  expect_same(block(scenario, 0, "direction_a_to_b").at("delay").at("mean_ms"), "5.0");
  expect_same(block(scenario, 4, "direction_b_to_a").at("delay").at("mean_ms"), "10.0");
  // The peer has no loss_method, so its loss is off.
  expect_same(block(scenario, 4, "direction_b_to_a").at("loss"), kOff);

  // A "B_TO_A" report alone takes the B-to-A side; A-to-B is disabled in every step.
  json b_to_a = report;
  b_to_a["direction"] = "B_TO_A";
  const json alone = device(b_to_a);
  EXPECT_EQ(alone.at("step_count"), 3);
  EXPECT_EQ(alone.at("duration_seconds"), 3);
  expect_same(alone.at("measured_capacity_mbps"), R"({"b_to_a": 80.0})");
  for (std::size_t i = 0; i < 3; ++i) {
    expect_same(block(alone, i, "direction_a_to_b"), kDisabledDirection);
    EXPECT_TRUE(block(alone, i, "direction_b_to_a").at("enabled").get<bool>());
  }

  // The peer report fills the side this one does not have; "loopback" counts as A-to-B.
  json loopback = report;
  loopback["direction"] = "loopback";
  const json with_peer = device(b_to_a, &peer);
  EXPECT_EQ(at_ms_of(with_peer), (std::vector<std::uint64_t>{100, 1100, 2100, 3100, 4100}));
  expect_same(with_peer.at("measured_capacity_mbps"), R"({"a_to_b": 40.5, "b_to_a": 80.0})");
  // Compared as dumped text: the integer capacity 80 comes out as the floating 80.0, and no b_to_a
  // member appears.
  EXPECT_EQ(device(loopback).at("measured_capacity_mbps").dump(), R"({"a_to_b":80.0})");

  // A peer holding null is no peer.
  const json null_peer;
  // Equal whole documents show that a null peer adds nothing anywhere.
  EXPECT_EQ(device(report, &null_peer), device(report));
}

TEST(DeviceScenario, StepTimesLabelsAndScenarioEnd) {
  struct Case {
    const char* name;
    json windows;
    std::vector<std::uint64_t> at_ms;
    std::vector<std::string> labels;
    std::int32_t duration_seconds;
  };
  // The ten untimed windows land one second apart starting at 0, and the scenario lasts 10 s. A
  // last window of 500 ms ending at 9500 ms still gives 10 s.
  json ten = json::array();
  json ten_short = json::array();
  json untimed = json::array();
  for (int i = 0; i < 10; ++i) {
    ten.push_back({{"t_ms", i * 1000.0}, {"duration_ms", 1000.0}});
    ten_short.push_back({{"t_ms", i * 1000.0}, {"duration_ms", i == 9 ? 500.0 : 1000.0}});
    untimed.push_back(json::object());
  }
  const std::vector<Case> cases = {
      {"rounding", json::parse(R"([{"t_ms": 1499.5}, {"t_ms": 999.4, "duration_ms": 10}, {"t_ms": 2500}])"),
       {1500, 999, 2500}, {"t=1s", "t=0s", "t=2s"}, 4},
      {"ten full windows", ten, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000},
       {"t=0s", "t=1s", "t=2s", "t=3s", "t=4s", "t=5s", "t=6s", "t=7s", "t=8s", "t=9s"}, 10},
      {"short last window", ten_short, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000},
       {"t=0s", "t=1s", "t=2s", "t=3s", "t=4s", "t=5s", "t=6s", "t=7s", "t=8s", "t=9s"}, 10},
      {"untimed windows", untimed, {0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000},
       {"t=0s", "t=1s", "t=2s", "t=3s", "t=4s", "t=5s", "t=6s", "t=7s", "t=8s", "t=9s"}, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json scenario = device({{"working_timeline", c.windows}});
    EXPECT_EQ(at_ms_of(scenario), c.at_ms);
    std::vector<std::string> labels;
    for (const auto& step : scenario.at("steps")) labels.push_back(step.at("label"));
    EXPECT_EQ(labels, c.labels);
    EXPECT_EQ(scenario.at("duration_seconds").get<std::int32_t>(), c.duration_seconds);
  }
}

// Times no load session writes: every conversion truncates toward zero and wraps to the field's
// width, and infinities give 0, so the document stays defined. (UBSan in GCC does not check
// float-to-integer overflow, so these values are checked here.)
TEST(DeviceScenario, HostileTimesConvertByTruncatingAndWrapping) {
  struct Case {
    const char* name;
    double t;
    double dur;
    std::uint64_t at_ms;
    const char* label;
    std::int32_t duration_seconds;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The same rule explains the first rows. −5000 + 0.5 truncates to −4999, which wraps to 2^64 −
  // 4999 in at_ms while the label keeps −5 s. −0.7 + 0.5 truncates to 0, and that window ends at
  // 999.3 ms, rounding up to 1 s.
  const std::vector<Case> cases = {
      {"negative", -5000.0, 1000.0, 18446744073709546617ull, "t=-5s", 0},
      {"just below zero", -0.7, 1000.0, 0, "t=0s", 1},
      {"huge", 1e300, 1000.0, 0, "t=0s", 0},
      {"huge negative", -1e300, 1000.0, 0, "t=0s", 0},
      {"infinite", inf, 1000.0, 0, "t=0s", 0},
      {"negative infinite", -inf, 1000.0, 0, "t=0s", 0},
      {"infinite duration", 0.0, inf, 0, "t=0s", 0},
      // 2^32 s + 2.5 s: seconds wrap modulo 2^32 instead of saturating.
      {"past 32-bit seconds", 4294967298500.0, 1000.0, 4294967298500ull, "t=2s", 4},
      {"2^63 ms", 9223372036854775808.0, 0.0, 9223372036854775808ull, "t=-1511828488s", -1511828488},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json window = {{"t_ms", c.t}, {"duration_ms", c.dur}};
    const json scenario = device({{"working_timeline", json::array({window})}});
    const json& step = scenario.at("steps").at(0);
    // is_number_unsigned and is_number_integer pin the stored JSON type, not just the value read
    // back.
    ASSERT_TRUE(step.at("at_ms").is_number_unsigned());
    EXPECT_EQ(step.at("at_ms").get<std::uint64_t>(), c.at_ms);
    EXPECT_EQ(step.at("label"), c.label);
    ASSERT_TRUE(scenario.at("duration_seconds").is_number_integer());
    EXPECT_EQ(scenario.at("duration_seconds").get<std::int32_t>(), c.duration_seconds);
  }
}

// Each malformed member surfaces as json::type_error. Code 306 comes from value() on a non-object
// report, peer, window, working point or burst_loss; 302 comes from a member of the wrong type. A
// null t_ms is an error, whereas a missing t_ms takes a default.
TEST(DeviceScenario, MalformedInputRaisesTheLibraryTypeError) {
  const json array_peer = json::array();
  const json good = json::parse(R"({"direction": "A_TO_B", "loss_method": "forward_truth",
    "working_timeline": [{"loss_pct": 1.0}]})");
  // Copies the good report and overwrites the listed members.
  const auto changed = [&](const json& changes) {
    json report = good;
    for (const auto& [key, value] : changes.items()) report[key] = value;
    return report;
  };
  struct Case {
    const char* name;
    json report;
    const json* peer;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"report is an array", json::array(), nullptr, "[json.exception.type_error.306] cannot use value() with array"},
      {"report is null", json(), nullptr, "[json.exception.type_error.306] cannot use value() with null"},
      {"peer is an array", good, &array_peer, "[json.exception.type_error.306] cannot use value() with array"},
      {"direction not a string", changed({{"direction", 1}}), nullptr,
       "[json.exception.type_error.302] type must be string, but is number"},
      {"loss method not a string", changed({{"loss_method", false}}), nullptr,
       "[json.exception.type_error.302] type must be string, but is boolean"},
      {"timing window not an object", changed({{"working_timeline", {"w"}}}), nullptr,
       "[json.exception.type_error.306] cannot use value() with string"},
      {"window time null", changed({{"working_timeline", {{{"t_ms", nullptr}}}}}), nullptr,
       "[json.exception.type_error.302] type must be number, but is null"},
      {"window loss a boolean", changed({{"working_timeline", {{{"loss_pct", true}}}}}), nullptr,
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"working point not an object", changed({{"working_point", 3}}), nullptr,
       "[json.exception.type_error.306] cannot use value() with number"},
      {"working loss a string", changed({{"working_point", {{"loss_pct", "x"}}}}), nullptr,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"burst loss not an object", changed({{"burst_loss", json::array()}}), nullptr,
       "[json.exception.type_error.306] cannot use value() with array"},
      {"r a boolean", changed({{"burst_loss", {{"r", true}}}}), nullptr,
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"capacity a string", changed({{"capacity_mbps", "100"}}), nullptr,
       "[json.exception.type_error.302] type must be number, but is string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only json::type_error is caught, and its exact message is compared; any other exception
    // escapes and fails the test.
    try {
      vt::load_reports_to_device_scenario(c.report, c.peer);
      ADD_FAILURE() << "no exception";
    } catch (const json::type_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

}  // namespace
