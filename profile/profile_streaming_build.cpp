// The profile built from the window and stream summaries that the agents wrote while they
// measured (what two normal agent runs produce).

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>

#include "analytics/confidence.hpp"
#include "analytics/event_detector.hpp"
#include "analytics/json_util.hpp"
#include "analytics/saturating.hpp"
#include "profile/profile_internal.hpp"

namespace vt {

namespace {

using json = nlohmann::json;
using profile_detail::Pair;

// Readers of stored summary members. An absent member takes the default; a present one must
// have a usable type, else the JSON library's type_error is raised (the build cannot go on).
const json& object_member(const json& obj, const char* key) {
  static const json kEmpty = json::object();
  if (!obj.is_object()) {
    throw json::type_error::create(306, std::string("cannot use value() with ") + obj.type_name(), &obj);
  }
  const auto it = obj.find(key);
  return it == obj.end() ? kEmpty : *it;
}

std::uint64_t count_member(const json& obj, const char* key) { return json_value<std::uint64_t>(obj, key, 0); }

std::uint32_t count32_member(const json& obj, const char* key) { return json_value<std::uint32_t>(obj, key, 0u); }

double number_member(const json& obj, const char* key) { return obj.value(key, 0.0); }

bool flag_member(const json& obj, const char* key) { return obj.value(key, false); }

bool has_member(const json& obj, const char* key) { return obj.is_object() && obj.contains(key); }

}  // namespace

// Builds the profile document from the accumulator's per-pair window and stream summaries. The
// sections are written in a fixed order: header, measurement, endpoints, summary, directions, then
// quality. It expects `accumulator` to be set, because it is dereferenced without a check;
// `session_config` may be empty, and then built-in defaults fill the measurement block.
json ProfileBuilder::build_streaming(std::uint32_t window_ms) {
  const Accumulator& acc = *accumulator;
  const std::optional<SessionConfig>& config = session_config;
  const std::uint64_t W = window_ms;

  // The chosen agent pair feeds both the endpoints block and every direction's id.
  const Pair agents = profile_detail::choose_agents(acc.agent_ids, config);

  json doc = json::object();
  profile_detail::add_header(doc);

  // Measured duration: the end of the latest window of any pair, in whole seconds.
  std::uint64_t latest_end = 0;
  // Keys are unused here; only the windows' end times matter.
  for (const auto& [pair, windows] : acc.window_summaries) {
    (void)pair;
    for (const json& window : windows) {
      // The saturating add keeps an extreme t_ms plus duration_ms at the top of the range instead
      // of wrapping to a small end.
      latest_end = std::max(latest_end, sat_add(count_member(window, "t_ms"), count_member(window, "duration_ms")));
    }
  }
  // Rounds up to whole seconds: a latest end of 2500 ms gives 3 s, while 3000 ms gives exactly 3
  // s.
  const std::uint64_t duration_sec = latest_end / 1000 + (latest_end % 1000 != 0 ? 1 : 0);

  json measurement = json::object();
  measurement["duration_sec"] =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(duration_sec, std::numeric_limits<std::uint32_t>::max()));
  measurement["window_ms"] = window_ms;
  // Without a session config, the measurement block reports fixed defaults: udp, 100 ms intervals,
  // a 1000 ms timeout and a single 1200-byte payload.
  measurement["probe_transport"] = config ? config->transport : std::string("udp");
  measurement["echo_interval_ms"] = config ? config->echo_interval_ms : 100u;
  measurement["stream_interval_ms"] = config ? config->stream_interval_ms : 100u;
  measurement["timeout_ms"] = config ? config->timeout_ms : 1000u;
  json payload_sizes = json::array();
  if (config) {
    for (const std::uint32_t size : config->payload_sizes_bytes) payload_sizes.push_back(size);
  } else {
    payload_sizes.push_back(1200u);
  }
  measurement["payload_sizes_bytes"] = std::move(payload_sizes);
  measurement["clock_sync"] = profile_detail::clock_sync_json();
  doc["measurement"] = std::move(measurement);
  doc["endpoints"] = profile_detail::endpoints_json(agents, config);

  // Round trips: the directions' stream summaries blended by their sample counts.
  auto weighted_rtt_stat = [&acc](const char* name) {
    double weighted = 0.0;
    double weights = 0.0;
    for (const auto& [pair, stream] : acc.stream_summaries) {
      (void)pair;
      const json& rtt = object_member(stream, "rtt_ms");
      const double w = static_cast<double>(count_member(rtt, "sample_count"));
      const double v = number_member(rtt, name);
      weighted += v * w;
      weights += w;
    }
    return weights > 0 ? weighted / weights : 0.0;
  };
  json combined = json::object();
  combined["method"] = "directional_blend_approx";
  combined["p50"] = weighted_rtt_stat("p50");
  combined["p90"] = weighted_rtt_stat("p90");
  combined["p95"] = weighted_rtt_stat("p95");
  combined["p99"] = weighted_rtt_stat("p99");
  double rtt_max = 0.0;
  std::uint64_t rtt_samples = 0;
  bool p95_reliable = false;
  bool p99_reliable = false;
  // The combined max is the largest per-direction max, and the count is the saturating sum. Each
  // reliability flag becomes true once any direction reports it true.
  for (const auto& [pair, stream] : acc.stream_summaries) {
    (void)pair;
    const json& rtt = object_member(stream, "rtt_ms");
    rtt_max = std::max(rtt_max, number_member(rtt, "max"));
    rtt_samples = sat_add(rtt_samples, count_member(rtt, "sample_count"));
    const json& reliability = object_member(stream, "reliability");
    if (!p95_reliable) p95_reliable = flag_member(reliability, "rtt_p95_reliable");
    if (!p99_reliable) p99_reliable = flag_member(reliability, "rtt_p99_reliable");
  }
  combined["max"] = rtt_max;
  combined["sample_count"] = rtt_samples;
  json summary = json::object();
  summary["combined_rtt_ms"] = std::move(combined);
  json reliability = json::object();
  reliability["rtt_sample_count"] = rtt_samples;
  reliability["rtt_p95_reliable"] = p95_reliable;
  reliability["rtt_p99_reliable"] = p99_reliable;
  summary["reliability"] = std::move(reliability);
  doc["summary"] = std::move(summary);

  // Probes that may still have been in flight when the receiver stopped: one time-out's worth.
  std::uint32_t allowance = 10;
  if (config) {
    const std::uint32_t interval = config->stream_interval_ms == 0 ? 100 : config->stream_interval_ms;
    allowance = config->timeout_ms / interval;
  }

  json directions = json::array();
  for (const auto& [pair, stream] : acc.stream_summaries) {
    const std::uint32_t from = pair.first;
    const std::uint32_t to = pair.second;

    // Timeline, in ascending t_ms (stable among equal starts).
    std::vector<const json*> windows;
    std::vector<std::uint64_t> starts;
    // A pair with stream data but no windows gets an empty timeline.
    if (const auto it = acc.window_summaries.find(pair); it != acc.window_summaries.end()) {
      for (const json& window : it->second) {
        windows.push_back(&window);
        starts.push_back(count_member(window, "t_ms"));
      }
    }
    // Sorts indices rather than the windows, so `starts[index]` and `windows[index]` stay aligned.
    // The stable sort keeps stored order among equal starts.
    std::vector<std::size_t> order(windows.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&starts](std::size_t a, std::size_t b) { return starts[a] < starts[b]; });

    json timeline = json::array();
    std::vector<json> events;
    std::vector<std::uint64_t> spike_starts;
    std::vector<std::uint64_t> spike_lengths;
    std::vector<double> spike_p95s;
    std::uint32_t longest_run = 0;
    for (const std::size_t index : order) {
      const json& window = *windows[index];
      // A window that lacks duration_ms is taken to span the requested window_ms.
      const std::uint64_t length = has_member(window, "duration_ms") ? count_member(window, "duration_ms") : W;
      json entry = json::object();
      entry["t_ms"] = starts[index];
      entry["duration_ms"] = length;
      for (const char* name : {"rtt_p50_ms", "rtt_p95_ms", "rtt_p99_ms", "rtt_max_ms", "jitter_p95_ms", "loss_pct",
                               "reorder_pct", "duplicate_pct"}) {
        entry[name] = number_member(window, name);
      }
      const std::uint32_t max_burst = count32_member(window, "max_burst_loss_packets");
      entry["max_burst_loss_packets"] = max_burst;
      spike_starts.push_back(starts[index]);
      spike_lengths.push_back(length);
      // Reads the p95 back from the entry, so a missing member gives 0 here as well.
      spike_p95s.push_back(entry["rtt_p95_ms"].get<double>());
      timeline.push_back(std::move(entry));
      // The longest loss run starts as the worst per-window burst; an in-flight excess further
      // down can raise it.
      longest_run = std::max(longest_run, max_burst);

      // An array's or object's elements are each taken as one event, and any other non-null value
      // is one event itself.
      const auto window_events = window.find("events");
      if (window_events == window.end() || window_events->is_null()) continue;
      if (window_events->is_array() || window_events->is_object()) {
        for (const json& event : *window_events) events.push_back(event);
      } else {
        events.push_back(*window_events);
      }
    }
    const json& rtt = object_member(stream, "rtt_ms");
    // Spike detection sees the windows in time order, together with the stream's overall p50. Its
    // events follow all stored window events.
    for (json& e : detect_rtt_spikes(spike_starts, spike_lengths, spike_p95s, number_member(rtt, "p50"))) {
      events.push_back(std::move(e));
    }

    // In-flight allowance: the sender may have counted up to `allowance` probes beyond the
    // receiver's offered count that were still on their way; the rest count as lost.
    const std::uint64_t offered = count_member(stream, "offered");
    const std::uint64_t received = count_member(stream, "received");
    const auto tx = acc.tx_sent_counts.find(pair);
    const std::uint64_t sent = tx == acc.tx_sent_counts.end() ? 0 : tx->second;
    // Loss starts as offered minus received, and is 0 if more arrived than were offered.
    std::uint64_t lost = received < offered ? offered - received : 0;
    std::uint64_t expected = std::max(sent, offered);
    std::uint64_t excess = 0;
    if (sent > offered) {
      const std::uint64_t d = sent - offered;
      const std::uint64_t m = std::min<std::uint64_t>(d, allowance);
      excess = d - m;
      lost = sat_add(lost, excess);
      // When the allowance would absorb all of expected (e.g. offered 0 and sent 5, so m is 5),
      // expected stays 5, so the rate keeps a non-zero denominator.
      if (m != expected) expected -= m;
    }
    const double avg_loss_rate = expected > 0 ? static_cast<double>(lost) / static_cast<double>(expected) : 0.0;

    const json& loss_in = object_member(stream, "loss");
    std::uint64_t loss_samples = 0;
    // A stored loss_samples wins. Next, a stream with neither offered nor sent counts falls back
    // to received. Otherwise the larger of sent and offered is used.
    if (has_member(loss_in, "loss_samples")) {
      loss_samples = count_member(loss_in, "loss_samples");
    } else if (offered == 0 && sent == 0) {
      loss_samples = received;
    } else {
      loss_samples = std::max(sent, offered);
    }
    double loss_upper95_pct = number_member(loss_in, "loss_upper95_pct");
    bool loss_reliable = flag_member(loss_in, "loss_reliable");
    // Only when probes beyond the allowance were added as lost are the stored sample count, upper
    // bound and reliability replaced by an estimate from the adjusted lost and expected. The
    // longest run is then at least that excess, capped to 32 bits.
    if (excess > 0) {
      const LossEstimate estimate = loss_estimate(lost, expected);
      loss_samples = estimate.samples;
      loss_upper95_pct = estimate.loss_upper95_pct;
      loss_reliable = estimate.reliable;
      const std::uint64_t capped = std::min<std::uint64_t>(excess, std::numeric_limits<std::uint32_t>::max());
      longest_run = std::max(longest_run, static_cast<std::uint32_t>(capped));
    }

    const json& model_in = object_member(loss_in, "gilbert_elliott");
    json loss = json::object();
    loss["avg_loss_rate"] = avg_loss_rate;
    loss["avg_loss_pct"] = 100 * avg_loss_rate;
    loss["max_consecutive_loss_packets"] = longest_run;
    loss["burst_count"] = count32_member(model_in, "burst_count");
    // The stored burst model is copied through unchanged, next to its burst_count.
    loss["gilbert_elliott"] = model_in;
    loss["loss_samples"] = loss_samples;
    loss["loss_upper95_pct"] = loss_upper95_pct;
    loss["loss_reliable"] = loss_reliable;

    const json& jitter_in = object_member(stream, "jitter_ms");
    json jitter = json::object();
    jitter["inter_arrival_jitter_p50_ms"] = number_member(jitter_in, "p50");
    jitter["inter_arrival_jitter_p95_ms"] = number_member(jitter_in, "p95");
    jitter["inter_arrival_jitter_p99_ms"] = number_member(jitter_in, "p99");

    const std::uint64_t reorder_total = count_member(stream, "reorder_total");
    const double received_d = static_cast<double>(received);
    json reorder = json::object();
    // Reorder and duplicate rates are relative to received probes, not offered ones. With nothing
    // received, every rate is 0.
    reorder["rate"] = received > 0 ? static_cast<double>(reorder_total) / received_d : 0.0;
    reorder["rate_pct"] = received > 0 ? static_cast<double>(reorder_total) * 100 / received_d : 0.0;
    reorder["max_depth"] = count_member(stream, "reorder_depth_max");
    const std::uint64_t duplicate_total = count_member(stream, "duplicate_total");
    json duplicate = json::object();
    duplicate["rate"] = received > 0 ? static_cast<double>(duplicate_total) / received_d : 0.0;
    duplicate["rate_pct"] = received > 0 ? static_cast<double>(duplicate_total) * 100 / received_d : 0.0;

    json direction = json::object();
    // The id depends on how from and to relate to the chosen agents.
    direction["id"] = direction_id(from, to, agents.first, agents.second);
    direction["from_agent_id"] = from;
    direction["to_agent_id"] = to;
    direction["loss"] = std::move(loss);
    direction["jitter"] = std::move(jitter);
    direction["reorder"] = std::move(reorder);
    direction["duplicate"] = std::move(duplicate);
    // Outages are summarized from all of the direction's events, including the detected spikes.
    direction["outage"] = summarize_outages(events);
    direction["timeline"] = std::move(timeline);
    // Events are moved into the document only after summarize_outages has read them.
    direction["events"] = json(std::move(events));
    directions.push_back(std::move(direction));
  }
  doc["directions"] = std::move(directions);

  double lag_p95 = 0.0;
  double lag_p99 = 0.0;
  // Scheduler lag is the worst p95 and worst p99 over any direction, not a blend.
  for (const auto& [pair, stream] : acc.stream_summaries) {
    (void)pair;
    const json& lag = object_member(stream, "scheduler_lag_ms");
    lag_p95 = std::max(lag_p95, number_member(lag, "p95"));
    lag_p99 = std::max(lag_p99, number_member(lag, "p99"));
  }
  json quality = json::object();
  quality["sample_count"] = acc.record_count;
  quality["mode"] = "streaming";
  quality["scheduler_lag_p95_ms"] = lag_p95;
  quality["scheduler_lag_p99_ms"] = lag_p99;
  // Confidence is only ever medium (p95 lag under 20 ms) or low in this mode. The one-way warning
  // is always attached.
  quality["profile_confidence"] = lag_p95 < 20.0 ? "medium" : "low";
  quality["warnings"] = json::array({profile_detail::kOneWayWarning});
  doc["quality"] = std::move(quality);
  return doc;
}

}  // namespace vt
