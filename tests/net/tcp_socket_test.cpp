/*
 * Tests the vt TCP connection and listener wrappers against a plain POSIX socket on loopback. They
 * cover what recv returns for each thing the peer can do, how a closed connection behaves, and
 * which error text listen, connect and accept leave behind. Error texts take the form "WSAError "
 * followed by the errno value. listen_in_block gives each test its own block of ports, so parallel
 * tests do not collide.
 */
#include "net/tcp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/tcp_ports.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::listen_in_block;

// Fixed TCP ports: each test draws from its own block (tests run in parallel).
constexpr int kBlock = 3;
// Each constant is the first port of a block of kBlock ports, for example 24850 to 24852, and the
// blocks are spaced by kBlock so they never overlap.
constexpr int kPortsRecv = 24850;
constexpr int kPortsClosed = 24853;
constexpr int kPortsListen = 24856;
constexpr int kPortsConnect = 24859;

// Builds the error text that last_error reports for a given errno value.
std::string wsa_text(int code) { return "WSAError " + std::to_string(code); }

long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A plain blocking socket connected to 127.0.0.1:port: the far end of a connection under test.
class RawPeer {
 public:
  explicit RawPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    // The connect result is recorded, not asserted, so callers check connected() first. Because
    // the listener is already listening, the kernel completes the connection before accept is
    // called.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawPeer() { close(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }
  bool send_text(const std::string& text) {
    // MSG_NOSIGNAL makes a send to a closed connection return an error instead of raising SIGPIPE
    // in the test process. The call counts as sent only if the whole text goes out in one send.
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void reset() {
    // Lingering with a zero timeout makes close send a reset instead of a FIN, so the receiving
    // side sees ECONNRESET.
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close();
  }
  void close() {
    // Setting fd_ to -1 makes a second close, such as the destructor's after reset(), do nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A timeout_ms of -1 means wait without limit and 0 means do not wait. In expected, -2 means
// nothing arrived in time, 0 means the peer ended its sending side, and -1 means a failure.
struct RecvCase {
  const char* name;
  std::function<void(RawPeer&)> peer_action;
  std::string late_text;  // sent 100 ms after the receive began, when not empty
  std::uint64_t capacity;
  int timeout_ms;
  std::int64_t expected;
  std::string expected_error;  // the text after the call
};

TEST(TcpConnRecv, OutcomesByWhatThePeerDid) {
  int port = 0;
  auto listener = listen_in_block(kPortsRecv, kBlock, &port);
  ASSERT_NE(listener, nullptr);

  const RecvCase cases[] = {
      {"nothing waiting, timeout 0", [](RawPeer&) {}, "", 16, 0, -2, ""},
      {"peer ended its sending side", [](RawPeer& p) { p.shutdown_write(); }, "", 16, 2000, 0, ""},
      {"more waiting than the buffer takes", [](RawPeer& p) { EXPECT_TRUE(p.send_text("0123456789")); }, "", 4, 2000, 4, ""},
      {"data arrives later, no time limit", [](RawPeer&) {}, "abc", 16, -1, 3, ""},
      {"peer reset the connection", [](RawPeer& p) { p.reset(); }, "", 16, 2000, -1, wsa_text(ECONNRESET)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh peer and accepted connection, so a reset in one case cannot affect
    // the next.
    RawPeer peer(port);
    ASSERT_TRUE(peer.connected());
    auto conn = listener->accept(2000);
    ASSERT_NE(conn, nullptr);
    c.peer_action(peer);
    // expected == -1 singles out the reset case; the pause lets the reset arrive before recv runs.
    if (c.expected == -1) std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the reset land
    std::thread late_sender;
    if (!c.late_text.empty()) {
      late_sender = std::thread([&peer, &c] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(peer.send_text(c.late_text));
      });
    }
    // Every case's capacity is at most 16, so recv never writes past this buffer.
    std::uint8_t buffer[16] = {};
    const auto start = Clock::now();
    // In the partial case, 10 bytes wait but capacity is 4, so recv returns 4 and leaves the rest
    // queued.
    EXPECT_EQ(conn->recv(buffer, c.capacity, c.timeout_ms), c.expected);
    EXPECT_EQ(conn->last_error(), c.expected_error);
    if (c.timeout_ms == 0) {
      EXPECT_LT(elapsed_ms(start), 100);
    }
    // The late sender uses peer and c by reference, so it must finish before this iteration's peer
    // is destroyed.
    if (late_sender.joinable()) late_sender.join();
  }
}

TEST(TcpConnClosed, SendsNothingForNothingAndKeepsItsErrorOnReceive) {
  int port = 0;
  auto listener = listen_in_block(kPortsClosed, kBlock, &port);
  ASSERT_NE(listener, nullptr);
  auto conn = vt::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(port), 2000);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->last_error(), "");
  conn->close();

  const std::uint8_t byte = 1;
  EXPECT_TRUE(conn->send_all(&byte, 0));  // no platform call: the closed socket is not noticed
  EXPECT_EQ(conn->last_error(), "");
  EXPECT_EQ(conn->send_some(&byte, 0, 0), 0);

  // With the socket closed, the platform call fails with EBADF.
  EXPECT_FALSE(conn->send_all(&byte, 1));
  const std::string failure = conn->last_error();
  EXPECT_EQ(failure, wsa_text(EBADF));

  std::uint8_t buffer[4] = {};
  // The receive fails as well, but last_error still holds the send's failure text.
  EXPECT_EQ(conn->recv(buffer, sizeof(buffer), 0), -1);
  EXPECT_EQ(conn->last_error(), failure);
  conn->close();  // closing twice is harmless
}

TEST(TcpListenerListen, FailuresKeepTheirTextAndASuccessEmptiesIt) {
  auto unresolvable = vt::make_tcp_listener();
  // Resolving the host fails before any bind is tried, which gives a fixed text instead of an
  // errno.
  EXPECT_FALSE(unresolvable->listen("unresolvable..invalid", static_cast<std::uint16_t>(kPortsListen)));
  EXPECT_EQ(unresolvable->last_error(), "failed to resolve IPv4 address");

  int port = 0;
  auto holder = listen_in_block(kPortsListen, kBlock, &port);
  ASSERT_NE(holder, nullptr);
  auto second = vt::make_tcp_listener();
  EXPECT_FALSE(second->listen("127.0.0.1", static_cast<std::uint16_t>(port)));
  EXPECT_EQ(second->last_error(), wsa_text(EADDRINUSE));

  // Releasing the holder frees the port; the same listener can then listen, and the success
  // empties its error text.
  holder.reset();
  EXPECT_TRUE(second->listen("127.0.0.1", static_cast<std::uint16_t>(port)));
  EXPECT_EQ(second->last_error(), "");
}

TEST(TcpConnectAndAccept, RefusedAtOnceAndTimeoutsLeaveTheErrorText) {
  // No one listens on this port, so the connection is refused at once instead of waiting out the
  // 5000 ms timeout.
  const int refused_port = testsupport::unheld_tcp_port(kPortsConnect, kBlock);
  ASSERT_NE(refused_port, 0);
  auto start = Clock::now();
  EXPECT_EQ(vt::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(refused_port), 5000), nullptr);
  EXPECT_LT(elapsed_ms(start), 2000);
  EXPECT_EQ(vt::tcp_connect("unresolvable..invalid", static_cast<std::uint16_t>(refused_port), 5000), nullptr);

  int port = 0;
  auto listener = listen_in_block(kPortsConnect, kBlock, &port);
  ASSERT_NE(listener, nullptr);
  start = Clock::now();
  EXPECT_EQ(listener->accept(100), nullptr);
  // A bound of 90 rather than 100 allows for timer slack; timing out is not an error, so the text
  // stays empty.
  EXPECT_GE(elapsed_ms(start), 90);
  EXPECT_EQ(listener->last_error(), "");

  // A listener that never listened has no socket to wait on: the wait fails and says so.
  auto idle = vt::make_tcp_listener();
  EXPECT_EQ(idle->accept(0), nullptr);
  EXPECT_EQ(idle->last_error(), wsa_text(EBADF));

  // With a waiting client, accept hands out a connection that carries data both ways.
  auto client = vt::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(port), 2000);
  ASSERT_NE(client, nullptr);
  auto served = listener->accept(2000);
  ASSERT_NE(served, nullptr);
  const std::uint8_t hello[3] = {'h', 'e', 'y'};
  ASSERT_TRUE(client->send_all(hello, sizeof(hello)));
  std::uint8_t buffer[8] = {};
  // Only the 3 bytes sent are available, so recv returns 3 even though the buffer holds 8.
  EXPECT_EQ(served->recv(buffer, sizeof(buffer), 2000), 3);
  EXPECT_EQ(served->send_some(hello, sizeof(hello), 2000), 3);
  EXPECT_EQ(client->recv(buffer, sizeof(buffer), 2000), 3);
}

}  // namespace
