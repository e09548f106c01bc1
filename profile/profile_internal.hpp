#pragma once

// Shared by the profile builder's sources only: the accumulator with its sample types, and the
// pieces both builds use (agent pair, measurement head, endpoints).

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "profile/profile_builder.hpp"

namespace vt {

namespace profile_detail {

using json = nlohmann::json;
using Pair = std::pair<std::uint32_t, std::uint32_t>;

// One round trip or timeout.
struct EchoSample {
  std::uint32_t agent_id = 0;       // agent that sent the echo request
  std::uint64_t send_mono_ns = 0;   // its send time, that agent's monotonic clock
  double rtt_ms = 0.0;              // network round-trip time; 0 for a timeout
  bool timeout = false;
};

// One received stream probe.
struct StreamSample {
  std::uint32_t sender_agent_id = 0;
  std::uint32_t receiver_agent_id = 0;
  std::uint32_t stream_id = 0;
  std::uint64_t seq = 0;
  std::uint64_t sender_send_mono_ns = 0;    // sender's clock
  std::uint64_t receiver_recv_mono_ns = 0;  // receiver's clock
  bool duplicate = false;
  bool reordered = false;
};

// One scheduler lag measurement.
struct SchedulerSample {
  std::uint64_t actual_send_mono_ns = 0;
  std::uint64_t lag_ns = 0;
};

// One agent's span of monotonic stamps; 0 means no stamp seen yet.
struct MonoSpan {
  std::uint64_t min_ns = 0;
  std::uint64_t max_ns = 0;
};

// Agents A and B: the two smallest ids (1 and 2 for none, X and X + 1 for one), exchanged when
// the session configuration names the second as its local agent and the first as its peer.
Pair choose_agents(const std::set<std::uint32_t>& agent_ids, const std::optional<SessionConfig>& config);

// "prof_<ns>" and the creation time, from two wall-clock readings.
void add_header(json& doc);

// The two endpoint objects, A then B.
json endpoints_json(Pair agents, const std::optional<SessionConfig>& config);

json clock_sync_json();

// Windows of a raw-sample timeline, counted without building them: the sequence windows of the
// numbers lo..hi (none when `has_range` is false), the k-th of which lies at k x interval_ms and
// belongs to the window of that position rounded down to a multiple of window_ms, joined with the
// receive windows of `receive_keys` (multiples of window_ms, ascending, distinct).
std::uint64_t timeline_window_count(bool has_range, std::uint64_t lo, std::uint64_t hi,
                                    const std::vector<std::uint64_t>& receive_keys, std::uint64_t interval_ms,
                                    std::uint64_t window_ms);

inline constexpr const char* kOneWayWarning = "one_way_delay_not_available_delay_export_uses_rtt_half_estimate";

}  // namespace profile_detail

class ProfileBuilder::Accumulator {
 public:
  using Pair = profile_detail::Pair;

  // Ingests one parsed line; raises the JSON library's type_error for a record it cannot use,
  // keeping whatever it changed before.
  void accumulate(const nlohmann::json& record);

  // Widens the agent's span of monotonic stamps (agent 0 and stamp 0 widen nothing).
  void note_agent_mono(std::uint32_t agent_id, std::uint64_t stamp_ns);

  std::set<std::uint32_t> agent_ids;
  std::set<std::uint16_t> payload_sizes;
  std::vector<profile_detail::EchoSample> echo_samples;
  std::vector<double> scheduler_lag_ms;
  std::map<std::uint32_t, std::vector<profile_detail::SchedulerSample>> scheduler_samples;
  std::map<Pair, std::vector<profile_detail::StreamSample>> stream_samples;
  std::map<Pair, std::uint64_t> tx_sent_counts;
  std::map<std::uint32_t, profile_detail::MonoSpan> mono_spans;
  std::string session_id;
  std::uint64_t record_count = 0;
  bool has_summaries = false;
  std::map<Pair, std::vector<nlohmann::json>> window_summaries;
  std::map<Pair, nlohmann::json> stream_summaries;
};

}  // namespace vt
