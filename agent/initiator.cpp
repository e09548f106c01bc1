/*
 * Runs the side that opens a session, owning the socket and raw log for the whole run. The probe
 * loop borrows them as raw pointers. The full configuration travels to the peer as the JSON
 * payload of each Hello. A reply counts only if it decodes as a HelloAck naming the session id
 * drawn here. A missing acknowledgement is only reported, so the loop, the Bye and the log
 * printout run either way.
 */
#include "agent/initiator.hpp"

#include <cstdint>
#include <iostream>
#include <memory>
#include <vector>

#include "agent/probe_packet.hpp"
#include "agent/probe_scheduler.hpp"
#include "agent/sample_writer.hpp"
#include "net/udp_socket.hpp"

namespace vt {

int run_initiator_config_file(const std::string& path) {
  SessionConfig config;
  // A configuration that fails to load ends the run before any socket is opened.
  if (!load_session_config(path, &config, nullptr)) return 1;
  return run_initiator_config(config);
}

int run_initiator_config(const SessionConfig& config) {
  std::unique_ptr<UdpSocket> socket = make_udp_socket();
  if (!socket) return 2;
  if (!socket->bind(config.local_agent.listen_ip, config.local_agent.listen_port)) return 2;

  // Declared after the socket so that it is released (and the log closed) first.
  SampleWriter writer(config.raw_log_path);
  if (!writer.open()) return 3;

  // The id is drawn fresh for each run, and the probe loop drops every datagram naming another
  // session, so packets from an earlier run are ignored.
  const SessionId session_id = random_session_id();
  const std::uint32_t local_id = config.local_agent.id;
  const std::string& peer_host = config.peer_agent.host;
  const std::uint16_t peer_port = config.peer_agent.port;

  ProbePacket hello = make_control_packet(MessageType::Hello, session_id, local_id);
  // encode writes only the low 16 bits of the payload length, so this JSON text must stay within
  // 65535 bytes.
  const std::string payload = session_config_to_json(config).dump();
  hello.payload.assign(payload.begin(), payload.end());
  const std::vector<std::uint8_t> hello_bytes = hello.encode();

  std::vector<std::uint8_t> buffer(kProbeRecvBufferBytes, 0);
  bool acknowledged = false;
  // Each attempt resends the same encoded bytes, so every Hello carries the same send timestamps.
  // It waits for at most one datagram, up to 3 s over all 15 attempts. A timeout, an error or an
  // unrelated reply just uses up the attempt.
  for (int attempt = 0; attempt < kMaxHandshakeAttempts && !acknowledged; ++attempt) {
    socket->send_to(hello_bytes.data(), hello_bytes.size(), peer_host, peer_port);
    const std::int64_t got =
        socket->recv_from(buffer.data(), buffer.size(), nullptr, nullptr, kHelloAckWaitMs);
    if (got <= 0) continue;
    ProbePacket reply;
    acknowledged = ProbePacket::decode(buffer.data(), static_cast<std::uint64_t>(got), &reply) &&
                   reply.header.type == MessageType::HelloAck &&
                   reply.header.session_id == session_id;
  }
  if (!acknowledged) {
    std::cerr << "tolvix-agent: no HelloAck from " << peer_host << ":" << peer_port
              << " after retries; proceeding best-effort (run may be degenerate if the responder "
                 "never started)\n";
  }

  ProbeLoopOptions options;
  options.socket = socket.get();
  options.writer = &writer;
  // The options hold a copy of the config. The socket and writer are locals here, so they outlive
  // run_probe_loop.
  options.config = config;
  options.session_id = session_id;
  options.local_agent_id = local_id;
  options.peer_agent_id = config.peer_agent.id;
  options.peer_host = peer_host;
  options.peer_port = peer_port;
  const int result = run_probe_loop(options);

  // A single Bye with no retry and no reply expected; a peer running the probe loop stops sending
  // on its first Bye.
  const std::vector<std::uint8_t> bye =
      make_control_packet(MessageType::Bye, session_id, local_id).encode();
  socket->send_to(bye.data(), bye.size(), peer_host, peer_port);

  print_raw_log_capped(writer);
  return result;
}

}  // namespace vt
