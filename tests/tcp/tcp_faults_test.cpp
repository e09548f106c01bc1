// Clients that misbehave: the server stays stoppable and alive, and the client stays bounded.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tcp/tcp_session.hpp"
#include "tcp/tcp_throughput.hpp"
#include "tcp_test_servers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tcptest::ServerThread;

// Fixed TCP ports: each test draws from its own block of tcptest::kBlock ports.
constexpr int kPortsNeverReads = 24872;
constexpr int kPortsStop = 24876;
constexpr int kPortsReset = 24878;
constexpr int kPortsResetAfterReply = 24892;
constexpr int kPortsPartial = 24894;

std::vector<std::uint8_t> bulk_header(std::uint8_t role, std::uint32_t duration_ms) {
  const auto h = vt::encode_bulk_header(role, duration_ms);
  return {h.begin(), h.end()};
}

struct StopCase {
  const char* name;
  std::vector<std::uint8_t> opening;  // what the client sends first
  bool flood;                         // then keeps sending without ever reading
};

TEST(TcpServerStop, EndsAnyExchangeWithinASecond) {
  const StopCase cases[] = {
      {"connects and says nothing", {}, false},
      {"asks for a download and never reads", bulk_header(vt::kTcpRoleDownload, 60000), false},
      {"floods probe bytes and never reads", {vt::kTcpRoleProbe}, true},
      {"goes silent after an upload header", bulk_header(vt::kTcpRoleUpload, 60000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerThread server(kPortsStop);
    ASSERT_TRUE(server.listening());
    auto client = vt::tcp_connect("127.0.0.1", server.port(), 2000);
    ASSERT_NE(client, nullptr);
    if (!c.opening.empty()) {
      ASSERT_TRUE(client->send_all(c.opening.data(), c.opening.size()));
    }
    const auto busy_until = Clock::now() + std::chrono::milliseconds(600);
    if (c.flood) {
      const std::vector<std::uint8_t> bytes(4096, 0x07);
      while (Clock::now() < busy_until) client->send_some(bytes.data(), bytes.size(), 20);
    } else {
      std::this_thread::sleep_until(busy_until);
    }
    EXPECT_FALSE(server.returned());
    EXPECT_LT(server.stop().count(), 1000);
  }
}

// A peer that resets the connection in the middle of an upload: the server's reply then goes to
// a broken connection, which must not raise SIGPIPE (it would end this test binary).
TEST(TcpServerReset, ResetDuringUploadLeavesTheServerServing) {
  ServerThread server(kPortsReset);
  ASSERT_TRUE(server.listening());

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  std::vector<std::uint8_t> data = bulk_header(vt::kTcpRoleUpload, 5000);
  data.resize(data.size() + 65536, 0);
  ASSERT_EQ(::send(fd, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  ::close(fd);

  // The next connection is served only after the upload exchange (and its reply) is over.
  auto prober = vt::tcp_connect("127.0.0.1", server.port(), 2000);
  ASSERT_NE(prober, nullptr);
  const std::uint8_t probe[2] = {vt::kTcpRoleProbe, 0x07};
  ASSERT_TRUE(prober->send_all(probe, sizeof(probe)));
  std::uint8_t echo = 0;
  ASSERT_EQ(prober->recv(&echo, 1, 5000), 1);
  EXPECT_EQ(echo, 0x07);
  EXPECT_FALSE(server.returned());
}

// A peer that accepts the upload connection and never reads: the client's sends stall, and the
// phase gives up after duration + 5000 ms without progress instead of waiting for ever.
TEST(TcpClientBound, PeerThatNeverReadsEndsTheUploadWithinItsBound) {
  tcptest::ScriptedServer server(kPortsNeverReads,
                                 {tcptest::close_at_once, tcptest::hold_without_reading, tcptest::close_at_once});
  ASSERT_TRUE(server.listening());
  constexpr std::uint32_t kDurationMs = 1000;
  const auto start = Clock::now();
  const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), kDurationMs, 1, "");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.up_bytes, 0u);
  EXPECT_EQ(r.up_mbps, 0.0);
  EXPECT_GE(elapsed, vt::bulk_wait_ms(kDurationMs));
  EXPECT_LT(elapsed, kDurationMs + vt::bulk_wait_ms(kDurationMs) + 3000);
}

// Receives exactly `count` bytes within `timeout_ms` in all; false when the stream ends, fails or
// the time runs out first.
bool recv_exactly(int fd, std::size_t count, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  std::vector<std::uint8_t> buffer(65536);
  while (count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t got = ::recv(fd, buffer.data(), std::min(count, buffer.size()), 0);
    if (got <= 0) return false;
    count -= static_cast<std::size_t>(got);
  }
  return true;
}

// A server on plain sockets, so that it can reset a connection (SO_LINGER 0). It closes the
// client's probe and download connections at once; on the upload connection it reads the header
// and 1,000,000 bytes, answers them with the upload reply when asked to, and resets the connection
// while the client is still sending.
class ResettingUploadServer {
 public:
  static constexpr std::uint64_t kReadBytes = 1'000'000;
  static constexpr std::uint64_t kReplyNs = 800'000'000;  // the reply's figure: 10 Mbps

  ResettingUploadServer(int first_port, bool reply) : reply_(reply) {
    for (int candidate = first_port; candidate < first_port + tcptest::kBlock && port_ == 0; ++candidate) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<std::uint16_t>(candidate));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(fd, 4) == 0) {
        listen_fd_ = fd;
        port_ = candidate;
      } else {
        ::close(fd);
      }
    }
    if (port_ != 0) thread_ = std::thread([this] { serve(); });
  }
  ~ResettingUploadServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  ResettingUploadServer(const ResettingUploadServer&) = delete;
  ResettingUploadServer& operator=(const ResettingUploadServer&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  void serve() {
    for (int index = 0; index < 3 && !stop_.load();) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      if (index++ == 1) upload_then_reset(fd);
      ::close(fd);
    }
  }

  void upload_then_reset(int fd) {
    if (!recv_exactly(fd, vt::kTcpBulkHeaderBytes + kReadBytes, 5000)) return;
    if (reply_) {
      const auto reply = vt::encode_upload_reply(kReadBytes, kReplyNs);
      ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the client keeps sending meanwhile
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  }

  bool reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that answers the upload and then resets the connection while the client still sends:
// the client's send fails, and the reply that came before the reset is still the phase's result.
// Without a reply the phase ends as soon as the reset is seen. Either way the blast ends long
// before its duration.
TEST(TcpClientReply, ReplyBeforeAResetIsReadAfterTheFailedSend) {
  const struct {
    bool reply;
    std::uint64_t up_bytes;
    double up_mbps;
  } cases[] = {
      {true, ResettingUploadServer::kReadBytes,
       vt::goodput_mbps(ResettingUploadServer::kReadBytes, ResettingUploadServer::kReplyNs)},
      {false, 0, 0.0},
  };
  constexpr std::uint32_t kDurationMs = 8000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply ? "reply, then reset" : "reset without a reply");
    ResettingUploadServer server(kPortsResetAfterReply, c.reply);
    ASSERT_TRUE(server.listening());
    const auto start = Clock::now();
    const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), kDurationMs, 1, "");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_EQ(r.up_bytes, c.up_bytes);
    EXPECT_EQ(r.up_mbps, c.up_mbps);
    EXPECT_EQ(r.up_measured, c.reply);
    EXPECT_EQ(r.ok, c.reply);  // the probe and download phases get nothing
    EXPECT_LT(elapsed, kDurationMs / 2);
  }
}

// A run in which some phases measure and another does not: only that phase is flagged, with its
// figures left at 0, and the other phases keep theirs.
TEST(TcpClientPartial, OnlyThePhaseThatMeasuredNothingIsFlagged) {
  using tcptest::AfterScript;
  using tcptest::close_at_once;
  using tcptest::serve_for_real;
  const struct {
    const char* name;
    std::vector<tcptest::Behaviour> script;
    AfterScript after;
    std::uint32_t rounds;
    bool rtt, up, down;  // measured
  } cases[] = {
      {"no probe echo", {close_at_once, serve_for_real, serve_for_real}, AfterScript::kKeepListening, 3,
       false, true, true},
      {"no probe echo, but no rounds asked", {close_at_once, serve_for_real, serve_for_real},
       AfterScript::kKeepListening, 0, true, true, true},
      // Slow by nature: the download phase tries to connect for about 6 s.
      {"no download connection", {serve_for_real, serve_for_real}, AfterScript::kStopListening, 3,
       true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tcptest::ScriptedServer server(kPortsPartial, c.script, c.after);
    ASSERT_TRUE(server.listening());
    const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", server.port(), 1000, c.rounds, "");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.rtt_measured, c.rtt);
    EXPECT_EQ(r.up_measured, c.up);
    EXPECT_EQ(r.down_measured, c.down);
    EXPECT_EQ(r.rtt_samples > 0, c.rtt && c.rounds > 0);
    if (!c.rtt) {
      EXPECT_EQ(r.rtt_p50_ms, 0.0);
    }
    EXPECT_EQ(r.up_bytes > 0, c.up);
    EXPECT_EQ(r.down_bytes > 0, c.down);
    if (!c.down) {
      EXPECT_EQ(r.down_mbps, 0.0);
      EXPECT_TRUE(r.down_series_mbps.empty());
    }
  }
}

}  // namespace
