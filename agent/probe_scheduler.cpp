#include "agent/probe_scheduler.hpp"

#include <cstdlib>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/raw_records.hpp"
#include "agent/sample_writer.hpp"
#include "analytics/amplification_budget.hpp"
#include "analytics/clock.hpp"
#include "analytics/saturating.hpp"
#include "net/udp_socket.hpp"

namespace vt {

void RecentSeqWindow::insert(std::uint64_t seq) {
  order.push_back(seq);
  seen.insert(seq);
  while (order.size() > capacity) {
    seen.erase(order.front());
    order.pop_front();
  }
}

namespace {

using json = nlohmann::json;

constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint64_t kNsPerSec = 1000000000;
constexpr std::int32_t kRecvSliceMs = 5;
constexpr std::uint64_t kStallNs = 5000000000;  // a pause longer than this skips the missed sends
constexpr std::uint64_t kQuietNs = 300000000;   // peer stream quiet this long ends the drain
constexpr std::uint16_t kDefaultPayloadBytes = 1200;

bool keep_raw_from_env() {
  const char* v = std::getenv("VT_KEEP_RAW");
  if (v == nullptr) return false;
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "True") == 0;
}

std::uint16_t first_payload_size(const SessionConfig& config) {
  return config.payload_sizes_bytes.empty() ? kDefaultPayloadBytes
                                            : static_cast<std::uint16_t>(config.payload_sizes_bytes.front());
}

WindowAggregatorConfig aggregator_config(const ProbeLoopOptions& options) {
  WindowAggregatorConfig c;
  c.window_ms = options.config.window_ms;
  c.stream_interval_ms = options.config.stream_interval_ms;
  c.timeout_ms = options.config.timeout_ms;
  c.min_grace_ms = 0;
  c.ring_horizon_ms = 10000;
  c.from_agent_id = options.peer_agent_id;
  c.to_agent_id = options.local_agent_id;
  c.reservoir_capacity = 10000;
  c.seed = 0x9e3779b97f4a7c15ULL;
  return c;
}

double ns_to_ms(std::uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }

// Size of the datagram of a probe packet with this many payload bytes.
std::uint64_t datagram_bytes(std::uint64_t payload_bytes) { return kProbeHeaderLen + payload_bytes; }

// The budget a send to host:port counts against: the peer's, when the loop has one and the
// datagram goes to the peer's address and port; otherwise none.
AmplificationBudget* budget_for(const ProbeLoopState& s, const std::string& host, std::uint16_t port) {
  const ProbeLoopOptions& o = s.options;
  if (o.peer_budget == nullptr || port != o.peer_port || host != o.peer_host) return nullptr;
  return o.peer_budget;
}

// Whether the budget lets a datagram of `bytes` go to host:port now.
bool budget_allows(const ProbeLoopState& s, const std::string& host, std::uint16_t port, std::uint64_t bytes) {
  const AmplificationBudget* budget = budget_for(s, host, port);
  return budget == nullptr || budget->allows(bytes);
}

// Builds one probe packet with a filler payload ((seq + i) mod 256), optionally stamps the
// reflector dwell into it, and sends it; what went out is counted against `budget` when there is
// one. True only when the whole datagram went out.
bool send_packet(UdpSocket* socket, const std::string& host, std::uint16_t port,
                 const SessionId& session_id, std::uint32_t agent_id, std::uint32_t stream_id,
                 std::uint64_t seq, MessageType type, std::uint16_t payload_size,
                 std::uint64_t send_mono_ns, bool stamp_dwell, std::uint64_t dwell_ns,
                 AmplificationBudget* budget) {
  ProbePacket packet;
  packet.header.type = type;
  packet.header.flags = 0;
  packet.header.session_id = session_id;
  packet.header.agent_id = agent_id;
  packet.header.stream_id = stream_id;
  packet.header.seq = seq;
  packet.header.send_mono_ns = send_mono_ns != 0 ? send_mono_ns : Clock::steady_now_ns();
  packet.header.send_unix_ns = Clock::unix_now_ns();
  packet.payload.resize(payload_size);
  for (std::size_t i = 0; i < packet.payload.size(); ++i) {
    packet.payload[i] = static_cast<std::uint8_t>((seq + i) & 0xffu);
  }
  if (stamp_dwell) stamp_reflector_dwell(packet, dwell_ns);
  const std::vector<std::uint8_t> bytes = packet.encode();
  const std::int64_t sent = socket->send_to(bytes.data(), bytes.size(), host, port);
  if (budget != nullptr) budget->on_sent(sent);
  return sent >= 0 && static_cast<std::uint64_t>(sent) == bytes.size();
}

void write_all(SampleWriter& writer, const std::vector<json>& records) {
  for (const json& record : records) writer.write(record);
}

// An echo request that will get no reply: its timeout record, when per-packet records are on.
void write_echo_timeout(const ProbeLoopState& s, const PendingEcho& e) {
  if (!s.keep_raw) return;
  const ProbeLoopOptions& o = s.options;
  o.writer->write(make_echo_timeout_record(o.session_id, o.local_agent_id, o.peer_agent_id, e.stream_id, e.seq,
                                           e.send_mono_ns, e.payload_size_bytes, e.wall_unix_ns));
}

// The lag sample of a send due at `due_ns` and made in the pass at `now`, and its record.
void note_scheduler_lag(ProbeLoopState& s, std::uint64_t due_ns, std::uint64_t now) {
  const double lag_ms = due_ns < now ? ns_to_ms(now - due_ns) : 0.0;
  s.aggregator.on_scheduler_lag(lag_ms, now);
  if (s.keep_raw) write_scheduler_lag(*s.options.writer, s.options.session_id, s.options.local_agent_id, due_ns, now);
}

// ----- sending -----

// A pass more than 5 s after the previous one skips the sends it missed instead of bursting them.
void apply_stall_rule(ProbeLoopState& s, std::uint64_t prev_pass, std::uint64_t now) {
  if (now > prev_pass && now - prev_pass > kStallNs) {
    if (s.next_echo_ns < now) s.next_echo_ns = now;
    if (s.next_probe_ns < now) s.next_probe_ns = now;
  }
}

// How a due send to the peer went: held back by the peer's budget (nothing was sent, no lag
// recorded), sent, or failed (a send_error record written).
enum class DueSend { kHeldBack, kSent, kFailed };

// Sends the due packet `seq` of `stream_id` to the peer, recording the scheduler lag against
// `due_ns`.
DueSend send_due_packet(ProbeLoopState& s, std::uint64_t due_ns, std::uint64_t now, std::uint32_t stream_id,
                        std::uint64_t seq, MessageType type) {
  const ProbeLoopOptions& o = s.options;
  if (!budget_allows(s, o.peer_host, o.peer_port, datagram_bytes(s.payload_size))) return DueSend::kHeldBack;
  note_scheduler_lag(s, due_ns, now);
  if (send_packet(o.socket, o.peer_host, o.peer_port, o.session_id, o.local_agent_id, stream_id, seq, type,
                  s.payload_size, 0, false, 0, budget_for(s, o.peer_host, o.peer_port))) {
    return DueSend::kSent;
  }
  write_send_error(*o.writer, o.session_id, o.local_agent_id, o.peer_agent_id, o.peer_host, o.peer_port, stream_id,
                   seq, type, s.payload_size, o.socket->last_error());
  return DueSend::kFailed;
}

// The echo request that is due. One the peer's budget holds back is not sent and stays due, as if
// this pass had not come yet. A failed send consumes its seq.
void send_echo_request(ProbeLoopState& s, std::uint64_t now) {
  const DueSend sent = send_due_packet(s, s.next_echo_ns, now, s.echo_stream_id, s.echo_seq, MessageType::EchoRequest);
  if (sent == DueSend::kHeldBack) return;
  if (sent == DueSend::kSent) {
    // A peer that never replies, with a huge timeout, cannot grow the map without limit: the
    // oldest request gives way and expires now.
    if (s.pending.size() >= kMaxPendingEchoes && s.pending.count(s.echo_seq) == 0) {
      write_echo_timeout(s, s.pending.begin()->second);
      s.pending.erase(s.pending.begin());
    }
    PendingEcho& entry = s.pending[s.echo_seq];
    entry.seq = s.echo_seq;
    entry.send_mono_ns = now;
    entry.wall_unix_ns = Clock::unix_now_ns();
    entry.payload_size_bytes = s.payload_size;
    entry.stream_id = s.echo_stream_id;
  }
  s.echo_seq += 1;
  s.next_echo_ns = sat_add(s.next_echo_ns, s.echo_interval_ns);
}

// The stream probe that is due. One the peer's budget holds back is not sent and stays due; a
// failed send keeps its seq for the next probe, so the stream's seqs have no gaps.
void send_stream_probe(ProbeLoopState& s, std::uint64_t now) {
  const DueSend sent =
      send_due_packet(s, s.next_probe_ns, now, s.probe_stream_id, s.probe_seq, MessageType::StreamProbe);
  if (sent == DueSend::kHeldBack) return;
  if (sent == DueSend::kSent) s.probe_seq += 1;
  s.next_probe_ns = sat_add(s.next_probe_ns, s.probe_interval_ns);
}

// Requests are sent in seq order at non-decreasing pass times, so the first one that has not
// expired ends the scan.
void expire_echo_requests(ProbeLoopState& s, std::uint64_t now) {
  const std::uint64_t timeout_ms = s.options.config.timeout_ms;
  for (auto it = s.pending.begin(); it != s.pending.end();) {
    const PendingEcho& e = it->second;
    if (!(e.send_mono_ns < now && (now - e.send_mono_ns) / kNsPerMs >= timeout_ms)) break;
    write_echo_timeout(s, e);
    it = s.pending.erase(it);
  }
}

// ----- receiving, one handler per message type -----

// A Hello of the session, also one the initiator repeats once the loop runs: a HelloAck to its
// source. The send result is ignored.
void on_hello(ProbeLoopState& s, const std::string& host, std::uint16_t port) {
  const ProbeLoopOptions& o = s.options;
  const std::vector<std::uint8_t> ack =
      make_control_packet(MessageType::HelloAck, o.session_id, o.local_agent_id).encode();
  if (!budget_allows(s, host, port, ack.size())) return;
  const std::int64_t sent = o.socket->send_to(ack.data(), ack.size(), host, port);
  if (AmplificationBudget* budget = budget_for(s, host, port)) budget->on_sent(sent);
}

// The first Bye stops sending and ends the run one drain time after its arrival.
void on_bye(ProbeLoopState& s, std::uint64_t recv_ns) {
  if (s.stop) return;
  s.stop = true;
  s.deadline_ns = sat_add(recv_ns, s.drain_ns);
}

// The peer's echo request goes back to its source at once, with the measured dwell and the
// request's own send time.
void on_echo_request(ProbeLoopState& s, const ProbePacket& packet, const std::string& host, std::uint16_t port,
                     std::uint64_t recv_ns) {
  const ProbeLoopOptions& o = s.options;
  const ProbePacketHeader& h = packet.header;
  if (!budget_allows(s, host, port, datagram_bytes(packet.payload.size()))) return;
  const std::uint64_t t = Clock::steady_now_ns();
  const std::uint64_t dwell = t > recv_ns ? t - recv_ns : 0;
  send_packet(o.socket, host, port, o.session_id, o.local_agent_id, h.stream_id, h.seq, MessageType::EchoReply,
              static_cast<std::uint16_t>(packet.payload.size()), h.send_mono_ns, true, dwell,
              budget_for(s, host, port));
}

// The reply to one of our pending echo requests: a round trip without the peer's dwell. A reply
// that matches nothing (expired, duplicated, stray) is ignored.
void on_echo_reply(ProbeLoopState& s, const ProbePacket& packet, std::uint64_t recv_ns) {
  const ProbeLoopOptions& o = s.options;
  const ProbePacketHeader& h = packet.header;
  const auto it = s.pending.find(h.seq);
  if (it == s.pending.end()) return;
  const PendingEcho e = it->second;
  s.pending.erase(it);
  const std::uint64_t total = recv_ns > e.send_mono_ns ? recv_ns - e.send_mono_ns : 0;
  const std::uint64_t dwell = reflector_dwell_ns(packet);
  const std::uint64_t rtt = network_rtt_ns(total, dwell);
  s.aggregator.on_echo_rtt(ns_to_ms(rtt), recv_ns);
  if (s.keep_raw) {
    o.writer->write(make_echo_rtt_record(o.session_id, o.local_agent_id, h.agent_id, e.stream_id, e.seq,
                                         e.send_mono_ns, recv_ns, dwell, e.payload_size_bytes, e.wall_unix_ns));
  }
}

// One of the peer's stream probes: classified as new, duplicate or reordered in its stream's
// window and handed to the aggregator. A probe of a stream id beyond the first
// kMaxReceivedStreams is dropped before classification, like a datagram of another session.
void on_stream_probe(ProbeLoopState& s, const ProbePacket& packet) {
  const ProbeLoopOptions& o = s.options;
  const ProbePacketHeader& h = packet.header;
  auto window_it = s.recent.find(h.stream_id);
  if (window_it == s.recent.end()) {
    if (s.recent.size() >= kMaxReceivedStreams) return;
    window_it = s.recent.emplace(h.stream_id, RecentSeqWindow{}).first;
  }
  RecentSeqWindow& window = window_it->second;
  std::uint64_t& top = s.highest[h.stream_id];
  const bool duplicate = window.contains(h.seq);
  bool reordered = false;
  std::uint64_t depth = 0;
  if (!duplicate) {
    reordered = h.seq < top;
    depth = reordered ? top - h.seq : 0;
    window.insert(h.seq);
  }
  if (h.seq > top) top = h.seq;
  const std::uint64_t t = Clock::steady_now_ns();
  s.have_rx_probe = true;
  s.last_rx_probe_ns = t;
  s.aggregator.on_stream_rx(h.seq, h.send_mono_ns, t, duplicate, reordered, depth);
  if (s.keep_raw) {
    o.writer->write(make_stream_rx_record(o.session_id, o.local_agent_id, h.agent_id, h.stream_id, h.seq,
                                          h.send_mono_ns, t, Clock::unix_now_ns(), h.payload_len, duplicate,
                                          reordered, depth));
  }
}

// Where the datagram of one receive goes once it arrived.
struct Receiver {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kProbeRecvBufferBytes, 0);
  std::string host;
  std::uint16_t port = 0;
  ProbePacket packet;
};

// Waits up to 5 ms for one datagram and handles it. Everything that comes from the peer's
// address counts towards its budget, whether it decodes or not.
void receive_one(ProbeLoopState& s, Receiver& r) {
  const std::int64_t got = s.options.socket->recv_from(r.buffer.data(), r.buffer.size(), &r.host, &r.port, kRecvSliceMs);
  if (got <= 0) return;
  const std::uint64_t recv_ns = Clock::steady_now_ns();
  if (AmplificationBudget* budget = budget_for(s, r.host, r.port)) budget->on_received(static_cast<std::uint64_t>(got));
  if (!ProbePacket::decode(r.buffer.data(), static_cast<std::uint64_t>(got), &r.packet)) return;
  handle_received_packet(s, r.packet, r.host, r.port, recv_ns);
}

// ----- the end -----

void finish_run(ProbeLoopState& s) {
  const ProbeLoopOptions& o = s.options;
  bool tx_summary_written = false;
  write_stream_tx_summary(*o.writer, tx_summary_written, o.session_id, o.local_agent_id, o.peer_agent_id,
                          s.probe_stream_id, s.probe_seq);
  json stream_summary;
  write_all(*o.writer, s.aggregator.finish(0, stream_summary));
  o.writer->write(stream_summary);
}

}  // namespace

ProbeLoopState::ProbeLoopState(const ProbeLoopOptions& options_in)
    : options(options_in),
      payload_size(first_payload_size(options_in.config)),
      probe_stream_id(options_in.local_agent_id + 2000u),
      echo_stream_id(options_in.local_agent_id + 1000u),
      keep_raw(keep_raw_from_env()),
      aggregator(aggregator_config(options_in)) {
  // Times and intervals can come from a peer's Hello: they saturate instead of wrapping.
  const SessionConfig& config = options.config;
  start_ns = Clock::steady_now_ns();
  send_end_ns = sat_add(start_ns, sat_mul(config.duration_sec, kNsPerSec));
  drain_ns = sat_mul(config.timeout_ms, kNsPerMs);
  deadline_ns = sat_add(send_end_ns, drain_ns);
  echo_interval_ns = sat_mul(config.echo_interval_ms, kNsPerMs);
  probe_interval_ns = sat_mul(config.stream_interval_ms, kNsPerMs);
  next_echo_ns = start_ns;
  next_probe_ns = start_ns;
}

void handle_received_packet(ProbeLoopState& state, const ProbePacket& packet, const std::string& source_host,
                            std::uint16_t source_port, std::uint64_t recv_ns) {
  // The sender's agent id and the source address are not compared with the configured peer.
  if (packet.header.session_id != state.options.session_id) return;
  switch (packet.header.type) {
    case MessageType::Hello:
      on_hello(state, source_host, source_port);
      break;
    case MessageType::Bye:
      on_bye(state, recv_ns);
      break;
    case MessageType::EchoRequest:
      on_echo_request(state, packet, source_host, source_port, recv_ns);
      break;
    case MessageType::EchoReply:
      on_echo_reply(state, packet, recv_ns);
      break;
    case MessageType::StreamProbe:
      on_stream_probe(state, packet);
      break;
    default:
      break;  // HelloAck and unknown types
  }
}

int run_probe_loop(const ProbeLoopOptions& options) {
  if (options.socket == nullptr || options.writer == nullptr) return 2;
  ProbeLoopState s(options);
  Receiver receiver;
  std::uint64_t prev_pass = Clock::steady_now_ns();

  for (;;) {
    const std::uint64_t now = Clock::steady_now_ns();
    apply_stall_rule(s, prev_pass, now);
    if (now >= s.deadline_ns) break;
    const bool sending = now < s.send_end_ns && !s.stop;
    if (!sending && s.have_rx_probe && now > s.last_rx_probe_ns && now - s.last_rx_probe_ns > kQuietNs) break;

    write_all(*options.writer, s.aggregator.advance(now));
    if (sending && now >= s.next_echo_ns) send_echo_request(s, now);
    if (sending && now >= s.next_probe_ns) send_stream_probe(s, now);
    expire_echo_requests(s, now);
    receive_one(s, receiver);
    prev_pass = now;
  }

  finish_run(s);
  return 0;
}

}  // namespace vt
