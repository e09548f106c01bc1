/*
 * Builds the reduced replay scenario from one load report and an optional peer report.
 * load_reports_to_scenario checks both timelines against the window limit, then builds one
 * direction entry per report through direction_entry. Each entry runs export_bandwidth,
 * export_loss and export_delay in that order against the capabilities. Each helper returns
 * disabled_impairment when the emulator lacks that impairment. A null capabilities document is
 * swapped for an empty object, so every impairment reads as unsupported. The entries go into a
 * single link with fixed id and name.
 */
#include "scenario/load_scenario.hpp"

#include <string>
#include <utility>

#include "analytics/clock.hpp"
#include "scenario/emulator_capabilities.hpp"
#include "scenario/scenario_json.hpp"

namespace vt {

using json = nlohmann::json;

namespace {

// j[key] as a double when j is an object holding a number there, else `fallback`. Never raises.
double num_or(const json& j, const std::string& key, double fallback) {
  if (!j.is_object()) return fallback;
  const auto it = j.find(key);
  // The library does not count a boolean as a number, so true or false falls back just as null or
  // a string does.
  if (it == j.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

json export_bandwidth(const json& caps, const json& report) {
  if (!impairment_supported(caps, "bandwidth")) return disabled_impairment();
  const double capacity = report.value("capacity_mbps", 0.0);
  // Both layer rates default to the L1 capacity, so a report holding only capacity_mbps 100 gives
  // 100 for all three rates.
  const double capacity_l2 = report.value("capacity_l2_mbps", capacity);
  const double capacity_payload = report.value("capacity_payload_mbps", capacity);

  json bandwidth = json::object();
  bandwidth["enabled"] = true;
  bandwidth["mode"] = "constant";
  bandwidth["unit"] = "mbps";
  bandwidth["rate_mbps"] = capacity;
  bandwidth["rate_layer"] = "l1_wire";
  bandwidth["rate_l2_mbps"] = capacity_l2;
  bandwidth["rate_payload_mbps"] = capacity_payload;
  bandwidth["source"] = "measured_capacity_knee";
  return bandwidth;
}

json export_loss(const json& caps, const json& report) {
  if (!impairment_supported(caps, "loss")) return disabled_impairment();

  json loss = json::object();
  // Loss is replayed only for forward-truth loss; a report without loss_method counts as
  // round_trip and disables loss.
  if (report.value("loss_method", std::string("round_trip")) != "forward_truth") {
    loss["enabled"] = false;
    loss["reason"] = "loss_not_forward_truth_corrected__run_recompute_or_use_light_profile";
    return loss;
  }

  const json& burst_loss = member_or_empty(report, "burst_loss");
  const json& working_point = member_or_empty(report, "working_point");
  // Working point first, then burst_loss, then 0; a null or non-numeric figure falls through, e.g.
  // working loss_pct null with burst loss_pct 2.5 gives 2.5.
  const double working_loss = num_or(working_point, "loss_pct", num_or(burst_loss, "loss_pct", 0.0));

  // A load path losing more than this at its working point is confounded by the load itself.
  if (working_loss > 10.0) {
    loss["enabled"] = false;
    loss["reason"] = "working_point_loss_implausible__load_path_loss_confounded_use_light_profile";
    loss["observed_working_point_loss_pct"] = working_loss;
    return loss;
  }

  loss["enabled"] = true;
  // Burst replay needs "burst" among the loss modes. Missing or non-numeric p, r and
  // mean_burst_len become 0. Otherwise the working loss is replayed as an average random rate.
  if (impairment_mode_supported(caps, "loss", "burst")) {
    loss["mode"] = "burst";
    loss["model"] = "gilbert_elliott";
    loss["p"] = num_or(burst_loss, "p", 0.0);
    loss["r"] = num_or(burst_loss, "r", 0.0);
    loss["mean_burst_len"] = num_or(burst_loss, "mean_burst_len", 0.0);
    loss["loss_pct"] = working_loss;
  } else {
    loss["mode"] = "random";
    loss["unit"] = "pct";
    loss["loss_pct"] = working_loss;
    loss["reason"] = "emulator_lacks_burst_and_timeseries_replaying_average_rate";
  }
  return loss;
}

// One timeseries entry: half the window's round-trip median as delay, half its p95-p50 spread
// (never negative) as jitter.
json delay_entry(const json& window) {
  const double p50 = window.value("rtt_p50_ms", 0.0);
  const double p95 = window.value("rtt_p95_ms", p50);
  const double t_ms = window.value("t_ms", 0.0);
  const double duration_ms = window.value("duration_ms", 0.0);
  // Worked example: p50 40 and p95 50 give delay 20 and jitter 5. An absent p95 equals p50 and
  // gives jitter 0, as does a p95 below p50.
  const double spread = p95 - p50;

  json entry = json::object();
  entry["t_ms"] = t_ms;
  entry["duration_ms"] = duration_ms;
  entry["delay_ms"] = 0.5 * p50;
  entry["jitter_ms"] = spread > 0.0 ? 0.5 * spread : 0.0;
  return entry;
}

json export_delay(const json& caps, const json& report) {
  if (!impairment_supported(caps, "delay")) return disabled_impairment();
  // Read before the mode is chosen, so a malformed working point fails in either mode.
  const double rtt_p50 = measured_or(member_or_empty(report, "working_point"), "rtt_p50_ms", 0.0);

  const json& timeline = timeline_of(report);
  json delay = json::object();
  delay["enabled"] = true;
  delay["unit"] = "ms";
  delay["source"] = "working_point_rtt_half";
  // timeline_of yields an empty array for a missing, non-array or empty timeline, so constant mode
  // is used then. For example, a working rtt_p50 of 30 gives delay 15.
  if (impairment_mode_supported(caps, "delay", "timeseries") && !timeline.empty()) {
    json entries = json::array();
    for (const auto& window : timeline) entries.push_back(delay_entry(window));
    delay["mode"] = "timeseries";
    delay["timeline"] = std::move(entries);
  } else {
    delay["mode"] = "constant";
    delay["delay_ms"] = 0.5 * rtt_p50;
  }
  return delay;
}

json direction_entry(const json& caps, const json& report) {
  // An absent direction counts as A_TO_B, and any id other than exactly "B_TO_A" maps as a to b.
  const std::string id = report.value("direction", std::string("A_TO_B"));
  const std::string loss_method = report.value("loss_method", std::string("round_trip"));
  const bool b_to_a = id == "B_TO_A";

  json impairments = json::object();
  impairments["bandwidth"] = export_bandwidth(caps, report);
  impairments["loss"] = export_loss(caps, report);
  impairments["delay"] = export_delay(caps, report);

  json entry = json::object();
  entry["id"] = id;
  entry["from"] = b_to_a ? "b" : "a";
  entry["to"] = b_to_a ? "a" : "b";
  entry["loss_method"] = loss_method;
  entry["impairments"] = std::move(impairments);
  return entry;
}

}  // namespace

json load_reports_to_scenario(const json& report, const json* peer, const json& caps) {
  // Runs before any output is built, so an overlong timeline in either report raises
  // TimelineTooLong with nothing half-made.
  check_timeline_bounds(report, peer);
  const json no_caps = json::object();
  const json& used_caps = caps.is_null() ? no_caps : caps;

  json directions = json::array();
  directions.push_back(direction_entry(used_caps, report));
  // The peer's entry, when present, always comes second.
  if (peer != nullptr && !peer->is_null()) directions.push_back(direction_entry(used_caps, *peer));

  json scenario = json::object();
  scenario["schema"] = "vantorel.wan_emulator_scenario.v1";
  // The clock is read again for created_at_unix_ns, so the two numbers can differ.
  scenario["scenario_id"] = "load_scenario_" + std::to_string(Clock::unix_now_ns());
  scenario["scenario_name"] = "vantorel_load_replay";
  // The report's direction string serves as the profile id, empty when absent.
  scenario["source_profile_id"] = report.value("direction", std::string());

  json timebase = json::object();
  timebase["mode"] = "steady_state";
  timebase["resolution_ms"] = 0;
  scenario["timebase"] = std::move(timebase);

  json metadata = json::object();
  metadata["created_at_unix_ns"] = Clock::unix_now_ns();
  metadata["exporter_version"] = "0.1.0";
  metadata["source"] = "load_report";
  metadata["delay_source"] = "working_point_rtt_half";
  metadata["note"] =
      "bandwidth=measured capacity (L1 wire rate; rate_l2_mbps/rate_payload_mbps carried for shapers that "
      "meter a different layer); loss=Gilbert burst at the working point; delay=working-point RTT/2";
  scenario["metadata"] = std::move(metadata);

  json link = json::object();
  link["id"] = "link_1";
  link["name"] = "load_replay_link";
  link["directions"] = std::move(directions);
  json links = json::array();
  links.push_back(std::move(link));
  scenario["links"] = std::move(links);
  return scenario;
}

}  // namespace vt
