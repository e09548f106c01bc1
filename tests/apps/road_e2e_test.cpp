// The whole road on 127.0.0.1: a responder and an initiator measure one short session, then
// tolvix-profile-build turns their two raw logs into a network profile and tolvix-scenario-export
// turns the profile into a WAN emulator scenario with the permissive capabilities. The run
// happens once per test program; the tests hold the profile against the raw logs it was built
// from and the scenario against the profile. Loopback may drop or reorder under load, so no
// figure is expected to be zero: every figure is compared with what the logs say.

#include <gtest/gtest.h>

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/clock.hpp"
#include "analytics/confidence.hpp"
#include "analytics/quantile.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;
using namespace std::chrono_literals;

// The session. Ids that are not 1 and 2, and the initiator's id above the responder's, so that
// the session configuration has to swap the ascending order of agents A and B.
constexpr std::uint32_t kInitiatorId = 7;  // agent A: the session's local agent
constexpr std::uint32_t kResponderId = 3;  // agent B: the peer
constexpr int kDurationSec = 2;
constexpr std::uint64_t kWindowMs = 250;
constexpr std::uint64_t kEchoIntervalMs = 25;
constexpr std::uint64_t kStreamIntervalMs = 20;
constexpr std::uint64_t kTimeoutMs = 300;
const std::vector<std::uint64_t> kPayloadSizes = {200, 400};

// The responder's port comes from this block (below the range the system hands out to sockets
// bound to port 0). Several runs of this file may share the machine: a port some socket holds is
// skipped, and a port counts as ours only when our responder process holds it.
constexpr int kFirstPort = 24800;
constexpr int kPortCount = 20;

std::string agent_program() { return testsupport::bin_path("tolvix-agent"); }

// Starts a responder on 127.0.0.1 at a free port of the block; null when none could be bound.
std::unique_ptr<Process> start_responder(const std::vector<std::string>& args, const std::filesystem::path& dir,
                                         const std::map<std::string, std::string>& env, int* port) {
  const int offset = static_cast<int>(::getpid() % kPortCount);
  for (int i = 0; i < kPortCount; ++i) {
    const int candidate = kFirstPort + (offset + i) % kPortCount;
    if (testsupport::udp_port_bound(candidate)) continue;
    std::vector<std::string> argv = {"responder", "--listen", "127.0.0.1:" + std::to_string(candidate)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(agent_program(), argv, dir, env);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!p->has_exited() && !testsupport::process_holds_udp_port(p->pid(), candidate) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    if (!p->has_exited() && testsupport::process_holds_udp_port(p->pid(), candidate)) {
      *port = candidate;
      return p;
    }
    p->wait(1s);  // lost the port to another socket: try the next one
  }
  return nullptr;
}

std::string describe(const char* step, const testsupport::RunResult& r) {
  return std::string(step) + ": exit " + std::to_string(r.exit_code) + (r.timed_out ? " (timed out)" : "") +
         ", stdout '" + r.out + "', stderr '" + r.err + "'";
}

// One run of the road and everything it produced.
struct RoadRun {
  TempDir dir;
  std::string session_path = dir.file("session.json");
  std::string log_a_path = dir.file("agent-a/raw.ndjson");  // initiator
  std::string log_b_path = dir.file("agent-b/raw.ndjson");  // responder
  std::string profile_path = dir.file("out/profile/network-profile.json");
  std::string scenario_path = dir.file("out/scenario/wan-emulator-scenario.json");
  std::vector<json> log_a, log_b;
  testsupport::RunResult profile_run, export_run;
  json profile, scenario;

  // Empty when every step succeeded; else what went wrong.
  std::string run() {
    // Per-packet records on both sides: they must not change a profile built from summaries.
    const std::map<std::string, std::string> env = {{"VT_KEEP_RAW", "1"}};
    int port = 0;
    auto responder = start_responder({"--agent-id", std::to_string(kResponderId), "--agent-name", "responder",
                                      "--out", log_b_path},
                                     dir.path(), env, &port);
    if (!responder) return "no port of the block could be bound by a responder";

    const json session = {
        {"schema", "vantorel.session_config.v1"},
        {"session_name", "road_e2e"},
        {"duration_sec", kDurationSec},
        {"window_ms", kWindowMs},
        {"local_agent", {{"id", kInitiatorId}, {"name", "initiator"}, {"listen_ip", "127.0.0.1"}, {"listen_port", 0}}},
        {"peer_agent", {{"id", kResponderId}, {"name", "responder"}, {"host", "127.0.0.1"}, {"port", port}}},
        {"probe",
         {{"transport", "udp"},
          {"echo_interval_ms", kEchoIntervalMs},
          {"stream_interval_ms", kStreamIntervalMs},
          {"timeout_ms", kTimeoutMs},
          {"payload_sizes_bytes", kPayloadSizes}}},
        {"output", {{"raw_log_path", log_a_path}, {"summary_path", dir.file("agent-a/summary.json")}}},
    };
    testsupport::write_file(session_path, session.dump(2));

    Process initiator(agent_program(), {"initiator", "--config", session_path}, dir.path(), env);
    const auto ri = initiator.wait(60s);
    // The Bye ends the responder within the session's time-out; the rest is slack.
    const auto rr = responder->wait(20s);
    if (ri.exit_code != 0) return describe("initiator", ri);
    if (rr.exit_code != 0) return describe("responder", rr);

    for (auto [path, log] : {std::pair{&log_a_path, &log_a}, std::pair{&log_b_path, &log_b}}) {
      for (const auto& line : testsupport::read_lines(*path)) {
        json record = json::parse(line, nullptr, false);
        if (record.is_discarded()) return "a line of " + *path + " is not JSON: " + line;
        log->push_back(std::move(record));
      }
    }

    profile_run = testsupport::run_program(
        "tolvix-profile-build", {"--agent-a-log", log_a_path, "--agent-b-log", log_b_path, "--session-config",
                                 session_path, "--window-ms", std::to_string(kWindowMs), "--out", profile_path});
    if (profile_run.exit_code != 0) return describe("tolvix-profile-build", profile_run);
    profile = json::parse(testsupport::read_file(profile_path), nullptr, false);
    if (profile.is_discarded()) return "the profile is not JSON";

    export_run = testsupport::run_program(
        "tolvix-scenario-export", {"--profile", profile_path, "--capabilities",
                                   testsupport::source_path("examples/capabilities-permissive.json"), "--out",
                                   scenario_path});
    if (export_run.exit_code != 0) return describe("tolvix-scenario-export", export_run);
    scenario = json::parse(testsupport::read_file(scenario_path), nullptr, false);
    if (scenario.is_discarded()) return "the scenario is not JSON";
    return "";
  }
};

class RoadEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = new RoadRun;
    failure_ = run_->run();
  }
  static void TearDownTestSuite() {
    delete run_;
    run_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(failure_, ""); }

  static RoadRun* run_;
  static std::string failure_;
};

RoadRun* RoadEndToEnd::run_ = nullptr;
std::string RoadEndToEnd::failure_;

std::vector<json> of_type(const std::vector<json>& log, const std::string& sample_type) {
  std::vector<json> out;
  for (const auto& r : log) {
    if (r.value("sample_type", "") == sample_type) out.push_back(r);
  }
  return out;
}

std::uint64_t u64(const json& v) { return v.get<std::uint64_t>(); }

// The members of a profile entry that must be written as floating values.
void expect_floating(const json& obj, std::initializer_list<const char*> keys) {
  for (const char* key : keys) EXPECT_TRUE(obj.at(key).is_number_float()) << key << " in " << obj.dump();
}

// One direction of the profile against the receiver's summaries and the sender's transmit count.
void expect_direction_agrees(const json& d, std::uint32_t from, std::uint32_t to, const char* id,
                             const std::vector<json>& receiver_log, const std::vector<json>& sender_log) {
  SCOPED_TRACE(id);
  EXPECT_EQ(d["id"], id);
  EXPECT_EQ(d["from_agent_id"], from);
  EXPECT_EQ(d["to_agent_id"], to);

  // What the logs say about this direction: the receiver's one stream summary and its windows,
  // the sender's one transmit summary.
  const auto summaries = of_type(receiver_log, "stream_summary");
  const auto tx = of_type(sender_log, "stream_tx_summary");
  ASSERT_EQ(summaries.size(), 1u);
  ASSERT_EQ(tx.size(), 1u);
  const json& s = summaries[0];
  EXPECT_EQ(s["from_agent_id"], from);
  EXPECT_EQ(s["to_agent_id"], to);
  EXPECT_EQ(tx[0]["sender_agent_id"], from);
  EXPECT_EQ(tx[0]["receiver_agent_id"], to);
  EXPECT_EQ(tx[0]["stream_id"], from + 2000);
  std::vector<json> windows = of_type(receiver_log, "window_summary");
  for (const auto& w : windows) {
    EXPECT_EQ(w["from_agent_id"], from);
    EXPECT_EQ(w["to_agent_id"], to);
    EXPECT_EQ(w["duration_ms"], kWindowMs);  // the responder ran with the initiator's settings
  }
  std::stable_sort(windows.begin(), windows.end(),
                   [](const json& x, const json& y) { return u64(x["t_ms"]) < u64(y["t_ms"]); });

  const std::uint64_t offered = u64(s["offered"]);
  const std::uint64_t received = u64(s["received"]);
  const std::uint64_t sent = u64(tx[0]["sent_count"]);
  EXPECT_GT(sent, 10u);  // 2 s at 20 ms
  EXPECT_GT(received, 0u);
  EXPECT_LE(received, offered);
  EXPECT_FALSE(windows.empty());

  // Loss: the receiver's counts weighed against the sender's, at most one time-out's worth of
  // probes (K) excused as still in flight.
  const std::uint64_t k = kTimeoutMs / kStreamIntervalMs;
  std::uint64_t lost = received < offered ? offered - received : 0;
  std::uint64_t expected = std::max(sent, offered);
  std::uint64_t excess = 0;
  if (sent > offered) {
    const std::uint64_t m = std::min(sent - offered, k);
    excess = sent - offered - m;
    lost += excess;
    if (m != expected) expected -= m;
  }
  const double rate = expected > 0 ? static_cast<double>(lost) / static_cast<double>(expected) : 0.0;
  const json& loss = d["loss"];
  EXPECT_EQ(loss.size(), 8u);
  expect_floating(loss, {"avg_loss_rate", "avg_loss_pct", "loss_upper95_pct"});
  EXPECT_EQ(loss["avg_loss_rate"].get<double>(), rate) << "offered " << offered << ", received " << received
                                                       << ", sent " << sent;
  EXPECT_EQ(loss["avg_loss_pct"].get<double>(), 100.0 * rate);
  const json& s_loss = s["loss"];
  if (excess == 0) {
    EXPECT_EQ(loss["loss_samples"], s_loss["loss_samples"]);
    EXPECT_EQ(loss["loss_upper95_pct"], s_loss["loss_upper95_pct"]);
    EXPECT_EQ(loss["loss_reliable"], s_loss["loss_reliable"]);
  } else {
    const vt::LossEstimate e = vt::loss_estimate(lost, expected);
    EXPECT_EQ(loss["loss_samples"], e.samples);
    EXPECT_EQ(loss["loss_upper95_pct"].get<double>(), e.loss_upper95_pct);
    EXPECT_EQ(loss["loss_reliable"], e.reliable);
  }
  std::uint64_t longest = 0;
  for (const auto& w : windows) longest = std::max(longest, u64(w["max_burst_loss_packets"]));
  if (excess > 0) longest = std::max<std::uint64_t>(longest, std::min<std::uint64_t>(excess, 4294967295u));
  EXPECT_EQ(loss["max_consecutive_loss_packets"], longest);
  EXPECT_EQ(loss["gilbert_elliott"], s_loss["gilbert_elliott"]);
  EXPECT_EQ(loss["burst_count"], s_loss["gilbert_elliott"]["burst_count"]);

  EXPECT_EQ(d["jitter"], json({{"inter_arrival_jitter_p50_ms", s["jitter_ms"]["p50"]},
                               {"inter_arrival_jitter_p95_ms", s["jitter_ms"]["p95"]},
                               {"inter_arrival_jitter_p99_ms", s["jitter_ms"]["p99"]}}));
  const double reordered = static_cast<double>(u64(s["reorder_total"]));
  const double duplicates = static_cast<double>(u64(s["duplicate_total"]));
  const double got = static_cast<double>(received);
  EXPECT_DOUBLE_EQ(d["reorder"]["rate"].get<double>(), reordered / got);
  EXPECT_DOUBLE_EQ(d["reorder"]["rate_pct"].get<double>(), reordered * 100 / got);
  EXPECT_EQ(d["reorder"]["max_depth"], s["reorder_depth_max"]);
  EXPECT_DOUBLE_EQ(d["duplicate"]["rate"].get<double>(), duplicates / got);
  EXPECT_DOUBLE_EQ(d["duplicate"]["rate_pct"].get<double>(), duplicates * 100 / got);
  expect_floating(d["reorder"], {"rate", "rate_pct"});
  expect_floating(d["duplicate"], {"rate", "rate_pct"});

  // Timeline: one entry per window summary, in window order, with the window's figures.
  const json& timeline = d["timeline"];
  ASSERT_EQ(timeline.size(), windows.size());
  std::vector<json> window_events;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE("window " + std::to_string(i));
    const json& w = windows[i];
    json entry = json::object();
    for (const char* key : {"t_ms", "duration_ms", "rtt_p50_ms", "rtt_p95_ms", "rtt_p99_ms", "rtt_max_ms",
                            "jitter_p95_ms", "loss_pct", "reorder_pct", "duplicate_pct", "max_burst_loss_packets"}) {
      entry[key] = w[key];
    }
    EXPECT_EQ(timeline[i], entry);
    expect_floating(timeline[i], {"rtt_p50_ms", "rtt_p95_ms", "rtt_p99_ms", "rtt_max_ms", "jitter_p95_ms",
                                  "loss_pct", "reorder_pct", "duplicate_pct"});
    if (i > 0) {
      EXPECT_LT(u64(timeline[i - 1]["t_ms"]), u64(timeline[i]["t_ms"]));
    }
    for (const auto& e : w["events"]) window_events.push_back(e);
  }

  // Events: the windows' own, in timeline order, then round-trip spikes only.
  const json& events = d["events"];
  ASSERT_GE(events.size(), window_events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i < window_events.size()) {
      EXPECT_EQ(events[i], window_events[i]) << i;
    } else {
      EXPECT_EQ(events[i]["type"], "rtt_spike") << i;
    }
  }
  if (s["rtt_ms"]["p50"].get<double>() <= 0.0) {
    EXPECT_EQ(events.size(), window_events.size());
  }
  std::vector<double> outages;
  for (const auto& e : window_events) {
    if (e["type"] == "micro_outage") outages.push_back(e["duration_ms"].get<double>());
  }
  EXPECT_EQ(d["outage"]["count"], outages.size());
  EXPECT_EQ(d["outage"]["max_duration_ms"].get<double>(), vt::max_or_zero(outages));
  EXPECT_EQ(d["outage"]["p95_duration_ms"].get<double>(), vt::quantile(outages, 0.95));
}

json endpoint(std::uint32_t id, const std::string& platform) {
  return {{"agent_id", id}, {"name", "agent_" + std::to_string(id)}, {"platform", platform}, {"ip_observed", ""}};
}

TEST_F(RoadEndToEnd, ProfileAgreesWithTheRawLogsAndTheSession) {
  const RoadRun& r = *run_;
  EXPECT_EQ(r.profile_run.out, r.profile_path + "\n");
  EXPECT_EQ(r.profile_run.err, "");
  const json& p = r.profile;
  EXPECT_EQ(p["schema"], "vantorel.network_profile.v2");
  EXPECT_EQ(p.size(), 9u);

  // Every line of both logs parsed, per-packet records included; summaries choose the build.
  ASSERT_FALSE(of_type(r.log_a, "stream_rx").empty());
  EXPECT_EQ(p["quality"]["sample_count"], r.log_a.size() + r.log_b.size());
  EXPECT_EQ(p["quality"]["mode"], "streaming");

  // Measurement metadata: the session configuration, and the end of the latest window.
  std::uint64_t latest_end = 0;
  for (const auto* log : {&r.log_a, &r.log_b}) {
    for (const auto& w : of_type(*log, "window_summary")) {
      latest_end = std::max(latest_end, u64(w["t_ms"]) + u64(w["duration_ms"]));
    }
  }
  EXPECT_EQ(p["measurement"],
            json({{"duration_sec", (latest_end + 999) / 1000},
                  {"window_ms", kWindowMs},
                  {"probe_transport", "udp"},
                  {"echo_interval_ms", kEchoIntervalMs},
                  {"stream_interval_ms", kStreamIntervalMs},
                  {"timeout_ms", kTimeoutMs},
                  {"payload_sizes_bytes", kPayloadSizes},
                  {"clock_sync", {{"one_way_delay_available", false}, {"delay_export_mode", "rtt_half_estimate"}}}}));
  EXPECT_GE(u64(p["measurement"]["duration_sec"]), 1u);

  // Agent A is the session's local agent (the initiator), B its peer.
  EXPECT_EQ(p["endpoints"], json::array({endpoint(kInitiatorId, vt::platform_name()), endpoint(kResponderId, "unknown")}));

  // Directions in ascending (sender, receiver) order: responder to initiator first.
  ASSERT_EQ(p["directions"].size(), 2u);
  expect_direction_agrees(p["directions"][0], kResponderId, kInitiatorId, "B_TO_A", r.log_a, r.log_b);
  expect_direction_agrees(p["directions"][1], kInitiatorId, kResponderId, "A_TO_B", r.log_b, r.log_a);

  // The round trip of both directions: a blend of the two stream summaries by sample count.
  const json& s_ba = r.log_a.back();
  const json& s_ab = r.log_b.back();
  ASSERT_EQ(s_ba["sample_type"], "stream_summary");
  ASSERT_EQ(s_ab["sample_type"], "stream_summary");
  const std::uint64_t n_ba = u64(s_ba["rtt_ms"]["sample_count"]);
  const std::uint64_t n_ab = u64(s_ab["rtt_ms"]["sample_count"]);
  EXPECT_GT(n_ba + n_ab, 0u);
  const json& rtt = p["summary"]["combined_rtt_ms"];
  EXPECT_EQ(rtt["method"], "directional_blend_approx");
  EXPECT_EQ(rtt["sample_count"], n_ba + n_ab);
  for (const char* q : {"p50", "p90", "p95", "p99"}) {
    const double blend =
        (s_ba["rtt_ms"][q].get<double>() * static_cast<double>(n_ba) +
         s_ab["rtt_ms"][q].get<double>() * static_cast<double>(n_ab)) /
        static_cast<double>(n_ba + n_ab);
    EXPECT_DOUBLE_EQ(rtt[q].get<double>(), blend) << q;
  }
  EXPECT_EQ(rtt["max"].get<double>(), std::max(s_ba["rtt_ms"]["max"].get<double>(), s_ab["rtt_ms"]["max"].get<double>()));
  const json& reliability = p["summary"]["reliability"];
  EXPECT_EQ(reliability["rtt_sample_count"], n_ba + n_ab);
  for (const char* flag : {"rtt_p95_reliable", "rtt_p99_reliable"}) {
    EXPECT_EQ(reliability[flag].get<bool>(),
              s_ba["reliability"][flag].get<bool>() || s_ab["reliability"][flag].get<bool>())
        << flag;
  }

  // Quality: the worse scheduler lag of the two agents.
  const double lag_p95 =
      std::max(s_ba["scheduler_lag_ms"]["p95"].get<double>(), s_ab["scheduler_lag_ms"]["p95"].get<double>());
  const double lag_p99 =
      std::max(s_ba["scheduler_lag_ms"]["p99"].get<double>(), s_ab["scheduler_lag_ms"]["p99"].get<double>());
  EXPECT_EQ(p["quality"]["scheduler_lag_p95_ms"].get<double>(), lag_p95);
  EXPECT_EQ(p["quality"]["scheduler_lag_p99_ms"].get<double>(), lag_p99);
  EXPECT_EQ(p["quality"]["profile_confidence"], lag_p95 < 20.0 ? "medium" : "low");
  EXPECT_EQ(p["quality"]["warnings"],
            json::array({"one_way_delay_not_available_delay_export_uses_rtt_half_estimate"}));
}

TEST_F(RoadEndToEnd, ScenarioHasOneDelayWindowPerProfileWindow) {
  const RoadRun& r = *run_;
  EXPECT_EQ(r.export_run.out, r.scenario_path + "\n");
  EXPECT_EQ(r.export_run.err, "");
  const json& p = r.profile;
  const json& s = r.scenario;
  EXPECT_EQ(s["schema"], "vantorel.wan_emulator_scenario.v1");
  EXPECT_EQ(s["scenario_name"], "vantorel_profile_replay");
  EXPECT_EQ(s["source_profile_id"], p["profile_id"]);
  EXPECT_EQ(s["timebase"], json({{"duration_ms", u64(p["measurement"]["duration_sec"]) * 1000},
                                 {"resolution_ms", kWindowMs}}));
  EXPECT_EQ(s["metadata"]["measurement"], p["measurement"]);

  ASSERT_EQ(s["links"].size(), 1u);
  const json& link = s["links"][0];
  EXPECT_EQ(link["endpoints"],
            json({{"a", {{"agent_id", kInitiatorId}, {"name", "agent_" + std::to_string(kInitiatorId)}}},
                  {"b", {{"agent_id", kResponderId}, {"name", "agent_" + std::to_string(kResponderId)}}}}));

  const json& profile_dirs = p["directions"];
  const json& dirs = link["directions"];
  ASSERT_EQ(profile_dirs.size(), 2u);
  ASSERT_EQ(dirs.size(), profile_dirs.size());
  json expected_warnings = json::array({"one_way_delay_not_available_delay_split_is_symmetric"});
  const auto add_warning = [&](const char* code) {
    if (std::find(expected_warnings.begin(), expected_warnings.end(), code) == expected_warnings.end()) {
      expected_warnings.push_back(code);
    }
  };
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    const json& pd = profile_dirs[i];
    const json& d = dirs[i];
    SCOPED_TRACE(pd["id"].get<std::string>());
    EXPECT_EQ(d["id"], pd["id"]);
    EXPECT_EQ(d["from"], pd["from_agent_id"] == kResponderId ? "b" : "a");
    EXPECT_EQ(d["to"], pd["to_agent_id"] == kResponderId ? "b" : "a");

    // Delay: one window per profile window, half its round-trip median.
    const json& timeline = pd["timeline"];
    const json& delay = d["impairments"]["delay"];
    EXPECT_EQ(delay["enabled"], true);
    EXPECT_EQ(delay["mode"], "timeseries");
    EXPECT_EQ(delay["default"]["delay_ms"].get<double>(), 0.5 * p["summary"]["combined_rtt_ms"]["p50"].get<double>());
    EXPECT_EQ(delay["default"]["jitter_ms"], pd["jitter"]["inter_arrival_jitter_p95_ms"]);
    ASSERT_EQ(delay["timeline"].size(), timeline.size());
    const json& loss = d["impairments"]["loss"];
    ASSERT_EQ(loss["timeline"].size(), timeline.size());  // outages go to events, not to the timeline
    for (std::size_t w = 0; w < timeline.size(); ++w) {
      SCOPED_TRACE("window " + std::to_string(w));
      const json& dw = delay["timeline"][w];
      EXPECT_EQ(dw["t_ms"], timeline[w]["t_ms"]);
      EXPECT_EQ(dw["duration_ms"], timeline[w]["duration_ms"]);
      EXPECT_EQ(dw["delay_ms"].get<double>(), 0.5 * timeline[w]["rtt_p50_ms"].get<double>());
      EXPECT_EQ(dw["jitter_ms"], timeline[w]["jitter_p95_ms"]);
      const json& lw = loss["timeline"][w];
      EXPECT_EQ(lw["t_ms"], timeline[w]["t_ms"]);
      EXPECT_EQ(lw["duration_ms"], timeline[w]["duration_ms"]);
      EXPECT_EQ(lw["loss_pct"], timeline[w]["loss_pct"]);
    }

    // Loss: the micro-outages as events, the mode by what the profile measured.
    json outages = json::array();
    for (const auto& e : pd["events"]) {
      if (e["type"] != "micro_outage") continue;
      json kept = e;
      kept.erase("start_t_ms");
      kept["t_ms"] = e["start_t_ms"];
      outages.push_back(kept);
    }
    EXPECT_EQ(loss["events"], outages);
    EXPECT_EQ(loss["default_loss_pct"], pd["loss"]["avg_loss_pct"]);
    const json& ge = pd["loss"]["gilbert_elliott"];
    const bool bursty = ge["loss_rate"].get<double>() > 0.0 && ge["mean_burst_len"].get<double>() > 1.0;
    const bool reliable = pd["loss"]["loss_reliable"].get<bool>() && u64(ge["burst_count"]) > 4;
    std::string mode = outages.empty() ? "timeseries" : "timeseries_with_events";
    if (bursty && reliable) mode = "burst";
    if (bursty && !reliable) add_warning("burst_loss_under_sampled_replaying_as_rate");
    EXPECT_EQ(loss["mode"], mode);

    EXPECT_EQ(d["impairments"]["reorder"]["enabled"], pd["reorder"]["rate_pct"].get<double>() > 0.0);
    EXPECT_EQ(d["impairments"]["reorder"]["rate_pct"], pd["reorder"]["rate_pct"]);
    EXPECT_EQ(d["impairments"]["duplicate"]["enabled"], pd["duplicate"]["rate_pct"].get<double>() > 0.0);
    EXPECT_EQ(d["impairments"]["duplicate"]["rate_pct"], pd["duplicate"]["rate_pct"]);
    EXPECT_EQ(d["impairments"]["corruption"]["enabled"], false);
    add_warning("corruption_not_measured_exported_as_zero");
  }
  EXPECT_EQ(s["metadata"]["warnings"], expected_warnings);
}

}  // namespace
