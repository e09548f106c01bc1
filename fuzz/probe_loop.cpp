// The probe loop's handling of received datagrams, without sockets: a sequence of probe packets
// (any type, this session's id or another, from the peer's address or another) goes through the
// encoder and the decoder, as a received datagram does, and then to the loop's handler, with the
// aggregator's window closing between them and its end at the end. The session settings are those
// a peer's Hello could carry. Replies go to a socket that only counts them.
//
// With the responder's anti-amplification budget, the peer's address never gets more than 16
// times the bytes that came from it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/probe_packet.hpp"
#include "agent/probe_scheduler.hpp"
#include "agent/sample_writer.hpp"
#include "analytics/amplification_budget.hpp"
#include "fuzz/fuzz_input.hpp"
#include "net/udp_socket.hpp"

namespace {

const std::string kPeerHost = "192.0.2.1";
constexpr std::uint16_t kPeerPort = 39090;
constexpr std::uint64_t kBudgetFactor = 16;

class CountingSocket : public vt::UdpSocket {
 public:
  bool bind(const std::string&, std::uint16_t) override { return true; }
  std::int64_t send_to(const std::uint8_t*, std::uint64_t length, const std::string& host,
                       std::uint16_t port) override {
    if (host == kPeerHost && port == kPeerPort) to_peer += length;
    return static_cast<std::int64_t>(length);
  }
  std::int64_t recv_from(std::uint8_t*, std::uint64_t, std::string*, std::uint16_t*, std::int32_t) override {
    return -2;
  }
  std::int32_t set_recv_buffer_bytes(std::int32_t) override { return -1; }
  std::int32_t set_send_buffer_bytes(std::int32_t) override { return -1; }
  std::int32_t recv_buffer_bytes() const override { return -1; }
  std::int32_t send_buffer_bytes() const override { return -1; }

  std::uint64_t to_peer = 0;
};

void write_all(vt::SampleWriter& writer, const std::vector<nlohmann::json>& records) {
  for (const auto& record : records) writer.write(record);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VT_KEEP_RAW", "1", 1);  // the per-packet records too
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile log;
  FuzzedDataProvider in(data, size);
  CountingSocket socket;
  vt::SampleWriter writer(log.path(), 0, 0);
  if (!writer.open()) std::abort();
  vt::AmplificationBudget budget(kBudgetFactor);

  vt::ProbeLoopOptions options;
  options.socket = &socket;
  options.writer = &writer;
  options.config.duration_sec = in.ConsumeIntegral<std::uint32_t>();
  options.config.window_ms = in.ConsumeIntegral<std::uint32_t>();
  options.config.stream_interval_ms = in.ConsumeIntegral<std::uint32_t>();
  options.config.echo_interval_ms = in.ConsumeIntegral<std::uint32_t>();
  options.config.timeout_ms = in.ConsumeIntegral<std::uint32_t>();
  options.config.payload_sizes_bytes = {in.ConsumeIntegral<std::uint32_t>()};
  options.session_id = vt::SessionId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  options.local_agent_id = 2;
  options.peer_agent_id = 1;
  options.peer_host = kPeerHost;
  options.peer_port = kPeerPort;
  const bool responder = in.ConsumeBool();
  if (responder) options.peer_budget = &budget;

  vt::ProbeLoopState state(options);
  // The echo requests the loop itself has sent.
  for (std::uint64_t seq = 1; seq <= 8; ++seq) {
    state.pending[seq] = vt::PendingEcho{seq, state.start_ns, 0, state.payload_size, state.echo_stream_id};
  }
  std::uint64_t received_from_peer = 0;
  std::uint64_t now = state.start_ns;
  while (in.remaining_bytes() > 0) {
    vt::ProbePacket packet;
    packet.header.type = static_cast<vt::MessageType>(
        in.PickValueInArray<std::uint8_t>({1, 2, 4, 10, 11, 20, in.ConsumeIntegral<std::uint8_t>()}));
    packet.header.flags = in.ConsumeIntegral<std::uint8_t>();
    packet.header.session_id = options.session_id;
    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) packet.header.session_id[0] ^= 0xFF;
    packet.header.agent_id = in.ConsumeBool() ? 1 : in.ConsumeIntegral<std::uint32_t>();
    packet.header.stream_id = in.ConsumeBool() ? 2001 : in.ConsumeIntegral<std::uint32_t>();
    packet.header.seq = in.ConsumeIntegral<std::uint64_t>();
    packet.header.send_mono_ns = in.ConsumeIntegral<std::uint64_t>();
    packet.header.send_unix_ns = in.ConsumeIntegral<std::uint64_t>();
    packet.payload = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 1500));
    const bool from_peer = in.ConsumeIntegralInRange<int>(0, 7) != 0;
    const std::string host = from_peer ? kPeerHost : "198.51.100.7";
    const std::uint16_t port = from_peer ? kPeerPort : 40000;
    now += in.ConsumeIntegralInRange<std::uint64_t>(0, 1000000000);

    // As received: the datagram's bytes count towards the budget before they are decoded.
    const std::vector<std::uint8_t> datagram = packet.encode();
    if (from_peer) {
      received_from_peer += datagram.size();
      budget.on_received(datagram.size());
    }
    vt::ProbePacket decoded;
    if (!vt::ProbePacket::decode(datagram.data(), datagram.size(), &decoded)) std::abort();
    vt::handle_received_packet(state, decoded, host, port, now);
    write_all(writer, state.aggregator.advance(now));
    if (responder && socket.to_peer > received_from_peer * kBudgetFactor) std::abort();
  }
  nlohmann::json stream_summary;
  write_all(writer, state.aggregator.finish(state.probe_seq - 1, stream_summary));
  writer.write(stream_summary);
  return 0;
}
