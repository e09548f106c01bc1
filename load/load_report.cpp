/*
 * Turns a load run's LoadResult into the load report JSON, and patches a report already written
 * with forward-truth loss. Both load_result_to_json overloads feed build. The round-trip overload
 * passes the result's own burst model and working level, after which build nulls the loss members
 * it cannot know and adds a warning. The forward overload derives loss through forward_wp and a
 * rebuilt timeline from the responder's received set. patch_report_forward_truth edits a report
 * read from outside through replace_member and remove_member, which release each old value first.
 */
#include "load/load_report.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "analytics/burst_model.hpp"
#include "analytics/confidence.hpp"
#include "analytics/json_util.hpp"
#include "analytics/load_metrics.hpp"
#include "analytics/memory_reserve.hpp"

namespace vt {

namespace {

using json = nlohmann::json;

constexpr const char* kSchema = "vantorel.load_report.v2";
constexpr const char* kForwardTruth = "forward_truth";
constexpr const char* kRoundTrip = "round_trip";
constexpr const char* kModelName = "gilbert_elliott";
constexpr const char* kLossWarning =
    "burst_loss/confidence/working_timeline loss are not measured here -- they need the peer's receive "
    "record (run `tolvix-load recompute` with the forward record the peer wrote in a two-way run). "
    "working_point % and RTT are real.";
constexpr const char* kFramingNote =
    "all *_mbps are L1 wire rate (datagram + framing); *_payload/_l2/_l3 give other layers";

// Ethernet header + FCS over the datagram (layer 2), and IPv4 + UDP headers (layer 3).
constexpr std::uint32_t kL2OverheadBytes = 46;
// Layer rates scale an L1 rate by (datagram + layer overhead) / (datagram + L1 overhead). With d
// 1000 and an L1 overhead of 38, a capacity of 100 gives an L2 rate of 100 x 1046 / 1038.
constexpr std::uint32_t kL3OverheadBytes = 28;

// The members a round-trip report cannot know: nulled after the document is built.
constexpr const char* kBurstLossNulled[] = {"p",           "r",           "loss_rate",
                                            "loss_pct",    "mean_burst_len", "mean_gap_len",
                                            "burst_count", "lost_packets",   "total_packets"};
constexpr const char* kConfidenceNulled[] = {"loss_pct", "loss_upper95_pct", "loss_samples"};
constexpr const char* kWindowNulled[] = {"loss_pct", "loss_samples", "max_burst_loss_packets"};
// The working point's measured figures, nulled when the final run got nothing back.
constexpr const char* kWorkingPointUnmeasured[] = {"loss_pct", "delivered_mbps", "delivered_payload_mbps",
                                                   "delivered_l2_mbps", "rtt_p50_ms"};

// The loss figures of the final working run computed from a received set.
struct ForwardWorkingPoint {
  // model and estimate are written as the burst_loss and confidence sections; loss_pct copies
  // estimate.loss_pct.
  BurstLossModel model;
  LossEstimate estimate;
  double loss_pct = 0.0;
  double delivered_mbps = 0.0;
};

// `rate` x numerator / denominator for the layer conversions; 0 when the denominator is 0.
double scaled_rate(double rate, std::uint32_t numerator, std::uint32_t denominator) {
  // Callers pass datagram plus L1 overhead as the denominator; this check keeps a zero from
  // dividing.
  if (denominator == 0) return 0.0;
  return rate * static_cast<double>(numerator) / static_cast<double>(denominator);
}

// Ramp entries carry the sender-side fields (local_send_failures, sender_limited), while refine
// entries carry indeterminate instead.
json ramp_entry(const RampLevel& level) {
  json j = json::object();
  j["delivered_mbps"] = level.delivered_mbps;
  j["local_send_failures"] = level.local_send_failures;
  j["loss_pct"] = level.loss_pct;
  j["offered_mbps"] = level.offered_mbps;
  j["rtt_p50_ms"] = level.rtt_p50_ms;
  j["sender_limited"] = level.sender_limited;
  return j;
}

json refine_entry(const RampLevel& level) {
  json j = json::object();
  j["delivered_mbps"] = level.delivered_mbps;
  j["indeterminate"] = level.indeterminate;
  j["loss_pct"] = level.loss_pct;
  j["offered_mbps"] = level.offered_mbps;
  j["rtt_p50_ms"] = level.rtt_p50_ms;
  return j;
}

json backoff_entry(const BackoffProbe& probe) {
  json j = json::object();
  j["bloated"] = probe.bloated;
  j["phase"] = probe.phase;
  j["rate_mbps"] = probe.rate_mbps;
  j["rtt_median_ms"] = probe.rtt_median_ms;
  j["rtt_samples"] = probe.rtt_samples;
  return j;
}

json burst_loss_json(const BurstLossModel& m) {
  json j = json::object();
  j["burst_count"] = m.burst_count;
  // loss_pct is derived from loss_rate: 0.025 gives 2.5.
  j["loss_pct"] = 100.0 * m.loss_rate;
  j["loss_rate"] = m.loss_rate;
  j["lost_packets"] = m.lost;
  j["mean_burst_len"] = m.mean_burst_len;
  j["mean_gap_len"] = m.mean_gap_len;
  j["model"] = kModelName;
  j["p"] = m.p;
  j["r"] = m.r;
  j["total_packets"] = m.total;
  return j;
}

json confidence_json(const LossEstimate& e) {
  json j = json::object();
  j["loss_pct"] = e.loss_pct;
  j["loss_reliable"] = e.reliable;
  j["loss_samples"] = e.samples;
  j["loss_upper95_pct"] = e.loss_upper95_pct;
  return j;
}

json timeline_to_json(const std::vector<TimelineWindow>& windows) {
  json out = json::array();
  for (const TimelineWindow& w : windows) {
    json j = json::object();
    j["duplicate_pct"] = w.duplicate_pct;
    j["duration_ms"] = w.duration_ms;
    j["loss_pct"] = w.loss_pct;
    j["loss_samples"] = w.loss_samples;
    j["max_burst_loss_packets"] = w.max_burst_loss_packets;
    j["reorder_pct"] = w.reorder_pct;
    j["rtt_max_ms"] = w.rtt_max_ms;
    j["rtt_p50_ms"] = w.rtt_p50_ms;
    j["rtt_p95_ms"] = w.rtt_p95_ms;
    j["rtt_p99_ms"] = w.rtt_p99_ms;
    j["t_ms"] = w.t_ms;
    out.push_back(std::move(j));
  }
  return out;
}

// Loss figures of a final run of `n` planned packets offered at `offered` Mbps, from the set
// the responder received. Members of the set above n play no part. The fit walks the bitmap,
// so its cost follows the set, not n.
ForwardWorkingPoint forward_wp(std::uint64_t n, double offered, const SeqBitset& received) {
  ForwardWorkingPoint f;
  // The estimate is built from the model's own lost and total counts, so burst_loss and confidence
  // agree with each other.
  f.model = fit_burst_loss(received, n);
  f.estimate = loss_estimate(f.model.lost, f.model.total);
  f.loss_pct = f.estimate.loss_pct;
  // The offered rate is scaled by the received share. If 9,900 of n = 10,000 packets arrive at an
  // offered 100 Mbps, the result is 99 Mbps. An n of 0 leaves the rate at 0 rather than dividing
  // by it.
  if (n != 0) {
    f.delivered_mbps =
        static_cast<double>(f.model.total - f.model.lost) / static_cast<double>(n) * offered;
  }
  return f;
}

void null_present(json& obj, const char* const* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = obj.find(keys[i]);
    // Only members already present become null; a missing key is not added.
    if (it != obj.end()) *it = nullptr;
  }
}

json build(const LoadResult& result, const std::string& direction, const std::string& loss_method,
           const BurstLossModel& model, const LossEstimate& estimate, double loss_pct, double delivered_mbps,
           const json& timeline) {
  // Capacity comes from the knee, and the working point's offered rate and RTT from working_level.
  // Loss and delivered rate come from the caller, so each overload can supply its own.
  const double capacity = result.knee.capacity_mbps;
  const RampLevel& w = result.working_level;

  json doc = json::object();
  doc["schema"] = kSchema;
  doc["direction"] = direction;
  doc["loss_method"] = loss_method;
  doc["capacity_mbps"] = capacity;
  doc["knee"] = {{"capacity_refined", result.capacity_refined},
                 {"found", result.knee.found},
                 {"trigger", result.knee.trigger},
                 {"working_mbps", result.working_mbps}};
  json ramp = json::array();
  for (const RampLevel& level : result.ramp) ramp.push_back(ramp_entry(level));
  doc["ramp"] = std::move(ramp);
  json refine = json::array();
  for (const RampLevel& level : result.refine_probes) refine.push_back(refine_entry(level));
  doc["refine_probes"] = std::move(refine);
  doc["latency_budget_ms"] = result.latency_budget_ms;
  json trace = json::array();
  for (const BackoffProbe& probe : result.backoff_trace) trace.push_back(backoff_entry(probe));
  doc["backoff_trace"] = std::move(trace);
  doc["working_point"] = {{"delivered_mbps", delivered_mbps},
                          {"latency_backed_off", result.latency_backed_off},
                          {"loss_pct", loss_pct},
                          {"memory_capped", result.memory_capped},
                          {"offered_count", result.offered_count},
                          {"offered_mbps", w.offered_mbps},
                          {"rtt_p50_ms", w.rtt_p50_ms}};
  doc["burst_loss"] = burst_loss_json(model);
  doc["confidence"] = confidence_json(estimate);
  doc["working_timeline"] = timeline;

  const std::uint32_t d = result.datagram_bytes;
  // A zero overhead in the result falls back to kL1OverheadBytes, and the value actually used is
  // the one written to framing.
  const std::uint32_t l = result.l1_overhead_bytes != 0 ? result.l1_overhead_bytes : kL1OverheadBytes;
  doc["framing"] = {{"datagram_bytes", d},
                    {"l1_overhead_bytes", l},
                    {"layers_reported", d != 0 ? json{"l1", "l2", "l3", "payload"} : json{"l1"}},
                    {"note", kFramingNote},
                    {"rate_layer", "l1_wire"},
                    {"vlan_tagged", result.vlan_tagged}};

  // Rates at other layers need the datagram size. With d 0 only L1 figures are written, matching
  // layers_reported {"l1"}.
  if (d != 0) {
    const std::uint32_t wire = d + l;
    doc["capacity_l2_mbps"] = scaled_rate(capacity, d + kL2OverheadBytes, wire);
    doc["capacity_l3_mbps"] = scaled_rate(capacity, d + kL3OverheadBytes, wire);
    doc["capacity_payload_mbps"] = scaled_rate(capacity, d, wire);
    doc["working_point"]["delivered_payload_mbps"] = scaled_rate(delivered_mbps, d, wire);
    doc["working_point"]["delivered_l2_mbps"] = scaled_rate(delivered_mbps, d + kL2OverheadBytes, wire);
  }

  doc["forward_truth_corrected"] = loss_method == kForwardTruth;

  // This runs after the document is complete, so each nulled member keeps its key with a null
  // value. loss_reliable is forced false in the confidence section, and uncorrected is set in both
  // the burst_loss and confidence sections.
  if (loss_method != kForwardTruth) {
    doc["loss_warning"] = kLossWarning;
    json& burst = doc["burst_loss"];
    null_present(burst, kBurstLossNulled, std::size(kBurstLossNulled));
    burst["uncorrected"] = true;
    json& confidence = doc["confidence"];
    null_present(confidence, kConfidenceNulled, std::size(kConfidenceNulled));
    confidence["loss_reliable"] = false;
    confidence["uncorrected"] = true;
    json& windows = doc["working_timeline"];
    if (windows.is_array()) {
      for (json& window : windows) {
        if (window.is_object()) null_present(window, kWindowNulled, std::size(kWindowNulled));
      }
    }
  }
  return doc;
}

}  // namespace

json load_result_to_json(const LoadResult& result, const std::string& direction) {
  const json timeline = timeline_to_json(result.working_timeline);
  const BurstLossModel& model = result.burst_model;
  // The estimate is recomputed from the burst model's counts instead of being read from the
  // result.
  return build(result, direction, kRoundTrip, model, loss_estimate(model.lost, model.total),
               result.working_level.loss_pct, result.working_level.delivered_mbps, timeline);
}

json load_result_to_json(const LoadResult& result, const std::string& direction, const SeqBitset& received) {
  // offered_count is the final run's n; members of the received set above it play no part.
  const ForwardWorkingPoint f = forward_wp(result.offered_count, result.working_level.offered_mbps, received);
  const std::vector<TimelineWindow> windows =
      build_working_timeline(received, result.offered_count, result.rtt_seqs, result.rtt_ms,
                             result.timeline_duration_ms, result.timeline_window_ms, nullptr, nullptr);
  const json timeline = timeline_to_json(windows);
  return build(result, direction, kForwardTruth, f.model, f.estimate, f.loss_pct, f.delivered_mbps, timeline);
}

void null_unmeasured_working_point(json& report) {
  // A report that is not an object, or whose working_point is missing or not an object, is left
  // unchanged.
  if (!report.is_object()) return;
  const auto wp = report.find("working_point");
  if (wp != report.end() && wp->is_object()) {
    null_present(*wp, kWorkingPointUnmeasured, std::size(kWorkingPointUnmeasured));
  }
}

namespace {

// Sets `key` of `object` to `value`. What it replaces was read from outside input and may be of
// any size: it is taken apart first, so that dropping it allocates nothing.
void replace_member(json& object, const char* key, json value) {
  // operator[] creates the member as null when it is absent, so replace_member also adds missing
  // keys.
  json& member = object[key];
  release_json(member);
  member = std::move(value);
}

void remove_member(json& object, const char* key) {
  const auto member = object.find(key);
  if (member == object.end()) return;
  release_json(*member);
  object.erase(member);
}

}  // namespace

json patch_report_forward_truth(json report, const SeqBitset& received, const SeqBitset* reordered,
                                const SeqBitset* duplicated) {
  // Left by an exception (a member of the wrong type, no memory), the report is taken apart
  // rather than destroyed, which would allocate.
  const ReleaseJsonOnExit release_report(report);
  // at throws when working_point is missing, and the release guard above then takes the report
  // apart.
  json& wp = report.at("working_point");
  // Missing members read as 0, so a report without offered_count gives forward_wp an n of 0 and a
  // delivered rate of 0.
  const auto offered_count = json_value<std::uint64_t>(wp, "offered_count", 0);
  const double offered_mbps = wp.value("offered_mbps", 0.0);
  const ForwardWorkingPoint f = forward_wp(offered_count, offered_mbps, received);

  replace_member(report, "loss_method", kForwardTruth);
  replace_member(report, "forward_truth_corrected", true);
  remove_member(report, "loss_warning");
  replace_member(wp, "loss_pct", f.loss_pct);
  replace_member(wp, "delivered_mbps", f.delivered_mbps);

  if (report.contains("framing")) {
    const json& framing = report["framing"];
    const auto d = json_value<std::uint32_t>(framing, "datagram_bytes", 0);
    const auto o = json_value<std::uint32_t>(framing, "l1_overhead_bytes", kL1OverheadBytes);
    if (d != 0) {
      // The sum is unsigned 32-bit and wraps to 0 for d = 4294967295 and o = 1; the wire == 0
      // checks below keep that from dividing.
      const std::uint32_t wire = d + o;
      // Layer rates are replaced only where the report already has them, never added.
      if (wp.contains("delivered_payload_mbps")) {
        replace_member(wp, "delivered_payload_mbps",
                       wire == 0 ? 0.0 : static_cast<double>(d) * f.delivered_mbps / wire);
      }
      if (wp.contains("delivered_l2_mbps")) {
        replace_member(wp, "delivered_l2_mbps",
                       wire == 0 ? 0.0 : static_cast<double>(d + kL2OverheadBytes) * f.delivered_mbps / wire);
      }
    }
  }

  // Both sections are rebuilt whole, which drops the uncorrected markers and nulls a round-trip
  // report carried.
  replace_member(report, "burst_loss", burst_loss_json(f.model));
  replace_member(report, "confidence", confidence_json(f.estimate));

  if (report.contains("working_timeline")) {
    json& windows = report["working_timeline"];
    if (windows.is_array() && !windows.empty()) {
      // The duration is the sum of the windows and the window length is the first window's.
      // Windows of 1000, 1000 and 500 ms give 2500 and 1000, after rounding by adding 0.5.
      double total_ms = 0.0;
      for (const json& window : windows) total_ms += window.value("duration_ms", 0.0);
      const double first_ms = windows.front().value("duration_ms", 0.0);
      // Rounded to whole ms; a value beyond 32 bits wraps as every outside number does.
      const auto duration = static_cast<std::uint32_t>(json_detail::wrap_double_to_u64(total_ms + 0.5));
      const auto window_ms = static_cast<std::uint32_t>(json_detail::wrap_double_to_u64(first_ms + 0.5));
      // Only as many windows as the report holds are used, so no more are built.
      const std::vector<TimelineWindow> built =
          build_working_timeline(received, offered_count, {}, {}, duration, window_ms, reordered, duplicated,
                                 windows.size());
      // Only the loss, reorder and duplicate members of each window are rewritten; each window's
      // RTT figures stay as they were, since the rebuild gets no RTT samples.
      const std::size_t n = std::min<std::size_t>(windows.size(), built.size());
      for (std::size_t j = 0; j < n; ++j) {
        json& w = windows[j];
        const TimelineWindow& b = built[j];
        replace_member(w, "loss_pct", b.loss_pct);
        replace_member(w, "loss_samples", b.loss_samples);
        replace_member(w, "max_burst_loss_packets", b.max_burst_loss_packets);
        replace_member(w, "reorder_pct", b.reorder_pct);
        replace_member(w, "duplicate_pct", b.duplicate_pct);
      }
    }
  }
  return report;
}

}  // namespace vt
