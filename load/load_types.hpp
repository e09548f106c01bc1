#pragma once

// The records a load session passes between its parts, and the interface through which the
// session runs one level without knowing where the responder is. Every rate is a layer-1 wire
// rate in Mbps (10^6 bit/s): each load packet counts as its datagram size plus 66 bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "analytics/bitmap_codec.hpp"
#include "analytics/burst_model.hpp"
#include "analytics/load_metrics.hpp"

namespace vt {

// Layer-1 framing added to every datagram: Ethernet header and FCS, IPv4 and UDP headers,
// preamble and inter-frame gap.
inline constexpr std::uint32_t kL1OverheadBytes = 66;

// The settings of one session, filled once by the command line.
struct LoadConfig {
  double start_mbps = 0.0;              // first ramp rate; not above 0 means 1
  double max_mbps = 0.0;                // ramp ceiling; not above 0: no ceiling, ladder stops at 10000
  double ramp_factor = 0.0;             // step between ramp rates; not above 1 means 2
  std::uint32_t level_dwell_ms = 0;     // planned duration of a ramp level and its confirmation
  std::uint32_t work_duration_ms = 0;   // planned duration of every working-point run
  int work_mode = 0;                    // 0 automatic, 1 percent of capacity, 2 absolute rate
  double work_value = 0.0;              // the percentage (mode 1) or the rate (mode 2)
  std::uint32_t timeline_window_ms = 0; // window of the working timeline
  std::uint32_t refine_iters = 0;       // largest number of refinement rounds; 0 = off
  std::uint32_t refine_dwell_ms = 0;    // planned duration of a refinement probe; 0 = max(dwell, 4000)
};

// The outcome of one level.
struct LevelOutcome {
  SeqBitset received;    // reached the responder (loopback) or answered by a reply (peer)
  SeqBitset reordered;   // seen out of order by the responder (loopback only)
  SeqBitset duplicated;  // seen more than once by the responder (loopback only)
  std::vector<double> rtt_ms;           // at most 50,000 round-trip samples
  std::vector<std::uint64_t> rtt_seqs;  // the sequence number of each sample
  std::uint64_t peer_received_count = 0;  // largest received count of this level reported back
  bool peer_count_known = false;          // a count above 0 came back (peer only)
  bool indeterminate = false;             // no count above 0 and no reply (peer only)
  std::uint64_t sent = 0;
  std::uint64_t send_failures = 0;
  std::uint64_t send_elapsed_ms = 0;      // start of sending to the end of the send loop
};

// What the level runner returns; both transports build their outcome from it.
struct UdpLevelResult {
  std::uint64_t sent = 0;
  std::uint64_t send_failures = 0;
  std::uint64_t send_elapsed_ms = 0;
  SeqBitset echoed;                     // answered by a reply; byte cap of the receive bitmaps
  std::vector<double> rtt_ms;           // at most 50,000 samples
  std::vector<std::uint64_t> rtt_seqs;
  std::uint64_t peer_received_count = 0;
  bool peer_count_known = false;
};

// Thresholds of knee detection.
struct KneeConfig {
  double latency_factor = 1.5;
  double latency_add_ms = 20.0;
  double loss_floor_pct = 1.0;
  double loss_factor = 2.0;
  double delivered_ratio = 0.9;
};

struct KneeResult {
  bool found = false;
  std::uint64_t knee_index = 0;
  std::uint64_t last_good_index = 0;
  double capacity_mbps = 0.0;
  std::string trigger;  // "latency", "delivered_plateau", "loss" or empty
};

// One run of the working-point latency back-off.
struct BackoffProbe {
  double rate_mbps = 0.0;
  std::uint64_t rtt_samples = 0;
  double rtt_median_ms = 0.0;  // element n/2 of the ordered samples, 0 without samples
  bool bloated = false;        // median above the latency budget
  std::string phase;           // "initial", "stepdown", "bisect" or "final"
};

// Everything one session produces. A default-made result is the empty result.
struct LoadResult {
  std::vector<RampLevel> ramp;
  KneeResult knee;
  double working_mbps = 0.0;
  std::uint64_t offered_count = 0;
  RampLevel working_level;  // the final run; `indeterminate` when no reply and no count came back
  BurstLossModel burst_model;
  SeqBitset received;
  std::vector<std::uint64_t> rtt_seqs;
  std::vector<double> rtt_ms;
  std::vector<TimelineWindow> working_timeline;
  std::uint32_t timeline_duration_ms = 0;
  std::uint32_t timeline_window_ms = 0;
  bool memory_capped = false;
  std::vector<RampLevel> refine_probes;
  bool capacity_refined = false;
  bool latency_backed_off = false;
  double latency_budget_ms = 0.0;
  std::vector<BackoffProbe> backoff_trace;
  std::uint32_t datagram_bytes = 0;
  std::uint32_t l1_overhead_bytes = kL1OverheadBytes;
  bool vlan_tagged = false;
};

// Runs one level: sends `count` load packets tagged with `level`, paced at `mbps`, and returns
// what came back. `dwell_ms` is the planned duration, for information only.
class LoadTransport {
 public:
  virtual ~LoadTransport() = default;
  virtual LevelOutcome run_level(double mbps, std::uint64_t count, std::uint32_t dwell_ms, std::uint16_t level) = 0;
};

}  // namespace vt
