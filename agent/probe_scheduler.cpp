#include "agent/probe_scheduler.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/raw_records.hpp"
#include "agent/sample_writer.hpp"
#include "agent/streaming_aggregator.hpp"
#include "analytics/clock.hpp"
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
constexpr std::uint64_t kRecvBufferBytes = 65536;
constexpr std::int32_t kRecvSliceMs = 5;
constexpr std::uint64_t kStallNs = 5000000000;  // a pause longer than this skips the missed sends
constexpr std::uint64_t kQuietNs = 300000000;   // peer stream quiet this long ends the drain
constexpr std::uint16_t kDefaultPayloadBytes = 1200;

// Times and intervals can come from a peer's Hello: never let them wrap.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return (a != 0 && b > max / a) ? max : a * b;
}

bool keep_raw_from_env() {
  const char* v = std::getenv("VT_KEEP_RAW");
  if (v == nullptr) return false;
  return std::strcmp(v, "1") == 0 || std::strcmp(v, "true") == 0 || std::strcmp(v, "True") == 0;
}

// Builds one probe packet with a filler payload ((seq + i) mod 256), optionally stamps the
// reflector dwell into it, and sends it. True only when the whole datagram went out.
bool send_packet(UdpSocket* socket, const std::string& host, std::uint16_t port,
                 const SessionId& session_id, std::uint32_t agent_id, std::uint32_t stream_id,
                 std::uint64_t seq, MessageType type, std::uint16_t payload_size,
                 std::uint64_t send_mono_ns, bool stamp_dwell, std::uint64_t dwell_ns) {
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
  return sent >= 0 && static_cast<std::uint64_t>(sent) == bytes.size();
}


double ns_to_ms(std::uint64_t ns) { return static_cast<double>(ns) / 1000000.0; }

}  // namespace

int run_probe_loop(const ProbeLoopOptions& options) {
  if (options.socket == nullptr || options.writer == nullptr) return 2;
  UdpSocket* const socket = options.socket;
  SampleWriter& writer = *options.writer;
  const SessionConfig& config = options.config;
  const SessionId& sid = options.session_id;
  const std::uint32_t local_id = options.local_agent_id;
  const std::uint32_t peer_id = options.peer_agent_id;

  const std::uint16_t payload_size =
      config.payload_sizes_bytes.empty() ? kDefaultPayloadBytes
                                         : static_cast<std::uint16_t>(config.payload_sizes_bytes.front());
  const std::uint32_t probe_stream_id = local_id + 2000u;
  const bool keep_raw = keep_raw_from_env();
  const std::uint32_t echo_stream_id = local_id + 1000u;

  WindowAggregatorConfig agg_config;
  agg_config.window_ms = config.window_ms;
  agg_config.stream_interval_ms = config.stream_interval_ms;
  agg_config.timeout_ms = config.timeout_ms;
  agg_config.min_grace_ms = 0;
  agg_config.ring_horizon_ms = 10000;
  agg_config.from_agent_id = peer_id;
  agg_config.to_agent_id = local_id;
  agg_config.reservoir_capacity = 10000;
  agg_config.seed = 0x9e3779b97f4a7c15ULL;
  WindowAggregator aggregator(agg_config);

  const std::uint64_t start = Clock::steady_now_ns();
  const std::uint64_t send_end = sat_add(start, sat_mul(config.duration_sec, kNsPerSec));
  std::vector<std::uint8_t> buffer(kRecvBufferBytes, 0);
  const std::uint64_t drain_ns = sat_mul(config.timeout_ms, kNsPerMs);
  std::uint64_t deadline = sat_add(send_end, drain_ns);
  std::uint64_t prev_pass = Clock::steady_now_ns();

  const std::uint64_t echo_interval_ns = sat_mul(config.echo_interval_ms, kNsPerMs);
  const std::uint64_t probe_interval_ns = sat_mul(config.stream_interval_ms, kNsPerMs);
  std::uint64_t next_echo = start;
  std::uint64_t next_probe = start;
  std::uint64_t echo_seq = 1;
  std::uint64_t probe_seq = 1;
  bool have_rx_probe = false;
  std::uint64_t last_rx_probe_ns = 0;
  bool stop = false;
  bool tx_summary_written = false;

  std::map<std::uint64_t, PendingEcho> pending;
  std::map<std::uint32_t, RecentSeqWindow> recent;
  std::map<std::uint32_t, std::uint64_t> highest;

  const auto write_all = [&writer](const std::vector<json>& records) {
    for (const json& record : records) writer.write(record);
  };

  std::string src_host;
  std::uint16_t src_port = 0;
  ProbePacket packet;

  for (;;) {
    const std::uint64_t now = Clock::steady_now_ns();

    if (now > prev_pass && now - prev_pass > kStallNs) {
      if (next_echo < now) next_echo = now;
      if (next_probe < now) next_probe = now;
    }

    if (now >= deadline) break;
    const bool sending = now < send_end && !stop;
    if (!sending && have_rx_probe && now > last_rx_probe_ns && now - last_rx_probe_ns > kQuietNs) break;

    write_all(aggregator.advance(now));

    if (sending && now >= next_echo) {
      const double lag_ms = next_echo < now ? ns_to_ms(now - next_echo) : 0.0;
      aggregator.on_scheduler_lag(lag_ms, now);
      if (keep_raw) write_scheduler_lag(writer, sid, local_id, next_echo, now);
      const bool ok = send_packet(socket, options.peer_host, options.peer_port, sid, local_id,
                                  echo_stream_id, echo_seq, MessageType::EchoRequest, payload_size,
                                  0, false, 0);
      if (ok) {
        PendingEcho& entry = pending[echo_seq];
        entry.seq = echo_seq;
        entry.send_mono_ns = now;
        entry.wall_unix_ns = Clock::unix_now_ns();
        entry.payload_size_bytes = payload_size;
        entry.stream_id = echo_stream_id;
      } else {
        write_send_error(writer, sid, local_id, peer_id, options.peer_host, options.peer_port,
                         echo_stream_id, echo_seq, MessageType::EchoRequest, payload_size,
                         socket->last_error());
      }
      echo_seq += 1;
      next_echo = sat_add(next_echo, echo_interval_ns);
    }

    if (sending && now >= next_probe) {
      const double lag_ms = next_probe < now ? ns_to_ms(now - next_probe) : 0.0;
      aggregator.on_scheduler_lag(lag_ms, now);
      if (keep_raw) write_scheduler_lag(writer, sid, local_id, next_probe, now);
      const bool ok = send_packet(socket, options.peer_host, options.peer_port, sid, local_id,
                                  probe_stream_id, probe_seq, MessageType::StreamProbe,
                                  payload_size, 0, false, 0);
      if (ok) {
        probe_seq += 1;
      } else {
        write_send_error(writer, sid, local_id, peer_id, options.peer_host, options.peer_port,
                         probe_stream_id, probe_seq, MessageType::StreamProbe, payload_size,
                         socket->last_error());
      }
      next_probe = sat_add(next_probe, probe_interval_ns);
    }

    // Requests are sent in seq order at non-decreasing pass times, so the first one that has
    // not expired ends the scan.
    for (auto it = pending.begin(); it != pending.end();) {
      const PendingEcho& e = it->second;
      if (!(e.send_mono_ns < now && (now - e.send_mono_ns) / kNsPerMs >= config.timeout_ms)) break;
      if (keep_raw) {
        writer.write(make_echo_timeout_record(sid, local_id, peer_id, e.stream_id, e.seq,
                                              e.send_mono_ns, e.payload_size_bytes,
                                              e.wall_unix_ns));
      }
      it = pending.erase(it);
    }

    const std::int64_t got =
        socket->recv_from(buffer.data(), buffer.size(), &src_host, &src_port, kRecvSliceMs);
    if (got > 0) {
      const std::uint64_t recv_ns = Clock::steady_now_ns();
      if (ProbePacket::decode(buffer.data(), static_cast<std::uint64_t>(got), &packet) &&
          packet.header.session_id == sid) {
        const ProbePacketHeader& h = packet.header;
        switch (h.type) {
          case MessageType::Hello: {
            const std::vector<std::uint8_t> ack =
                make_control_packet(MessageType::HelloAck, sid, local_id).encode();
            socket->send_to(ack.data(), ack.size(), src_host, src_port);
            break;
          }
          case MessageType::Bye:
            if (!stop) {
              stop = true;
              deadline = sat_add(recv_ns, drain_ns);
            }
            break;
          case MessageType::EchoRequest: {
            const std::uint64_t t = Clock::steady_now_ns();
            const std::uint64_t dwell = t > recv_ns ? t - recv_ns : 0;
            send_packet(socket, src_host, src_port, sid, local_id, h.stream_id, h.seq,
                        MessageType::EchoReply, static_cast<std::uint16_t>(packet.payload.size()),
                        h.send_mono_ns, true, dwell);
            break;
          }
          case MessageType::EchoReply: {
            const auto it = pending.find(h.seq);
            if (it == pending.end()) break;
            const PendingEcho e = it->second;
            pending.erase(it);
            const std::uint64_t total = recv_ns > e.send_mono_ns ? recv_ns - e.send_mono_ns : 0;
            const std::uint64_t dwell = reflector_dwell_ns(packet);
            const std::uint64_t rtt = network_rtt_ns(total, dwell);
            aggregator.on_echo_rtt(ns_to_ms(rtt), recv_ns);
            if (keep_raw) {
              writer.write(make_echo_rtt_record(sid, local_id, h.agent_id, e.stream_id, e.seq,
                                                e.send_mono_ns, recv_ns, dwell,
                                                e.payload_size_bytes, e.wall_unix_ns));
            }
            break;
          }
          case MessageType::StreamProbe: {
            RecentSeqWindow& window = recent[h.stream_id];
            std::uint64_t& top = highest[h.stream_id];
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
            have_rx_probe = true;
            last_rx_probe_ns = t;
            aggregator.on_stream_rx(h.seq, h.send_mono_ns, t, duplicate, reordered, depth);
            if (keep_raw) {
              writer.write(make_stream_rx_record(sid, local_id, h.agent_id, h.stream_id, h.seq,
                                                 h.send_mono_ns, t, Clock::unix_now_ns(),
                                                 h.payload_len, duplicate, reordered, depth));
            }
            break;
          }
          default:
            break;  // HelloAck and unknown types
        }
      }
    }

    prev_pass = now;
  }

  write_stream_tx_summary(writer, tx_summary_written, sid, local_id, peer_id, probe_stream_id,
                          probe_seq);
  json stream_summary;
  write_all(aggregator.finish(0, stream_summary));
  writer.write(stream_summary);
  return 0;
}

}  // namespace vt
