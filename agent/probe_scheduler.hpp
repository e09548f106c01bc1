#pragma once

// The bidirectional probe loop both roles run once the session is known. On one thread it sends
// echo requests and a paced, sequenced probe stream to the peer, reflects the peer's echo
// requests, answers a late Hello of the session, classifies the peer's stream probes (new,
// duplicate, reordered) for the window aggregator and writes the raw log: window summaries as
// windows close, a record per failed send, per-packet records when VT_KEEP_RAW asks for them, and
// at the end the stream transmit summary, the last windows and the stream summary.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_set>

#include "agent/probe_packet.hpp"
#include "agent/streaming_aggregator.hpp"
#include "session/session_config.hpp"

namespace vt {

class AmplificationBudget;
class UdpSocket;
class SampleWriter;

// Stream ids of received stream probes the loop keeps state for in one run; a real peer uses one.
inline constexpr std::size_t kMaxReceivedStreams = 64;
// Echo requests waiting for their reply; past this the oldest one expires at once.
inline constexpr std::size_t kMaxPendingEchoes = 65536;

// Everything the loop needs; filled by the role, only read by the loop.
struct ProbeLoopOptions {
  UdpSocket* socket = nullptr;   // bound; borrowed, never closed by the loop
  SampleWriter* writer = nullptr;  // open raw log; borrowed
  SessionConfig config;          // duration, window, intervals, timeout, first payload size
  SessionId session_id{};
  std::uint32_t local_agent_id = 0;
  std::uint32_t peer_agent_id = 0;
  std::string peer_host;  // destination of echo requests and stream probes
  std::uint16_t peer_port = 0;
  // When the peer's address was learned from a received packet (the responder): what may still be
  // sent to it. Borrowed; null when the peer comes from the agent's own configuration.
  AmplificationBudget* peer_budget = nullptr;
};

// An echo request waiting for its reply.
struct PendingEcho {
  std::uint64_t seq = 0;
  std::uint64_t send_mono_ns = 0;  // the pass time in which the request was sent
  std::uint64_t wall_unix_ns = 0;  // wall clock read right after the send
  std::uint16_t payload_size_bytes = 0;
  std::uint32_t stream_id = 0;
};

// Duplicate filter of one received stream: the last `capacity` distinct seqs in arrival order.
struct RecentSeqWindow {
  std::uint64_t capacity = 8192;
  std::deque<std::uint64_t> order;
  std::unordered_set<std::uint64_t> seen;

  bool contains(std::uint64_t seq) const { return seen.count(seq) != 0; }
  // Appends a seq not yet kept, then forgets the oldest ones beyond `capacity`.
  void insert(std::uint64_t seq);
};

// What one run of the loop keeps between passes. Constructed at set-up (reads VT_KEEP_RAW and
// the clock); the options must outlive it.
struct ProbeLoopState {
  explicit ProbeLoopState(const ProbeLoopOptions& options);

  const ProbeLoopOptions& options;
  std::uint16_t payload_size = 0;     // of every echo request and stream probe
  std::uint32_t probe_stream_id = 0;  // local agent id + 2000
  std::uint32_t echo_stream_id = 0;   // local agent id + 1000
  bool keep_raw = false;              // per-packet records (VT_KEEP_RAW)
  WindowAggregator aggregator;        // the direction from the peer to this agent

  std::uint64_t start_ns = 0;
  std::uint64_t send_end_ns = 0;
  std::uint64_t drain_ns = 0;
  std::uint64_t deadline_ns = 0;
  std::uint64_t echo_interval_ns = 0;
  std::uint64_t probe_interval_ns = 0;
  std::uint64_t next_echo_ns = 0;
  std::uint64_t next_probe_ns = 0;
  std::uint64_t echo_seq = 1;
  std::uint64_t probe_seq = 1;
  bool have_rx_probe = false;
  std::uint64_t last_rx_probe_ns = 0;
  bool stop = false;  // set by the first Bye

  std::map<std::uint64_t, PendingEcho> pending;        // by seq
  std::map<std::uint32_t, RecentSeqWindow> recent;     // by stream id
  std::map<std::uint32_t, std::uint64_t> highest;      // by stream id
};

// Handles one decoded datagram received from `source_host`:`source_port` at `recv_ns`: dropped
// when it belongs to another session, otherwise answered, recorded and aggregated by its type.
// Replies go out through the options' socket. (The receive step has already counted the
// datagram's bytes towards the peer's budget, before decoding it.)
void handle_received_packet(ProbeLoopState& state, const ProbePacket& packet, const std::string& source_host,
                            std::uint16_t source_port, std::uint64_t recv_ns);

// Runs one measurement. Returns 0 after a normal end, 2 (before doing anything) when the socket
// or the writer is missing. Exceptions are not caught here.
int run_probe_loop(const ProbeLoopOptions& options);

}  // namespace vt
