/*
 * Tests the UDP load-level runner and its helpers. The runner is driven through a scripted socket
 * that records every send and replays queued replies. The file also checks the two-way RTT
 * formula, the RTT reservoir, the pending-send bookkeeping, and a real loopback run against the
 * responder. In FakeSocket, send_ok decides each send's result, and on_sent runs after each
 * successful send to queue replies that the runner then reads through recv_from. Each test
 * inspects the recorded sends and the returned UdpLevelResult. The loopback test binds both ends
 * on ports from a shared list and serves on a second thread until the run returns.
 */
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "load/load_packet.hpp"
#include "load/load_runner.hpp"
#include "load/twoway_rtt.hpp"
#include "load_test_ports.hpp"
#include "support/process.hpp"

namespace {

const std::string kTarget = "127.0.0.1";
// FakeSocket expects every send to go to this host and port, and queued datagrams come from them
// unless a test says otherwise.
constexpr std::uint16_t kTargetPort = 40001;
constexpr std::uint16_t kLevel = 12;

// A socket without a network: sends go to a script that decides their result and may queue
// replies; receives hand out the queued datagrams and time out at once when there are none.
class FakeSocket : public vt::UdpSocket {
 public:
  struct Datagram {
    std::vector<std::uint8_t> bytes;
    std::string host = kTarget;
    std::uint16_t port = kTargetPort;
  };
  struct Sent {
    vt::LoadPacket packet;
    std::uint64_t length;
    bool ok;
  };

  // Every send succeeds by default; tests replace this to script failures by packet kind or
  // attempt.
  std::function<bool(const vt::LoadPacket&)> send_ok = [](const vt::LoadPacket&) { return true; };
  // Called only after a successful send, with the socket itself, so a test can queue replies the
  // runner reads on its next receive.
  std::function<void(FakeSocket&, const vt::LoadPacket&)> on_sent;
  std::deque<Datagram> inbox;
  std::vector<Sent> sent;

  void queue(const vt::LoadPacket& p, const std::string& host = kTarget, std::uint16_t port = kTargetPort) {
    inbox.push_back(Datagram{vt::encode_load_packet(p), host, port});
  }

  bool bind(const std::string&, std::uint16_t) override { return true; }
  // Each outgoing datagram is decoded, so a bad encoding fails the test; a failed send is still
  // recorded and returns -1 instead of the length.
  std::int64_t send_to(const std::uint8_t* data, std::uint64_t length, const std::string& host,
                       std::uint16_t port) override {
    EXPECT_EQ(host, kTarget);
    EXPECT_EQ(port, kTargetPort);
    vt::LoadPacket p;
    EXPECT_TRUE(vt::decode_load_packet(data, length, &p));
    const bool ok = send_ok(p);
    sent.push_back(Sent{p, length, ok});
    if (ok && on_sent) on_sent(*this, p);
    return ok ? static_cast<std::int64_t>(length) : -1;
  }
  std::int64_t recv_from(std::uint8_t* buffer, std::uint64_t capacity, std::string* source_host,
                         std::uint16_t* source_port, std::int32_t) override {
    // An empty inbox returns -2 at once, whatever the timeout argument.
    if (inbox.empty()) return -2;
    Datagram d = std::move(inbox.front());
    inbox.pop_front();
    // A datagram longer than the buffer is cut to capacity and the rest is lost.
    const std::uint64_t n = std::min<std::uint64_t>(capacity, d.bytes.size());
    std::copy_n(d.bytes.begin(), n, buffer);
    if (source_host != nullptr) *source_host = d.host;
    if (source_port != nullptr) *source_port = d.port;
    return static_cast<std::int64_t>(n);
  }
  std::int32_t set_recv_buffer_bytes(std::int32_t) override { return 0; }
  std::int32_t set_send_buffer_bytes(std::int32_t) override { return 0; }
  std::int32_t recv_buffer_bytes() const override { return 0; }
  std::int32_t send_buffer_bytes() const override { return 0; }

  // Includes failed attempts as well, since `sent` records every call to send_to.
  std::vector<vt::LoadPacket> sent_of_kind(std::uint8_t kind) const {
    std::vector<vt::LoadPacket> out;
    for (const Sent& s : sent) {
      if (s.packet.kind == kind) out.push_back(s.packet);
    }
    return out;
  }
};

// A reply to `seq` of `level` carrying `count`, with no hold time at the responder.
vt::LoadPacket reply(std::uint64_t echo_seq, std::uint64_t count, std::uint16_t level = kLevel) {
  vt::LoadPacket r;
  r.kind = vt::kLoadKindReply;
  r.seq = echo_seq;
  r.echo_seq = echo_seq;
  r.level = level;
  r.count = count;
  // Equal receive and send stamps make the responder hold time zero.
  r.t_rx_ns = 1000;
  r.t_send_ns = 1000;
  return r;
}

// Fast enough that every packet is due at once.
vt::UdpLevelResult run(FakeSocket& s, std::uint64_t count, vt::SendGate* gate = nullptr) {
  // 100000 Mbps with 1200-byte datagrams; the zero and the optional gate pass straight through.
  return vt::run_load_level_udp(s, kTarget, kTargetPort, 100000.0, count, 1200, 0, kLevel, gate);
}

TEST(TwowayRtt, HoldTimeIsTakenOff) {
  struct Case {
    std::uint64_t t1, t4, t2, t3;
    bool ok;
    std::uint64_t rtt;
  };
  // First case: round trip 500-100 = 400 less hold 1100-1000 = 100 gives 300. Last case: round
  // trip 400 and hold 400 give 0 and still succeed.
  const Case cases[] = {
      {100, 500, 1000, 1100, true, 300},
      {100, 150, 1000, 1100, false, 0},  // hold 100 longer than the round trip 50
      {500, 100, 1000, 1100, false, 0},  // t4 < t1
      {100, 500, 1100, 1000, false, 0},  // t3 < t2
      {100, 500, 7, 407, true, 0},       // hold equal to the round trip
  };
  for (const Case& c : cases) {
    // Preset so the check can see that a rejected case leaves the output untouched.
    std::uint64_t rtt = 12345;
    EXPECT_EQ(vt::twoway_rtt_ns(c.t1, c.t4, c.t2, c.t3, &rtt), c.ok);
    EXPECT_EQ(rtt, c.ok ? c.rtt : 12345u);
    // The overload without an output pointer must agree on validity.
    EXPECT_EQ(vt::twoway_rtt_ns(c.t1, c.t4, c.t2, c.t3), c.ok);
  }
}

TEST(LevelRunner, CountZeroSendsOnlyTheFiveQueries) {
  FakeSocket s;
  const vt::UdpLevelResult r = run(s, 0);
  // Five count queries go out even when no data is sent, numbered from 1.
  ASSERT_EQ(s.sent.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(s.sent[i].packet.kind, vt::kLoadKindCountQuery);
    EXPECT_EQ(s.sent[i].packet.seq, i + 1);
    EXPECT_EQ(s.sent[i].packet.level, kLevel);
    EXPECT_EQ(s.sent[i].length, 50u);
  }
  EXPECT_EQ(r.sent, 0u);
  EXPECT_EQ(r.send_failures, 0u);
  EXPECT_EQ(r.send_elapsed_ms, 0u);
  EXPECT_FALSE(r.peer_count_known);
}

TEST(LevelRunner, DataPacketsThenQueries) {
  FakeSocket s;
  const vt::UdpLevelResult r = vt::run_load_level_udp(s, kTarget, kTargetPort, 100000.0, 3, 30, 0, kLevel);
  // Three data packets take seqs 1..3, and the five queries continue at 4..8.
  ASSERT_EQ(s.sent.size(), 8u);
  for (std::uint64_t i = 0; i < 8; ++i) {
    const vt::LoadPacket& p = s.sent[i].packet;
    EXPECT_EQ(p.seq, i + 1);
    EXPECT_EQ(p.kind, i < 3 ? vt::kLoadKindData : vt::kLoadKindCountQuery);
    EXPECT_EQ(s.sent[i].length, 50u);  // a datagram size up to 50 carries no padding
  }
  EXPECT_EQ(r.sent, 3u);

  FakeSocket padded;
  run(padded, 1);
  // 1200 bytes is the 50-byte unpadded packet plus 1150 bytes of padding.
  EXPECT_EQ(padded.sent[0].length, 1200u);
  EXPECT_EQ(padded.sent[0].packet.pad_len, 1150u);
}

TEST(LevelRunner, AlwaysFailingSendGivesEachPacketUpAfterFifty) {
  FakeSocket s;
  s.send_ok = [](const vt::LoadPacket&) { return false; };
  const vt::UdpLevelResult r = run(s, 3);
  EXPECT_EQ(r.sent, 0u);
  // Three packets times fifty attempts each gives 150 failures. Entries 0..49 are seq 1, so entry
  // 50 is seq 2's first attempt.
  EXPECT_EQ(r.send_failures, 150u);
  const auto data = s.sent_of_kind(vt::kLoadKindData);
  ASSERT_EQ(data.size(), 150u);
  EXPECT_EQ(data[49].seq, 1u);
  EXPECT_EQ(data[50].seq, 2u);
  EXPECT_EQ(data[149].seq, 3u);
  // The queries' own failures do not add to send_failures, which stays at the 150 data failures.
  EXPECT_EQ(s.sent_of_kind(vt::kLoadKindCountQuery).size(), 5u);  // failed too, not counted
}

TEST(LevelRunner, RetriedPacketKeepsItsNumberAndCountsOnceAsSent) {
  FakeSocket s;
  int failures_left = 3;
  // Non-data sends always succeed. The post-decrement fails data sends while the counter is 3, 2
  // and 1, so seq 1 fails three times and its fourth attempt (data[3]) succeeds.
  s.send_ok = [&](const vt::LoadPacket& p) { return p.kind != vt::kLoadKindData || failures_left-- <= 0; };
  const vt::UdpLevelResult r = run(s, 2);
  EXPECT_EQ(r.sent, 2u);
  EXPECT_EQ(r.send_failures, 3u);
  const auto data = s.sent_of_kind(vt::kLoadKindData);
  ASSERT_EQ(data.size(), 5u);
  EXPECT_EQ(data[3].seq, 1u);
  EXPECT_EQ(data[4].seq, 2u);
  // A retry is re-encoded with a new send time rather than resent as is.
  EXPECT_GT(data[3].t_send_ns, data[0].t_send_ns);  // built afresh
}

TEST(LevelRunner, RepliesCountsAndEchoes) {
  FakeSocket s;
  // Peer count ends at 8, the largest of 7, 8 and 5. The level-14 count of 1 is ignored. Seq 2's
  // replies come from the wrong address or port, so only 1, 3 and 4 are echoed.
  s.on_sent = [](FakeSocket& self, const vt::LoadPacket& p) {
    if (p.kind != vt::kLoadKindData) return;
    switch (p.seq) {
      case 1:
        self.queue(reply(0, 7));              // a count only
        self.queue(reply(1, 1, kLevel + 1));  // other level: echo matches, count ignored
        break;
      case 2:
        self.queue(reply(2, 9), "127.0.0.2");            // other address: dropped
        self.queue(reply(2, 9), kTarget, kTargetPort + 1);  // other port: dropped
        break;
      case 3: {
        vt::LoadPacket held = reply(3, 8);
        // A 60-second hold pushes the send stamp far past any measured round trip, so the RTT
        // formula rejects it.
        held.t_send_ns = held.t_rx_ns + 60'000'000'000ULL;  // held longer than any round trip
        self.queue(held);
        self.queue(reply(3, 8));  // second reply to the same packet
        break;
      }
      case 4:
        self.queue(reply(4, 5));  // a smaller count changes nothing
        self.queue(reply(99, 5));  // never sent
        break;
      default:
        break;
    }
  };
  const vt::UdpLevelResult r = run(s, 4);
  EXPECT_EQ(r.sent, 4u);
  EXPECT_TRUE(r.peer_count_known);
  EXPECT_EQ(r.peer_received_count, 8u);
  EXPECT_EQ(r.echoed.to_seqs(), (std::vector<std::uint64_t>{1, 3, 4}));
  // Seq 3's reply was held too long: echoed, but no sample; its second reply finds nothing.
  EXPECT_EQ(r.rtt_seqs, (std::vector<std::uint64_t>{1, 4}));
  ASSERT_EQ(r.rtt_ms.size(), 2u);
  for (const double ms : r.rtt_ms) EXPECT_GE(ms, 0.0);
}

TEST(LevelRunner, OtherLevelCountAloneLeavesTheCountUnknown) {
  FakeSocket s;
  s.on_sent = [](FakeSocket& self, const vt::LoadPacket& p) {
    // Count replies arrive only at another level, and echo_seq 0 matches no sent packet, so
    // neither count nor echo is recorded.
    if (p.kind == vt::kLoadKindCountQuery) self.queue(reply(0, 50, kLevel - 1));
  };
  const vt::UdpLevelResult r = run(s, 2);
  EXPECT_FALSE(r.peer_count_known);
  EXPECT_EQ(r.peer_received_count, 0u);
  EXPECT_EQ(r.echoed.count, 0u);
}

TEST(LevelRunner, PacesFromOneStartTime) {
  FakeSocket s;
  // 100 packets/s of 1266 bytes on the wire: packet 5 is due 40 ms after the start.
  const double mbps = 100.0 * 1266 * 8 / 1e6;
  // This works out to about 1.0128 Mbps. Packets paced 10 ms apart from one start time put the
  // fifth at 40 ms or later.
  const vt::UdpLevelResult r = vt::run_load_level_udp(s, kTarget, kTargetPort, mbps, 5, 1200, 0, kLevel);
  EXPECT_EQ(r.sent, 5u);
  EXPECT_GE(r.send_elapsed_ms, 40u);
}

// Allows a fixed number of bytes.
class ByteBudget : public vt::SendGate {
 public:
  explicit ByteBudget(std::uint64_t bytes) : left(bytes) {}
  // A request is granted only if it fits whole; a refusal leaves the budget unchanged.
  bool allow(std::uint64_t bytes) override {
    if (bytes > left) return false;
    left -= bytes;
    return true;
  }
  std::uint64_t left;
};

TEST(LevelRunner, GateHoldsPacketsBackAsFailedSends) {
  FakeSocket s;
  // 3700 bytes: three 1200-byte data packets use 3600 and refuse the other seven. The 100 left
  // admit two 50-byte queries.
  ByteBudget budget(3 * 1200 + 2 * 50);
  const vt::UdpLevelResult r = run(s, 10, &budget);
  EXPECT_EQ(r.sent, 3u);
  EXPECT_EQ(r.send_failures, 7u);  // one per held-back packet, no retries
  EXPECT_EQ(s.sent_of_kind(vt::kLoadKindData).size(), 3u);
  const auto queries = s.sent_of_kind(vt::kLoadKindCountQuery);
  ASSERT_EQ(queries.size(), 2u);
  // Held-back data packets still used seqs 1..10, so the first query is 11.
  EXPECT_EQ(queries[0].seq, 11u);
}

TEST(LevelRunner, FeedsTheLiveSink) {
  testsupport::TempDir dir;
  vt::LoadLiveSink sink(dir.file("live.ndjson"));
  sink.start();
  vt::set_load_live_sink(&sink);
  FakeSocket s;
  s.on_sent = [](FakeSocket& self, const vt::LoadPacket& p) {
    if (p.kind == vt::kLoadKindCountQuery) self.queue(reply(0, 3));
  };
  // Four packets sent and a peer count of 3 make the 25% loss checked on the last line.
  run(s, 4);
  vt::set_load_live_sink(nullptr);
  sink.stop();
  const auto lines = testsupport::read_lines(dir.file("live.ndjson"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("\"loss_pct\":25}"), std::string::npos) << lines.back();
}

TEST(RttReservoir, KeepsAUniformSampleOfFiftyThousand) {
  auto fill = [](std::uint16_t level) {
    vt::RttReservoir reservoir(level);
    std::vector<double> rtt;
    std::vector<std::uint64_t> seqs;
    // Sample i has RTT i/1000 and seq i, so each kept RTT can be checked against its seq.
    for (std::uint64_t i = 1; i <= 120000; ++i) reservoir.offer(static_cast<double>(i) / 1000.0, i, rtt, seqs);
    EXPECT_EQ(rtt.size(), 50000u);
    EXPECT_EQ(seqs.size(), 50000u);
    for (std::size_t k = 0; k < seqs.size(); ++k) EXPECT_EQ(rtt[k], static_cast<double>(seqs[k]) / 1000.0);
    return seqs;
  };
  const auto a = fill(kLevel);
  // The same level reproduces the same selection and another level changes it, so the draws depend
  // on the level.
  EXPECT_EQ(fill(kLevel), a);
  EXPECT_NE(fill(kLevel + 1), a);
  // Every sample had the same chance: about 70,000 / 120,000 of the kept ones came after the
  // first 50,000.
  const auto late = std::count_if(a.begin(), a.end(), [](std::uint64_t s) { return s > 50000; });
  EXPECT_NEAR(static_cast<double>(late) / 50000.0, 70000.0 / 120000.0, 0.01);

  vt::RttReservoir r(0);
  // draw_below(n) stays in [0, n), so n of 1 can only give 0.
  for (int i = 0; i < 1000; ++i) EXPECT_LT(r.draw_below(3), 3u);
  EXPECT_EQ(r.draw_below(1), 0u);
}

TEST(PendingSends, MatchesAMapWithABoundedSendOrderQueue) {
  // The literal bookkeeping: a map of pending packets and a queue of send order whose oldest
  // entries leave the map once it holds more than 200,000.
  std::unordered_map<std::uint64_t, std::uint64_t> map;
  std::deque<std::uint64_t> queue;
  vt::PendingSends pending;
  std::mt19937_64 rng(99);
  std::uint64_t seq = 0;
  for (int step = 0; step < 600000; ++step) {
    // About one step in fifty skips up to four numbers, as when packets are given up.
    seq += 1 + (rng() % 50 == 0 ? rng() % 5 : 0);  // a given-up packet now and then
    pending.push(seq, seq * 3);
    map[seq] = seq * 3;
    queue.push_back(seq);
    // The model drops the oldest send once the queue exceeds kCapacity, which PendingSends must
    // match exactly.
    while (queue.size() > vt::PendingSends::kCapacity) {
      map.erase(queue.front());
      queue.pop_front();
    }
    if (rng() % 4 == 0) {
      // A reply to a recent, an old, a far too old or a never-sent number.
      const std::uint64_t back = rng() % 4 == 0 ? rng() % 300000 : rng() % 100;
      const std::uint64_t asked = back < seq ? seq - back : 0;
      std::uint64_t got = 0;
      const auto it = map.find(asked);
      const bool expected = it != map.end();
      // A found entry is erased from the model, so a second reply to the same number must miss in
      // PendingSends too.
      ASSERT_EQ(pending.take(asked, &got), expected) << asked;
      if (expected) {
        ASSERT_EQ(got, it->second);
        map.erase(it);
      }
    }
  }
}

TEST(LevelRunnerOnLoopback, TwoMbpsLevelAgainstTheResponder) {
  vt::LoadResponder responder;
  // first_bindable tries the listed ports in turn and gives 0 if none binds.
  const std::uint16_t responder_port = loadtest::first_bindable(
      loadtest::kRunnerPorts, [&](std::uint16_t p) { return responder.bind("127.0.0.1", p); });
  ASSERT_NE(responder_port, 0);
  auto socket = vt::make_udp_socket();
  ASSERT_NE(loadtest::first_bindable(loadtest::kRunnerPorts,
                                     [&](std::uint16_t p) { return socket->bind("127.0.0.1", p); }),
            0);
  std::atomic<bool> stop{false};
  // The responder serves on its own thread until `stop` is set after the run returns.
  std::thread serving([&] { responder.serve(stop); });
  const vt::UdpLevelResult r =
      vt::run_load_level_udp(*socket, "127.0.0.1", responder_port, 2.0, 200, 1200, 150, 3);
  stop.store(true);
  serving.join();

  EXPECT_EQ(r.sent, 200u);
  EXPECT_EQ(r.send_failures, 0u);
  EXPECT_TRUE(r.peer_count_known);
  EXPECT_EQ(r.peer_received_count, 200u);
  EXPECT_EQ(responder.received_count_for_level(3), 200u);
  // 198 packets/s: about a second of sending; replies come at most every 5 ms.
  EXPECT_GE(r.send_elapsed_ms, 990u);
  EXPECT_GT(r.echoed.count, 0u);
  EXPECT_EQ(r.rtt_ms.size(), r.rtt_seqs.size());
  // On loopback every echoed packet also yields an RTT sample.
  EXPECT_EQ(r.rtt_ms.size(), r.echoed.count);
}

}  // namespace
