// Profiles of small hand-made log pairs whose figures can be worked out by hand.

#include <gtest/gtest.h>

#include <string>

#include "analytics/clock.hpp"
#include "analytics/confidence.hpp"
#include "profile/profile_builder.hpp"
#include "session/session_config.hpp"
#include "support/process.hpp"

namespace {

using json = nlohmann::json;

// Fixtures are read from the source tree, not the build directory.
std::string fixture(const std::string& name) { return testsupport::source_path("tests/profile/fixtures/" + name); }

// The swapping configuration is set before any log is loaded, and the two logs load in order a,
// then b. The window, in milliseconds, goes to build.
json build_profile(const std::string& a, const std::string& b, bool swap_config = false, std::uint32_t window = 1000) {
  vt::ProfileBuilder builder;
  if (swap_config) {
    vt::SessionConfig config;
    std::string error;
    EXPECT_TRUE(vt::load_session_config(fixture("session_swap.json"), &config, &error)) << error;
    builder.set_session_config(config);
  }
  EXPECT_TRUE(builder.load_raw_log(fixture(a)));
  EXPECT_TRUE(builder.load_raw_log(fixture(b)));
  EXPECT_EQ(builder.bad_line_count, 0u);
  return builder.build(window);
}

const json& direction(const json& profile, std::uint32_t from, std::uint32_t to) {
  for (const json& d : profile.at("directions")) {
    // The first direction matching both ids is returned.
    if (d.at("from_agent_id") == from && d.at("to_agent_id") == to) return d;
  }
  // On a miss the failure is recorded and a reference to a static null value is returned, so the
  // caller gets a reference that outlives this call.
  static const json kNone;
  ADD_FAILURE() << "no direction " << from << " -> " << to;
  return kNone;
}

// Asserts that `value` holds a JSON floating-point number equal to `expected`.
void expect_float(const json& value, double expected) {
  // The type is checked separately because json's == treats 30 and 30.0 as equal; is_number_float
  // rejects an integer where a float is expected.
  ASSERT_TRUE(value.is_number_float()) << value.dump();
  EXPECT_DOUBLE_EQ(value.get<double>(), expected);
}

void expect_unsigned(const json& value, std::uint64_t expected) {
  // A negative integer or a float fails here even if its value matches.
  ASSERT_TRUE(value.is_number_unsigned()) << value.dump();
  EXPECT_EQ(value.get<std::uint64_t>(), expected);
}

TEST(ProfileFixtures, RawSamplePair) {
  const json p = build_profile("raw_a.ndjson", "raw_b.ndjson");
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p.size(), 9u);
  EXPECT_EQ(p["schema"], "vantorel.network_profile.v2");
  // rfind from position 0 finds "prof_" only as a prefix.
  EXPECT_EQ(p["profile_id"].get<std::string>().rfind("prof_", 0), 0u);
  EXPECT_EQ(p["scenario_name"], "vantorel_profile");
  EXPECT_TRUE(p["created_at_unix_ns"].is_number_unsigned());

  const json& m = p["measurement"];
  EXPECT_EQ(m.size(), 8u);
  expect_unsigned(m["duration_sec"], 1);  // agent 1 spans 0.275 s, agent 2 0.9 s
  expect_unsigned(m["window_ms"], 1000);
  EXPECT_EQ(m["probe_transport"], "udp");
  expect_unsigned(m["stream_interval_ms"], 100);
  expect_unsigned(m["timeout_ms"], 1000);
  EXPECT_EQ(m["payload_sizes_bytes"], json::parse("[64, 1200]"));  // as observed, ascending
  EXPECT_EQ(m["clock_sync"], json::parse(R"({"one_way_delay_available":false,"delay_export_mode":"rtt_half_estimate"})"));

  EXPECT_EQ(p["endpoints"], json::parse(R"([
    {"agent_id":1,"name":"agent_1","platform":"unknown","ip_observed":""},
    {"agent_id":2,"name":"agent_2","platform":"unknown","ip_observed":""}])"));

  // Pooled round trips in send order: 10, 20 (agent 1), 30 (agent 2); one timeout.
  const json& s = p["summary"];
  EXPECT_EQ(s.size(), 4u);
  const json& rtt = s["combined_rtt_ms"];
  EXPECT_EQ(rtt.size(), 9u);
  EXPECT_EQ(rtt["method"], "pooled_samples");
  expect_float(rtt["p50"], 20.0);
  // With linear interpolation over 10, 20, 30, p90 sits at index 0.9 × 2 = 1.8, so 20 + 0.8 × 10 =
  // 28.
  expect_float(rtt["p90"], 28.0);
  expect_float(rtt["max"], 30.0);
  expect_float(rtt["mean"], 20.0);
  expect_unsigned(rtt["sample_count"], 3);
  expect_unsigned(rtt["timeout_count"], 1);
  // Consecutive round-trip differences are |20 - 10| and |30 - 20|, both 10.
  expect_float(s["rtt_jitter_ms"]["p50"], 10.0);
  expect_float(s["rtt_jitter_ms"]["max"], 10.0);
  // Half of the 20 ms median round trip, with the matching source label.
  expect_float(s["estimated_one_way_delay_ms"]["p50"], 10.0);
  EXPECT_EQ(s["estimated_one_way_delay_ms"]["source"], "rtt_half_estimate");
  EXPECT_EQ(s["reliability"], json::parse(
      R"({"rtt_sample_count":3,"rtt_p95_reliable":false,"rtt_p99_reliable":false,"rtt_jitter_p95_reliable":false})"));

  ASSERT_EQ(p["directions"].size(), 2u);
  EXPECT_EQ(p["directions"][0]["from_agent_id"], 1);  // ascending sender, then receiver

  // 1 -> 2: ten sent, 4-6 lost; the gap between seq 3 and 7 is 400 ms of silence.
  const json& ab = direction(p, 1, 2);
  EXPECT_EQ(ab.size(), 10u);
  EXPECT_EQ(ab["id"], "A_TO_B");
  const json& loss = ab["loss"];
  EXPECT_EQ(loss.size(), 11u);
  expect_float(loss["avg_loss_rate"], 0.3);
  expect_float(loss["avg_loss_pct"], 30.0);
  expect_unsigned(loss["max_consecutive_loss_packets"], 3);
  expect_unsigned(loss["burst_count"], 1);
  expect_float(loss["burst_p95_packets"], 3.0);
  const json& ge = loss["gilbert_elliott"];
  expect_unsigned(ge["burst_count"], 1);
  // Receipt states by seq are R R R L L L R R R R. Of the six good states that have a successor,
  // one is followed by a loss, so p = 1/6. Of the three lost states, one is followed by a receipt,
  // so r = 1/3. The gaps of 3 and 4 received packets give a mean of 3.5.
  expect_float(ge["p"], 1.0 / 6.0);
  expect_float(ge["r"], 1.0 / 3.0);
  expect_float(ge["loss_rate"], 0.3);
  expect_float(ge["mean_burst_len"], 3.0);
  expect_float(ge["mean_gap_len"], 3.5);
  expect_unsigned(loss["loss_samples"], 10);
  // The bound comes from the same loss_estimate call on 3 lost of 10, so the test does not
  // hard-code it.
  expect_float(loss["loss_upper95_pct"], vt::loss_estimate(3, 10).loss_upper95_pct);
  EXPECT_EQ(loss["loss_reliable"], false);
  // Arrival gaps against send gaps: 10, 10, 0, 0, 0, 0 ms.
  expect_float(ab["jitter"]["inter_arrival_jitter_p50_ms"], 0.0);
  // Sorted, the gaps are 0, 0, 0, 0, 10, 10. p50 falls at index 2.5, giving 0, and p95 at 4.75,
  // giving 10.
  expect_float(ab["jitter"]["inter_arrival_jitter_p95_ms"], 10.0);
  EXPECT_EQ(ab["reorder"], json::parse(R"({"rate":0.0,"rate_pct":0.0,"max_depth":0})"));
  EXPECT_EQ(ab["outage"], json::parse(R"({"count":1,"max_duration_ms":400.0,"p95_duration_ms":400.0})"));
  ASSERT_EQ(ab["events"].size(), 2u);
  // The outage starts at seq 3's 300 ms and lasts until seq 7 at 700 ms, 400 ms in all. The burst
  // also starts at 300 ms and covers three lost packets at the 100 ms interval, 300 ms.
  EXPECT_EQ(ab["events"][0], json::parse(
      R"({"type":"micro_outage","start_t_ms":300,"start_seq":3,"duration_ms":400,"loss_pct":100.0})"));
  EXPECT_EQ(ab["events"][1]["type"], "burst_loss");
  expect_unsigned(ab["events"][1]["start_t_ms"], 300);
  expect_unsigned(ab["events"][1]["duration_ms"], 300);
  expect_unsigned(ab["events"][1]["max_consecutive_loss_packets"], 3);
  // Every sample falls inside one 1000 ms window.
  ASSERT_EQ(ab["timeline"].size(), 1u);
  const json& w = ab["timeline"][0];
  EXPECT_EQ(w.size(), 11u);
  expect_unsigned(w["t_ms"], 0);
  expect_unsigned(w["duration_ms"], 1000);
  expect_float(w["rtt_p50_ms"], 30.0);  // the receiver's own echo in this window
  expect_float(w["rtt_max_ms"], 30.0);
  expect_float(w["loss_pct"], 30.0);
  expect_unsigned(w["max_burst_loss_packets"], 3);
  expect_float(w["jitter_p95_ms"], 10.0);
  expect_float(w["duplicate_pct"], 0.0);

  // 2 -> 1: no transmit summary; seq 2 arrives reordered and then again as a duplicate.
  const json& ba = direction(p, 2, 1);
  EXPECT_EQ(ba["id"], "B_TO_A");
  expect_float(ba["loss"]["avg_loss_rate"], 0.0);
  // Four arrivals carry three distinct sequence numbers, one of them arriving twice.
  expect_unsigned(ba["loss"]["loss_samples"], 3);
  EXPECT_EQ(ba["loss"]["gilbert_elliott"], json::parse(
      R"({"p":0.0,"r":0.0,"loss_rate":0.0,"mean_burst_len":0.0,"mean_gap_len":0.0,"burst_count":0})"));
  // One reordered arrival of four gives 0.25, and so does the one duplicate.
  EXPECT_EQ(ba["reorder"], json::parse(R"({"rate":0.25,"rate_pct":25.0,"max_depth":1})"));
  EXPECT_EQ(ba["duplicate"], json::parse(R"({"rate":0.25,"rate_pct":25.0})"));
  expect_float(ba["jitter"]["inter_arrival_jitter_p50_ms"], 10.0);  // of 0, 110, 10
  EXPECT_TRUE(ba["events"].empty());
  ASSERT_EQ(ba["timeline"].size(), 1u);
  expect_float(ba["timeline"][0]["rtt_p50_ms"], 15.0);  // agent 1's 10 and 20, not the timeout
  expect_float(ba["timeline"][0]["reorder_pct"], 25.0);
  expect_float(ba["timeline"][0]["loss_pct"], 0.0);

  const json& q = p["quality"];
  EXPECT_EQ(q.size(), 5u);
  // This figure is checked as given by the fixtures.
  expect_unsigned(q["sample_count"], 18);
  expect_float(q["scheduler_lag_p95_ms"], 5.0);
  EXPECT_EQ(q["profile_confidence"], "medium");
  EXPECT_EQ(q["warnings"], json::parse(R"(["one_way_delay_not_available_delay_export_uses_rtt_half_estimate"])"));
}

TEST(ProfileFixtures, RawSamplePairWithSwappingConfiguration) {
  const json p = build_profile("raw_a.ndjson", "raw_b.ndjson", true);
  // The configuration names agent 2 as the local agent and 1 as its peer: A = 2, B = 1.
  ASSERT_EQ(p["endpoints"].size(), 2u);
  EXPECT_EQ(p["endpoints"][0]["agent_id"], 2);
  EXPECT_EQ(p["endpoints"][0]["platform"], vt::platform_name());
  EXPECT_EQ(p["endpoints"][1]["agent_id"], 1);
  EXPECT_EQ(p["endpoints"][1]["platform"], "unknown");
  EXPECT_EQ(direction(p, 1, 2)["id"], "B_TO_A");
  EXPECT_EQ(direction(p, 2, 1)["id"], "A_TO_B");
  EXPECT_EQ(p["directions"][0]["from_agent_id"], 1);  // order stays by ids
  // With the configuration set, payload sizes and the timeout come from it rather than from the
  // logs (64 and 1200 were observed).
  EXPECT_EQ(p["measurement"]["payload_sizes_bytes"], json::parse("[1200]"));
  expect_unsigned(p["measurement"]["timeout_ms"], 500);
  // The swap only relabels directions; the 1 -> 2 loss figure is unchanged.
  expect_float(direction(p, 1, 2)["loss"]["avg_loss_rate"], 0.3);
}

TEST(ProfileFixtures, SummaryPair) {
  const json p = build_profile("summary_a.ndjson", "summary_b.ndjson");
  EXPECT_EQ(p.size(), 9u);
  const json& m = p["measurement"];
  expect_unsigned(m["duration_sec"], 3);  // latest window end 2500 ms (a window without duration counts 0)
  EXPECT_EQ(m["payload_sizes_bytes"], json::parse("[1200]"));  // never the observed sizes here

  const json& s = p["summary"];
  // Summary logs give two summary members here, against four for raw samples.
  EXPECT_EQ(s.size(), 2u);
  const json& rtt = s["combined_rtt_ms"];
  EXPECT_EQ(rtt.size(), 7u);
  EXPECT_EQ(rtt["method"], "directional_blend_approx");
  expect_float(rtt["p50"], 15.0);  // (10 x 300 + 30 x 100) / 400
  // Each direction's p99 is weighted by its sample count, 300 and 100.
  expect_float(rtt["p99"], (13.0 * 300 + 33.0 * 100) / 400);
  expect_float(rtt["max"], 50.0);
  // The sum of the two directions' counts, 300 + 100.
  expect_unsigned(rtt["sample_count"], 400);
  EXPECT_EQ(s["reliability"], json::parse(R"({"rtt_sample_count":400,"rtt_p95_reliable":true,"rtt_p99_reliable":true})"));

  ASSERT_EQ(p["directions"].size(), 2u);
  // 1 -> 2: offered 20, received 17, but the sender counted 35: 15 beyond the offered count, of
  // which 10 (one time-out of intervals) may have been in flight; 5 more count as lost.
  const json& ab = direction(p, 1, 2);
  EXPECT_EQ(ab.size(), 10u);
  EXPECT_EQ(ab["id"], "A_TO_B");
  const json& loss = ab["loss"];
  EXPECT_EQ(loss.size(), 8u);
  // 3 of the 20 offered are missing, plus the 5 extras beyond the in-flight allowance. That makes
  // 8 lost out of 20 + 5 = 25 samples, or 32%.
  expect_float(loss["avg_loss_rate"], 8.0 / 25.0);
  expect_float(loss["avg_loss_pct"], 32.0);
  expect_unsigned(loss["max_consecutive_loss_packets"], 5);  // raised to the excess
  expect_unsigned(loss["burst_count"], 1);
  expect_unsigned(loss["loss_samples"], 25);
  expect_float(loss["loss_upper95_pct"], vt::loss_estimate(8, 25).loss_upper95_pct);
  EXPECT_EQ(loss["loss_reliable"], false);
  EXPECT_EQ(loss["gilbert_elliott"], json::parse(
      R"({"p":0.05,"r":1.0,"loss_rate":0.15,"mean_burst_len":3.0,"mean_gap_len":17.0,"burst_count":1})"));
  EXPECT_EQ(ab["jitter"], json::parse(
      R"({"inter_arrival_jitter_p50_ms":1.0,"inter_arrival_jitter_p95_ms":2.0,"inter_arrival_jitter_p99_ms":3.0})"));
  // Both rates are taken over the 17 received packets: 2 reordered and 1 duplicate.
  expect_float(ab["reorder"]["rate"], 2.0 / 17.0);
  expect_float(ab["reorder"]["rate_pct"], 200.0 / 17.0);
  expect_unsigned(ab["reorder"]["max_depth"], 5);
  expect_float(ab["duplicate"]["rate"], 1.0 / 17.0);
  // Timeline sorted by t_ms although the log held 1000 before 0.
  ASSERT_EQ(ab["timeline"].size(), 2u);
  expect_unsigned(ab["timeline"][0]["t_ms"], 0);
  expect_unsigned(ab["timeline"][1]["t_ms"], 1000);
  expect_float(ab["timeline"][1]["loss_pct"], 30.0);
  expect_unsigned(ab["timeline"][1]["max_burst_loss_packets"], 3);
  EXPECT_EQ(ab["timeline"][1].size(), 11u);
  // Window events as the agent wrote them, then the spike of the 100 ms window (baseline 10).
  ASSERT_EQ(ab["events"].size(), 3u);
  EXPECT_EQ(ab["events"][0], json::parse(
      R"({"type":"burst_loss","start_t_ms":1100,"duration_ms":300,"loss_pct":100.0,"packets":3})"));
  EXPECT_EQ(ab["events"][1]["type"], "micro_outage");
  EXPECT_EQ(ab["events"][2], json::parse(
      R"({"type":"rtt_spike","start_t_ms":1000,"duration_ms":1000,"rtt_p95_ms":100.0})"));
  // The outage figures come from the micro_outage event written by the agent.
  EXPECT_EQ(ab["outage"], json::parse(R"({"count":1,"max_duration_ms":400.0,"p95_duration_ms":400.0})"));

  // 2 -> 1: the 5 probes beyond the offered count fit in the allowance: nothing lost.
  const json& ba = direction(p, 2, 1);
  EXPECT_EQ(ba["id"], "B_TO_A");
  expect_float(ba["loss"]["avg_loss_rate"], 0.0);
  expect_unsigned(ba["loss"]["max_consecutive_loss_packets"], 0);
  expect_unsigned(ba["loss"]["loss_samples"], 30);  // the summary's own figure
  expect_float(ba["loss"]["loss_upper95_pct"], 10.0);
  ASSERT_EQ(ba["timeline"].size(), 2u);
  expect_unsigned(ba["timeline"][1]["t_ms"], 2500);
  expect_unsigned(ba["timeline"][1]["duration_ms"], 1000);  // absent: the build's window
  EXPECT_TRUE(ba["events"].empty());
  expect_float(ba["reorder"]["rate"], 0.0);

  const json& q = p["quality"];
  // The summary pair adds a mode member, so the quality block has six members here against five
  // for raw samples.
  EXPECT_EQ(q.size(), 6u);
  expect_unsigned(q["sample_count"], 9);
  EXPECT_EQ(q["mode"], "streaming");
  expect_float(q["scheduler_lag_p95_ms"], 6.0);
  expect_float(q["scheduler_lag_p99_ms"], 7.0);
  EXPECT_EQ(q["profile_confidence"], "medium");
}

TEST(ProfileFixtures, SummaryPairWithSwappingConfiguration) {
  const json p = build_profile("summary_a.ndjson", "summary_b.ndjson", true);
  EXPECT_EQ(p["endpoints"][0]["agent_id"], 2);
  EXPECT_EQ(p["endpoints"][0]["platform"], vt::platform_name());
  const json& ab = direction(p, 1, 2);
  EXPECT_EQ(ab["id"], "B_TO_A");
  EXPECT_EQ(direction(p, 2, 1)["id"], "A_TO_B");
  // timeout 500 / interval 100: an allowance of 5, so 10 of the 15 extra probes are lost.
  expect_float(ab["loss"]["avg_loss_rate"], 13.0 / 30.0);
  // As in the unswapped case, the run length is raised to the number of lost extras, now 10.
  expect_unsigned(ab["loss"]["max_consecutive_loss_packets"], 10);
  expect_unsigned(ab["loss"]["loss_samples"], 30);
  expect_unsigned(p["measurement"]["timeout_ms"], 500);
}

}  // namespace
