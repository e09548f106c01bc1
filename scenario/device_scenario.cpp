#include "scenario/device_scenario.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "analytics/json_util.hpp"
#include "scenario/scenario_json.hpp"

namespace vt {

using json = nlohmann::json;

namespace {

// A time from the reports as an integer field. Times outside the field's range (negative,
// huge, infinite) are truncated toward zero and wrapped like every integer read from a file.
template <class T>
T time_to_integer(double value) {
  return json_to_integer<T>(json(value));
}

json mode_only(int mode) {
  json block = json::object();
  block["mode"] = mode;
  return block;
}

// Normal delay around half the round-trip median; the p95-p50 spread taken as 3.29 deviations.
json delay_for(const json& window) {
  if (!window.is_object()) throw_not_object(window);
  const double p50 = window.value("rtt_p50_ms", 0.0);
  const double p95 = window.value("rtt_p95_ms", p50);
  const double x = (p95 - p50) / 3.29;

  json delay = json::object();
  delay["allow_reorder"] = false;
  delay["mean_ms"] = 0.5 * p50;
  delay["mode"] = 3;
  delay["stddev_ms"] = x > 0.0 ? x : 0.0;
  return delay;
}

json gilbert_elliott(double good_to_bad, double bad_to_good) {
  json loss = json::object();
  loss["bad_to_good_prob"] = bad_to_good;
  loss["good_to_bad_prob"] = good_to_bad;
  loss["loss_in_bad_state"] = 1.0;
  loss["loss_in_good_state"] = 0.0;
  loss["mode"] = 5;
  return loss;
}

// The window's loss as a two-state chain whose long-run loss fraction p / (p + r') is the
// window's; when no p up to 1 reaches it, plain random loss at that rate.
json loss_for(const json& window, double r) {
  if (!window.is_object()) throw_not_object(window);
  const double r_prime = r > 0.0 ? r : 1.0;
  if (!window.contains("loss_pct")) return gilbert_elliott(0.0, r_prime);

  const double pct = window.value("loss_pct", 0.0);
  const double d = pct / 100.0 < 0.999 ? pct / 100.0 : 0.999;
  if (d <= 0.0) return gilbert_elliott(0.0, r_prime);
  const double p = r_prime * d / (1.0 - d);
  if (p > 1.0) {
    json loss = mode_only(1);
    loss["rate"] = d;
    return loss;
  }
  return gilbert_elliott(p, r_prime);
}

// What a side's report says about its loss, the same in every step: whether loss is replayed and
// the burst model's recovery probability r.
struct LossRule {
  bool on = false;
  double r = 0.0;
};

// Read once per side, by reference: a report's members may be of any size.
LossRule loss_rule(const json& report) {
  const json& working_point = member_or_empty(report, "working_point");
  // Only a measured working-point loss above 10 % switches loss off: such a load path is
  // confounded by the load itself.
  const bool implausible = measured_or(working_point, "loss_pct", 0.0) > 10.0;
  const bool forward_truth = report.value("loss_method", std::string("round_trip")) == "forward_truth";

  LossRule rule;
  if (implausible || !forward_truth) return rule;
  rule.on = true;
  rule.r = member_or_empty(report, "burst_loss").value("r", 0.0);
  return rule;
}

// One side of the device in the steps: its report, and its loss rule once the first step has read it.
struct Side {
  const json* report = nullptr;  // null: the side has no report
  std::optional<LossRule> loss;
};

// The rule is read at the side's first step, where a step reads the report's members, so a
// malformed report fails with the same error as when every step read them.
json direction_for(Side& side, const json& window) {
  if (!side.loss) side.loss = loss_rule(*side.report);
  json loss = side.loss->on ? loss_for(window, side.loss->r) : mode_only(0);
  json delay = delay_for(window);

  json block = json::object();
  block["bandwidth"] = mode_only(0);
  block["delay"] = std::move(delay);
  block["enabled"] = true;
  block["jitter"] = mode_only(0);
  block["loss"] = std::move(loss);
  block["reorder"] = mode_only(0);
  return block;
}

json disabled_direction() {
  json block = json::object();
  block["bandwidth"] = mode_only(0);
  block["delay"] = mode_only(0);
  block["enabled"] = false;
  block["jitter"] = mode_only(0);
  block["loss"] = mode_only(0);
  block["reorder"] = mode_only(0);
  return block;
}

}  // namespace

json load_reports_to_device_scenario(const json& report, const json* peer) {
  static const json kEmptyTimeline = json::array();
  static const json kNoWindow = json::object();
  if (!report.is_object()) throw_not_object(report);

  // Only this host's report says which side it measured; the peer report takes the other side.
  const json* peer_report = peer != nullptr && !peer->is_null() ? peer : nullptr;
  check_timeline_bounds(report, peer_report);
  const bool b_to_a = report.value("direction", std::string("A_TO_B")) == "B_TO_A";
  Side side_a{b_to_a ? peer_report : &report, std::nullopt};
  Side side_b{b_to_a ? &report : peer_report, std::nullopt};

  const json& timeline_a = side_a.report != nullptr ? timeline_of(*side_a.report) : kEmptyTimeline;
  const json& timeline_b = side_b.report != nullptr ? timeline_of(*side_b.report) : kEmptyTimeline;
  const std::size_t count_a = timeline_a.size();
  const std::size_t count_b = timeline_b.size();
  const std::size_t steps_total = std::max<std::size_t>({count_a, count_b, 1});

  // Windows pair by index; a step takes its time from the A-to-B window while there is one.
  json steps = json::array();
  double end_ms = 0.0;
  for (std::size_t i = 0; i < steps_total; ++i) {
    const json& window_a = i < count_a ? timeline_a[i] : kNoWindow;
    const json& window_b = i < count_b ? timeline_b[i] : kNoWindow;
    const json& timing = i < count_a ? window_a : window_b;
    if (!timing.is_object()) throw_not_object(timing);
    const double t = timing.value("t_ms", static_cast<double>(i) * 1000.0);
    const double dur = timing.value("duration_ms", 1000.0);

    json config = json::object();
    config["direction_a_to_b"] = side_a.report != nullptr ? direction_for(side_a, window_a) : disabled_direction();
    config["direction_b_to_a"] = side_b.report != nullptr ? direction_for(side_b, window_b) : disabled_direction();

    json step = json::object();
    step["at_ms"] = time_to_integer<std::uint64_t>(t + 0.5);
    step["config"] = std::move(config);
    step["label"] = "t=" + std::to_string(time_to_integer<std::int32_t>(t / 1000.0)) + "s";
    steps.push_back(std::move(step));

    if (t + dur > end_ms) end_ms = t + dur;
  }

  json capacity = json::object();
  if (side_a.report != nullptr) capacity["a_to_b"] = side_a.report->value("capacity_mbps", 0.0);
  if (side_b.report != nullptr) capacity["b_to_a"] = side_b.report->value("capacity_mbps", 0.0);

  json scenario = json::object();
  scenario["description"] =
      "Generated from a Kestova load report: per-window bandwidth/delay/loss as emulator steps. "
      "delay=NORMAL(p50/2, (p95-p50)/3.29); loss=Gilbert-Elliott.";
  scenario["duration_seconds"] = time_to_integer<std::int32_t>(std::ceil(end_ms / 1000.0));
  scenario["generated_by"] = "vantorel";
  scenario["id"] = "vantorel/captured";
  scenario["measured_capacity_layer"] = "l1_wire";
  scenario["measured_capacity_mbps"] = std::move(capacity);
  scenario["name"] = "Kestova captured replay";
  scenario["schema"] = "vantorel.device_scenario.v1";
  scenario["step_count"] = static_cast<std::int32_t>(steps.size());
  scenario["steps"] = std::move(steps);
  return scenario;
}

}  // namespace vt
