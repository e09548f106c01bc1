// The probe loop against a scripted in-memory socket: what it sends, how it classifies what it
// receives, when it stops, and what it writes to the raw log.

#include "agent/probe_scheduler.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/probe_packet.hpp"
#include "agent/sample_writer.hpp"
#include "analytics/amplification_budget.hpp"
#include "analytics/clock.hpp"
#include "net/udp_socket.hpp"
#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using vt::MessageType;

constexpr std::uint32_t kLocalId = 7;
constexpr std::uint32_t kPeerId = 9;
const vt::SessionId kSession = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const vt::SessionId kOtherSession = {0xff, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::vector<std::uint8_t> datagram(MessageType type, const vt::SessionId& sid, std::uint32_t agent_id,
                                   std::uint32_t stream_id, std::uint64_t seq,
                                   std::size_t payload_bytes = 0, std::uint64_t send_mono_ns = 0) {
  vt::ProbePacket p;
  p.header.type = type;
  p.header.session_id = sid;
  p.header.agent_id = agent_id;
  p.header.stream_id = stream_id;
  p.header.seq = seq;
  p.header.send_mono_ns = send_mono_ns != 0 ? send_mono_ns : vt::Clock::steady_now_ns();
  p.header.send_unix_ns = vt::Clock::unix_now_ns();
  p.payload.assign(payload_bytes, 0x5a);
  return p.encode();
}

// A socket that keeps what the loop sends and hands it scripted datagrams. `on_recv` runs at the
// start of every receive and may queue datagrams; an empty queue sleeps for the timeout.
class FakeSocket : public vt::UdpSocket {
 public:
  struct Sent {
    vt::ProbePacket packet;
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t t_ns = 0;
  };
  struct Incoming {
    std::vector<std::uint8_t> bytes;
    std::string host = "10.1.2.3";
    std::uint16_t port = 4242;
  };

  std::vector<Sent> sent;
  std::deque<Incoming> inbox;
  std::function<void(FakeSocket&)> on_recv;
  std::function<bool(const vt::ProbePacket&)> fail_send;  // true: this send fails
  std::string error = "WSAError 111";
  int recv_calls = 0;

  bool bind(const std::string&, std::uint16_t) override { return true; }
  std::int64_t send_to(const std::uint8_t* data, std::uint64_t length, const std::string& host,
                       std::uint16_t port) override {
    Sent s;
    EXPECT_TRUE(vt::ProbePacket::decode(data, length, &s.packet));
    if (fail_send && fail_send(s.packet)) {
      last_error_ = error;
      return -1;
    }
    last_error_.clear();
    s.host = host;
    s.port = port;
    s.t_ns = vt::Clock::steady_now_ns();
    sent.push_back(std::move(s));
    return static_cast<std::int64_t>(length);
  }
  std::int64_t recv_from(std::uint8_t* buffer, std::uint64_t capacity, std::string* host,
                         std::uint16_t* port, std::int32_t timeout_ms) override {
    ++recv_calls;
    if (on_recv) on_recv(*this);
    if (inbox.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return -2;
    }
    Incoming in = std::move(inbox.front());
    inbox.pop_front();
    EXPECT_LE(in.bytes.size(), capacity);
    std::copy(in.bytes.begin(), in.bytes.end(), buffer);
    if (host) *host = in.host;
    if (port) *port = in.port;
    last_error_.clear();
    return static_cast<std::int64_t>(in.bytes.size());
  }
  std::int32_t set_recv_buffer_bytes(std::int32_t) override { return -1; }
  std::int32_t set_send_buffer_bytes(std::int32_t) override { return -1; }
  std::int32_t recv_buffer_bytes() const override { return -1; }
  std::int32_t send_buffer_bytes() const override { return -1; }
  std::string last_error() const override { return last_error_; }

  void push(std::vector<std::uint8_t> bytes) { inbox.push_back(Incoming{std::move(bytes)}); }

  std::vector<const vt::ProbePacket*> sent_of(MessageType type) const {
    std::vector<const vt::ProbePacket*> out;
    for (const auto& s : sent) {
      if (s.packet.header.type == type) out.push_back(&s.packet);
    }
    return out;
  }

 private:
  std::string last_error_;
};

vt::SessionConfig quick_config(std::uint32_t duration_sec, std::uint32_t timeout_ms) {
  vt::SessionConfig c;
  c.duration_sec = duration_sec;
  c.window_ms = 500;
  c.echo_interval_ms = 100;
  c.stream_interval_ms = 100;
  c.timeout_ms = timeout_ms;
  c.payload_sizes_bytes = {64};
  return c;
}

struct LoopRun {
  int result = -1;
  std::vector<json> records;
  std::uint64_t elapsed_ms = 0;

  std::vector<json> of(const std::string& sample_type) const {
    std::vector<json> out;
    for (const auto& r : records) {
      if (r.value("sample_type", "") == sample_type) out.push_back(r);
    }
    return out;
  }
};

// Runs the loop on `socket` with a writer of its own (and the peer's budget, when given) and reads
// back the raw log.
LoopRun run_loop(FakeSocket& socket, const vt::SessionConfig& config, vt::AmplificationBudget* budget = nullptr) {
  testsupport::TempDir dir;
  const std::string path = dir.file("raw.ndjson");
  LoopRun run;
  {
    vt::SampleWriter writer(path, 0, 0);
    EXPECT_TRUE(writer.open());
    vt::ProbeLoopOptions o;
    o.socket = &socket;
    o.writer = &writer;
    o.config = config;
    o.session_id = kSession;
    o.local_agent_id = kLocalId;
    o.peer_agent_id = kPeerId;
    o.peer_host = "10.9.9.9";
    o.peer_port = 5000;
    o.peer_budget = budget;
    const auto t0 = std::chrono::steady_clock::now();
    run.result = vt::run_probe_loop(o);
    run.elapsed_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::steady_clock::now() - t0)
                                                    .count());
  }
  for (const auto& line : testsupport::read_lines(path)) run.records.push_back(json::parse(line));
  return run;
}

// Every run ends with the transmit summary, the windows settled at the end, and the stream
// summary as the last line.
void expect_end_records(const LoopRun& run) {
  ASSERT_GE(run.records.size(), 2u);
  EXPECT_EQ(run.records.back().value("schema", ""), "vantorel.stream_summary.v1");
  std::size_t tx_index = run.records.size();
  for (std::size_t i = 0; i < run.records.size(); ++i) {
    if (run.records[i].value("sample_type", "") == "stream_tx_summary") {
      EXPECT_EQ(tx_index, run.records.size()) << "a second stream_tx_summary";
      tx_index = i;
    }
  }
  ASSERT_LT(tx_index, run.records.size());
  for (std::size_t i = tx_index + 1; i + 1 < run.records.size(); ++i) {
    EXPECT_EQ(run.records[i].value("sample_type", ""), "window_summary") << i;
  }
}

class ProbeLoop : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("VT_KEEP_RAW"); }
  void TearDown() override { ::unsetenv("VT_KEEP_RAW"); }
};

TEST_F(ProbeLoop, MissingSocketOrWriterReturnsTwoWithoutSending) {
  FakeSocket socket;
  testsupport::TempDir dir;
  vt::SampleWriter writer(dir.file("raw.ndjson"), 0, 0);
  ASSERT_TRUE(writer.open());
  vt::ProbeLoopOptions o;
  o.writer = &writer;
  EXPECT_EQ(vt::run_probe_loop(o), 2);
  o.writer = nullptr;
  o.socket = &socket;
  EXPECT_EQ(vt::run_probe_loop(o), 2);
  EXPECT_TRUE(socket.sent.empty());
  EXPECT_EQ(socket.recv_calls, 0);
  EXPECT_EQ(writer.bytes_written, 0u);
}

// The sending side over one second: packet contents, failed sends, echo round trips and expiry.
TEST_F(ProbeLoop, SendsEchoesAndStreamAndRecordsFailuresAndTimeouts) {
  ::setenv("VT_KEEP_RAW", "1", 1);
  FakeSocket socket;
  vt::SessionConfig config = quick_config(1, 100);
  config.echo_interval_ms = 50;
  config.payload_sizes_bytes = {64, 1400};  // only the first size is used

  bool probe5_failed = false;
  bool echo3_failed = false;
  socket.fail_send = [&](const vt::ProbePacket& p) {
    if (p.header.type == MessageType::StreamProbe && p.header.seq == 5 && !probe5_failed) {
      return probe5_failed = true;
    }
    if (p.header.type == MessageType::EchoRequest && p.header.seq == 3 && !echo3_failed) {
      return echo3_failed = true;
    }
    return false;
  };
  // Reflect every echo request at once with a 10 us dwell, except seq 2, whose reply only comes
  // once four more requests (200 ms, twice the timeout) have gone out.
  std::size_t reflected = 0;
  bool late_reply_sent = false;
  socket.on_recv = [&](FakeSocket& s) {
    const auto echoes = s.sent_of(MessageType::EchoRequest);
    for (; reflected < echoes.size(); ++reflected) {
      const vt::ProbePacket& req = *echoes[reflected];
      if (req.header.seq == 2) continue;
      vt::ProbePacket reply = req;
      reply.header.type = MessageType::EchoReply;
      reply.header.agent_id = kPeerId;
      vt::stamp_reflector_dwell(reply, 10000);
      s.push(reply.encode());
    }
    if (!late_reply_sent && echoes.size() >= 6) {
      late_reply_sent = true;
      s.push(datagram(MessageType::EchoReply, kSession, kPeerId, kLocalId + 1000, 2, 64));
    }
  };

  const LoopRun run = run_loop(socket, config);
  ASSERT_EQ(run.result, 0);
  ASSERT_TRUE(probe5_failed);
  ASSERT_TRUE(echo3_failed);
  ASSERT_TRUE(late_reply_sent);

  // Every probe goes to the peer with the first payload size and the filler pattern.
  for (const auto& s : socket.sent) {
    const auto& h = s.packet.header;
    ASSERT_TRUE(h.type == MessageType::EchoRequest || h.type == MessageType::StreamProbe);
    EXPECT_EQ(s.host, "10.9.9.9");
    EXPECT_EQ(s.port, 5000);
    EXPECT_EQ(h.session_id, kSession);
    EXPECT_EQ(h.agent_id, kLocalId);
    EXPECT_EQ(h.stream_id, h.type == MessageType::EchoRequest ? kLocalId + 1000 : kLocalId + 2000);
    EXPECT_EQ(h.flags, 0);
    ASSERT_EQ(s.packet.payload.size(), 64u);
    for (std::size_t i = 0; i < 64; ++i) {
      ASSERT_EQ(s.packet.payload[i], static_cast<std::uint8_t>((h.seq + i) & 0xff));
    }
  }

  // The failed probe's seq is sent again; the failed echo's seq is consumed.
  const auto probes = socket.sent_of(MessageType::StreamProbe);
  ASSERT_GE(probes.size(), 7u);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i]->header.seq, i + 1);
  const auto echoes = socket.sent_of(MessageType::EchoRequest);
  ASSERT_GE(echoes.size(), 8u);
  EXPECT_EQ(echoes[1]->header.seq, 2u);
  EXPECT_EQ(echoes[2]->header.seq, 4u);

  const auto errors = run.of("send_error");
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) {
    EXPECT_EQ(e["error"], "WSAError 111");
    EXPECT_EQ(e["peer_host"], "10.9.9.9");
    if (e["message_type"] == "stream_probe") {
      EXPECT_EQ(e["seq"], 5);
      EXPECT_EQ(e["stream_id"], kLocalId + 2000);
    } else {
      EXPECT_EQ(e["message_type"], "echo_request");
      EXPECT_EQ(e["seq"], 3);
    }
  }

  const auto tx = run.of("stream_tx_summary");
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0]["sent_count"], probes.size());
  EXPECT_EQ(tx[0]["stream_id"], kLocalId + 2000);

  // One scheduler_lag record per send attempt, failed ones included.
  EXPECT_EQ(run.of("scheduler_lag").size(), socket.sent.size() + 2);

  // Seq 2 expired (and its late reply was ignored); every other request got its round trip,
  // without the reflector's dwell.
  std::size_t replies = 0;
  std::size_t timeouts = 0;
  for (const auto& r : run.of("echo_rtt")) {
    if (r["timeout"] == true) {
      ++timeouts;
      EXPECT_EQ(r["seq"], 2);
      EXPECT_TRUE(r["rtt_ns"].is_null());
      EXPECT_EQ(r["peer_agent_id"], kPeerId);
      continue;
    }
    ++replies;
    EXPECT_NE(r["seq"], 2);
    EXPECT_EQ(r["peer_agent_id"], kPeerId);
    EXPECT_EQ(r["reflector_dwell_ns"], 10000);
    const auto total = r["rtt_total_ns"].get<std::uint64_t>();
    EXPECT_EQ(r["rtt_ns"].get<std::uint64_t>(), total > 10000 ? total - 10000 : 0);
    EXPECT_EQ(r["payload_size_bytes"], 64);
  }
  EXPECT_EQ(timeouts, 1u);
  EXPECT_EQ(replies + 1, echoes.size());
  EXPECT_EQ(run.records.back()["rtt_ms"]["sample_count"], replies);
  expect_end_records(run);
}

TEST_F(ProbeLoop, EmptyPayloadListSendsTwelveHundredBytes) {
  FakeSocket socket;
  vt::SessionConfig config = quick_config(1, 50);
  config.payload_sizes_bytes.clear();
  const LoopRun run = run_loop(socket, config);
  ASSERT_EQ(run.result, 0);
  ASSERT_FALSE(socket.sent.empty());
  for (const auto& s : socket.sent) EXPECT_EQ(s.packet.payload.size(), 1200u);
}

// Nothing is sent with a duration of 0; everything received is handled until the peer's stream
// has been quiet for 300 ms.
TEST_F(ProbeLoop, ReceivingSideClassifiesReflectsAndAnswersHellos) {
  ::setenv("VT_KEEP_RAW", "1", 1);
  FakeSocket socket;
  const std::uint32_t peer_stream = kPeerId + 2000;
  socket.push(datagram(MessageType::Hello, kSession, kPeerId, 0, 0));
  socket.push(datagram(MessageType::Hello, kOtherSession, kPeerId, 0, 0));
  for (const std::uint64_t seq : {1, 2, 4, 3, 3}) {
    socket.push(datagram(MessageType::StreamProbe, kSession, kPeerId, peer_stream, seq, 32));
  }
  socket.push(datagram(MessageType::StreamProbe, kOtherSession, kPeerId, peer_stream, 9, 32));
  socket.push(datagram(MessageType::EchoRequest, kSession, kPeerId, kPeerId + 1000, 77, 40, 123456789));
  socket.push(datagram(MessageType::EchoReply, kSession, kPeerId, kLocalId + 1000, 1, 64));
  socket.push(datagram(MessageType::HelloAck, kSession, kPeerId, 0, 0));
  socket.push(datagram(static_cast<MessageType>(99), kSession, kPeerId, 0, 0));
  socket.push({1, 2, 3});  // not a probe packet

  const LoopRun run = run_loop(socket, quick_config(0, 5000));
  ASSERT_EQ(run.result, 0);
  EXPECT_LT(run.elapsed_ms, 4000u);  // ended by the quiet stream, not by the 5 s drain

  // Replies only: one HelloAck (to the session's Hello) and one EchoReply.
  ASSERT_EQ(socket.sent.size(), 2u);
  const auto& ack = socket.sent[0];
  EXPECT_EQ(ack.packet.header.type, MessageType::HelloAck);
  EXPECT_EQ(ack.host, "10.1.2.3");
  EXPECT_EQ(ack.port, 4242);
  EXPECT_EQ(ack.packet.header.agent_id, kLocalId);
  EXPECT_EQ(ack.packet.header.session_id, kSession);
  EXPECT_TRUE(ack.packet.payload.empty());
  const auto& reply = socket.sent[1].packet;
  EXPECT_EQ(reply.header.type, MessageType::EchoReply);
  EXPECT_EQ(reply.header.stream_id, kPeerId + 1000);
  EXPECT_EQ(reply.header.seq, 77u);
  EXPECT_EQ(reply.header.send_mono_ns, 123456789u);
  EXPECT_EQ(reply.payload.size(), 40u);
  EXPECT_EQ(reply.header.flags & vt::kFlagReflectorDwell, vt::kFlagReflectorDwell);
  EXPECT_EQ(socket.sent[1].host, "10.1.2.3");

  // 1, 2, 4, 3, 3: the first 3 is reordered by 1, the second is a duplicate; the foreign
  // session's probe is not there.
  const auto rx = run.of("stream_rx");
  ASSERT_EQ(rx.size(), 5u);
  const std::uint64_t seqs[] = {1, 2, 4, 3, 3};
  const bool dup[] = {false, false, false, false, true};
  const bool reord[] = {false, false, false, true, false};
  const std::uint64_t depth[] = {0, 0, 0, 1, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(rx[i]["seq"], seqs[i]) << i;
    EXPECT_EQ(rx[i]["duplicate"], dup[i]) << i;
    EXPECT_EQ(rx[i]["reordered"], reord[i]) << i;
    EXPECT_EQ(rx[i]["reorder_depth"], depth[i]) << i;
    EXPECT_EQ(rx[i]["sender_agent_id"], kPeerId);
    EXPECT_EQ(rx[i]["receiver_agent_id"], kLocalId);
    EXPECT_EQ(rx[i]["stream_id"], peer_stream);
  }
  EXPECT_TRUE(run.of("echo_rtt").empty());  // the stray reply matched nothing

  const json& summary = run.records.back();
  EXPECT_EQ(summary["from_agent_id"], kPeerId);
  EXPECT_EQ(summary["to_agent_id"], kLocalId);
  EXPECT_EQ(summary["offered"], 4);
  EXPECT_EQ(summary["received"], 4);
  EXPECT_EQ(summary["duplicate_total"], 1);
  EXPECT_EQ(summary["reorder_total"], 1);
  EXPECT_EQ(summary["reorder_depth_max"], 1);
  EXPECT_EQ(run.of("stream_tx_summary").at(0)["sent_count"], 0);
  for (const auto& w : run.of("window_summary")) EXPECT_EQ(w["duration_ms"], 500);
  expect_end_records(run);
}

TEST_F(ProbeLoop, WithoutAnyProbeOnlyTheDeadlineEndsTheRun) {
  FakeSocket socket;
  const LoopRun run = run_loop(socket, quick_config(0, 200));
  ASSERT_EQ(run.result, 0);
  EXPECT_GE(run.elapsed_ms, 200u);
  EXPECT_TRUE(socket.sent.empty());
  ASSERT_EQ(run.records.size(), 2u);
  EXPECT_EQ(run.records[0]["sample_type"], "stream_tx_summary");
  EXPECT_EQ(run.records[1]["sample_type"], "stream_summary");
  EXPECT_EQ(run.records[1]["offered"], 0);
}

// The first Bye stops sending at once and moves the deadline to its arrival plus the timeout;
// a second Bye does not move it again.
TEST_F(ProbeLoop, ByeStopsSendingAndEndsTheRunWithinTheTimeout) {
  FakeSocket socket;
  std::uint64_t bye_ns = 0;
  std::uint64_t second_bye_ns = 0;
  socket.on_recv = [&](FakeSocket& s) {
    const std::uint64_t now = vt::Clock::steady_now_ns();
    if (bye_ns == 0 && s.sent_of(MessageType::StreamProbe).size() >= 5) {
      s.push(datagram(MessageType::Bye, kSession, kPeerId, 0, 0));
      bye_ns = now;
    } else if (bye_ns != 0 && second_bye_ns == 0 && now - bye_ns > 1500000000) {
      s.push(datagram(MessageType::Bye, kSession, kPeerId, 0, 0));
      second_bye_ns = now;
    }
  };
  const LoopRun run = run_loop(socket, quick_config(10, 2000));
  ASSERT_EQ(run.result, 0);
  ASSERT_NE(bye_ns, 0u);
  ASSERT_NE(second_bye_ns, 0u);
  for (const auto& s : socket.sent) EXPECT_LT(s.t_ns, bye_ns) << "sent after the Bye";
  // Ends 2 s after the first Bye (0.5 s after the second, which would have meant 2 s more).
  const std::uint64_t end_ns = vt::Clock::steady_now_ns();
  EXPECT_GE(end_ns - bye_ns, 2000000000u);
  EXPECT_LT(end_ns - second_bye_ns, 1800000000u);
  expect_end_records(run);
}

// An interval of 0 sends one packet of that kind in every pass, never more; an interval whose
// nanoseconds do not fit in 32 bits (4295 ms) still means one probe in a one-second run.
TEST_F(ProbeLoop, ZeroIntervalSendsOncePerPassAndLongIntervalsDoNotWrap) {
  FakeSocket socket;
  vt::SessionConfig config = quick_config(1, 50);
  config.echo_interval_ms = 0;
  config.stream_interval_ms = 4295;
  std::vector<std::size_t> echoes_at_recv;  // echo requests sent before each receive
  socket.on_recv = [&](FakeSocket& s) { echoes_at_recv.push_back(s.sent_of(MessageType::EchoRequest).size()); };
  const LoopRun run = run_loop(socket, config);
  ASSERT_EQ(run.result, 0);
  EXPECT_EQ(socket.sent_of(MessageType::StreamProbe).size(), 1u);
  // One echo per pass while sending (each pass receives once), then none.
  ASSERT_FALSE(echoes_at_recv.empty());
  EXPECT_EQ(echoes_at_recv.front(), 1u);
  bool stopped = false;
  for (std::size_t i = 1; i < echoes_at_recv.size(); ++i) {
    const std::size_t step = echoes_at_recv[i] - echoes_at_recv[i - 1];
    if (stopped) {
      EXPECT_EQ(step, 0u) << i;
    } else {
      EXPECT_LE(step, 1u) << i;
      stopped = step == 0;
    }
  }
  EXPECT_GE(socket.sent_of(MessageType::EchoRequest).size(), 10u);
  EXPECT_EQ(run.of("stream_tx_summary").at(0)["sent_count"], 1);
}

// After a pause of more than 5 s the overdue sends are skipped, not sent as a burst.
TEST_F(ProbeLoop, StallLongerThanFiveSecondsSkipsTheMissedSends) {
  FakeSocket socket;
  std::uint64_t stall_end_ns = 0;
  int calls_after_stall = 0;
  socket.on_recv = [&](FakeSocket& s) {
    if (stall_end_ns == 0 && s.recv_calls == 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5200));
      stall_end_ns = vt::Clock::steady_now_ns();
    } else if (stall_end_ns != 0 && ++calls_after_stall == 10) {
      s.push(datagram(MessageType::Bye, kSession, kPeerId, 0, 0));
    }
  };
  const LoopRun run = run_loop(socket, quick_config(30, 50));
  ASSERT_EQ(run.result, 0);
  ASSERT_NE(stall_end_ns, 0u);
  std::size_t echoes_after = 0;
  std::size_t probes_after = 0;
  for (const auto& s : socket.sent) {
    if (s.t_ns < stall_end_ns) continue;
    (s.packet.header.type == MessageType::EchoRequest ? echoes_after : probes_after) += 1;
  }
  // Ten passes of at most a few ms each: one send of each kind, then the schedule is met. Under
  // a slow machine the ten passes may stretch past one interval, never to 52.
  EXPECT_GE(echoes_after, 1u);
  EXPECT_LE(echoes_after, 3u);
  EXPECT_GE(probes_after, 1u);
  EXPECT_LE(probes_after, 3u);
}

TEST_F(ProbeLoop, KeepRawOnlyForOneTrueAndTrueCapitalised) {
  const struct {
    const char* value;  // nullptr: unset
    bool per_packet;
  } cases[] = {{nullptr, false}, {"0", false}, {"TRUE", false}, {"yes", false}, {"", false},
               {"1", true},      {"true", true}, {"True", true}};
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv("VT_KEEP_RAW", c.value, 1);
    } else {
      ::unsetenv("VT_KEEP_RAW");
    }
    FakeSocket socket;
    socket.push(datagram(MessageType::StreamProbe, kSession, kPeerId, kPeerId + 2000, 1, 8));
    const LoopRun run = run_loop(socket, quick_config(0, 100));
    ASSERT_EQ(run.result, 0);
    EXPECT_EQ(run.of("stream_rx").size(), c.per_packet ? 1u : 0u) << (c.value ? c.value : "unset");
    EXPECT_EQ(run.records.back()["received"], 1);
  }
}

TEST(RecentSeqWindow, ForgetsTheOldestSeqsBeyondItsCapacity) {
  vt::RecentSeqWindow w;
  EXPECT_EQ(w.capacity, 8192u);
  for (std::uint64_t s = 1; s <= 8193; ++s) w.insert(s);
  EXPECT_EQ(w.order.size(), 8192u);
  EXPECT_EQ(w.seen.size(), 8192u);
  EXPECT_FALSE(w.contains(1));
  EXPECT_TRUE(w.contains(2));
  EXPECT_TRUE(w.contains(8193));
  EXPECT_EQ(w.order.front(), 2u);
}

}  // namespace

// ----- bounds under a hostile peer -----

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of heap bytes in use (g++ ships no header declaring it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace bounds {

// Heap bytes the process has in use (the sanitizer's allocator keeps its own count).
std::uint64_t heap_in_use_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

vt::SessionConfig long_config(std::uint32_t timeout_ms) {
  vt::SessionConfig c = quick_config(60, timeout_ms);
  c.echo_interval_ms = 1000;
  c.stream_interval_ms = 1000;
  return c;
}

}  // namespace bounds

// The responder's loop with a budget: what goes to the peer never passes 16 x what came from the
// peer's address. A held-back probe keeps its seq and stays due (no send_error); once the peer
// pays for more, the overdue sends go out late, and their lag shows it.
TEST_F(ProbeLoop, BudgetBoundsWhatGoesToThePeerAndHeldBackSendsStayDue) {
  ::setenv("VT_KEEP_RAW", "1", 1);
  FakeSocket socket;
  vt::SessionConfig config = quick_config(2, 100);
  config.echo_interval_ms = 20;
  config.stream_interval_ms = 20;
  const std::uint64_t probe_bytes = vt::kProbeHeaderLen + 64;  // every probe of this run

  vt::AmplificationBudget budget(16);
  budget.on_received(probe_bytes);  // the opening packet: 16 probes' worth
  std::uint64_t received = probe_bytes;
  std::uint64_t sent_to_peer = 0;
  std::size_t checked = 0;
  std::uint64_t paid_at_ns = 0;
  socket.on_recv = [&](FakeSocket& s) {
    for (; checked < s.sent.size(); ++checked) {
      const auto& out = s.sent[checked];
      if (out.host != "10.9.9.9" || out.port != 5000) continue;
      sent_to_peer += probe_bytes;
      EXPECT_LE(sent_to_peer, 16 * received) << checked;
    }
    // 500 ms in, long after the first budget ran out, the peer asks for one echo reply: its
    // request pays for the reply and for 15 more probes.
    if (paid_at_ns == 0 && s.sent.size() >= 16 &&
        vt::Clock::steady_now_ns() - s.sent.front().t_ns > 500000000) {
      FakeSocket::Incoming in{datagram(MessageType::EchoRequest, kSession, kPeerId, kPeerId + 1000, 1, 64), "10.9.9.9", 5000};
      received += in.bytes.size();
      s.inbox.push_back(std::move(in));
      paid_at_ns = vt::Clock::steady_now_ns();
    }
  };
  const LoopRun run = run_loop(socket, config, &budget);
  ASSERT_EQ(run.result, 0);
  ASSERT_NE(paid_at_ns, 0u);
  EXPECT_EQ(socket.sent.size(), 32u);  // 16 + the reply and 15 more
  EXPECT_EQ(budget.sent_bytes(), 32 * probe_bytes);
  EXPECT_EQ(socket.sent_of(MessageType::EchoReply).size(), 1u);

  std::size_t lags = 0;
  std::uint64_t max_lag_ns = 0;
  for (const auto& r : run.records) {
    EXPECT_NE(r.value("sample_type", ""), "send_error");
    if (r.value("sample_type", "") == "scheduler_lag") {
      ++lags;
      max_lag_ns = std::max(max_lag_ns, r["lag_ns"].get<std::uint64_t>());
    }
  }
  EXPECT_EQ(lags, 31u) << "one lag record per send made, none for a held-back one";
  EXPECT_GT(max_lag_ns, 300000000u) << "the first send after the pause was late by the pause";
  const auto probes = socket.sent_of(MessageType::StreamProbe);
  for (std::size_t i = 0; i < probes.size(); ++i) EXPECT_EQ(probes[i]->header.seq, i + 1);
  const auto echoes = socket.sent_of(MessageType::EchoRequest);
  for (std::size_t i = 0; i < echoes.size(); ++i) EXPECT_EQ(echoes[i]->header.seq, i + 1);
}

// A peer that sends probes with 100,000 distinct stream ids: state is kept for the first 64, the
// rest are dropped before classification and leave no record, and the heap stays small.
TEST_F(ProbeLoop, StateIsKeptForAtMostSixtyFourStreamIds) {
  ::setenv("VT_KEEP_RAW", "1", 1);
  FakeSocket socket;
  constexpr std::uint32_t kStreams = 100000;
  std::uint32_t next_stream = 1;
  std::uint64_t heap_before = 0;
  std::uint64_t heap_after = 0;
  socket.on_recv = [&](FakeSocket& s) {
    if (next_stream == 1) heap_before = bounds::heap_in_use_bytes();
    if (next_stream <= kStreams) {
      s.push(datagram(MessageType::StreamProbe, kSession, kPeerId, next_stream++, 5, 8));
    } else if (next_stream == kStreams + 1) {
      heap_after = bounds::heap_in_use_bytes();
      s.push(datagram(MessageType::Bye, kSession, kPeerId, 0, 0));
      ++next_stream;
    }
  };
  const LoopRun run = run_loop(socket, bounds::long_config(100));
  ASSERT_EQ(run.result, 0);
  ASSERT_EQ(next_stream, kStreams + 2) << "the Bye came before every probe was handled";

  // Without the bound each stream id costs about a kilobyte (measured: 400 MB for 400,000).
  EXPECT_LT(heap_after - std::min(heap_after, heap_before), 8u * 1024 * 1024);
  const auto rx = run.of("stream_rx");
  ASSERT_EQ(rx.size(), vt::kMaxReceivedStreams);
  for (std::size_t i = 0; i < rx.size(); ++i) EXPECT_EQ(rx[i]["stream_id"], i + 1);
  EXPECT_EQ(run.records.back()["received"], 1) << "all streams feed one aggregator: seq 5 once, 63 duplicates";
}

// Echo interval 0 and the largest timeout: a request every pass, none ever expiring by time. The
// pending ones stay at 65,536: each further request expires the oldest at once, in its timeout
// form.
TEST_F(ProbeLoop, PendingEchoesStayWithinTheirBound) {
  ::setenv("VT_KEEP_RAW", "1", 1);
  FakeSocket socket;
  vt::SessionConfig config = bounds::long_config(4294967295u);
  config.echo_interval_ms = 0;
  config.payload_sizes_bytes = {16};
  constexpr std::size_t kBeyond = 100;
  const std::vector<std::uint8_t> junk = {1, 2, 3};  // keeps every pass from waiting 5 ms
  socket.push(datagram(MessageType::StreamProbe, kSession, kPeerId, kPeerId + 2000, 1, 8));
  bool bye_sent = false;
  socket.on_recv = [&](FakeSocket& s) {
    if (!bye_sent && s.sent.size() >= vt::kMaxPendingEchoes + kBeyond) {
      s.push(datagram(MessageType::Bye, kSession, kPeerId, 0, 0));  // ends the run 300 ms after the probe
      bye_sent = true;
    }
    if (s.inbox.empty()) s.push(junk);
  };
  const LoopRun run = run_loop(socket, config);
  ASSERT_EQ(run.result, 0);
  ASSERT_TRUE(bye_sent);
  const std::size_t requests = socket.sent_of(MessageType::EchoRequest).size();
  ASSERT_GT(requests, vt::kMaxPendingEchoes);

  const std::vector<json> timeouts = run.of("echo_rtt");
  ASSERT_EQ(timeouts.size(), requests - vt::kMaxPendingEchoes);
  for (std::size_t i = 0; i < timeouts.size(); ++i) {
    const json& t = timeouts[i];
    EXPECT_EQ(t["seq"], i + 1);
    EXPECT_EQ(t["timeout"], true);
    EXPECT_TRUE(t["rtt_ns"].is_null());
    EXPECT_TRUE(t["recv_mono_ns"].is_null());
    EXPECT_EQ(t["peer_agent_id"], kPeerId);
    EXPECT_EQ(t["payload_size_bytes"], 16);
  }
}
