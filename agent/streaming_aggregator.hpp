#pragma once

// Per-window and whole-stream statistics of the stream probes one agent receives from its peer,
// of its own echo round trips and of its own send scheduler's lag, in bounded memory.
//
// A stream seq counts as lost only once a higher seq has arrived and the seq's deadline (its
// nominal arrival on the receiver's time base plus timeout_ms) has passed. Windows are fixed spans
// of window_ms on that time base; `advance` closes the windows whose end plus the grace has
// passed and returns their "vantorel.window_summary.v2" records, `finish` settles everything at
// the end of the run, returns the remaining window records and fills the
// "vantorel.stream_summary.v1" record. The aggregator writes nothing itself.

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

struct WindowAggregatorConfig {
  std::uint32_t window_ms = 0;           // window length; 0 means 1000
  std::uint32_t stream_interval_ms = 0;  // nominal spacing of consecutive stream seqs
  std::uint32_t timeout_ms = 0;          // a seq is lost when not received by its nominal time plus this
  std::uint32_t min_grace_ms = 0;        // lower bound of the window close grace
  std::uint32_t ring_horizon_ms = 10000; // time span kept in the arrival and lag rings
  std::uint32_t from_agent_id = 0;       // the peer, sender of the stream probes
  std::uint32_t to_agent_id = 0;         // this agent, the receiver
  std::uint64_t reservoir_capacity = 10000;  // samples kept per reservoir; 0 means 1
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;  // seed of the RTT reservoir's generator
};

// Uniform sample of at most `capacity` values (Algorithm R) plus the largest value ever offered.
struct Reservoir {
  std::uint64_t capacity = 1;
  std::uint64_t seen = 0;
  double max = 0.0;
  bool has_max = false;
  std::vector<double> samples;
  std::mt19937_64 rng;

  Reservoir(std::uint64_t capacity_in, std::uint64_t seed);

  void add(double x);
  // q-quantile of the kept samples; 0 when none are kept.
  double quantile(double q) const;
};

class WindowAggregator {
 public:
  struct WindowAcc {
    std::uint64_t expected = 0;
    std::uint64_t lost = 0;
    std::uint32_t max_burst = 0;
    std::uint64_t received = 0;
    std::uint32_t reordered = 0;
    std::uint32_t duplicates = 0;
    std::vector<double> rtt_ms;
    std::vector<double> jitter_ms;
    std::vector<nlohmann::json> events;
  };

  explicit WindowAggregator(const WindowAggregatorConfig& cfg);

  std::uint64_t window_index_for_seq(std::uint64_t seq) const;
  std::uint64_t window_index_for_time(std::uint64_t t_ns) const;

  void on_echo_rtt(double rtt_ms, std::uint64_t recv_mono_ns);
  void on_scheduler_lag(double lag_ms, std::uint64_t now_mono_ns);
  void on_stream_rx(std::uint64_t seq, std::uint64_t sender_send_mono_ns, std::uint64_t recv_mono_ns,
                    bool duplicate, bool reordered, std::uint64_t reorder_depth);

  // Closes every window whose end plus the grace lies before now; returns their records in order.
  std::vector<nlohmann::json> advance(std::uint64_t now_mono_ns);
  // Settles the run: resolves seqs up to max(last_seq, max_seq), emits every open window and
  // replaces `stream_summary` with the stream summary record. Called once, at the end.
  std::vector<nlohmann::json> finish(std::uint64_t last_seq, nlohmann::json& stream_summary);

  void resolve_due(std::uint64_t now_mono_ns);
  void resolve_seq(std::uint64_t seq, bool lost);

  nlohmann::json emit_window(std::uint64_t index, const WindowAcc& acc) const;
  // Micro-outage pass for window `index` as it closes, over the rings as they stand now.
  void detect_ring_outages(std::uint64_t index);

  WindowAggregatorConfig config;
  std::uint64_t window_ns = 0;
  std::uint64_t interval_ns = 0;
  std::uint64_t grace_ns = 0;
  std::uint64_t base_ns = 0;
  bool has_base = false;
  std::uint64_t timeout_ns = 0;
  std::uint64_t next_seq = 1;
  std::uint64_t max_seq = 0;
  std::set<std::uint64_t> pending_received;
  std::uint64_t ge_steps = 0;
  std::uint64_t ge_lost = 0;
  std::uint32_t ge_bursts = 0;
  std::uint32_t ge_gaps = 0;
  std::uint64_t ge_from_good = 0;
  std::uint64_t ge_good_to_bad = 0;
  bool ge_prev_lost = false;
  bool ge_has_prev = false;
  Reservoir rtt_reservoir;
  Reservoir jitter_reservoir;
  Reservoir lag_reservoir;
  std::uint64_t total_offered = 0;
  std::uint64_t total_received = 0;
  std::uint64_t total_lost = 0;
  std::uint64_t total_reordered = 0;
  std::uint64_t total_duplicates = 0;
  std::uint64_t max_reorder_depth = 0;
  std::uint32_t loss_run = 0;
  std::map<std::uint64_t, WindowAcc> windows;
  std::uint64_t first_open_window = 0;
  std::uint64_t last_rx_recv_ns = 0;
  std::uint64_t last_rx_send_ns = 0;
  bool has_last_rx = false;
  std::deque<std::uint64_t> ring_seq;
  std::deque<std::uint64_t> ring_send_ns;
  std::deque<std::uint64_t> ring_recv_ns;
  std::uint64_t last_outage_end_ns = 0;
  std::deque<std::uint64_t> lag_ring_t_ns;
  std::deque<std::uint64_t> lag_ring_ns;
  std::vector<std::pair<double, std::uint64_t>> early_rtts;

 private:
  class OutagePass;

  OutagePass start_outage_pass() const;
  void close_window(OutagePass& pass, std::map<std::uint64_t, WindowAcc>::iterator it,
                    std::vector<nlohmann::json>& records);
  void set_base(std::uint64_t base);
  void resolve_next();
  WindowAcc& window_at(std::uint64_t index);
  nlohmann::json burst_event(std::uint64_t first_lost, std::uint32_t run) const;
};

}  // namespace vt
