/*
 * Turns a measured path profile into the full WAN emulator scenario for a loaded capabilities
 * document. WanEmulatorExporter keeps the capabilities that load_capabilities reads.
 * export_scenario walks the profile's directions and builds delay, loss, reorder, duplicate and
 * corruption impairments through the helpers, with bandwidth always disabled. Every helper appends
 * to one shared warnings array through add_warning, which keeps each code once in order of first
 * use. The timebase resolution step adds its warning last, and the array is then copied into
 * metadata. write_scenario_json serializes the result with two-space indent and writes it to a
 * file.
 */
#include "scenario/wan_emulator_exporter.hpp"

#include <cstdint>
#include <string>

#include "analytics/clock.hpp"
#include "analytics/json_util.hpp"
#include "analytics/output_file.hpp"
#include "scenario/scenario_json.hpp"
#include "scenario/emulator_capabilities.hpp"

namespace vt {

using json = nlohmann::json;

namespace {

// Static empties returned by reference serve as fallbacks that stay valid and are never copied per
// call.
const json& empty_object() {
  static const json value = json::object();
  return value;
}

const json& empty_array() {
  static const json value = json::array();
  return value;
}

// obj[key] when present, else `fallback`, without copying. `obj` must be an object.
const json& member_or(const json& obj, const std::string& key, const json& fallback) {
  if (!obj.is_object()) throw_not_object(obj);
  const auto it = obj.find(key);
  return it == obj.end() ? fallback : *it;
}

// A double read of `key`, else of `alternate`, else `fallback`. A boolean is not a number here.
double double_or_alternate(const json& obj, const std::string& key, const std::string& alternate,
                           double fallback) {
  if (!obj.is_object()) throw_not_object(obj);
  auto it = obj.find(key);
  // When `key` is present, `alternate` is never consulted. get<double> raises type_error 302 for
  // null, a boolean or a string.
  if (it == obj.end()) it = obj.find(alternate);
  if (it == obj.end()) return fallback;
  return it->get<double>();
}

bool has_either(const json& obj, const std::string& key, const std::string& alternate) {
  return obj.is_object() && (obj.contains(key) || obj.contains(alternate));
}

// Appends `code` unless the array already holds it, so codes stand once, in order of first use.
void add_warning(json* warnings, const std::string& code) {
  if (warnings == nullptr) return;
  for (const auto& existing : *warnings) {
    // Every existing element must be a string or get raises. The scan is linear, which suits the
    // short list of codes.
    if (existing.get<std::string>() == code) return;
  }
  warnings->push_back(code);  // a null value becomes an array
}

// Half of the path's round-trip median: the profile has no one-way delay.
double default_delay_ms(const json& profile) {
  const json& summary = member_or(profile, "summary", empty_object());
  const json& combined = member_or(summary, "combined_rtt_ms", empty_object());
  // A combined p50 of 40 gives a default delay of 20; a missing summary or p50 gives 0.
  return 0.5 * combined.value("p50", 0.0);
}

double default_jitter_ms(const json& direction) {
  const json& jitter = member_or(direction, "jitter", empty_object());
  return double_or_alternate(jitter, "inter_arrival_jitter_p95_ms", "inter_arrival_jitter_ms_p95", 0.0);
}

// A profile window's start and length; the length defaults to the profile's window length.
void window_span(const json& profile, const json& window, json* out) {
  (*out)["t_ms"] = json_value<std::int32_t>(window, "t_ms", 0);
  const json& measurement = member_or(profile, "measurement", empty_object());
  // A window without duration_ms takes the profile window: window_ms 500 makes {"t_ms": 2000} span
  // 2000 for 500; without measurement it is 1000.
  const std::int32_t window_ms = json_value<std::int32_t>(measurement, "window_ms", 1000);
  (*out)["duration_ms"] = json_value<std::int32_t>(window, "duration_ms", window_ms);
}

json export_delay(const json& caps, const json& profile, const json& direction, json* warnings) {
  if (!impairment_supported(caps, "delay")) {
    add_warning(warnings, "delay_not_supported_by_emulator");
    return disabled_impairment();
  }
  // Without the timeseries mode, no window is read and the timeline below is written as an empty
  // array.
  const bool timeseries = impairment_mode_supported(caps, "delay", "timeseries");

  // The profile-wide defaults are read only by the windows that lack their own figures, and then
  // once more for the default object: a malformed profile fails at the first member read in this
  // order.
  json timeline = json::array();
  if (timeseries) {
    for (const auto& window : member_or(direction, "timeline", empty_array())) {
      json entry = json::object();
      window_span(profile, window, &entry);
      // Delay is halved from the window's round-trip median (rtt_p50_ms 30 gives 15). Jitter is
      // the window's p95 taken as is; each falls back to the profile-wide default.
      entry["delay_ms"] = has_either(window, "rtt_p50_ms", "rtt_ms_p50")
                              ? 0.5 * double_or_alternate(window, "rtt_p50_ms", "rtt_ms_p50", 0.0)
                              : default_delay_ms(profile);
      entry["jitter_ms"] = has_either(window, "jitter_p95_ms", "jitter_ms_p95")
                               ? double_or_alternate(window, "jitter_p95_ms", "jitter_ms_p95", 0.0)
                               : default_jitter_ms(direction);
      timeline.push_back(std::move(entry));
    }
  }
  // Always computed, even in constant mode, so a malformed summary or jitter member raises here
  // too.
  const double delay_default = default_delay_ms(profile);
  const double jitter_default = default_jitter_ms(direction);

  json delay = json::object();
  delay["enabled"] = true;
  delay["mode"] = timeseries ? "timeseries" : "constant";
  delay["unit"] = "ms";
  delay["source"] = "rtt_half_estimate";
  json defaults = json::object();
  defaults["delay_ms"] = delay_default;
  defaults["jitter_ms"] = jitter_default;
  delay["default"] = std::move(defaults);
  delay["timeline"] = std::move(timeline);
  return delay;
}

json export_loss(const json& caps, const json& profile, const json& direction, json* warnings) {
  if (!impairment_supported(caps, "loss")) {
    add_warning(warnings, "loss_not_supported_by_emulator");
    return disabled_impairment();
  }
  // outage_events keeps micro-outages as events; otherwise timeseries turns them into full-loss
  // windows.
  const bool timeseries = impairment_mode_supported(caps, "loss", "timeseries");
  const bool outage_events = impairment_mode_supported(caps, "loss", "outage_events");
  json timeline = json::array();
  json events = json::array();

  if (timeseries) {
    for (const auto& window : member_or(direction, "timeline", empty_array())) {
      json entry = json::object();
      window_span(profile, window, &entry);
      entry["loss_pct"] = window.value("loss_pct", 0.0);
      timeline.push_back(std::move(entry));
    }
  }

  // Only micro_outage events are used; any other type is skipped without a warning.
  for (const auto& event : member_or(direction, "events", empty_array())) {
    if (event.value("type", std::string()) != "micro_outage") continue;
    std::int32_t start = 0;
    // start_t_ms takes precedence over t_ms, and an event with neither starts at 0.
    if (event.contains("start_t_ms")) {
      start = json_value<std::int32_t>(event, "start_t_ms", 0);
    } else if (event.contains("t_ms")) {
      start = json_value<std::int32_t>(event, "t_ms", 0);
    }
    // With outage events, the event is kept whole and its start is moved to t_ms. Without them but
    // with timeseries, it becomes a 100% loss entry appended after the window entries, so the
    // timeline is not sorted by time. With neither, only a warning remains.
    if (outage_events) {
      json kept = event;
      kept["t_ms"] = start;
      kept.erase("start_t_ms");
      events.push_back(std::move(kept));
    } else if (timeseries) {
      add_warning(warnings, "outage_events_not_supported_converted_to_loss_timeline");
      json entry = json::object();
      entry["t_ms"] = start;
      entry["duration_ms"] = json_value<std::int32_t>(event, "duration_ms", 0);
      entry["loss_pct"] = 100.0;
      timeline.push_back(std::move(entry));
    } else {
      add_warning(warnings, "micro_outage_not_representable_emulator_lacks_loss_timeseries_and_outage_events");
    }
  }

  std::string mode = "random";
  // Events fill only when outage_events is supported, so timeseries_with_events needs both modes.
  // Without timeseries the mode stays random.
  if (timeseries) mode = events.empty() ? "timeseries" : "timeseries_with_events";

  const json& loss_in = member_or(direction, "loss", empty_object());
  json loss = json::object();
  loss["enabled"] = true;
  loss["unit"] = "pct";
  loss["default_loss_pct"] = loss_in.value("avg_loss_pct", 0.0);
  loss["timeline"] = std::move(timeline);
  loss["events"] = std::move(events);

  // A Gilbert-Elliott member that is not an object is ignored and adds no burst block.
  const auto model = loss_in.find("gilbert_elliott");
  if (model != loss_in.end() && model->is_object()) {
    // Members that are not numbers read as zero: the model is advisory.
    const auto number_or_zero = [](const json& obj, const std::string& key, double fallback) {
      if (!obj.is_object()) return fallback;
      const auto it = obj.find(key);
      if (it == obj.end() || !it->is_number()) return fallback;
      return it->get<double>();
    };
    const double loss_rate = number_or_zero(*model, "loss_rate", 0.0);
    const double mean_burst_len = number_or_zero(*model, "mean_burst_len", 0.0);
    const std::uint64_t burst_count =
        json_to_integer<std::uint64_t>(json(number_or_zero(*model, "burst_count", 0.0)));
    // loss_reliable must be present and true; a non-boolean value raises type_error 302.
    const bool loss_reliable = loss_in.contains("loss_reliable") && loss_in.value("loss_reliable", false);
    // Reliability also needs more than four bursts: burst_count 4 leaves the model unreliable.
    const bool reliable = loss_reliable && burst_count > 4;

    json burst = json::object();
    burst["model"] = "gilbert_elliott";
    burst["p"] = number_or_zero(*model, "p", 0.0);
    burst["r"] = number_or_zero(*model, "r", 0.0);
    burst["loss_rate"] = loss_rate;
    burst["mean_burst_len"] = mean_burst_len;
    burst["burst_count"] = burst_count;
    burst["reliable"] = reliable;
    loss["burst"] = std::move(burst);

    const bool burst_mode = impairment_mode_supported(caps, "loss", "burst");
    // Burst is considered only for a positive rate with bursts longer than one packet. For
    // example, loss_rate 0.02 with mean_burst_len 1.0 keeps the earlier mode and adds no warning.
    if (loss_rate > 0.0 && mean_burst_len > 1.0) {
      // Burst replaces whichever mode was chosen above, timeseries included.
      if (burst_mode && reliable) {
        mode = "burst";
      } else if (burst_mode) {
        add_warning(warnings, "burst_loss_under_sampled_replaying_as_rate");
      } else {
        add_warning(warnings, "burst_loss_measured_but_emulator_lacks_burst_mode_falling_back");
      }
    }
  }
  loss["mode"] = mode;
  return loss;
}

json export_reorder(const json& caps, const json& direction, json* warnings) {
  if (!impairment_supported(caps, "reorder")) {
    add_warning(warnings, "reorder_not_supported_dropped");
    return disabled_impairment();
  }
  const json& reorder_in = member_or(direction, "reorder", empty_object());
  const double rate = reorder_in.value("rate_pct", 0.0);
  const std::int32_t depth = json_value<std::int32_t>(reorder_in, "max_depth", 0);
  json reorder = json::object();
  // Enabled only for a positive rate; the depth is written either way, 0 when absent.
  reorder["enabled"] = rate > 0.0;
  reorder["mode"] = "random";
  reorder["rate_pct"] = rate;
  reorder["max_depth"] = depth;
  return reorder;
}

json export_duplicate(const json& caps, const json& direction, json* warnings) {
  if (!impairment_supported(caps, "duplicate")) {
    add_warning(warnings, "duplicate_not_supported_dropped");
    return disabled_impairment();
  }
  const json& duplicate_in = member_or(direction, "duplicate", empty_object());
  const double rate = duplicate_in.value("rate_pct", 0.0);
  json duplicate = json::object();
  // As with reorder, a zero or absent rate exports a disabled entry carrying rate 0.
  duplicate["enabled"] = rate > 0.0;
  duplicate["mode"] = "random";
  duplicate["rate_pct"] = rate;
  return duplicate;
}

// Corruption is never measured by the probe stream, so it is always exported as zero.
json export_corruption(const json& caps, json* warnings) {
  // The warning is added before the capability check, so it appears whether or not corruption is
  // supported.
  add_warning(warnings, "corruption_not_measured_exported_as_zero");
  if (!impairment_supported(caps, "corruption")) return disabled_impairment();
  json corruption = json::object();
  corruption["enabled"] = false;
  corruption["mode"] = "random";
  corruption["rate_pct"] = 0.0;
  corruption["reason"] = "not_reliably_measurable_from_udp_active_probe";
  return corruption;
}

// The profile's window length when the emulator's timebase accepts it, else its preferred step.
std::uint32_t export_resolution_ms(const json& caps, const json& measurement, json* warnings) {
  const json& time = member_or(caps, "time", empty_object());
  const std::uint32_t window = json_value<std::uint32_t>(measurement, "window_ms", 1000u);
  const std::uint32_t min_ms = json_value<std::uint32_t>(time, "min_resolution_ms", 0u);
  const std::uint32_t max_ms = json_value<std::uint32_t>(time, "max_resolution_ms", 0u);  // 0: no limit
  // max 0 means no upper bound. Window 1000 with min 100 is accepted; window 50 with min 100 is
  // not.
  const bool accepted = window >= min_ms && (max_ms == 0 || max_ms >= window);
  if (accepted) return window;
  add_warning(warnings, "profile_window_ms_not_supported_by_emulator_timebase_uses_preferred_resolution");
  if (time.contains("preferred_resolution_ms")) {
    // Without a preferred step, the rejected window is still returned and the warning stays.
    return json_value<std::uint32_t>(time, "preferred_resolution_ms", window);
  }
  return window;
}

json endpoint_ref(const json& profile, std::uint32_t agent_id) {
  const std::string fallback_name = "agent_" + std::to_string(agent_id);
  std::string name = fallback_name;
  // The first endpoint whose agent_id matches names the reference; a match without a name, or no
  // match, gives agent_N.
  for (const auto& endpoint : member_or(profile, "endpoints", empty_array())) {
    if (json_value<std::uint32_t>(endpoint, "agent_id", 0u) == agent_id) {
      name = endpoint.value("name", fallback_name);
      break;
    }
  }
  json ref = json::object();
  ref["agent_id"] = agent_id;
  ref["name"] = name;
  return ref;
}

}  // namespace

bool WanEmulatorExporter::load_capabilities(const std::string& path) {
  return load_json_file(path, &capabilities);
}

json WanEmulatorExporter::export_scenario(const json& profile) const {
  // Null capabilities read as an empty object, so every impairment is unsupported and warns.
  const json& caps = capabilities.is_null() ? empty_object() : capabilities;

  json warnings = json::array();
  // Always the first warning, since the profile holds only round-trip figures.
  add_warning(&warnings, "one_way_delay_not_available_delay_split_is_symmetric");

  const json& direction_caps = member_or(caps, "direction", empty_object());
  // Absent means supported. When false, only a warning is added and directions are still exported
  // separately.
  if (!direction_caps.value("supports_per_direction_impairment", true)) {
    add_warning(&warnings, "per_direction_impairment_not_supported_link_level_merge_not_implemented_in_v0_1");
  }

  const json& endpoints = member_or(profile, "endpoints", empty_array());
  // Agent ids default to 1 and 2 and are taken from the first two endpoints when present.
  std::uint32_t agent_a = 1;
  std::uint32_t agent_b = 2;
  if (!endpoints.empty()) {
    agent_a = json_value<std::uint32_t>(endpoints[std::size_t{0}], "agent_id", 1u);
    if (endpoints.size() >= 2) agent_b = json_value<std::uint32_t>(endpoints[std::size_t{1}], "agent_id", 2u);
  }

  json entries = json::array();
  for (const auto& direction : member_or(profile, "directions", empty_array())) {
    const std::uint32_t from = json_value<std::uint32_t>(direction, "from_agent_id", 0u);
    const std::uint32_t to = json_value<std::uint32_t>(direction, "to_agent_id", 0u);
    const std::string id = direction.value("id", std::string());

    json impairments = json::object();
    // The helpers run in this order for each direction, which fixes the order in which their
    // warnings first appear.
    impairments["delay"] = export_delay(caps, profile, direction, &warnings);
    impairments["loss"] = export_loss(caps, profile, direction, &warnings);
    json bandwidth = json::object();
    bandwidth["enabled"] = false;
    bandwidth["reason"] = "not_measured_in_v0_1";
    impairments["bandwidth"] = std::move(bandwidth);
    impairments["reorder"] = export_reorder(caps, direction, &warnings);
    impairments["duplicate"] = export_duplicate(caps, direction, &warnings);
    impairments["corruption"] = export_corruption(caps, &warnings);

    json entry = json::object();
    entry["id"] = id;
    // Only an id equal to agent_b maps to "b"; any other id, unknown ones included, reads as "a".
    // From 3 to 2 thus gives a to b.
    entry["from"] = from == agent_b ? "b" : "a";
    entry["to"] = to == agent_b ? "b" : "a";
    entry["impairments"] = std::move(impairments);
    entries.push_back(std::move(entry));
  }

  const json& measurement = member_or(profile, "measurement", empty_object());
  // Widened before the product so that no measured duration overflows.
  const std::int64_t duration_ms =
      static_cast<std::int64_t>(json_value<std::int32_t>(measurement, "duration_sec", 0)) * 1000;
  const std::uint32_t resolution_ms = export_resolution_ms(caps, measurement, &warnings);

  json scenario = json::object();
  scenario["schema"] = "vantorel.wan_emulator_scenario.v1";
  // A separate clock read supplies created_at_unix_ns, so the two timestamps can differ.
  scenario["scenario_id"] = "scenario_" + std::to_string(Clock::unix_now_ns());
  scenario["scenario_name"] = profile.value("scenario_name", std::string("vantorel")) + "_replay";
  scenario["source_profile_id"] = profile.value("profile_id", std::string());

  json timebase = json::object();
  timebase["duration_ms"] = duration_ms;
  timebase["resolution_ms"] = resolution_ms;
  scenario["timebase"] = std::move(timebase);

  json metadata = json::object();
  metadata["created_at_unix_ns"] = Clock::unix_now_ns();
  metadata["exporter_version"] = "0.1.0";
  metadata["delay_source"] = "rtt_half_estimate";
  // The whole measurement member is copied into metadata as it stands.
  metadata["measurement"] = measurement;
  // Copied only after export_resolution_ms, so its warning is included.
  metadata["warnings"] = warnings;
  scenario["metadata"] = std::move(metadata);

  json link = json::object();
  link["id"] = "link_1";
  link["name"] = "agent_a_to_agent_b";
  json link_endpoints = json::object();
  link_endpoints["a"] = endpoint_ref(profile, agent_a);
  link_endpoints["b"] = endpoint_ref(profile, agent_b);
  link["endpoints"] = std::move(link_endpoints);
  link["directions"] = std::move(entries);
  json links = json::array();
  links.push_back(std::move(link));
  scenario["links"] = std::move(links);
  return scenario;
}

bool WanEmulatorExporter::write_scenario_json(const json& scenario, const std::string& path) const {
  std::string text;
  try {
    // dump raises type_error 316 for a string that is not valid UTF-8; that case is reported as
    // false.
    text = scenario.dump(2);
  } catch (const json::exception&) {
    return false;
  }
  // The file ends with a newline after the indented text.
  text.push_back('\n');
  return write_output_file(path, text);
}

}  // namespace vt
