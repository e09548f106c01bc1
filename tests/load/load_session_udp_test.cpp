#include "load/load_session_udp.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/clock.hpp"
#include "load/load_packet.hpp"
#include "load/load_runner.hpp"
#include "load_test_ports.hpp"
#include "net/udp_socket.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using loadtest::PortRange;

// Ranges of the session block, one per test, so that tests running at the same time never
// reach for the same port.
constexpr PortRange kLoopbackRange{24724, 24729};
constexpr PortRange kHeldRange{24730, 24733};
constexpr PortRange kSilentPeerRange{24734, 24736};
constexpr PortRange kPairRange{24737, 24742};
constexpr PortRange kDrainRange{24743, 24745};
constexpr PortRange kForgedRange{24746, 24749};
// Beyond the load core block, which is full.
constexpr PortRange kNoCoordinatorRange{24660, 24662};

// Ladder 1, 2, 4 Mbps, 200 ms levels, a 1 s working run, no refinement.
vt::LoadConfig short_config() {
  vt::LoadConfig c;
  c.start_mbps = 1.0;
  c.max_mbps = 4.0;
  c.ramp_factor = 2.0;
  c.level_dwell_ms = 200;
  c.work_duration_ms = 1000;
  c.work_mode = 0;
  c.timeline_window_ms = 500;
  c.refine_iters = 0;
  return c;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// `n` ports of `range` that nobody holds right now, or an empty list.
std::vector<std::uint16_t> free_ports(PortRange range, std::size_t n) {
  std::vector<std::uint16_t> ports;
  std::vector<std::unique_ptr<vt::UdpSocket>> probes;
  for (std::uint32_t p = range.first; p <= range.last && ports.size() < n; ++p) {
    auto probe = vt::make_udp_socket();
    if (probe->bind("0.0.0.0", static_cast<std::uint16_t>(p))) {
      ports.push_back(static_cast<std::uint16_t>(p));
      probes.push_back(std::move(probe));
    }
  }
  if (ports.size() < n) ports.clear();
  return ports;
}

bool is_empty_result(const vt::LoadResult& r) {
  return r.ramp.empty() && r.backoff_trace.empty() && r.refine_probes.empty() && r.working_timeline.empty() &&
         r.offered_count == 0 && r.received.count == 0 && r.datagram_bytes == 0 && r.l1_overhead_bytes == 66 &&
         !r.knee.found && r.knee.capacity_mbps == 0.0;
}

void send_data(vt::UdpSocket& s, std::uint16_t port, std::uint16_t level, std::uint64_t seq) {
  vt::LoadPacket p;
  p.kind = vt::kLoadKindData;
  p.level = level;
  p.seq = seq;
  p.t_send_ns = vt::Clock::steady_now_ns();
  const auto bytes = vt::encode_load_packet(p);
  s.send_to(bytes.data(), bytes.size(), "127.0.0.1", port);
}

TEST(LoopbackSession, CompleteResult) {
  vt::LoadResult r;
  std::string failure = "unset";
  for (std::uint32_t p = kLoopbackRange.first; p < kLoopbackRange.last; p += 2) {
    r = vt::run_load_session_loopback(short_config(), 1200, static_cast<std::uint16_t>(p),
                                      static_cast<std::uint16_t>(p + 1), &failure);
    if (failure.empty()) break;
  }
  ASSERT_EQ(failure, "") << "no free port pair";
  ASSERT_FALSE(r.ramp.empty());
  EXPECT_LE(r.ramp.size(), 3u);
  EXPECT_EQ(r.ramp[0].offered_mbps, 1.0);
  for (const auto& level : r.ramp) EXPECT_FALSE(level.indeterminate);
  EXPECT_GT(r.knee.capacity_mbps, 0.0);
  ASSERT_GE(r.backoff_trace.size(), 2u);
  EXPECT_EQ(r.backoff_trace.front().phase, "initial");
  EXPECT_EQ(r.backoff_trace.back().phase, "final");
  EXPECT_GT(r.offered_count, 0u);
  EXPECT_GT(r.received.count, 0u);
  EXPECT_GT(r.working_level.delivered_mbps, 0.0);
  EXPECT_EQ(r.working_timeline.size(), 2u);
  EXPECT_EQ(r.timeline_duration_ms, 1000u);
  EXPECT_EQ(r.datagram_bytes, 1200u);
  EXPECT_FALSE(r.rtt_ms.empty());
  EXPECT_EQ(r.rtt_ms.size(), r.rtt_seqs.size());
}

TEST(SessionSetUp, PortHeldByAnotherSocketGivesTheEmptyResultAndNamesTheAddress) {
  const auto ports = free_ports(kHeldRange, 3);
  ASSERT_EQ(ports.size(), 3u) << "no free ports";
  auto holder = vt::make_udp_socket();
  ASSERT_TRUE(holder->bind("127.0.0.1", ports[0]));
  const std::string held = "127.0.0.1:" + std::to_string(ports[0]);
  const std::string held_any = "0.0.0.0:" + std::to_string(ports[0]);

  struct Case {
    std::string name;
    std::function<vt::LoadResult(std::string*)> run;
    std::string failure;
  };
  const vt::LoadConfig cfg = short_config();
  const std::vector<Case> cases = {
      {"loopback responder port", [&](std::string* f) { return vt::run_load_session_loopback(cfg, 1200, ports[0], ports[1], f); }, held},
      {"loopback sender port", [&](std::string* f) { return vt::run_load_session_loopback(cfg, 1200, ports[1], ports[0], f); }, held},
      {"peer sender port", [&](std::string* f) { return vt::run_load_session_peer(cfg, 1200, "127.0.0.1", ports[1], ports[0], f); }, held_any},
      {"coordinator listen port", [&](std::string* f) {
         return vt::run_load_bidir_endpoint(cfg, 1200, ports[0], "127.0.0.1", ports[1], ports[2], nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, true, 0, f);
       }, held_any},
      {"coordinator sender port", [&](std::string* f) {
         return vt::run_load_bidir_endpoint(cfg, 1200, ports[1], "127.0.0.1", ports[2], ports[0], nullptr, nullptr,
                                            nullptr, nullptr, nullptr, nullptr, true, 0, f);
       }, held_any},
      {"peer listen port", [&](std::string* f) {
         return vt::run_load_bidir_peer_endpoint(cfg, 1200, ports[0], ports[1], ports[2], 100, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, true, 0, f);
       }, held_any},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string failure = "unset";
    const auto t0 = Clock::now();
    const vt::LoadResult r = c.run(&failure);
    EXPECT_LT(seconds_since(t0), 1.0);  // no level was run
    EXPECT_TRUE(is_empty_result(r));
    EXPECT_EQ(failure, c.failure);
  }

  // The outputs of a coordinator whose responder cannot bind stay as they were.
  std::string b64 = "before";
  std::uint64_t count = 77;
  vt::run_load_bidir_endpoint(cfg, 1200, ports[0], "127.0.0.1", ports[1], ports[2], nullptr, &b64, &count, nullptr,
                              nullptr, nullptr, false, 0);
  EXPECT_EQ(b64, "before");
  EXPECT_EQ(count, 77u);
}

TEST(PeerSession, NothingBehindThePortGivesIndeterminateLevels) {
  vt::LoadResult r;
  std::string failure = "unset";
  for (std::uint32_t p = kSilentPeerRange.first; p <= kSilentPeerRange.last && !failure.empty(); ++p) {
    r = vt::run_load_session_peer(short_config(), 1200, "127.0.0.1", loadtest::kSilentPort,
                                  static_cast<std::uint16_t>(p), &failure);
  }
  ASSERT_EQ(failure, "") << "no free sender port";
  ASSERT_EQ(r.ramp.size(), 3u);
  for (const auto& level : r.ramp) {
    EXPECT_TRUE(level.indeterminate);
    EXPECT_EQ(level.local_send_failures, 0u);
  }
  EXPECT_FALSE(r.knee.found);
  EXPECT_EQ(r.knee.capacity_mbps, 0.0);
  EXPECT_EQ(r.backoff_trace.back().phase, "final");
  EXPECT_TRUE(r.working_level.indeterminate);  // the final run got nothing back
}

TEST(TwoWay, PairInOneProcessRecordsBothDirections) {
  const auto ports = free_ports(kPairRange, 4);
  ASSERT_EQ(ports.size(), 4u) << "no free ports";
  const std::uint16_t a_listen = ports[0], a_send = ports[1], b_listen = ports[2], b_send = ports[3];
  const vt::LoadConfig cfg = short_config();

  struct Side {
    vt::LoadResult result;
    std::string received_b64, reordered_b64, duplicated_b64, failure = "unset", coordinator = "unset";
    std::uint64_t count = 0;
    bool capped = true;
  };
  Side a, b;
  std::thread peer([&] {
    b.result = vt::run_load_bidir_peer_endpoint(cfg, 1200, b_listen, a_listen, b_send, 5000, nullptr,
                                                &b.received_b64, &b.count, &b.capped, &b.reordered_b64,
                                                &b.duplicated_b64, true, 0, &b.failure, &b.coordinator);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the peer's responder is up
  a.result = vt::run_load_bidir_endpoint(cfg, 1200, a_listen, "127.0.0.1", b_listen, a_send, nullptr,
                                         &a.received_b64, &a.count, &a.capped, &a.reordered_b64, &a.duplicated_b64,
                                         true, 0, &a.failure);
  peer.join();

  for (Side* side : {&a, &b}) {
    SCOPED_TRACE(side == &a ? "coordinator" : "peer");
    EXPECT_EQ(side->failure, "");
    EXPECT_GT(side->count, 0u);
    EXPECT_FALSE(side->capped);
    EXPECT_FALSE(side->received_b64.empty());
    ASSERT_FALSE(side->result.ramp.empty());
    EXPECT_EQ(side->result.backoff_trace.back().phase, "final");
    // A real pair never meets the peer's sending budget: no level failed to send.
    for (const auto& level : side->result.ramp) EXPECT_EQ(level.local_send_failures, 0u);
    EXPECT_EQ(side->result.working_level.local_send_failures, 0u);
    EXPECT_FALSE(side->result.working_level.indeterminate);
  }
  EXPECT_EQ(b.coordinator, "127.0.0.1");
}

// An initiating peer that no coordinator reaches runs no session and says so through its
// coordinator output; its responder still drains and fills the inbound outputs.
TEST(TwoWay, PeerWithoutCoordinatorRunsNoSession) {
  const auto ports = free_ports(kNoCoordinatorRange, 2);
  ASSERT_EQ(ports.size(), 2u) << "no free ports";
  std::string coordinator = "unset", b64 = "before", failure = "unset";
  std::uint64_t count = 99;
  const vt::LoadResult r = vt::run_load_bidir_peer_endpoint(short_config(), 1200, ports[0], 1, ports[1], 100, nullptr,
                                                            &b64, &count, nullptr, nullptr, nullptr, true, 0,
                                                            &failure, &coordinator);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(coordinator, "");
  EXPECT_TRUE(is_empty_result(r));
  EXPECT_EQ(b64, "");
  EXPECT_EQ(count, 0u);
}

TEST(TwoWay, DrainWaitsForASideStillSendingOtherLevels) {
  const auto ports = free_ports(kDrainRange, 1);
  ASSERT_EQ(ports.size(), 1u) << "no free port";
  std::atomic<bool> stop{false};
  // The other side: still busy with level 5 for 3.5 s, never reaching its final run.
  std::thread other([&] {
    auto s = vt::make_udp_socket();
    s->bind("127.0.0.1", 0);
    const auto t0 = Clock::now();
    for (std::uint64_t seq = 1; seconds_since(t0) < 3.5 && !stop.load(); ++seq) {
      send_data(*s, ports[0], 5, seq);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string b64 = "before";
  std::uint64_t count = 99;
  const auto t0 = Clock::now();
  vt::run_load_bidir_endpoint(short_config(), 1200, ports[0], "127.0.0.1", 1, 1, nullptr, &b64, &count, nullptr,
                              nullptr, nullptr, false, 0);
  const double waited = seconds_since(t0);
  stop.store(true);
  other.join();
  // About 3 s after the last packet at 3.5 s, not 3 s after the drain began.
  EXPECT_GT(waited, 6.0);
  EXPECT_LT(waited, 9.0);
  EXPECT_EQ(b64, "");
  EXPECT_EQ(count, 0u);
}

// Bytes of the datagrams `s` receives until nothing more comes for 100 ms.
std::uint64_t bytes_until_quiet(vt::UdpSocket& s) {
  std::uint8_t buffer[2048];
  std::uint64_t total = 0;
  for (;;) {
    const std::int64_t n = s.recv_from(buffer, sizeof buffer, nullptr, nullptr, 100);
    if (n <= 0) return total;
    total += static_cast<std::uint64_t>(n);
  }
}

// Whether a load packet reaches `s` within `timeout_ms`.
bool answered(vt::UdpSocket& s, std::int32_t timeout_ms) {
  std::uint8_t buffer[2048];
  const std::int64_t n = s.recv_from(buffer, sizeof buffer, nullptr, nullptr, timeout_ms);
  return n > 0 && vt::decode_load_packet(buffer, static_cast<std::uint64_t>(n), nullptr);
}

TEST(TwoWay, ForgedDiscoveryGetsAtMost256TimesItsBytes) {
  const auto ports = free_ports(kForgedRange, 3);
  ASSERT_EQ(ports.size(), 3u) << "no free ports";
  const std::uint16_t peer_listen = ports[0], peer_send = ports[1], victim_port = ports[2];

  // The third host: it answers whoever loads it, but never speaks to the peer's responder.
  vt::LoadResponder victim;
  ASSERT_TRUE(victim.bind("127.0.0.1", victim_port));
  std::atomic<bool> stop{false};
  std::thread serving([&] { victim.serve(stop); });

  vt::LoadResult r;
  std::thread peer([&] {
    r = vt::run_load_bidir_peer_endpoint(short_config(), 1200, peer_listen, victim_port, peer_send, 10000, nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, true, 0);
  });
  // The peer's responder serves once it answers a data packet from 127.0.0.2, an address that
  // the forged packets below then take its place from.
  auto prober = vt::make_udp_socket();
  EXPECT_TRUE(prober->bind("127.0.0.2", 0));
  bool peer_serves = false;
  for (int attempt = 0; attempt < 25 && !peer_serves; ++attempt) {
    send_data(*prober, peer_listen, 1, 1);
    peer_serves = answered(*prober, 200);
  }
  EXPECT_TRUE(peer_serves);
  // Eight 50-byte data packets make the peer take 127.0.0.1 for its coordinator; the first comes
  // more than 5 ms after the prober's reply, so it is answered.
  auto forger = vt::make_udp_socket();
  EXPECT_TRUE(forger->bind("127.0.0.1", 0));
  for (std::uint64_t seq = 1; seq <= 8; ++seq) {
    std::this_thread::sleep_for(std::chrono::milliseconds(6));
    send_data(*forger, peer_listen, 1, seq);
  }
  peer.join();

  // The victim has taken everything the peer sent once it answers a count query sent behind it.
  auto witness = vt::make_udp_socket();
  EXPECT_TRUE(witness->bind("127.0.0.1", 0));
  vt::LoadPacket query;
  query.kind = vt::kLoadKindCountQuery;
  query.level = 1;
  query.seq = 1;
  const auto query_bytes = vt::encode_load_packet(query);
  witness->send_to(query_bytes.data(), query_bytes.size(), "127.0.0.1", victim_port);
  EXPECT_TRUE(answered(*witness, 2000));
  stop.store(true);
  serving.join();

  // All that reached the forged address: the load and count queries at the victim, and the
  // replies of the peer's responder to the forged packets.
  const std::uint64_t load_bytes = victim.peer_budget.received_bytes() - query_bytes.size();
  const std::uint64_t reply_bytes = bytes_until_quiet(*forger);
  EXPECT_GT(load_bytes, 0u);
  EXPECT_GT(reply_bytes, 0u);
  EXPECT_LE(load_bytes + reply_bytes, 256u * 8u * 50u);
  ASSERT_FALSE(r.ramp.empty());
  std::uint64_t held_back = r.working_level.local_send_failures;
  for (const auto& level : r.ramp) held_back += level.local_send_failures;
  EXPECT_GT(held_back, 0u);
  EXPECT_TRUE(r.working_level.sender_limited);
}

}  // namespace
