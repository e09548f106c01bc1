#include "load/load_session_udp.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "analytics/amplification_budget.hpp"
#include "analytics/clock.hpp"
#include "analytics/saturating.hpp"
#include "load/load_packet.hpp"
#include "load/load_runner.hpp"
#include "load/load_session.hpp"
#include "net/platform.hpp"
#include "net/udp_socket.hpp"

namespace vt {

namespace {

const std::string kLoopbackHost = "127.0.0.1";
const std::string kAnyHost = "0.0.0.0";

constexpr std::uint32_t kLoopbackDrainMs = 150;
constexpr std::uint32_t kPeerDrainMs = 200;
constexpr std::uint64_t kNsPerMs = 1000000;
constexpr std::uint64_t kNsPerSecond = 1000000000;

constexpr auto kRespondSlice = std::chrono::milliseconds(200);
constexpr auto kDiscoveryPoll = std::chrono::milliseconds(20);
constexpr auto kDrainPoll = std::chrono::milliseconds(100);
constexpr std::uint64_t kSilenceNs = 2999999999;      // more than this: the other side has gone quiet / is absent
constexpr std::uint64_t kRunEndedNs = 699999999;      // more than this without a change: the final run has ended
constexpr std::uint64_t kDrainHorizonExtraNs = 6000000000;

void note_bind_failure(std::string* out, const std::string& host, std::uint16_t port) {
  if (out != nullptr) *out = make_endpoint(host, port);
}

// Levels against the in-process responder; outcomes are what the responder really received.
class UdpLoopbackTransport final : public LoadTransport {
 public:
  UdpLoopbackTransport(LoadResponder* responder, UdpSocket* socket, std::uint16_t responder_port,
                       std::uint32_t datagram_bytes)
      : responder(responder), socket(socket), responder_port(responder_port), datagram_bytes(datagram_bytes) {}

  LevelOutcome run_level(double mbps, std::uint64_t count, std::uint32_t, std::uint16_t level) override {
    responder->clear();
    UdpLevelResult run = run_load_level_udp(*socket, kLoopbackHost, responder_port, mbps, count, datagram_bytes,
                                            drain_ms, level);
    LevelOutcome outcome;
    outcome.received = responder->received_bitset();
    outcome.reordered = responder->reordered_bitset();
    outcome.duplicated = responder->duplicated_bitset();
    outcome.rtt_ms = std::move(run.rtt_ms);
    outcome.rtt_seqs = std::move(run.rtt_seqs);
    outcome.sent = run.sent;
    outcome.send_failures = run.send_failures;
    outcome.send_elapsed_ms = run.send_elapsed_ms;
    return outcome;
  }

 private:
  LoadResponder* responder;
  UdpSocket* socket;
  std::uint16_t responder_port;
  std::uint32_t datagram_bytes;
  std::uint32_t drain_ms = kLoopbackDrainMs;
};

// Levels against a responder elsewhere; outcomes are what came back.
class UdpPeerTransport final : public LoadTransport {
 public:
  UdpPeerTransport(UdpSocket* socket, std::string host, std::uint16_t port, std::uint32_t datagram_bytes,
                   SendGate* gate)
      : socket(socket), host(std::move(host)), port(port), datagram_bytes(datagram_bytes), gate(gate) {}

  LevelOutcome run_level(double mbps, std::uint64_t count, std::uint32_t, std::uint16_t level) override {
    UdpLevelResult run =
        run_load_level_udp(*socket, host, port, mbps, count, datagram_bytes, drain_ms, level, gate);
    LevelOutcome outcome;
    outcome.received = std::move(run.echoed);
    outcome.rtt_ms = std::move(run.rtt_ms);
    outcome.rtt_seqs = std::move(run.rtt_seqs);
    outcome.sent = run.sent;
    outcome.send_failures = run.send_failures;
    outcome.send_elapsed_ms = run.send_elapsed_ms;
    outcome.peer_received_count = run.peer_received_count;
    outcome.peer_count_known = run.peer_count_known;
    outcome.indeterminate = !run.peer_count_known && outcome.received.count == 0;
    return outcome;
  }

 private:
  UdpSocket* socket;
  std::string host;
  std::uint16_t port;
  std::uint32_t datagram_bytes;
  std::uint32_t drain_ms = kPeerDrainMs;
  SendGate* gate;  // null: no limit
};

// The responder serving on a thread of its own until the session ends. No exception ends the
// thread: one that leaves `serve` (running out of memory for its receive buffer) is kept, and
// `finish` throws it again once the thread has been joined, so that the session fails as a step
// of its own would. Leaving the scope, also by an exception, stops and joins the thread.
class ServingThread {
 public:
  explicit ServingThread(LoadResponder& responder) : thread_([this, &responder] { serve(responder); }) {}
  ~ServingThread() { stop_and_join(); }
  ServingThread(const ServingThread&) = delete;
  ServingThread& operator=(const ServingThread&) = delete;

  // Stops and joins the thread; throws what ended its serving early, if anything did.
  void finish() {
    stop_and_join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void serve(LoadResponder& responder) {
    try {
      responder.serve(stop_);
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  void stop_and_join() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> stop_{false};
  std::exception_ptr failure_;  // written by the thread, read after it was joined
  std::thread thread_;          // last: it starts once the members it uses exist
};

// The budget of a peer learned from the network, which the responder that learned it keeps for
// that address: the load and count queries sent there and the responder's replies together get
// at most 256 times the bytes the responder took from it. A send it holds back is a failed send
// for the level runner.
class PeerAmplificationGate final : public SendGate {
 public:
  explicit PeerAmplificationGate(LoadResponder& responder) : budget(responder.peer_budget) {}

  bool allow(std::uint64_t datagram_bytes) override { return budget.try_send(datagram_bytes); }

 private:
  SharedAmplificationBudget& budget;
};

// The one-way session towards host:port; `failure` names the address that could not be bound.
LoadResult run_peer_session(const LoadConfig& cfg, std::uint32_t datagram_bytes, const std::string& host,
                            std::uint16_t port, std::uint16_t sender_port, SendGate* gate, std::string* failure) {
  failure->clear();
  std::unique_ptr<UdpSocket> socket = make_udp_socket();
  if (!socket || !socket->bind(kAnyHost, sender_port)) {
    note_bind_failure(failure, kAnyHost, sender_port);
    return LoadResult{};
  }
  UdpPeerTransport transport(socket.get(), host, port, datagram_bytes, gate);
  return run_load_session(cfg, datagram_bytes, transport);
}

// Keeps answering the other side for `seconds` from t0; an initiating side stops early once
// nothing has arrived for 3 s.
void respond_window(const LoadResponder& responder, std::uint64_t t0, bool initiate, std::uint32_t seconds) {
  if (seconds == 0) return;
  if (!initiate) {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    return;
  }
  const std::uint64_t span = std::uint64_t{seconds} * kNsPerSecond;
  while (Clock::steady_now_ns() - t0 < span) {
    std::this_thread::sleep_for(kRespondSlice);
    const std::uint64_t last = responder.last_activity_ns.load(std::memory_order_relaxed);
    const std::uint64_t now = Clock::steady_now_ns();
    if (last != 0 && now > last && now - last > kSilenceNs) return;
  }
}

// Waits until the other side's final run (level 0xFFFF) has gone quiet and returns its count.
// The other side counts as absent once no data packet of its has arrived for 3 s (counted from the
// later of the start and its last data packet, at any level), so a side still busy with other
// runs is waited for. Once the final run counts, the wait lasts at most its duration + 6 s more.
std::uint64_t drain_inbound_working(const LoadResponder& responder, std::uint32_t duration_ms) {
  const std::uint64_t start = Clock::steady_now_ns();
  const std::uint64_t horizon = sat_add(std::uint64_t{duration_ms} * kNsPerMs, kDrainHorizonExtraNs);
  std::uint64_t last = responder.received_count_for_level(kFinalRunLevel);
  std::uint64_t last_change = start;
  std::uint64_t horizon_from = start;  // moves to the first poll that sees the final run count
  for (;;) {
    std::this_thread::sleep_for(kDrainPoll);
    const std::uint64_t now = Clock::steady_now_ns();
    const std::uint64_t n = responder.received_count_for_level(kFinalRunLevel);
    if (n != last) {
      if (last == 0) horizon_from = now;
      last_change = now;
      if (now - horizon_from >= horizon) return n;
      last = n;
      continue;
    }
    if (n == 0) {
      const std::uint64_t heard = std::max(start, responder.last_peer_data_ns.load(std::memory_order_relaxed));
      if (now > heard && now - heard > kSilenceNs) return 0;
      continue;
    }
    if (now - last_change > kRunEndedNs || now - horizon_from >= horizon) return n;
  }
}

// Where the receive record of the inbound final run goes; each output may be null.
struct InboundOutputs {
  std::vector<std::uint64_t>* received_seqs;
  std::string* received_b64;
  std::uint64_t* received_count;
  bool* received_capped;
  std::string* reordered_b64;
  std::string* duplicated_b64;
};

void fill_inbound_outputs(const LoadResponder& responder, const InboundOutputs& out) {
  if (out.received_b64 != nullptr) *out.received_b64 = responder.received_base64_for_level(kFinalRunLevel);
  if (out.received_count != nullptr) *out.received_count = responder.received_count_for_level(kFinalRunLevel);
  if (out.received_capped != nullptr) *out.received_capped = responder.received_capped_for_level(kFinalRunLevel);
  if (out.received_seqs != nullptr) *out.received_seqs = responder.received_seqs_for_level(kFinalRunLevel);
  if (out.reordered_b64 != nullptr) *out.reordered_b64 = responder.reordered_base64_for_level(kFinalRunLevel);
  if (out.duplicated_b64 != nullptr) *out.duplicated_b64 = responder.duplicated_base64_for_level(kFinalRunLevel);
}

// One two-way endpoint: the responder on its thread, the outbound session that `outbound` runs
// (it returns false when its sockets could not be set up), the respond window, the drain and the
// outputs.
template <class Outbound>
LoadResult run_endpoint(const LoadConfig& cfg, std::uint16_t listen_port, const InboundOutputs& outputs,
                        bool initiate, std::uint32_t respond_seconds, std::string* bind_failure, Outbound outbound) {
  if (bind_failure != nullptr) bind_failure->clear();
  LoadResponder responder;
  if (!responder.bind(kAnyHost, listen_port)) {
    note_bind_failure(bind_failure, kAnyHost, listen_port);
    return LoadResult{};
  }
  ServingThread serving(responder);
  const std::uint64_t t0 = Clock::steady_now_ns();

  LoadResult result;
  if (initiate) {
    std::string failure;
    result = outbound(responder, &failure);
    if (!failure.empty()) {
      if (bind_failure != nullptr) *bind_failure = failure;
      return LoadResult{};
    }
  }
  respond_window(responder, t0, initiate, respond_seconds);
  if (outputs.received_seqs != nullptr || outputs.received_b64 != nullptr) {
    drain_inbound_working(responder, cfg.work_duration_ms);
    fill_inbound_outputs(responder, outputs);
  }
  serving.finish();
  return result;
}

// The address that sent the responder 8 accepted data packets, or empty when none did in time.
std::string discover_coordinator(const LoadResponder& responder, std::uint32_t timeout_ms) {
  const std::uint64_t deadline = sat_add(Clock::steady_now_ns(), std::uint64_t{timeout_ms} * kNsPerMs);
  for (;;) {
    if (Clock::steady_now_ns() > deadline) return std::string();
    std::string address = responder.peer_ip_confirmed();
    if (!address.empty()) return address;
    std::this_thread::sleep_for(kDiscoveryPoll);
  }
}

}  // namespace

LoadResult run_load_session_loopback(const LoadConfig& cfg, std::uint32_t datagram_bytes,
                                     std::uint16_t responder_port, std::uint16_t sender_port,
                                     std::string* bind_failure) {
  if (bind_failure != nullptr) bind_failure->clear();
  LoadResponder responder;
  if (!responder.bind(kLoopbackHost, responder_port)) {
    note_bind_failure(bind_failure, kLoopbackHost, responder_port);
    return LoadResult{};
  }
  std::unique_ptr<UdpSocket> socket = make_udp_socket();
  if (!socket || !socket->bind(kLoopbackHost, sender_port)) {
    note_bind_failure(bind_failure, kLoopbackHost, sender_port);
    return LoadResult{};
  }
  ServingThread serving(responder);
  UdpLoopbackTransport transport(&responder, socket.get(), responder_port, datagram_bytes);
  LoadResult result = run_load_session(cfg, datagram_bytes, transport);
  serving.finish();
  return result;
}

LoadResult run_load_session_peer(const LoadConfig& cfg, std::uint32_t datagram_bytes, const std::string& host,
                                 std::uint16_t port, std::uint16_t sender_port, std::string* bind_failure) {
  std::string failure;
  LoadResult result = run_peer_session(cfg, datagram_bytes, host, port, sender_port, nullptr, &failure);
  if (bind_failure != nullptr) *bind_failure = failure;
  return result;
}

LoadResult run_load_bidir_endpoint(const LoadConfig& cfg, std::uint32_t datagram_bytes, std::uint16_t listen_port,
                                   const std::string& peer_host, std::uint16_t peer_port, std::uint16_t sender_port,
                                   std::vector<std::uint64_t>* received_seqs, std::string* received_b64,
                                   std::uint64_t* received_count, bool* received_capped, std::string* reordered_b64,
                                   std::string* duplicated_b64, bool initiate, std::uint32_t respond_seconds,
                                   std::string* bind_failure) {
  const InboundOutputs outputs{received_seqs, received_b64, received_count, received_capped, reordered_b64,
                               duplicated_b64};
  return run_endpoint(cfg, listen_port, outputs, initiate, respond_seconds, bind_failure,
                      [&](LoadResponder&, std::string* failure) {
                        return run_peer_session(cfg, datagram_bytes, peer_host, peer_port, sender_port, nullptr,
                                                failure);
                      });
}

LoadResult run_load_bidir_peer_endpoint(const LoadConfig& cfg, std::uint32_t datagram_bytes,
                                        std::uint16_t listen_port, std::uint16_t coordinator_port,
                                        std::uint16_t sender_port, std::uint32_t discovery_timeout_ms,
                                        std::vector<std::uint64_t>* received_seqs, std::string* received_b64,
                                        std::uint64_t* received_count, bool* received_capped,
                                        std::string* reordered_b64, std::string* duplicated_b64, bool initiate,
                                        std::uint32_t respond_seconds, std::string* bind_failure,
                                        std::string* coordinator) {
  if (coordinator != nullptr) coordinator->clear();
  const InboundOutputs outputs{received_seqs, received_b64, received_count, received_capped, reordered_b64,
                               duplicated_b64};
  return run_endpoint(cfg, listen_port, outputs, initiate, respond_seconds, bind_failure,
                      [&](LoadResponder& responder, std::string* failure) {
                        failure->clear();
                        const std::string found = discover_coordinator(responder, discovery_timeout_ms);
                        if (coordinator != nullptr) *coordinator = found;
                        if (found.empty()) return LoadResult{};
                        PeerAmplificationGate gate(responder);
                        return run_peer_session(cfg, datagram_bytes, found, coordinator_port, sender_port, &gate,
                                                failure);
                      });
}

}  // namespace vt
