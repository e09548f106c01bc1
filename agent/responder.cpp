/*
 * Runs the responding side of a session: it binds, opens the raw log, blocks until a datagram
 * opens a session, derives the session configuration from it and hands everything to the probe
 * loop. The opening datagram is a Hello when one arrives, otherwise a stream or echo probe adopted
 * with default settings. One AmplificationBudget is charged with the opening packet's bytes and
 * with everything sent; that same budget goes to the probe loop, so the HelloAck and all later
 * traffic share one limit.
 */
#include "agent/responder.hpp"

#include <iostream>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/probe_packet.hpp"
#include "agent/probe_scheduler.hpp"
#include "agent/sample_writer.hpp"
#include "analytics/amplification_budget.hpp"
#include "analytics/json_util.hpp"
#include "net/udp_socket.hpp"

namespace vt {

SessionConfig session_config_from_hello_payload(const std::vector<std::uint8_t>& payload) {
  SessionConfig config;
  // An empty payload skips parsing and keeps the defaults unchanged.
  if (payload.empty()) return config;
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  nlohmann::json value;
  // The payload comes from the network: the bounded parser refuses deep nesting, and the
  // configuration parser converts numbers without undefined behaviour. A refusal keeps the
  // defaults.
  if (parse_json_text(text, value, nullptr)) parse_session_config_json(value, &config, nullptr);
  return config;
}

int run_responder(const std::string& listen_host, std::uint16_t listen_port, std::uint32_t agent_id,
                  const std::string& agent_name, const std::string& out_path) {
  std::unique_ptr<UdpSocket> socket = make_udp_socket();
  if (!socket) return 2;
  // Both a missing socket and a failed bind give 2; the log is opened only after the bind
  // succeeds, so a bind failure leaves no file behind.
  if (!socket->bind(listen_host, listen_port)) return 2;

  SampleWriter writer(out_path);
  if (!writer.open()) return 3;

  std::vector<std::uint8_t> buffer(kProbeRecvBufferBytes, 0);
  ProbePacket opening;
  std::string source_host;
  std::uint16_t source_port = 0;
  std::uint64_t opening_bytes = 0;
  // Waits without limit: each receive gives up after kResponderWaitSliceMs and the loop retries.
  for (;;) {
    std::string host;
    std::uint16_t port = 0;
    const std::int64_t got =
        socket->recv_from(buffer.data(), buffer.size(), &host, &port, kResponderWaitSliceMs);
    // Timeouts and receive errors (zero or negative results) are skipped alike.
    if (got <= 0) continue;
    if (!ProbePacket::decode(buffer.data(), static_cast<std::uint64_t>(got), &opening)) continue;
    const MessageType type = opening.header.type;
    if (type == MessageType::StreamProbe || type == MessageType::EchoRequest) {
      std::cerr << "tolvix-agent: no Hello seen (responder started after the initiator's handshake "
                   "window?); adopting the session from a live probe packet\n";
    } else if (type != MessageType::Hello) {
      // Replies, Byes and other types cannot open a session and are discarded; their bytes are
      // charged to no budget, since none exists yet.
      continue;
    }
    source_host = host;
    source_port = port;
    // Only the opening datagram's size is kept; it becomes the budget's first credit below.
    opening_bytes = static_cast<std::uint64_t>(got);
    break;
  }

  const bool from_hello = opening.header.type == MessageType::Hello;
  // The agent fields and the log path are overwritten after parsing, so a Hello cannot choose the
  // listen address, the peer address or where the log goes.
  SessionConfig config = from_hello ? session_config_from_hello_payload(opening.payload) : SessionConfig{};
  config.local_agent.id = agent_id;
  config.local_agent.name = agent_name;
  config.local_agent.listen_ip = listen_host;
  config.local_agent.listen_port = listen_port;
  // The peer id is whatever the opening header carries, and the peer address is where that packet
  // came from.
  config.peer_agent.id = opening.header.agent_id;
  config.peer_agent.host = source_host;
  config.peer_agent.port = source_port;
  config.raw_log_path = out_path;

  // The peer's address comes from a packet anyone could have forged: everything sent to it in
  // this run, the HelloAck included, stays within the budget its own datagrams pay for.
  AmplificationBudget budget(kResponderAmplificationFactor);
  budget.on_received(opening_bytes);

  if (from_hello) {
    const std::vector<std::uint8_t> ack =
        make_control_packet(MessageType::HelloAck, opening.header.session_id, agent_id).encode();
    // The ack is sent only when the budget already covers its size, and whatever send_to returns
    // is charged as sent.
    if (budget.allows(ack.size())) budget.on_sent(socket->send_to(ack.data(), ack.size(), source_host, source_port));
  }

  ProbeLoopOptions options;
  options.socket = socket.get();
  options.writer = &writer;
  options.config = config;
  options.session_id = opening.header.session_id;
  options.local_agent_id = agent_id;
  options.peer_agent_id = opening.header.agent_id;
  options.peer_host = source_host;
  options.peer_port = source_port;
  // The budget is a local that outlives run_probe_loop, which only borrows it.
  options.peer_budget = &budget;
  const int result = run_probe_loop(options);

  // Reports refused records once the loop has ended and no more writes can happen.
  print_raw_log_capped(writer);
  return result;
}

}  // namespace vt
