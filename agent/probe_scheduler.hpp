#pragma once

// The bidirectional probe loop both roles run once the session is known. On one thread it sends
// echo requests and a paced, sequenced probe stream to the peer, reflects the peer's echo
// requests, answers a late Hello of the session, classifies the peer's stream probes (new,
// duplicate, reordered) for the window aggregator and writes the raw log: window summaries as
// windows close, a record per failed send, per-packet records when VT_KEEP_RAW asks for them, and
// at the end the stream transmit summary, the last windows and the stream summary.

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_set>

#include "agent/probe_packet.hpp"
#include "session/session_config.hpp"

namespace vt {

class UdpSocket;
class SampleWriter;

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

// Runs one measurement. Returns 0 after a normal end, 2 (before doing anything) when the socket
// or the writer is missing. Exceptions are not caught here.
int run_probe_loop(const ProbeLoopOptions& options);

}  // namespace vt
