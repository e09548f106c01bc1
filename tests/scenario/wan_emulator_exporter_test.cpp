/*
 * Checks how vt::WanEmulatorExporter turns a measured network profile and an emulator capabilities
 * document into a replay scenario. Each test builds an exporter, sets its capabilities either
 * directly or from an example file, calls export_scenario, and compares parts of the resulting
 * JSON. Many comparisons are made as dumped text, so integer and floating-point values are told
 * apart. The cases cover how impairments degrade when the emulator lacks modes, the ordered
 * warning list that explains each degradation, and how endpoints map to directions. They also
 * cover the timebase resolution, numeric conversion edge cases, and which malformed members raise
 * nlohmann::json type errors.
 */
#include "scenario/wan_emulator_exporter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace {

using json = nlohmann::json;

// Two directions: A_TO_B has a micro-outage, a reliable bursty loss model, reordering and
// duplication; B_TO_A has an under-sampled bursty model, windows that use the alternate member
// names or none at all, and neither reordering nor duplication.
const char* const kProfile = R"({
  "schema": "vantorel.network_profile.v2",
  "profile_id": "prof_1700000000000000000",
  "scenario_name": "lab_path",
  "measurement": {"duration_sec": 30, "window_ms": 250, "probe_transport": "udp"},
  "endpoints": [
    {"agent_id": 1, "name": "edge", "platform": "linux", "ip_observed": ""},
    {"agent_id": 2, "name": "core", "platform": "unknown", "ip_observed": ""}
  ],
  "summary": {"combined_rtt_ms": {"p50": 24.0, "p95": 40.0}},
  "directions": [
    {
      "id": "A_TO_B", "from_agent_id": 1, "to_agent_id": 2,
      "jitter": {"inter_arrival_jitter_p95_ms": 1.5},
      "loss": {"avg_loss_pct": 2, "loss_reliable": true,
               "gilbert_elliott": {"p": 0.01, "r": 0.4, "loss_rate": 0.02, "mean_burst_len": 2.5,
                                   "mean_gap_len": 99.0, "burst_count": 6}},
      "reorder": {"rate": 0.0035, "rate_pct": 0.35, "max_depth": 4},
      "duplicate": {"rate": 0.001, "rate_pct": 0.1},
      "timeline": [
        {"t_ms": 0, "duration_ms": 250, "rtt_p50_ms": 30.0, "jitter_p95_ms": 2.0, "loss_pct": 0.0},
        {"t_ms": 250, "duration_ms": 250, "rtt_p50_ms": 50.0, "jitter_p95_ms": 4.0, "loss_pct": 8.0}
      ],
      "events": [
        {"type": "burst_loss", "start_t_ms": 250, "duration_ms": 250, "loss_pct": 8.0},
        {"type": "micro_outage", "start_t_ms": 5000, "start_seq": 51, "duration_ms": 300, "loss_pct": 100.0},
        {"type": "rtt_spike", "start_t_ms": 250, "duration_ms": 250, "rtt_p95_ms": 90.0}
      ]
    },
    {
      "id": "B_TO_A", "from_agent_id": 2, "to_agent_id": 1,
      "jitter": {"inter_arrival_jitter_ms_p95": 0.5},
      "loss": {"avg_loss_pct": 1.0, "loss_reliable": true,
               "gilbert_elliott": {"p": "x", "r": 0.5, "loss_rate": 0.01, "mean_burst_len": 2.0, "burst_count": 4}},
      "timeline": [
        {"t_ms": 1500.9, "rtt_ms_p50": 40, "jitter_ms_p95": 9},
        {"t_ms": 1750, "duration_ms": 100, "rtt_p50_ms": 30, "rtt_ms_p50": 50, "jitter_p95_ms": 3, "jitter_ms_p95": 9}
      ],
      "events": []
    }
  ]
})";

// These warning strings are shared by many expectations, and kWarnSymmetric and kWarnCorruption
// appear in every expected warning list below.
const char* const kWarnSymmetric = "one_way_delay_not_available_delay_split_is_symmetric";
// This warning is expected only in the minimal-capabilities test.
const char* const kWarnPerDirection =
    "per_direction_impairment_not_supported_link_level_merge_not_implemented_in_v0_1";
const char* const kWarnCorruption = "corruption_not_measured_exported_as_zero";
// When this warning is raised it comes last, after all per-direction warnings, so the resolution
// test inspects only the final entry.
const char* const kWarnWindow = "profile_window_ms_not_supported_by_emulator_timebase_uses_preferred_resolution";

// Assigns the capabilities straight to the public member, so tests can pass inline JSON, including
// null or non-object values, without going through load_capabilities.
json export_with(const json& caps, const json& profile) {
  vt::WanEmulatorExporter exporter;
  exporter.capabilities = caps;
  return exporter.export_scenario(profile);
}

// The capabilities path is resolved against the source tree. A failed load is recorded by
// EXPECT_TRUE, but the export still runs so later checks show what came out.
json export_with_file(const std::string& caps_file, const json& profile) {
  vt::WanEmulatorExporter exporter;
  EXPECT_TRUE(exporter.load_capabilities(testsupport::source_path(caps_file)));
  return exporter.export_scenario(profile);
}

// Reads only the first link, the only one the tests inspect; at() throws if the index or a member
// is absent.
const json& direction_of(const json& scenario, std::size_t i) {
  return scenario.at("links").at(0).at("directions").at(i).at("impairments");
}

// Tests compare the whole vector, so both the order of warnings and the absence of repeats are
// checked.
std::vector<std::string> warnings_of(const json& scenario) {
  return scenario.at("metadata").at("warnings").get<std::vector<std::string>>();
}

// Compared as text so that 2 and 2.0 differ.
void expect_same(const json& actual, const char* expected) {
  // Parsing and re-dumping the expected text normalises whitespace and key order (nlohmann::json
  // objects dump sorted), leaving only value and number-type differences.
  EXPECT_EQ(actual.dump(), json::parse(expected).dump());
}

// An impairment the emulator cannot carry is reduced to exactly this object, with no mode or rate
// members.
const char* const kDisabled = R"({"enabled": false, "reason": "not_supported_by_emulator"})";

TEST(WanEmulatorExporter, PermissiveCapabilitiesKeepEverythingMeasured) {
  const json scenario = export_with_file("examples/capabilities-permissive.json", json::parse(kProfile));

  // The permissive file accepts every mode. Only the fixed warnings remain, plus one for B_TO_A,
  // whose burst model is under-sampled.
  EXPECT_EQ(warnings_of(scenario),
            (std::vector<std::string>{kWarnSymmetric, kWarnCorruption, "burst_loss_under_sampled_replaying_as_rate"}));
  // The duration is 30 s times 1000 = 30000 ms, and the profile's 250 ms window is kept as the
  // resolution without a warning.
  expect_same(scenario.at("timebase"), R"({"duration_ms": 30000, "resolution_ms": 250})");
  EXPECT_EQ(scenario.at("schema"), "vantorel.wan_emulator_scenario.v1");
  // The name is the profile's scenario_name with "_replay" appended; the empty-profile test shows
  // the fallback.
  EXPECT_EQ(scenario.at("scenario_name"), "lab_path_replay");
  EXPECT_EQ(scenario.at("source_profile_id"), "prof_1700000000000000000");
  expect_same(scenario.at("metadata").at("measurement"),
              R"({"duration_sec": 30, "window_ms": 250, "probe_transport": "udp"})");
  const json& link = scenario.at("links").at(0);
  expect_same(link.at("endpoints"), R"({"a": {"agent_id": 1, "name": "edge"}, "b": {"agent_id": 2, "name": "core"}})");
  EXPECT_EQ(link.at("directions").at(0).at("id"), "A_TO_B");
  // from and to name the link endpoint whose agent id matches, so A_TO_B goes from agent 1 (a) to
  // agent 2 (b).
  EXPECT_EQ(link.at("directions").at(0).at("from"), "a");
  EXPECT_EQ(link.at("directions").at(0).at("to"), "b");
  EXPECT_EQ(link.at("directions").at(1).at("from"), "b");
  EXPECT_EQ(link.at("directions").at(1).at("to"), "a");

  // Delay halves round-trip values. The default is combined p50 24 / 2 = 12.0 with this
  // direction's 1.5 jitter, and the window delays are 30 / 2 = 15.0 and 50 / 2 = 25.0. The
  // reliable model switches loss to burst mode. Only the micro_outage event survives, with
  // start_t_ms renamed t_ms, and mean_gap_len is not carried into burst.
  expect_same(direction_of(scenario, 0), R"({
    "delay": {"enabled": true, "mode": "timeseries", "unit": "ms", "source": "rtt_half_estimate",
              "default": {"delay_ms": 12.0, "jitter_ms": 1.5},
              "timeline": [{"t_ms": 0, "duration_ms": 250, "delay_ms": 15.0, "jitter_ms": 2.0},
                           {"t_ms": 250, "duration_ms": 250, "delay_ms": 25.0, "jitter_ms": 4.0}]},
    "loss": {"enabled": true, "mode": "burst", "unit": "pct", "default_loss_pct": 2.0,
             "timeline": [{"t_ms": 0, "duration_ms": 250, "loss_pct": 0.0},
                          {"t_ms": 250, "duration_ms": 250, "loss_pct": 8.0}],
             "events": [{"type": "micro_outage", "t_ms": 5000, "start_seq": 51, "duration_ms": 300, "loss_pct": 100.0}],
             "burst": {"model": "gilbert_elliott", "p": 0.01, "r": 0.4, "loss_rate": 0.02, "mean_burst_len": 2.5,
                       "burst_count": 6, "reliable": true}},
    "bandwidth": {"enabled": false, "reason": "not_measured_in_v0_1"},
    "reorder": {"enabled": true, "mode": "random", "rate_pct": 0.35, "max_depth": 4},
    "duplicate": {"enabled": true, "mode": "random", "rate_pct": 0.1},
    "corruption": {"enabled": false, "mode": "random", "rate_pct": 0.0,
                   "reason": "not_reliably_measurable_from_udp_active_probe"}
  })");

  // The first window has no duration, so it takes the 250 ms window; its t_ms 1500.9 truncates to
  // 1500, and the alternate names give 40 / 2 = 20.0 delay and 9.0 jitter. In the second window,
  // rtt_p50_ms 30 and jitter_p95_ms 3 win over 50 and 9. The non-numeric p becomes 0.0. With only
  // 4 bursts the model is marked unreliable and the mode stays timeseries.
  expect_same(direction_of(scenario, 1), R"({
    "delay": {"enabled": true, "mode": "timeseries", "unit": "ms", "source": "rtt_half_estimate",
              "default": {"delay_ms": 12.0, "jitter_ms": 0.5},
              "timeline": [{"t_ms": 1500, "duration_ms": 250, "delay_ms": 20.0, "jitter_ms": 9.0},
                           {"t_ms": 1750, "duration_ms": 100, "delay_ms": 15.0, "jitter_ms": 3.0}]},
    "loss": {"enabled": true, "mode": "timeseries", "unit": "pct", "default_loss_pct": 1.0,
             "timeline": [{"t_ms": 1500, "duration_ms": 250, "loss_pct": 0.0},
                          {"t_ms": 1750, "duration_ms": 100, "loss_pct": 0.0}],
             "events": [],
             "burst": {"model": "gilbert_elliott", "p": 0.0, "r": 0.5, "loss_rate": 0.01, "mean_burst_len": 2.0,
                       "burst_count": 4, "reliable": false}},
    "bandwidth": {"enabled": false, "reason": "not_measured_in_v0_1"},
    "reorder": {"enabled": false, "mode": "random", "rate_pct": 0.0, "max_depth": 0},
    "duplicate": {"enabled": false, "mode": "random", "rate_pct": 0.0},
    "corruption": {"enabled": false, "mode": "random", "rate_pct": 0.0,
                   "reason": "not_reliably_measurable_from_udp_active_probe"}
  })");
}

TEST(WanEmulatorExporter, MinimalCapabilitiesDegradeAndSayWhy) {
  const json scenario = export_with_file("examples/capabilities-minimal.json", json::parse(kProfile));

  // Each degraded feature adds its own warning: symmetric split, per-direction merge, outage,
  // burst fallback, reorder, duplicate, corruption, then the timebase.
  EXPECT_EQ(warnings_of(scenario),
            (std::vector<std::string>{kWarnSymmetric, kWarnPerDirection,
                                      "micro_outage_not_representable_emulator_lacks_loss_timeseries_and_outage_events",
                                      "burst_loss_measured_but_emulator_lacks_burst_mode_falling_back",
                                      "reorder_not_supported_dropped", "duplicate_not_supported_dropped",
                                      kWarnCorruption, kWarnWindow}));
  // The 250 ms window lies below the emulator's 500 ms minimum: its preferred step is used.
  expect_same(scenario.at("timebase"), R"({"duration_ms": 30000, "resolution_ms": 1000})");

  for (std::size_t i = 0; i < 2; ++i) {
    const json& imp = direction_of(scenario, i);
    // Without timeseries support the windows are dropped, but the profile-wide default of 12.0 ms
    // stays.
    EXPECT_EQ(imp.at("delay").at("mode"), "constant");
    EXPECT_TRUE(imp.at("delay").at("timeline").empty());
    EXPECT_EQ(imp.at("delay").at("default").at("delay_ms"), 12.0);
    EXPECT_EQ(imp.at("loss").at("mode"), "random");
    EXPECT_TRUE(imp.at("loss").at("timeline").empty());
    EXPECT_TRUE(imp.at("loss").at("events").empty());
    // The burst model is still attached even though loss falls back to random mode.
    EXPECT_TRUE(imp.at("loss").contains("burst"));
    // Unsupported reorder, duplicate and corruption all collapse to the same disabled marker. In
    // the permissive case, corruption keeps its own reason.
    expect_same(imp.at("reorder"), kDisabled);
    expect_same(imp.at("duplicate"), kDisabled);
    expect_same(imp.at("corruption"), kDisabled);
  }
}

TEST(WanEmulatorExporter, EmptyCapabilitiesDisableEveryImpairment) {
  // A null capabilities document behaves like an empty object: nothing is supported, and each
  // kind's warning appears once even though both directions raise it.
  for (const char* caps : {"{}", "null"}) {
    SCOPED_TRACE(caps);
    const json scenario = export_with(json::parse(caps), json::parse(kProfile));
    EXPECT_EQ(warnings_of(scenario),
              (std::vector<std::string>{kWarnSymmetric, "delay_not_supported_by_emulator",
                                        "loss_not_supported_by_emulator", "reorder_not_supported_dropped",
                                        "duplicate_not_supported_dropped", kWarnCorruption}));
    // With no time capabilities, the profile's 250 ms window is kept without a warning.
    expect_same(scenario.at("timebase"), R"({"duration_ms": 30000, "resolution_ms": 250})");
    for (std::size_t i = 0; i < 2; ++i) {
      const json& imp = direction_of(scenario, i);
      for (const char* name : {"delay", "loss", "reorder", "duplicate", "corruption"}) {
        expect_same(imp.at(name), kDisabled);
      }
    }
  }
}

TEST(WanEmulatorExporter, OutagesBecomeLossWindowsWithoutTheOutageEventsMode) {
  const json caps = json::parse(R"({"impairments": {
      "delay": {"supported": true, "modes": ["timeseries"]},
      "loss": {"supported": true, "modes": ["timeseries", "burst"]}}})");
  json profile = json::parse(kProfile);
  // Two extra outages are added, one using t_ms instead of start_t_ms and one with no start time
  // at all.
  auto& events = profile["directions"][0]["events"];
  events.push_back(json::parse(R"({"type": "micro_outage", "t_ms": 9000})"));
  events.push_back(json::parse(R"({"type": "micro_outage", "duration_ms": 40})"));
  const json scenario = export_with(caps, profile);

  // The outage warning appears once, from A_TO_B. The under-sampled warning belongs to B_TO_A, so
  // it follows the corruption warning that A_TO_B raised first.
  EXPECT_EQ(warnings_of(scenario),
            (std::vector<std::string>{kWarnSymmetric, "outage_events_not_supported_converted_to_loss_timeline",
                                      "reorder_not_supported_dropped", "duplicate_not_supported_dropped",
                                      kWarnCorruption, "burst_loss_under_sampled_replaying_as_rate"}));
  const json& loss = direction_of(scenario, 0).at("loss");
  EXPECT_EQ(loss.at("mode"), "burst");  // the reliable model still replaces the mode
  EXPECT_TRUE(loss.at("events").empty());
  // Outages are appended after the measured windows in event order. A missing start becomes 0 and
  // a missing duration becomes 0, so the 9000 ms outage has zero length. The two added outages
  // lack loss_pct yet still get 100.0.
  expect_same(loss.at("timeline"), R"([
    {"t_ms": 0, "duration_ms": 250, "loss_pct": 0.0},
    {"t_ms": 250, "duration_ms": 250, "loss_pct": 8.0},
    {"t_ms": 5000, "duration_ms": 300, "loss_pct": 100.0},
    {"t_ms": 9000, "duration_ms": 0, "loss_pct": 100.0},
    {"t_ms": 0, "duration_ms": 40, "loss_pct": 100.0}])");

  // Outage events alone carry the outages but leave the mode random.
  const json events_only = json::parse(R"({"impairments": {"loss": {"supported": true, "modes": ["outage_events"]}}})");
  // With outage_events as the only mode, the measured windows are not kept and the reliable model
  // does not switch the mode away from random.
  const json loss2 = direction_of(export_with(events_only, json::parse(kProfile)), 0).at("loss");
  EXPECT_EQ(loss2.at("mode"), "random");
  // Only the micro_outage is kept; burst_loss and rtt_spike are not carried as events.
  EXPECT_EQ(loss2.at("events").size(), 1u);
  EXPECT_TRUE(loss2.at("timeline").empty());
}

TEST(WanEmulatorExporter, BurstModelReliabilityAndBurstiness) {
  const json caps = json::parse(R"({"impairments": {"loss": {"supported": true, "modes": ["burst", "timeseries"]}}})");
  struct Case {
    const char* loss;
    const char* mode;
    const char* warning;  // nullptr: none beyond the fixed ones
    bool has_burst;
  };
  // Five bursts are enough, while 4.9 is not. A model without loss_reliable is replayed as a rate
  // even with 50 bursts. A mean burst length of 1 or a zero loss rate keeps timeseries with no
  // extra warning. Without a model object there is no burst entry at all, and loss_reliable is not
  // read.
  const std::vector<Case> cases = {
      {R"({"loss_reliable": true, "gilbert_elliott": {"loss_rate": 0.1, "mean_burst_len": 2, "burst_count": 5}})",
       "burst", nullptr, true},
      {R"({"loss_reliable": true, "gilbert_elliott": {"loss_rate": 0.1, "mean_burst_len": 2, "burst_count": 4.9}})",
       "timeseries", "burst_loss_under_sampled_replaying_as_rate", true},
      {R"({"gilbert_elliott": {"loss_rate": 0.1, "mean_burst_len": 2, "burst_count": 50}})", "timeseries",
       "burst_loss_under_sampled_replaying_as_rate", true},
      {R"({"loss_reliable": true, "gilbert_elliott": {"loss_rate": 0.02, "mean_burst_len": 1.0, "burst_count": 9}})",
       "timeseries", nullptr, true},
      {R"({"loss_reliable": true, "gilbert_elliott": {"loss_rate": 0, "mean_burst_len": 3, "burst_count": 9}})",
       "timeseries", nullptr, true},
      {R"({"loss_reliable": true, "gilbert_elliott": null})", "timeseries", nullptr, false},
      {R"({"loss_reliable": "not read without a model"})", "timeseries", nullptr, false},
      // Nonsense counts convert without undefined behaviour.
      {R"({"gilbert_elliott": {"loss_rate": 0.1, "mean_burst_len": 2, "burst_count": -1e300}})", "timeseries",
       "burst_loss_under_sampled_replaying_as_rate", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    // The profile has no summary or timeline, and delay is unsupported by these capabilities,
    // hence the delay warning in every expected list.
    json profile = json::parse(R"({"directions": [{"id": "A_TO_B"}]})");
    profile["directions"][0]["loss"] = json::parse(c.loss);
    const json scenario = export_with(caps, profile);
    const json& loss = direction_of(scenario, 0).at("loss");
    EXPECT_EQ(loss.at("mode"), c.mode);
    EXPECT_EQ(loss.contains("burst"), c.has_burst);
    std::vector<std::string> expected = {kWarnSymmetric, "delay_not_supported_by_emulator",
                                         "reorder_not_supported_dropped", "duplicate_not_supported_dropped"};
    // Index 2 places the case's warning after the symmetric and delay warnings and before reorder,
    // which is where the exporter raises it.
    if (c.warning) expected.insert(expected.begin() + 2, c.warning);
    expected.push_back(kWarnCorruption);
    EXPECT_EQ(warnings_of(scenario), expected);
  }
  // Missing model fields default to 0.0, 4.9 bursts truncate to 4, and mean_gap_len is dropped;
  // reliable ends up false even though loss_reliable is true.
  json profile = json::parse(R"({"directions": [{"loss": {"loss_reliable": true,
      "gilbert_elliott": {"burst_count": 4.9, "mean_gap_len": 7}}}]})");
  expect_same(direction_of(export_with(caps, profile), 0).at("loss").at("burst"),
              R"({"model": "gilbert_elliott", "p": 0.0, "r": 0.0, "loss_rate": 0.0, "mean_burst_len": 0.0,
                  "burst_count": 4, "reliable": false})");
}

TEST(WanEmulatorExporter, FrameOfAnEmptyProfile) {
  // Empty capabilities and an empty profile still yield the full seven-member frame, filled with
  // defaults.
  const json scenario = export_with(json::object(), json::object());
  EXPECT_EQ(scenario.size(), 7u);
  EXPECT_EQ(scenario.at("scenario_name"), "vantorel_replay");
  EXPECT_EQ(scenario.at("source_profile_id"), "");
  // With no window in the profile the resolution defaults to 1000 ms, and with no duration the
  // duration is 0.
  expect_same(scenario.at("timebase"), R"({"duration_ms": 0, "resolution_ms": 1000})");
  // With no endpoints, the link uses agents 1 and 2 named agent_1 and agent_2; no directions gives
  // an empty array.
  expect_same(scenario.at("links"), R"([{"id": "link_1", "name": "agent_a_to_agent_b",
      "endpoints": {"a": {"agent_id": 1, "name": "agent_1"}, "b": {"agent_id": 2, "name": "agent_2"}},
      "directions": []}])");
  const json& metadata = scenario.at("metadata");
  EXPECT_EQ(metadata.at("exporter_version"), "0.1.0");
  EXPECT_EQ(metadata.at("delay_source"), "rtt_half_estimate");
  expect_same(metadata.at("measurement"), "{}");
  // Even an empty profile raises the symmetric-delay warning.
  EXPECT_EQ(warnings_of(scenario), std::vector<std::string>{kWarnSymmetric});

  // The id must be "scenario_" followed by a positive decimal with no leading zero, and that
  // number must not exceed created_at_unix_ns.
  const std::string id = scenario.at("scenario_id").get<std::string>();
  ASSERT_EQ(id.rfind("scenario_", 0), 0u);
  const std::string digits = id.substr(9);
  ASSERT_FALSE(digits.empty());
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(digits[0], '0');
  EXPECT_TRUE(metadata.at("created_at_unix_ns").is_number_unsigned());
  EXPECT_GE(metadata.at("created_at_unix_ns").get<std::uint64_t>(), std::stoull(digits));
}

TEST(WanEmulatorExporter, AgentsAndEndpointNames) {
  struct Case {
    const char* profile;
    const char* endpoints;
    const char* from_to;  // "from to" of each direction, concatenated
  };
  // The cases show three rules. Unmatched agent ids map to "a". When both endpoints share an id, a
  // direction from it maps to "b". Names come from the first endpoint entry with the matching id,
  // so "y" and "late" are never used, and an unnamed endpoint becomes agent_<id>.
  const std::vector<Case> cases = {
      {R"({"endpoints": [{"agent_id": 7}], "directions": [{"from_agent_id": 7, "to_agent_id": 2},
                                                            {"from_agent_id": 9, "to_agent_id": 7}]})",
       R"({"a": {"agent_id": 7, "name": "agent_7"}, "b": {"agent_id": 2, "name": "agent_2"}})", "abaa"},
      {R"({"endpoints": [{"agent_id": 7, "name": "x"}, {"agent_id": 7, "name": "y"}, 5],
           "directions": [{"from_agent_id": 7, "to_agent_id": 1}]})",
       R"({"a": {"agent_id": 7, "name": "x"}, "b": {"agent_id": 7, "name": "x"}})", "ba"},
      {R"({"endpoints": [{"agent_id": 3}, {"agent_id": 4, "name": 5}, {"agent_id": 3, "name": "late"}]})",
       R"({"a": {"agent_id": 3, "name": "agent_3"}, "b": {"agent_id": 4, "name": 5}})", nullptr},
      {R"({"endpoints": null})", R"({"a": {"agent_id": 1, "name": "agent_1"}, "b": {"agent_id": 2, "name": "agent_2"}})",
       ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.profile);
    if (c.from_to == nullptr) {
      // A matching endpoint whose name is not a string fails the export.
      EXPECT_THROW(export_with(json::object(), json::parse(c.profile)), json::type_error);
      continue;
    }
    const json link = export_with(json::object(), json::parse(c.profile)).at("links").at(0);
    expect_same(link.at("endpoints"), c.endpoints);
    std::string from_to;
    // The from and to of each direction are concatenated into one string per case, e.g. "ab" for 7
    // to 2 followed by "aa" for 9 to 7.
    for (const auto& d : link.at("directions")) from_to += d.at("from").get<std::string>() + d.at("to").get<std::string>();
    EXPECT_EQ(from_to, c.from_to);
  }
}

TEST(WanEmulatorExporter, ResolutionFollowsTheEmulatorTimebase) {
  struct Case {
    const char* time;
    int window_ms;  // 0: the profile has none
    std::uint32_t resolution;
    bool warned;
  };
  // A window above the 500 ms maximum is replaced by the preferred 250 ms. A zero maximum does not
  // cap the 1000 ms window. Without a preferred step, the 50 ms window is kept yet still warned.
  // With no window, the default 1000 exceeds 999 and the preferred 20000 is used. An in-range
  // window leaves the string preferred value unread. Non-integer and boolean bounds are accepted
  // without error.
  const std::vector<Case> cases = {
      {R"({"min_resolution_ms": 100, "max_resolution_ms": 500, "preferred_resolution_ms": 250})", 1000, 250, true},
      {R"({"min_resolution_ms": 100, "max_resolution_ms": 0, "preferred_resolution_ms": 250})", 1000, 1000, false},
      {R"({"min_resolution_ms": 100})", 50, 50, true},
      {R"({"min_resolution_ms": 100, "max_resolution_ms": 1000})", 1000, 1000, false},
      {R"({"max_resolution_ms": 999, "preferred_resolution_ms": 20000})", 0, 20000, true},
      {R"({"min_resolution_ms": 100, "max_resolution_ms": 500, "preferred_resolution_ms": "not read"})", 250, 250,
       false},
      {R"({"min_resolution_ms": 10.9, "max_resolution_ms": true})", 10, 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.time) + " window " + std::to_string(c.window_ms));
    json caps = json::object();
    caps["time"] = json::parse(c.time);
    json profile = json::object();
    // A window of 0 leaves measurement absent, so the default resolution applies.
    if (c.window_ms) profile["measurement"]["window_ms"] = c.window_ms;
    const json scenario = export_with(caps, profile);
    EXPECT_EQ(scenario.at("timebase").at("resolution_ms").get<std::uint32_t>(), c.resolution);
    const auto warnings = warnings_of(scenario);
    EXPECT_EQ(warnings.back() == kWarnWindow, c.warned);
  }
}

TEST(WanEmulatorExporter, DurationIsComputedWithoutOverflow) {
  // 3000000 s gives 3e9 ms, beyond 32-bit range. 12.9 truncates to 12 before scaling to 12000. A
  // boolean true reads as 1 s. For 1e300 any integer result is accepted.
  const std::vector<std::pair<json, std::int64_t>> cases = {
      {3000000, 3000000000LL}, {-5, -5000}, {12.9, 12000}, {true, 1000}, {1e300, 0}};
  for (const auto& [seconds, expected] : cases) {
    SCOPED_TRACE(seconds.dump());
    json profile = json::object();
    profile["measurement"]["duration_sec"] = seconds;
    const json timebase = export_with(json::object(), profile).at("timebase");
    // nlohmann::json dumps 1e300 as "1e+300", which identifies the out-of-range case.
    if (seconds.dump() == "1e+300") {
      EXPECT_TRUE(timebase.at("duration_ms").is_number_integer());  // defined, whatever the value
    } else {
      EXPECT_EQ(timebase.at("duration_ms").get<std::int64_t>(), expected);
    }
  }
}

TEST(WanEmulatorExporter, NumbersKeepTheirDocumentTypes) {
  const json caps = json::parse(R"({"impairments": {"delay": {"supported": true, "modes": ["timeseries"]},
      "reorder": {"supported": true}, "duplicate": {"supported": true}}})");
  const json profile = json::parse(R"({"summary": {"combined_rtt_ms": {"p50": 24}}, "directions": [{
      "reorder": {"rate_pct": 2, "max_depth": 3.7}, "duplicate": {"rate_pct": -1},
      "timeline": [{"t_ms": 1500.9, "rtt_p50_ms": 30}]}]})");
  const json imp = direction_of(export_with(caps, profile), 0);
  // The integer rate 2 comes back as 2.0, and depth 3.7 truncates to 3.
  expect_same(imp.at("reorder"), R"({"enabled": true, "mode": "random", "rate_pct": 2.0, "max_depth": 3})");
  // A negative rate disables duplication, but the value is still exported and no max_depth member
  // appears.
  expect_same(imp.at("duplicate"), R"({"enabled": false, "mode": "random", "rate_pct": -1.0})");
  // With no window_ms, the window's duration falls back to 1000 ms, the default resolution. The
  // missing jitter is 0.0, and 1500.9 truncates to 1500.
  expect_same(imp.at("delay").at("timeline"), R"([{"t_ms": 1500, "duration_ms": 1000, "delay_ms": 15.0, "jitter_ms": 0.0}])");
  expect_same(imp.at("delay").at("default"), R"({"delay_ms": 12.0, "jitter_ms": 0.0})");
}

TEST(WanEmulatorExporter, MalformedInputFailsWithTheLibraryText) {
  const char* const permissive = R"({"impairments": {
      "delay": {"supported": true, "modes": ["timeseries"]},
      "loss": {"supported": true, "modes": ["timeseries", "outage_events"]},
      "reorder": {"supported": true}, "duplicate": {"supported": true}}})";
  struct Case {
    const char* caps;
    const char* profile;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"[]", "{}", "type_error.306] cannot use value() with array"},
      {"7", "{}", "type_error.306] cannot use value() with number"},
      {R"({"direction": 5})", "{}", "type_error.306] cannot use value() with number"},
      {R"({"direction": {"supports_per_direction_impairment": "no"}})", "{}",
       "type_error.302] type must be boolean, but is string"},
      {R"({"time": []})", "{}", "type_error.306] cannot use value() with array"},
      {R"({"time": {"max_resolution_ms": null}})", "{}", "type_error.302] type must be number, but is null"},
      {R"({"impairments": {"delay": true}})", R"({"directions": [{}]})",
       "type_error.306] cannot use value() with boolean"},
      {"{}", "[]", "type_error.306] cannot use value() with array"},
      {"{}", "null", "type_error.306] cannot use value() with null"},
      {"{}", R"({"endpoints": {"x": 1}})", "type_error.305] cannot use operator[] with a numeric argument with object"},
      {"{}", R"({"endpoints": "x"})", "type_error.305] cannot use operator[] with a numeric argument with string"},
      {"{}", R"({"endpoints": [1]})", "type_error.306] cannot use value() with number"},
      {"{}", R"({"directions": [5]})", "type_error.306] cannot use value() with number"},
      {"{}", R"({"directions": "x"})", "type_error.306] cannot use value() with string"},
      {"{}", R"({"directions": [{"id": 3}]})", "type_error.302] type must be string, but is number"},
      {"{}", R"({"directions": [{"from_agent_id": "1"}]})", "type_error.302] type must be number, but is string"},
      {"{}", R"({"measurement": "x"})", "type_error.306] cannot use value() with string"},
      {"{}", R"({"measurement": {"duration_sec": null}})", "type_error.302] type must be number, but is null"},
      {"{}", R"({"scenario_name": 5})", "type_error.302] type must be string, but is number"},
      {"{}", R"({"profile_id": null})", "type_error.302] type must be string, but is null"},
      {permissive, R"({"summary": [], "directions": [{}]})", "type_error.306] cannot use value() with array"},
      {permissive, R"({"directions": [{"jitter": 1}]})", "type_error.306] cannot use value() with number"},
      {permissive, R"({"directions": [{"timeline": "x"}]})", "type_error.306] cannot use value() with string"},
      {permissive, R"({"directions": [{"timeline": [{"rtt_p50_ms": true}]}]})",
       "type_error.302] type must be number, but is boolean"},
      {permissive, R"({"directions": [{"timeline": [{"t_ms": null}]}]})",
       "type_error.302] type must be number, but is null"},
      // The windows are read before the profile-wide defaults they do not need.
      {permissive, R"({"summary": [], "directions": [{"timeline": [{"t_ms": null, "rtt_p50_ms": 1}]}]})",
       "type_error.302] type must be number, but is null"},
      {permissive, R"({"summary": [], "directions": [{"timeline": [{"rtt_p50_ms": 1}]}]})",
       "type_error.306] cannot use value() with array"},
      {permissive, R"({"directions": [{"events": [{"type": 5}]}]})",
       "type_error.302] type must be string, but is number"},
      {permissive, R"({"directions": [{"events": [7]}]})", "type_error.306] cannot use value() with number"},
      {permissive, R"({"directions": [{"loss": {"loss_reliable": "yes", "gilbert_elliott": {}}}]})",
       "type_error.302] type must be boolean, but is string"},
      {permissive, R"({"directions": [{"loss": []}]})", "type_error.306] cannot use value() with array"},
      {permissive, R"({"directions": [{"reorder": {"rate_pct": true}}]})",
       "type_error.302] type must be number, but is boolean"},
      {permissive, R"({"directions": [{"reorder": {"max_depth": "4"}}]})",
       "type_error.302] type must be number, but is string"},
      {permissive, R"({"directions": [{"duplicate": 0.1}]})", "type_error.306] cannot use value() with number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caps) + " / " + c.profile);
    try {
      export_with(json::parse(c.caps), json::parse(c.profile));
      // Reaching here means nothing was thrown, which every case counts as a failure.
      ADD_FAILURE() << "no exception";
    } catch (const json::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST(WanEmulatorExporter, UnsupportedImpairmentsDoNotReadTheProfile) {
  // Malformed members under impairments the emulator lacks never fail the export.
  const json profile = json::parse(R"({"summary": 5, "directions": [{"jitter": [], "loss": 3,
      "reorder": "bad", "duplicate": [], "timeline": 1}]})");
  // Six warnings are raised: the symmetric split plus one per unsupported kind, the same list as
  // in the empty-capabilities test.
  const json scenario = export_with(json::object(), profile);
  EXPECT_EQ(warnings_of(scenario).size(), 6u);
  // Neither does a preferred step that is never needed, nor the fourth endpoint after both matches.
  const json caps = json::parse(R"({"time": {"preferred_resolution_ms": []}})");
  // The trailing 5 would throw if it were read, as the endpoints [1] case in the malformed-input
  // test shows.
  EXPECT_NO_THROW(export_with(caps, json::parse(R"({"endpoints": [{"agent_id": 1}, {"agent_id": 2}, 5]})")));
}

}  // namespace
