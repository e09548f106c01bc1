// Two tolvix-agent processes, or one against a socket the test drives, on 127.0.0.1 with short
// runs; and the settings a responder takes from a Hello payload.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/probe_packet.hpp"
#include "agent/responder.hpp"
#include "analytics/clock.hpp"
#include "net/udp_socket.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;
using vt::MessageType;
using namespace std::chrono_literals;

std::string agent() { return testsupport::bin_path("tolvix-agent"); }

// Fixed ports of this file: each test draws from its own block of kPortBlock ports (tests run in
// parallel), skipping ports that something else holds. The blocks lie below the range the system
// hands out to sockets bound to port 0.
constexpr int kPortBlock = 4;
constexpr int kPortsPair = 24620;
constexpr int kPortsLate = 24624;
constexpr int kPortsHostile = 24628;
constexpr int kPortsHostileHello[] = {24632, 24636, 24640};
constexpr int kPortsHandshake = 24644;
constexpr int kPortsForgedHello = 24820;
constexpr int kPortsRelayedResponder = 24824;
constexpr int kPortsRelay = 24828;

const char* const kNoAckLine =
    "tolvix-agent: no HelloAck from 127.0.0.1:%d after retries; proceeding best-effort (run may be "
    "degenerate if the responder never started)\n";
const char* const kAdoptLine =
    "tolvix-agent: no Hello seen (responder started after the initiator's handshake window?); "
    "adopting the session from a live probe packet\n";

std::string no_ack_line(int port) {
  char buf[256];
  std::snprintf(buf, sizeof buf, kNoAckLine, port);
  return buf;
}


using testsupport::udp_port_bound;

// Starts a responder on 127.0.0.1 at the first port of the block that it binds; null when none.
std::unique_ptr<Process> start_responder(int first_port, const std::vector<std::string>& args,
                                         const std::filesystem::path& dir, int* port,
                                         const std::map<std::string, std::string>& env = {}) {
  for (int candidate = first_port; candidate < first_port + kPortBlock; ++candidate) {
    if (udp_port_bound(candidate)) continue;
    std::vector<std::string> argv = {"responder", "--listen", "127.0.0.1:" + std::to_string(candidate)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = std::make_unique<Process>(agent(), argv, dir, env);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!p->has_exited() && !udp_port_bound(candidate) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!p->has_exited() && udp_port_bound(candidate)) {
      *port = candidate;
      return p;
    }
    p->wait(std::chrono::seconds(1));
  }
  ADD_FAILURE() << "no port of " << first_port << ".. could be bound";
  return nullptr;
}

std::vector<json> read_log(const std::string& path) {
  std::vector<json> out;
  for (const auto& line : testsupport::read_lines(path)) out.push_back(json::parse(line));
  return out;
}

std::vector<json> of_type(const std::vector<json>& log, const std::string& sample_type) {
  std::vector<json> out;
  for (const auto& r : log) {
    if (r.value("sample_type", "") == sample_type) out.push_back(r);
  }
  return out;
}

struct InitiatorSettings {
  int peer_port = 0;
  std::string raw_log;
  int duration_sec = 2;
  int window_ms = 500;
  int interval_ms = 20;
  int timeout_ms = 500;
};

std::string write_config(const TempDir& dir, const InitiatorSettings& s) {
  json doc = {
      {"schema", "vantorel.session_config.v1"},
      {"session_name", "e2e"},
      {"duration_sec", s.duration_sec},
      {"window_ms", s.window_ms},
      {"local_agent", {{"id", 1}, {"name", "a"}, {"listen_ip", "127.0.0.1"}, {"listen_port", 0}}},
      {"peer_agent", {{"id", 2}, {"name", "b"}, {"host", "127.0.0.1"}, {"port", s.peer_port}}},
      {"probe",
       {{"echo_interval_ms", s.interval_ms},
        {"stream_interval_ms", s.interval_ms},
        {"timeout_ms", s.timeout_ms},
        {"payload_sizes_bytes", {200}}}},
      {"output", {{"raw_log_path", s.raw_log}}},
  };
  const std::string path = dir.file("session.json");
  testsupport::write_file(path, doc.dump(2));
  return path;
}

// Checks the end of one agent's log: one stream transmit summary, then only the windows settled
// at the end, then the stream summary as the last line. Returns the transmit summary.
json expect_log_end(const std::vector<json>& log) {
  EXPECT_GE(log.size(), 2u);
  if (log.size() < 2) return json();
  EXPECT_EQ(log.back().value("schema", ""), "vantorel.stream_summary.v1");
  const auto tx = of_type(log, "stream_tx_summary");
  EXPECT_EQ(tx.size(), 1u);
  if (tx.size() != 1) return json();
  bool after_tx = false;
  for (std::size_t i = 0; i + 1 < log.size(); ++i) {
    if (after_tx) {
      EXPECT_EQ(log[i].value("sample_type", ""), "window_summary") << i;
    }
    if (log[i].value("sample_type", "") == "stream_tx_summary") after_tx = true;
  }
  return tx[0];
}

std::set<std::string> session_ids(const std::vector<json>& log) {
  std::set<std::string> ids;
  for (const auto& r : log) {
    if (r.contains("session_id")) ids.insert(r["session_id"].get<std::string>());
  }
  return ids;
}

bool is_session_hex(const std::string& s) {
  if (s.size() != 32) return false;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST(AgentEndToEnd, TwoAgentsMeasureBothDirectionsOfOneSession) {
  TempDir dir;
  const std::string log_a = dir.file("a/raw.ndjson");
  const std::string log_b = dir.file("b/raw.ndjson");
  // Per-packet records on the initiator only: "TRUE" is not one of the accepted values.
  int port = 0;
  auto responder = start_responder(kPortsPair, {"--agent-id", "2", "--agent-name", "b", "--out", log_b},
                                   dir.path(), &port, {{"VT_KEEP_RAW", "TRUE"}});
  ASSERT_TRUE(responder);
  InitiatorSettings s;
  s.peer_port = port;
  s.raw_log = log_a;
  const std::string config = write_config(dir, s);
  Process initiator(agent(), {"initiator", "--config", config}, dir.path(), {{"VT_KEEP_RAW", "1"}});
  const auto ri = initiator.wait(30s);
  const auto rr = responder->wait(std::chrono::milliseconds(s.timeout_ms) + 5s);
  ASSERT_EQ(ri.exit_code, 0) << ri.err;
  ASSERT_EQ(rr.exit_code, 0) << rr.err;
  EXPECT_EQ(ri.out + ri.err, "");  // acknowledged: no warning
  EXPECT_EQ(rr.out + rr.err, "");

  const auto a = read_log(log_a);
  const auto b = read_log(log_b);
  const json tx_a = expect_log_end(a);
  const json tx_b = expect_log_end(b);
  ASSERT_FALSE(tx_a.is_null());
  ASSERT_FALSE(tx_b.is_null());

  // One session id, drawn by the initiator, in every record of both logs that carries one.
  const auto ids_a = session_ids(a);
  const auto ids_b = session_ids(b);
  ASSERT_EQ(ids_a.size(), 1u);
  EXPECT_EQ(ids_a, ids_b);
  EXPECT_TRUE(is_session_hex(*ids_a.begin()));

  // Per-packet records: on the initiator (VT_KEEP_RAW=1), not on the responder.
  EXPECT_FALSE(of_type(a, "stream_rx").empty());
  EXPECT_FALSE(of_type(a, "echo_rtt").empty());
  EXPECT_FALSE(of_type(a, "scheduler_lag").empty());
  for (const char* t : {"stream_rx", "echo_rtt", "scheduler_lag"}) EXPECT_TRUE(of_type(b, t).empty()) << t;

  // The responder ran with the Hello's settings: its windows are the initiator's 500 ms.
  const auto windows_b = of_type(b, "window_summary");
  ASSERT_FALSE(windows_b.empty());
  for (const auto& w : windows_b) {
    EXPECT_EQ(w["duration_ms"], 500);
    EXPECT_EQ(w["from_agent_id"], 1);
    EXPECT_EQ(w["to_agent_id"], 2);
  }
  EXPECT_EQ(tx_a["sender_agent_id"], 1);
  EXPECT_EQ(tx_a["receiver_agent_id"], 2);
  EXPECT_EQ(tx_a["stream_id"], 2001);
  EXPECT_EQ(tx_b["sender_agent_id"], 2);
  EXPECT_EQ(tx_b["receiver_agent_id"], 1);
  EXPECT_EQ(tx_b["stream_id"], 2002);

  // Loopback loses nothing: each side received every probe the other sent.
  const json& sum_a = a.back();
  const json& sum_b = b.back();
  EXPECT_GT(tx_a["sent_count"].get<std::uint64_t>(), 20u);
  EXPECT_EQ(sum_b["received"], tx_a["sent_count"]);
  EXPECT_EQ(sum_a["received"], tx_b["sent_count"]);
  EXPECT_EQ(sum_a["missing"], 0);
  EXPECT_EQ(sum_b["missing"], 0);
  EXPECT_EQ(sum_a["from_agent_id"], 2);
  EXPECT_EQ(sum_b["from_agent_id"], 1);
  EXPECT_GT(sum_a["rtt_ms"]["sample_count"].get<std::uint64_t>(), 0u);
  EXPECT_GT(sum_b["rtt_ms"]["sample_count"].get<std::uint64_t>(), 0u);
  EXPECT_TRUE(of_type(a, "send_error").empty());
  EXPECT_TRUE(of_type(b, "send_error").empty());
}

// A UDP socket on 127.0.0.1 that child processes do not inherit, so that the port is free again
// as soon as it is closed.
class PrivateListener {
 public:
  explicit PrivateListener(int port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~PrivateListener() { close(); }
  PrivateListener(const PrivateListener&) = delete;
  PrivateListener& operator=(PrivateListener&& other) noexcept {
    std::swap(fd_, other.fd_);
    std::swap(bound_, other.bound_);
    return *this;
  }
  bool bound() const { return bound_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // The next datagram within `timeout_ms` decoded as a probe packet, if any.
  bool next(int timeout_ms, vt::ProbePacket* out) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
    std::vector<std::uint8_t> buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    return n > 0 && vt::ProbePacket::decode(buf.data(), static_cast<std::uint64_t>(n), out);
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A test socket plays the missing responder during the handshake and counts the Hellos; a real
// responder started afterwards adopts the session from the live probes, and the Bye ends it.
TEST(AgentEndToEnd, NoResponderGivesFifteenHellosAndALateResponderAdoptsTheSession) {
  TempDir dir;
  const std::string log_a = dir.file("a.ndjson");
  const std::string log_b = dir.file("b.ndjson");
  int port = kPortsLate;
  PrivateListener listener(port);
  while (!listener.bound() && port + 1 < kPortsLate + kPortBlock) listener = PrivateListener(++port);
  ASSERT_TRUE(listener.bound());
  InitiatorSettings s;
  s.peer_port = port;
  s.raw_log = log_a;
  s.duration_sec = 3;
  s.interval_ms = 50;
  const std::string config = write_config(dir, s);
  Process initiator(agent(), {"initiator", "--config", config}, dir.path());

  int hellos = 0;
  vt::SessionId hello_session{};
  const auto count = [&](const vt::ProbePacket& p) {
    if (p.header.type != MessageType::Hello) return;
    ++hellos;
    hello_session = p.header.session_id;
  };
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  vt::ProbePacket p;
  while (initiator.current_stderr().empty() && std::chrono::steady_clock::now() < give_up) {
    if (listener.next(50, &p)) count(p);
  }
  ASSERT_EQ(initiator.current_stderr(), no_ack_line(port));
  // What was queued before the warning: the last Hellos, perhaps the first probes.
  while (listener.next(0, &p)) count(p);
  EXPECT_EQ(hellos, 15);
  listener.close();

  Process responder(agent(),
                    {"responder", "--listen", "127.0.0.1:" + std::to_string(port), "--agent-id",
                     "2", "--out", log_b},
                    dir.path());
  const auto ri = initiator.wait(30s);
  // The adopted session runs with the default 30 s; only the Bye ends it early (within the
  // default 1 s timeout, plus slack for a slow machine).
  const auto rr = responder.wait(5s);
  ASSERT_FALSE(rr.timed_out) << "the responder did not end after the Bye";
  EXPECT_EQ(ri.exit_code, 0);
  EXPECT_EQ(rr.exit_code, 0);
  EXPECT_EQ(ri.out, "");
  EXPECT_EQ(rr.out, "");
  EXPECT_EQ(rr.err, kAdoptLine);

  const auto a = read_log(log_a);
  const auto b = read_log(log_b);
  expect_log_end(a);
  expect_log_end(b);
  const auto ids_b = session_ids(b);
  ASSERT_EQ(ids_b.size(), 1u);
  EXPECT_EQ(*ids_b.begin(), vt::session_id_hex(hello_session));
  EXPECT_EQ(session_ids(a), ids_b);
  EXPECT_GT(b.back()["received"].get<std::uint64_t>(), 0u);
  // Default settings on the responder: 1000 ms windows.
  for (const auto& w : of_type(b, "window_summary")) EXPECT_EQ(w["duration_ms"], 1000);
}

std::vector<std::uint8_t> packet_bytes(MessageType type, const vt::SessionId& sid,
                                       const std::string& payload = "", std::uint64_t seq = 0,
                                       std::uint32_t stream_id = 0) {
  vt::ProbePacket p;
  p.header.type = type;
  p.header.session_id = sid;
  p.header.agent_id = 1;
  p.header.stream_id = stream_id;
  p.header.seq = seq;
  p.header.send_mono_ns = vt::Clock::steady_now_ns();
  p.header.send_unix_ns = vt::Clock::unix_now_ns();
  p.payload.assign(payload.begin(), payload.end());
  return p.encode();
}

// The test's end of a session with a responder process.
class Peer {
 public:
  explicit Peer(int responder_port) : port_(responder_port), socket_(vt::make_udp_socket()) {
    EXPECT_TRUE(socket_->bind("127.0.0.1", 0));
  }
  void send(const std::vector<std::uint8_t>& bytes) {
    EXPECT_EQ(socket_->send_to(bytes.data(), bytes.size(), "127.0.0.1", port_),
              static_cast<std::int64_t>(bytes.size()));
  }
  // The next HelloAck within `wait`, skipping the probes the responder sends meanwhile.
  bool hello_ack(std::chrono::milliseconds wait, vt::ProbePacket* out) {
    std::vector<std::uint8_t> buf(65536);
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      const auto n = socket_->recv_from(buf.data(), buf.size(), nullptr, nullptr, 20);
      vt::ProbePacket p;
      if (n > 0 && vt::ProbePacket::decode(buf.data(), static_cast<std::uint64_t>(n), &p) &&
          p.header.type == MessageType::HelloAck) {
        *out = p;
        return true;
      }
    }
    return false;
  }

 private:
  int port_;
  std::unique_ptr<vt::UdpSocket> socket_;
};

TEST(AgentEndToEnd, WaitingResponderIgnoresHostileDatagramsAndAnswersAGoodHello) {
  TempDir dir;
  const std::string log = dir.file("b.ndjson");
  int port = 0;
  auto responder = start_responder(kPortsHostile, {"--agent-id", "007", "--out", log}, dir.path(), &port);
  ASSERT_TRUE(responder);
  Peer peer(port);
  const vt::SessionId sid = {0xa1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const vt::SessionId foreign = {0xb2, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::string settings = R"({"duration_sec":1,"window_ms":250,"probe":{"timeout_ms":300}})";

  std::vector<std::vector<std::uint8_t>> hostile;
  hostile.push_back({});                                // empty datagram
  hostile.push_back(std::vector<std::uint8_t>(10, 0));  // short
  auto wrong_magic = packet_bytes(MessageType::Hello, sid, settings);
  wrong_magic[0] = 'X';
  hostile.push_back(wrong_magic);
  auto bad_crc = packet_bytes(MessageType::Hello, sid, settings);
  bad_crc.back() ^= 0x01;
  hostile.push_back(bad_crc);
  auto truncated = packet_bytes(MessageType::Hello, sid, settings);
  truncated.resize(truncated.size() - 5);
  hostile.push_back(truncated);
  // Types that cannot open a session.
  hostile.push_back(packet_bytes(MessageType::HelloAck, foreign));
  hostile.push_back(packet_bytes(MessageType::Bye, foreign));
  hostile.push_back(packet_bytes(MessageType::EchoReply, foreign, "12345678", 1, 1001));
  hostile.push_back(packet_bytes(static_cast<MessageType>(3), foreign));
  for (const auto& d : hostile) peer.send(d);

  vt::ProbePacket ack;
  EXPECT_FALSE(peer.hello_ack(300ms, &ack)) << "answered a bad datagram";

  // The good Hello opens the session and is answered with the responder's id (007 is 7).
  peer.send(packet_bytes(MessageType::Hello, sid, settings));
  ASSERT_TRUE(peer.hello_ack(3s, &ack));
  EXPECT_EQ(ack.header.session_id, sid);
  EXPECT_EQ(ack.header.agent_id, 7u);
  EXPECT_TRUE(ack.payload.empty());

  // In the loop: another session's Hello and probes are ignored, the session's own Hello is
  // answered again.
  peer.send(packet_bytes(MessageType::Hello, foreign, settings));
  EXPECT_FALSE(peer.hello_ack(300ms, &ack));
  peer.send(packet_bytes(MessageType::Hello, sid, settings));
  ASSERT_TRUE(peer.hello_ack(3s, &ack));
  EXPECT_EQ(ack.header.session_id, sid);
  for (std::uint64_t seq = 1; seq <= 3; ++seq) {
    peer.send(packet_bytes(MessageType::StreamProbe, sid, std::string(16, 'p'), seq, 2001));
    peer.send(packet_bytes(MessageType::StreamProbe, foreign, std::string(16, 'p'), seq + 10, 2001));
  }
  peer.send(packet_bytes(MessageType::Bye, sid));
  const auto r = responder->wait(5s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");

  const auto log_records = read_log(log);
  expect_log_end(log_records);
  const json& summary = log_records.back();
  EXPECT_EQ(summary["received"], 3);
  EXPECT_EQ(summary["offered"], 3);
  EXPECT_EQ(summary["from_agent_id"], 1);
  EXPECT_EQ(summary["to_agent_id"], 7);
  const auto windows = of_type(log_records, "window_summary");
  ASSERT_FALSE(windows.empty());
  for (const auto& w : windows) EXPECT_EQ(w["duration_ms"], 250);
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Hellos whose payload the configuration parser must refuse or convert without harm: each opens
// a session (answered), and a Bye ends it.
TEST(AgentEndToEnd, HostileHelloPayloadsStillOpenASession) {
  const std::string payloads[] = {
      "{\"duration_sec\": 2, oops",
      "{\"probe\":" + nested_arrays(10000) + "}",
      R"({"duration_sec":-1.5,"window_ms":1e300,"probe":{"timeout_ms":1e300,"echo_interval_ms":-1.5,"stream_interval_ms":1e300}})",
  };
  TempDir dir;
  std::vector<std::unique_ptr<Process>> responders;
  int ports[3] = {};
  for (int i = 0; i < 3; ++i) {
    responders.push_back(start_responder(
        kPortsHostileHello[i], {"--agent-id", "5", "--out", dir.file("b" + std::to_string(i) + ".ndjson")},
        dir.path(), &ports[i]));
    ASSERT_TRUE(responders.back());
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Peer peer(ports[i]);
    const vt::SessionId sid = {static_cast<std::uint8_t>(i), 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    peer.send(packet_bytes(MessageType::Hello, sid, payloads[i]));
    vt::ProbePacket ack;
    ASSERT_TRUE(peer.hello_ack(3s, &ack));
    EXPECT_EQ(ack.header.session_id, sid);
    peer.send(packet_bytes(MessageType::Bye, sid));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto r = responders[i]->wait(5s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    const auto log_records = read_log(dir.file("b" + std::to_string(i) + ".ndjson"));
    expect_log_end(log_records);
  }
}

// "tolvix-agent: raw log capped, dropped N sample(s) after M bytes (...)" with N > 0 and the
// given M.
void expect_capped_line(const std::string& err, std::size_t bytes) {
  const std::string head = "tolvix-agent: raw log capped, dropped ";
  const std::string tail = " sample(s) after " + std::to_string(bytes) +
                           " bytes (disk/size guard; VT_RAW_MAX_BYTES/VT_RAW_MIN_FREE_BYTES)\n";
  ASSERT_GT(err.size(), head.size() + tail.size()) << err;
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  EXPECT_EQ(err.substr(err.size() - tail.size()), tail) << err;
  const std::string count = err.substr(head.size(), err.size() - head.size() - tail.size());
  EXPECT_FALSE(count.empty());
  EXPECT_EQ(count.find_first_not_of("0123456789"), std::string::npos) << err;
  EXPECT_NE(count, "0");
}

// A HelloAck of another session is not taken; the next Hello goes out at once, and the right
// HelloAck, from any source, ends the handshake without a warning. A raw log that reaches its
// size cap is reported at the end.
TEST(AgentEndToEnd, InitiatorAcceptsOnlyItsOwnSessionsHelloAckAndReportsACappedLog) {
  TempDir dir;
  InitiatorSettings s;
  std::unique_ptr<vt::UdpSocket> listener;
  int port = 0;
  for (int candidate = kPortsHandshake; !listener && candidate < kPortsHandshake + kPortBlock; ++candidate) {
    listener = vt::make_udp_socket();
    if (listener->bind("127.0.0.1", static_cast<std::uint16_t>(candidate))) {
      port = candidate;
    } else {
      listener.reset();
    }
  }
  ASSERT_TRUE(listener);
  s.peer_port = port;
  s.raw_log = dir.file("a.ndjson");
  s.duration_sec = 1;
  s.interval_ms = 100;
  s.timeout_ms = 200;
  const std::string config = write_config(dir, s);
  auto other_source = vt::make_udp_socket();
  ASSERT_TRUE(other_source->bind("127.0.0.1", 0));
  Process initiator(agent(), {"initiator", "--config", config}, dir.path(),
                    {{"VT_KEEP_RAW", "1"}, {"VT_RAW_MAX_BYTES", "2000"}});

  std::vector<std::uint8_t> buf(65536);
  std::map<MessageType, int> seen;
  std::string host;
  std::uint16_t source_port = 0;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    const auto n = listener->recv_from(buf.data(), buf.size(), &host, &source_port, 50);
    vt::ProbePacket p;
    if (n <= 0 || !vt::ProbePacket::decode(buf.data(), static_cast<std::uint64_t>(n), &p)) continue;
    const int count = ++seen[p.header.type];
    if (p.header.type == MessageType::Hello) {
      EXPECT_EQ(p.header.agent_id, 1u);
      EXPECT_EQ(json::parse(std::string(p.payload.begin(), p.payload.end()))["window_ms"], 500);
      vt::SessionId sid = p.header.session_id;
      if (count == 1) sid[0] ^= 0xff;  // first answer: wrong session
      const auto ack = packet_bytes(MessageType::HelloAck, sid);
      other_source->send_to(ack.data(), ack.size(), host, source_port);
    }
    if (p.header.type == MessageType::Bye) break;
  }
  const auto r = initiator.wait(10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  const std::string log_text = testsupport::read_file(s.raw_log);
  EXPECT_LE(log_text.size(), 2000u);
  expect_capped_line(r.err, log_text.size());
  EXPECT_EQ(seen[MessageType::Hello], 2);
  EXPECT_EQ(seen[MessageType::Bye], 1);
  EXPECT_GT(seen[MessageType::StreamProbe], 5);
  EXPECT_GT(seen[MessageType::EchoRequest], 5);
}

// A forged Hello from a source that then stays silent: the responder takes the session it asks
// for (no pause between probes, 1400-byte payloads, 2 s), but sends that source at most 16 times
// the Hello's bytes, then waits out the run.
TEST(AgentEndToEnd, ForgedHelloFromASilentSourceBuysAtMostSixteenTimesItsBytes) {
  TempDir dir;
  const std::string log = dir.file("b.ndjson");
  int port = 0;
  auto responder = start_responder(kPortsForgedHello, {"--agent-id", "2", "--out", log}, dir.path(), &port);
  ASSERT_TRUE(responder);
  auto victim = vt::make_udp_socket();
  ASSERT_TRUE(victim->bind("127.0.0.1", 0));
  const vt::SessionId sid = {0xc3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const std::string settings =
      R"({"duration_sec":2,"probe":{"echo_interval_ms":0,"stream_interval_ms":0,"timeout_ms":200,"payload_sizes_bytes":[1400]}})";
  const auto hello = packet_bytes(MessageType::Hello, sid, settings);
  ASSERT_EQ(victim->send_to(hello.data(), hello.size(), "127.0.0.1", static_cast<std::uint16_t>(port)),
            static_cast<std::int64_t>(hello.size()));

  std::uint64_t bytes = 0;
  std::map<MessageType, int> seen;
  std::vector<std::uint8_t> buf(65536);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  bool drained_after_exit = false;
  while (!drained_after_exit && std::chrono::steady_clock::now() < give_up) {
    drained_after_exit = responder->has_exited();
    const auto n = victim->recv_from(buf.data(), buf.size(), nullptr, nullptr, 50);
    if (n <= 0) continue;
    drained_after_exit = false;
    bytes += static_cast<std::uint64_t>(n);
    vt::ProbePacket p;
    if (vt::ProbePacket::decode(buf.data(), static_cast<std::uint64_t>(n), &p)) ++seen[p.header.type];
  }
  const auto r = responder->wait(5s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out + r.err, "");

  EXPECT_LE(bytes, 16 * hello.size());
  const std::uint64_t probe = vt::kProbeHeaderLen + 1400;
  EXPECT_GT(bytes + 2 * probe, 16 * hello.size()) << "the budget was spent, then nothing more";
  EXPECT_EQ(seen[MessageType::HelloAck], 1);
  const auto records = read_log(log);
  const json tx = expect_log_end(records);
  ASSERT_FALSE(tx.is_null());
  EXPECT_EQ(tx["sent_count"], seen[MessageType::StreamProbe]);
  EXPECT_TRUE(of_type(records, "send_error").empty()) << "a held-back send is no failed send";
}

// Stands between an initiator and a responder on 127.0.0.1 and forwards every datagram both ways,
// except that of the initiator's echo requests, echo replies and stream probes it passes only
// every `keep_every`-th of each kind.
class LossyRelay {
 public:
  LossyRelay(int first_port, int responder_port, int keep_every)
      : responder_port_(responder_port), keep_every_(keep_every) {
    for (int candidate = first_port; front_ < 0 && candidate < first_port + kPortBlock; ++candidate) {
      if (testsupport::udp_port_bound(candidate)) continue;
      front_ = bound_socket(candidate);
      if (front_ >= 0) port_ = candidate;
    }
    back_ = bound_socket(0);
    if (front_ >= 0 && back_ >= 0) thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) ::close(front_);
    if (back_ >= 0) ::close(back_);
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  bool ready() const { return thread_.joinable(); }
  int port() const { return port_; }
  // The initiator's stream probes that reached the responder; read once the run is over.
  std::uint64_t forwarded_probes() const { return forwarded_probes_; }

 private:
  static int bound_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(port);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void run() {
    std::vector<std::uint8_t> buf(65536);
    sockaddr_in initiator{};
    bool know_initiator = false;
    const sockaddr_in responder = loopback(responder_port_);
    std::map<MessageType, std::uint64_t> counts;
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof initiator;
        const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&initiator), &len);
        know_initiator = n >= 0;
        vt::ProbePacket p;
        bool pass = n >= 0;
        if (n > 0 && vt::ProbePacket::decode(buf.data(), static_cast<std::uint64_t>(n), &p) &&
            (p.header.type == MessageType::EchoRequest || p.header.type == MessageType::EchoReply ||
             p.header.type == MessageType::StreamProbe)) {
          pass = counts[p.header.type]++ % static_cast<std::uint64_t>(keep_every_) == 0;
          if (pass && p.header.type == MessageType::StreamProbe) ++forwarded_probes_;
        }
        if (pass) {
          ::sendto(back_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&responder),
                   sizeof responder);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = ::recv(back_, buf.data(), buf.size(), 0);
        if (n >= 0 && know_initiator) {
          ::sendto(front_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&initiator),
                   sizeof initiator);
        }
      }
    }
  }

  int responder_port_;
  int keep_every_;
  int front_ = -1;
  int back_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::uint64_t forwarded_probes_ = 0;
  std::thread thread_;
};

// The responder's budget leaves a normal run as it is, and a path that loses 9 of every 10 of the
// initiator's probes and replies towards the responder still carries both directions: the
// responder sends as much as the initiator (which has no budget), and everything it sends
// arrives.
TEST(AgentEndToEnd, BudgetLeavesNormalAndLossyRunsComplete) {
  for (const int keep_every : {1, 10}) {
    SCOPED_TRACE(keep_every);
    TempDir dir;
    const std::string log_a = dir.file("a.ndjson");
    const std::string log_b = dir.file("b.ndjson");
    int port = 0;
    auto responder =
        start_responder(kPortsRelayedResponder, {"--agent-id", "2", "--out", log_b}, dir.path(), &port);
    ASSERT_TRUE(responder);
    InitiatorSettings s;
    s.raw_log = log_a;
    std::uint64_t forwarded = 0;
    {
      LossyRelay relay(kPortsRelay, port, keep_every);
      ASSERT_TRUE(relay.ready());
      s.peer_port = relay.port();
      Process initiator(agent(), {"initiator", "--config", write_config(dir, s)}, dir.path());
      const auto ri = initiator.wait(30s);
      const auto rr = responder->wait(std::chrono::milliseconds(s.timeout_ms) + 5s);
      ASSERT_EQ(ri.exit_code, 0) << ri.err;
      ASSERT_EQ(rr.exit_code, 0) << rr.err;
      EXPECT_EQ(ri.out + ri.err, "");
      EXPECT_EQ(rr.out + rr.err, "");
      forwarded = relay.forwarded_probes();
    }

    const auto a = read_log(log_a);
    const auto b = read_log(log_b);
    const json tx_a = expect_log_end(a);
    const json tx_b = expect_log_end(b);
    ASSERT_FALSE(tx_a.is_null());
    ASSERT_FALSE(tx_b.is_null());
    const auto sent_a = tx_a["sent_count"].get<std::uint64_t>();
    const auto sent_b = tx_b["sent_count"].get<std::uint64_t>();
    EXPECT_GE(sent_a, 90u);
    EXPECT_NEAR(static_cast<double>(sent_b), static_cast<double>(sent_a), 1.0);
    EXPECT_EQ(a.back()["received"], sent_b);
    EXPECT_EQ(b.back()["received"], forwarded);
    EXPECT_NEAR(static_cast<double>(forwarded), static_cast<double>(sent_a) / keep_every, 1.0);
    EXPECT_NEAR(b.back()["rtt_ms"]["sample_count"].get<double>(), static_cast<double>(sent_b) / keep_every, 2.0);
    EXPECT_TRUE(of_type(a, "send_error").empty());
    EXPECT_TRUE(of_type(b, "send_error").empty());
  }
}

// What a responder takes from a Hello payload.
TEST(HelloPayload, OnlyAnAcceptedObjectReplacesTheDefaults) {
  const auto from = [](const std::string& text) {
    return vt::session_config_from_hello_payload(std::vector<std::uint8_t>(text.begin(), text.end()));
  };
  const vt::SessionConfig defaults;
  const std::string refused[] = {
      "",
      "not json",
      "{\"duration_sec\": 10",
      R"({"duration_sec": 10} trailing)",
      R"({"duration_sec": 10}{"duration_sec": 11})",
      R"([{"duration_sec": 10}])",
      R"({"duration_sec": 10, "probe": {"timeout_ms": "500"}})",
      R"({"duration_sec": 10, "x": )" + nested_arrays(10000) + "}",
      R"({"duration_sec": 10, "x": )" + nested_arrays(64) + "}",
      std::string("{\"session_name\": \"\xff\xfe\"}"),
  };
  for (const auto& text : refused) {
    const auto c = from(text);
    EXPECT_EQ(c.duration_sec, defaults.duration_sec) << text.substr(0, 60);
    EXPECT_EQ(c.timeout_ms, defaults.timeout_ms) << text.substr(0, 60);
    EXPECT_EQ(c.session_name, defaults.session_name) << text.substr(0, 60);
    EXPECT_TRUE(c.document.is_null()) << text.substr(0, 60);
  }

  auto c = from(R"(  {"duration_sec": 10, "probe": {"timeout_ms": 500}, "x": )" + nested_arrays(20) + "}\n");
  EXPECT_EQ(c.duration_sec, 10u);
  EXPECT_EQ(c.timeout_ms, 500u);
  EXPECT_EQ(c.window_ms, 1000u);

  // Out-of-range floating values are truncated and wrapped, never undefined.
  c = from(R"({"duration_sec": -1.5, "window_ms": 1e300, "probe": {"timeout_ms": 4294967296.5}})");
  EXPECT_EQ(c.duration_sec, 4294967295u);
  EXPECT_EQ(c.window_ms, 0u);
  EXPECT_EQ(c.timeout_ms, 0u);
}

}  // namespace
