/*
 * Checks load_reports_to_scenario, which turns a load report, an optional peer report and an
 * emulator capabilities document into a scenario with one link. Each direction entry on that link
 * carries bandwidth, loss and delay impairments. The capabilities decide which form each
 * impairment takes and the report supplies its values; an unsupported impairment is written
 * disabled without reading the members it would need. The tests also pin the document frame and
 * its clock-based id, the order and fields of direction entries, the library type errors on
 * malformed input, and the timeline length limit. That limit is enforced before building by this
 * export and by the device scenario export alike.
 */
#include "scenario/load_scenario.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/clock.hpp"
#include "analytics/load_metrics.hpp"
#include "scenario/device_scenario.hpp"
#include "scenario/scenario_json.hpp"

namespace {

using json = nlohmann::json;

// Compared as text so that 100 and 100.0 differ.
void expect_same(const json& actual, const std::string& expected) {
  EXPECT_EQ(actual.dump(), json::parse(expected).dump());
}

// Everything the exporter can use: burst loss, timeseries delay and constant bandwidth.
const char* const kPermissiveCaps = R"({"impairments": {
  "delay": {"supported": true, "modes": ["constant", "timeseries"], "supports_jitter": true},
  "loss": {"supported": true, "modes": ["random", "timeseries", "burst", "outage_events"]},
  "bandwidth": {"supported": true, "modes": ["constant", "timeseries"]}}})";

// Loss without "burst", delay without "timeseries", no bandwidth at all.
const char* const kMinimalCaps = R"({"impairments": {
  "loss": {"supported": true, "modes": ["random", "timeseries"]},
  "delay": {"supported": true, "modes": ["constant"]}}})";

// A corrected report; integer members check that every number is written as a floating one.
const char* const kForwardReport = R"({
  "schema": "vantorel.load_report.v2", "direction": "A_TO_B", "loss_method": "forward_truth",
  "capacity_mbps": 100, "capacity_l2_mbps": 98.5, "capacity_payload_mbps": 94,
  "working_point": {"loss_pct": 2.5, "rtt_p50_ms": 20, "delivered_mbps": 90.0},
  "burst_loss": {"model": "gilbert_elliott", "p": 0.01, "r": 0.4, "mean_burst_len": 2.5, "loss_pct": 2.0},
  "working_timeline": [
    {"t_ms": 0, "duration_ms": 1000, "rtt_p50_ms": 20, "rtt_p95_ms": 30, "loss_pct": 1.0},
    {"t_ms": 1000.0, "duration_ms": 1000.0, "rtt_p50_ms": 24.0, "rtt_p95_ms": 22.0},
    {"t_ms": 2000, "rtt_p50_ms": 10}
  ]})";

// An uncorrected report as the round-trip form writes it: loss figures null, never read here.
const char* const kRoundTripReport = R"({
  "schema": "vantorel.load_report.v2", "direction": "A_TO_B", "loss_method": "round_trip",
  "capacity_mbps": 50.0,
  "working_point": {"loss_pct": 0.5, "rtt_p50_ms": 8.0},
  "burst_loss": {"model": "gilbert_elliott", "p": null, "r": null, "loss_pct": null, "uncorrected": true},
  "working_timeline": [{"t_ms": 0.0, "duration_ms": 500.0, "rtt_p50_ms": 8.0, "rtt_p95_ms": 9.0, "loss_pct": null}]
})";

// Form of each impairment the capabilities leave unsupported.
const char* const kDisabled = R"({"enabled": false, "reason": "not_supported_by_emulator"})";
// Bandwidth for kForwardReport: capacity_mbps 100 becomes rate_mbps, with the L2 and payload
// capacities carried beside it as floating numbers.
const char* const kBandwidth = R"({"enabled": true, "mode": "constant", "unit": "mbps", "rate_mbps": 100.0,
  "rate_layer": "l1_wire", "rate_l2_mbps": 98.5, "rate_payload_mbps": 94.0, "source": "measured_capacity_knee"})";
// Burst loss copies p, r and mean_burst_len from burst_loss but takes loss_pct from the working
// point (2.5), not from the model's 2.0.
const char* const kBurst = R"({"enabled": true, "mode": "burst", "model": "gilbert_elliott",
  "p": 0.01, "r": 0.4, "mean_burst_len": 2.5, "loss_pct": 2.5})";
// Per window, delay_ms is rtt_p50_ms / 2 and jitter_ms is (p95 − p50) / 2 floored at 0, so 20 and
// 30 give 10 and 5, and 24 and 22 give 12 and 0. A window without duration_ms gets 0 here, and one
// without p95 gets jitter 0.
const char* const kDelaySeries = R"({"enabled": true, "mode": "timeseries", "unit": "ms",
  "source": "working_point_rtt_half", "timeline": [
    {"t_ms": 0.0, "duration_ms": 1000.0, "delay_ms": 10.0, "jitter_ms": 5.0},
    {"t_ms": 1000.0, "duration_ms": 1000.0, "delay_ms": 12.0, "jitter_ms": 0.0},
    {"t_ms": 2000.0, "duration_ms": 0.0, "delay_ms": 5.0, "jitter_ms": 0.0}]})";
// Constant delay is half the working point's rtt_p50_ms, 20 / 2 = 10. The unmeasured form below is
// what a null or missing rtt gives.
const char* const kDelayConstant = R"({"enabled": true, "mode": "constant", "unit": "ms", "delay_ms": 10.0,
  "source": "working_point_rtt_half"})";
const char* const kDelayUnmeasured = R"({"enabled": true, "mode": "constant", "unit": "ms", "delay_ms": 0.0,
  "source": "working_point_rtt_half"})";
// Loss form for a report whose loss_method is not forward_truth, under both capabilities documents
// used here.
const char* const kNotCorrected =
    R"({"enabled": false, "reason": "loss_not_forward_truth_corrected__run_recompute_or_use_light_profile"})";

// Null values in changes are stored, not erased.
json with(const char* base, const json& changes) {
  json report = json::parse(base);
  for (const auto& [key, value] : changes.items()) report[key] = value;
  return report;
}

json without(json report, const std::string& key) {
  report.erase(key);
  return report;
}

// A report of a final run where nothing came back: the working point holds null for each figure
// that was not measured.
json not_measured(json report) {
  // Only members already present are nulled, so the working point gains no new keys.
  for (const char* key : {"loss_pct", "delivered_mbps", "delivered_payload_mbps", "delivered_l2_mbps", "rtt_p50_ms"}) {
    if (report.at("working_point").contains(key)) report["working_point"][key] = nullptr;
  }
  return report;
}

// Impairments of direction entry i on the single link.
const json& impairments(const json& scenario, std::size_t i = 0) {
  return scenario.at("links").at(0).at("directions").at(i).at("impairments");
}

TEST(LoadScenario, ImpairmentFormsFollowCapabilitiesAndReport) {
  const json forward = json::parse(kForwardReport);
  struct Case {
    const char* name;
    json caps;
    json report;
    std::string bandwidth, loss, delay;
  };
  // With minimal caps there is no bandwidth and no burst, so loss falls back to random at the
  // working-point rate and delay to constant. A working loss of exactly 10 is kept, while 10.01 is
  // disabled and the observed figure is recorded.
  const std::vector<Case> cases = {
      // With nothing supported no member but direction and loss_method is read.
      {"null caps, malformed members", nullptr,
       with(kForwardReport, {{"capacity_mbps", nullptr}, {"working_point", 5}, {"working_timeline", {1}}}),
       kDisabled, kDisabled, kDisabled},
      {"empty caps", json::object(), forward, kDisabled, kDisabled, kDisabled},
      {"array caps", json::array({1}), forward, kDisabled, kDisabled, kDisabled},
      {"minimal caps", json::parse(kMinimalCaps), forward, kDisabled,
       R"({"enabled": true, "mode": "random", "unit": "pct", "loss_pct": 2.5,
           "reason": "emulator_lacks_burst_and_timeseries_replaying_average_rate"})",
       kDelayConstant},
      {"permissive", json::parse(kPermissiveCaps), forward, kBandwidth, kBurst, kDelaySeries},
      {"round trip", json::parse(kPermissiveCaps), json::parse(kRoundTripReport),
       R"({"enabled": true, "mode": "constant", "unit": "mbps", "rate_mbps": 50.0, "rate_layer": "l1_wire",
           "rate_l2_mbps": 50.0, "rate_payload_mbps": 50.0, "source": "measured_capacity_knee"})",
       kNotCorrected,
       R"({"enabled": true, "mode": "timeseries", "unit": "ms", "source": "working_point_rtt_half",
           "timeline": [{"t_ms": 0.0, "duration_ms": 500.0, "delay_ms": 4.0, "jitter_ms": 0.5}]})"},
      {"no loss method", json::parse(kPermissiveCaps), without(json::parse(kRoundTripReport), "loss_method"),
       R"({"enabled": true, "mode": "constant", "unit": "mbps", "rate_mbps": 50.0, "rate_layer": "l1_wire",
           "rate_l2_mbps": 50.0, "rate_payload_mbps": 50.0, "source": "measured_capacity_knee"})",
       kNotCorrected,
       R"({"enabled": true, "mode": "timeseries", "unit": "ms", "source": "working_point_rtt_half",
           "timeline": [{"t_ms": 0.0, "duration_ms": 500.0, "delay_ms": 4.0, "jitter_ms": 0.5}]})"},
      {"working loss exactly 10", json::parse(kPermissiveCaps),
       with(kForwardReport, {{"working_point", {{"loss_pct", 10.0}, {"rtt_p50_ms", 20.0}}}}), kBandwidth,
       R"({"enabled": true, "mode": "burst", "model": "gilbert_elliott", "p": 0.01, "r": 0.4,
           "mean_burst_len": 2.5, "loss_pct": 10.0})",
       kDelaySeries},
      {"working loss 10.01", json::parse(kPermissiveCaps),
       with(kForwardReport, {{"working_point", {{"loss_pct", 10.01}, {"rtt_p50_ms", 20.0}}}}), kBandwidth,
       R"({"enabled": false, "observed_working_point_loss_pct": 10.01,
           "reason": "working_point_loss_implausible__load_path_loss_confounded_use_light_profile"})",
       kDelaySeries},
      {"working loss null falls back to the model's", json::parse(kPermissiveCaps),
       with(kForwardReport, {{"working_point", {{"loss_pct", nullptr}, {"rtt_p50_ms", 20.0}}},
                             {"burst_loss", {{"loss_pct", 3}, {"p", "x"}, {"r", 0.5}, {"mean_burst_len", true}}}}),
       kBandwidth,
       R"({"enabled": true, "mode": "burst", "model": "gilbert_elliott", "p": 0.0, "r": 0.5,
           "mean_burst_len": 0.0, "loss_pct": 3.0})",
       kDelaySeries},
      {"no loss figures at all, burst_loss not an object", json::parse(kPermissiveCaps),
       with(kForwardReport, {{"working_point", {{"rtt_p50_ms", 20.0}}}, {"burst_loss", "none"}}), kBandwidth,
       R"({"enabled": true, "mode": "burst", "model": "gilbert_elliott", "p": 0.0, "r": 0.0,
           "mean_burst_len": 0.0, "loss_pct": 0.0})",
       kDelaySeries},
      // Nothing came back during the final run: the working point's figures are null (not measured).
      {"round trip not measured", json::parse(kMinimalCaps), not_measured(json::parse(kRoundTripReport)), kDisabled,
       kNotCorrected, kDelayUnmeasured},
      {"corrected after not measured", json::parse(kMinimalCaps),
       with(kForwardReport, {{"working_point", {{"loss_pct", 2.5}, {"rtt_p50_ms", nullptr}}}}), kDisabled,
       R"({"enabled": true, "mode": "random", "unit": "pct", "loss_pct": 2.5,
           "reason": "emulator_lacks_burst_and_timeseries_replaying_average_rate"})",
       kDelayUnmeasured},
      {"no timeline, layer capacities absent", json::parse(kPermissiveCaps),
       without(with(kForwardReport, {{"working_timeline", json::array()}, {"capacity_l2_mbps", 7}}),
               "capacity_payload_mbps"),
       R"({"enabled": true, "mode": "constant", "unit": "mbps", "rate_mbps": 100.0, "rate_layer": "l1_wire",
           "rate_l2_mbps": 7.0, "rate_payload_mbps": 100.0, "source": "measured_capacity_knee"})",
       kBurst, kDelayConstant},
      {"timeline not an array, no working point", json::parse(kPermissiveCaps),
       with(kForwardReport, {{"working_timeline", "x"}, {"working_point", json::object()}}), kBandwidth,
       R"({"enabled": true, "mode": "burst", "model": "gilbert_elliott", "p": 0.01, "r": 0.4,
           "mean_burst_len": 2.5, "loss_pct": 2.0})",
       R"({"enabled": true, "mode": "constant", "unit": "ms", "delay_ms": 0.0, "source": "working_point_rtt_half"})"},
  };
  // Further rows cover the fallbacks. A null working loss falls back to burst_loss.loss_pct, and a
  // non-number p or mean_burst_len becomes 0. A missing layer capacity defaults to capacity_mbps
  // while a present one (7) is kept. An empty or non-array timeline gives constant delay.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json scenario = vt::load_reports_to_scenario(c.report, nullptr, c.caps);
    const json& got = impairments(scenario);
    // Exactly three impairments per direction, and nothing extra.
    ASSERT_EQ(got.size(), 3u);
    expect_same(got.at("bandwidth"), c.bandwidth);
    expect_same(got.at("loss"), c.loss);
    expect_same(got.at("delay"), c.delay);
  }
}

TEST(LoadScenario, DocumentFrameAndClockReadings) {
  // The two clock readings bracket the call. The id's nanoseconds must not be later than
  // created_at, and both fall between before and after.
  const std::uint64_t before = vt::Clock::unix_now_ns();
  const json scenario = vt::load_reports_to_scenario(json::parse(kForwardReport), nullptr, json::parse(kPermissiveCaps));
  const std::uint64_t after = vt::Clock::unix_now_ns();

  const std::string id = scenario.at("scenario_id").get<std::string>();
  ASSERT_EQ(id.rfind("load_scenario_", 0), 0u);
  // 14 is the length of load_scenario_. The to_string round trip rejects leading zeros and
  // trailing characters.
  const std::uint64_t id_ns = std::stoull(id.substr(14));
  EXPECT_EQ(std::to_string(id_ns), id.substr(14));
  const json& created = scenario.at("metadata").at("created_at_unix_ns");
  ASSERT_TRUE(created.is_number_unsigned());
  EXPECT_LE(before, id_ns);
  EXPECT_LE(id_ns, created.get<std::uint64_t>());
  EXPECT_LE(created.get<std::uint64_t>(), after);

  // Stripping the clock-based members and the direction entries leaves a frame that must match
  // exactly.
  json frame = scenario;
  frame.erase("scenario_id");
  frame["metadata"].erase("created_at_unix_ns");
  frame["links"][0].erase("directions");
  expect_same(frame, R"({
    "schema": "vantorel.wan_emulator_scenario.v1", "scenario_name": "vantorel_load_replay",
    "source_profile_id": "A_TO_B", "timebase": {"mode": "steady_state", "resolution_ms": 0},
    "metadata": {"exporter_version": "0.1.0", "source": "load_report", "delay_source": "working_point_rtt_half",
      "note": "bandwidth=measured capacity (L1 wire rate; rate_l2_mbps/rate_payload_mbps carried for shapers that meter a different layer); loss=Gilbert burst at the working point; delay=working-point RTT/2"},
    "links": [{"id": "link_1", "name": "load_replay_link"}]})");
  // Pins the note's exact length as well as its text.
  EXPECT_EQ(scenario.at("metadata").at("note").get<std::string>().size(), 191u);
}

// Entries list the report first and the peer second, whatever their directions. B_TO_A runs from b
// to a, while loopback and a missing direction run from a to b, the latter with id A_TO_B.
TEST(LoadScenario, DirectionEntriesKeepReportThenPeer) {
  const json a = with(kRoundTripReport, {{"direction", "A_TO_B"}});
  const json b = with(kForwardReport, {{"direction", "B_TO_A"}});
  const json loopback = with(kForwardReport, {{"direction", "loopback"}});
  const json unnamed = without(json::parse(kRoundTripReport), "direction");
  const json null_peer;
  struct Case {
    const char* name;
    json report;
    const json* peer;
    std::string source_profile_id;
    std::vector<std::vector<std::string>> entries;  // id, from, to, loss_method
  };
  const std::vector<Case> cases = {
      {"B_TO_A alone", b, nullptr, "B_TO_A", {{"B_TO_A", "b", "a", "forward_truth"}}},
      {"no direction", unnamed, nullptr, "", {{"A_TO_B", "a", "b", "round_trip"}}},
      {"loopback", loopback, nullptr, "loopback", {{"loopback", "a", "b", "forward_truth"}}},
      {"report then peer", a, &b, "A_TO_B", {{"A_TO_B", "a", "b", "round_trip"}, {"B_TO_A", "b", "a", "forward_truth"}}},
      {"swapped", b, &a, "B_TO_A", {{"B_TO_A", "b", "a", "forward_truth"}, {"A_TO_B", "a", "b", "round_trip"}}},
      {"peer is null", a, &null_peer, "A_TO_B", {{"A_TO_B", "a", "b", "round_trip"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const json scenario = vt::load_reports_to_scenario(c.report, c.peer, json::parse(kPermissiveCaps));
    EXPECT_EQ(scenario.at("source_profile_id"), c.source_profile_id);
    const json& directions = scenario.at("links").at(0).at("directions");
    ASSERT_EQ(directions.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      // Five members per entry, of which id, from, to and loss_method are checked here.
      EXPECT_EQ(directions[i].size(), 5u);
      EXPECT_EQ(directions[i].at("id"), c.entries[i][0]);
      EXPECT_EQ(directions[i].at("from"), c.entries[i][1]);
      EXPECT_EQ(directions[i].at("to"), c.entries[i][2]);
      EXPECT_EQ(directions[i].at("loss_method"), c.entries[i][3]);
    }
  }
  // Each entry is built from its own report with the same capabilities.
  const json both = vt::load_reports_to_scenario(a, &b, json::parse(kPermissiveCaps));
  expect_same(impairments(both, 1).at("loss"), kBurst);
  expect_same(impairments(both, 0).at("loss"), kNotCorrected);
}

TEST(LoadScenario, MalformedInputRaisesTheLibraryTypeError) {
  const json permissive = json::parse(kPermissiveCaps);
  const json bad_peer = with(kForwardReport, {{"loss_method", true}});
  struct Case {
    const char* name;
    json report;
    const json* peer;
    json caps;
    const char* error;  // nullptr: no error
  };
  // Members are read only when an impairment needs them. A null capacity throws when bandwidth is
  // supported but not under minimal caps, and a non-object window throws only when timeseries
  // delay reads the timeline. A null rtt_p95_ms in a window throws 302.
  const std::vector<Case> cases = {
      {"report is an array", json::array(), nullptr, permissive,
       "[json.exception.type_error.306] cannot use value() with array"},
      {"report is null", json(), nullptr, json(), "[json.exception.type_error.306] cannot use value() with null"},
      {"direction not a string", with(kForwardReport, {{"direction", 7}}), nullptr, permissive,
       "[json.exception.type_error.302] type must be string, but is number"},
      {"capacity null, bandwidth supported", with(kForwardReport, {{"capacity_mbps", nullptr}}), nullptr, permissive,
       "[json.exception.type_error.302] type must be number, but is null"},
      {"capacity null, bandwidth not supported", with(kForwardReport, {{"capacity_mbps", nullptr}}), nullptr,
       json::parse(kMinimalCaps), nullptr},
      {"capacity a boolean", with(kForwardReport, {{"capacity_l2_mbps", true}}), nullptr, permissive,
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {"working point not an object, delay supported", with(kForwardReport, {{"working_point", "x"}}), nullptr,
       permissive, "[json.exception.type_error.306] cannot use value() with string"},
      {"working point rtt a string, constant delay", with(kForwardReport, {{"working_point", {{"rtt_p50_ms", "8"}}}}),
       nullptr, json::parse(kMinimalCaps), "[json.exception.type_error.302] type must be number, but is string"},
      {"window not an object", with(kForwardReport, {{"working_timeline", {5}}}), nullptr, permissive,
       "[json.exception.type_error.306] cannot use value() with number"},
      {"window p95 null", with(kForwardReport, {{"working_timeline", {{{"rtt_p95_ms", nullptr}}}}}), nullptr,
       permissive, "[json.exception.type_error.302] type must be number, but is null"},
      {"window not an object, constant delay", with(kForwardReport, {{"working_timeline", {5}}}), nullptr,
       json::parse(kMinimalCaps), nullptr},
      {"peer loss method not a string", json::parse(kForwardReport), &bad_peer, permissive,
       "[json.exception.type_error.302] type must be string, but is boolean"},
      {"malformed capabilities", json::parse(kForwardReport), nullptr,
       json::parse(R"({"impairments": {"bandwidth": true}})"),
       "[json.exception.type_error.306] cannot use value() with boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(vt::load_reports_to_scenario(c.report, c.peer, c.caps));
      continue;
    }
    try {
      vt::load_reports_to_scenario(c.report, c.peer, c.caps);
      ADD_FAILURE() << "no exception";
    } catch (const json::type_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// No timeline holds more than kMaxTimelineWindows windows: both exports refuse a report or peer
// report with more, whatever the capabilities, before building anything (these windows are not
// even objects, which would fail the first step or entry).
TEST(ReplayExports, TimelinesPastTheBoundAreRefusedBeforeBuilding) {
  // json(n, nullptr) builds an array of n nulls, one more than the limit.
  const json too_long = {{"direction", "A_TO_B"}, {"working_timeline", json(vt::kMaxTimelineWindows + 1, nullptr)}};
  const json small = json::parse(kForwardReport);
  const json small_b_to_a = with(kForwardReport, {{"direction", "B_TO_A"}});
  const json permissive = json::parse(kPermissiveCaps);
  using Export = std::function<json(const json&, const json*)>;
  const std::vector<std::pair<const char*, Export>> exports = {
      {"scenario", [&](const json& r, const json* p) { return vt::load_reports_to_scenario(r, p, permissive); }},
      {"scenario, nothing supported", [](const json& r, const json* p) { return vt::load_reports_to_scenario(r, p, {}); }},
      {"device scenario", [](const json& r, const json* p) { return vt::load_reports_to_device_scenario(r, p); }},
  };
  struct Case {
    const char* name;
    const json* report;
    const json* peer;
    bool in_peer;
  };
  const std::vector<Case> cases = {
      {"report", &too_long, nullptr, false},
      {"report with a peer", &too_long, &small, false},
      {"peer", &small, &too_long, true},
      {"peer of a B_TO_A report", &small_b_to_a, &too_long, true},
  };
  for (const auto& [export_name, build] : exports) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(export_name) + ": " + c.name);
      try {
        build(*c.report, c.peer);
        ADD_FAILURE() << "no exception";
      } catch (const vt::TimelineTooLong& e) {
        EXPECT_STREQ(e.what(), "working timeline of 1048577 windows exceeds the limit of 1048576");
        EXPECT_EQ(e.in_peer(), c.in_peer);
      }
    }
  }
  const json at_bound = {{"working_timeline", json(vt::kMaxTimelineWindows, nullptr)}};
  // Exactly kMaxTimelineWindows windows are allowed, for the report and the peer alike.
  EXPECT_NO_THROW(vt::check_timeline_bounds(at_bound, &at_bound));
}

}  // namespace
