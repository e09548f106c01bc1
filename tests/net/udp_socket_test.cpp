/*
 * Tests the UDP socket wrapper against plain loopback sockets. Each test binds wrapper sockets and
 * learns their ports by having them send to a RawPeer probe. It then checks return values and the
 * last_error text after sends, receives, binds and buffer-size calls. The return values checked
 * are a byte count on success, -1 on failure and -2 when a receive times out. A process-wide
 * getaddrinfo replacement counts resolver calls, so the destination-cache test can tell when a
 * name is looked up again.
 */
#include "net/udp_socket.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/winsock_init.hpp"

// Counts the name look-ups of the socket layer, then forwards them to the system resolver.
std::atomic<int> g_name_lookups{0};

// Because this C-linkage definition lives in the test executable, the dynamic linker binds the
// process's getaddrinfo calls here. dlsym with RTLD_NEXT then finds the next definition in lookup
// order, the system resolver, to forward to.
extern "C" int getaddrinfo(const char* __restrict node, const char* __restrict service,
                           const struct addrinfo* __restrict hints, struct addrinfo** __restrict res) noexcept {
  using Fn = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // The function-local static is looked up once, on the first call, and its initialisation is
  // thread-safe.
  static const Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  // The count rises before forwarding, so failed look-ups count too.
  // DestinationCacheResolvesOncePerNewDestination relies on this when its unresolvable name moves
  // the count from 3 to 4.
  g_name_lookups.fetch_add(1);
  return real(node, service, hints, res);
}

namespace {

using Clock = std::chrono::steady_clock;

// A host text no resolver accepts (an empty label), so no test waits on DNS.
const std::string kUnresolvable = "unresolvable..invalid";

// Builds the text last_error is expected to hold for an errno-style code, in the same decimal form
// WinsockErrorText checks for vt::winsock_error_text.
std::string wsa_text(int code) { return "WSAError " + std::to_string(code); }

// Whole milliseconds on the steady clock, truncated by duration_cast, so wall-clock changes cannot
// shift the measured waits.
long long elapsed_ms(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A plain socket on 127.0.0.1 with a port chosen by the system: the other end of the tests.
class RawPeer {
 public:
  // Port 0 lets the system pick a free port, which getsockname then reads back. A failed bind is
  // only recorded by EXPECT_EQ, so construction still completes.
  RawPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawPeer() { ::close(fd_); }
  // Copying is disabled so that two objects never close the same descriptor.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::uint16_t port() const { return port_; }

  // Receives one datagram within two seconds; returns its length (or -1) and its source port.
  ssize_t receive(std::vector<std::uint8_t>* data, std::uint16_t* source_port) {
    pollfd entry{fd_, POLLIN, 0};
    // Any result other than one ready descriptor (0 on timeout, -1 on error) returns -1 before
    // reading, leaving both out parameters untouched.
    if (::poll(&entry, 1, 2000) != 1) return -1;
    // 65536 bytes hold any UDP datagram, so recvfrom here never truncates.
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0) {
      buffer.resize(static_cast<std::size_t>(n));
      // Either out pointer may be null; the length is still returned.
      if (data) *data = buffer;
      if (source_port) *source_port = ntohs(from.sin_port);
    }
    return n;
  }

  void send(const std::vector<std::uint8_t>& data, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    // In a void helper, a failed ASSERT_EQ returns from this function only; the calling test goes
    // on with the failure recorded.
    ASSERT_EQ(::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)),
              static_cast<ssize_t>(data.size()));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The port a bound socket got, read back from a datagram it sends.
std::uint16_t port_of(vt::UdpSocket& socket) {
  // The port is read from the source of a one-byte datagram sent to a fresh probe. Sending to the
  // probe rather than to another test socket keeps the tested sockets' receive queues empty. If
  // nothing arrives within two seconds, 0 is returned.
  RawPeer probe;
  const std::uint8_t byte = 1;
  EXPECT_EQ(socket.send_to(&byte, 1, "127.0.0.1", probe.port()), 1);
  std::uint16_t port = 0;
  EXPECT_EQ(probe.receive(nullptr, &port), 1);
  return port;
}

// Port 0 asks the system for any free port. The socket is returned even if bind failed, with
// last_error attached to the failure message.
std::unique_ptr<vt::UdpSocket> bound_socket(const std::string& host = "127.0.0.1") {
  auto socket = vt::make_udp_socket();
  EXPECT_TRUE(socket->bind(host, 0)) << socket->last_error();
  return socket;
}

// The code is written in signed decimal after a fixed prefix, including zero and negative codes.
TEST(WinsockErrorText, DecimalCode) {
  EXPECT_EQ(vt::winsock_error_text(98), "WSAError 98");
  EXPECT_EQ(vt::winsock_error_text(0), "WSAError 0");
  EXPECT_EQ(vt::winsock_error_text(-10038), "WSAError -10038");
}

TEST(UdpSocket, SendAndReceiveWithSource) {
  auto a = bound_socket();
  // A socket bound to the wildcard address still receives datagrams sent to 127.0.0.1.
  auto b = bound_socket("0.0.0.0");
  const std::uint16_t a_port = port_of(*a);
  const std::uint16_t b_port = port_of(*b);
  // A port of 0 here means port_of's probe received nothing.
  ASSERT_NE(b_port, 0);

  std::vector<std::uint8_t> payload(1200);
  // The pattern i * 7 is truncated to 8 bits, so most bytes differ from their neighbours. For
  // example, i = 37 gives 259, stored as 3, so a shifted or dropped byte breaks the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(a->send_to(payload.data(), payload.size(), "127.0.0.1", b_port), 1200);
  EXPECT_EQ(a->last_error(), "");

  std::vector<std::uint8_t> buffer(2048, 0);
  std::string host = "unchanged";
  std::uint16_t port = 0;
  // The 2048-byte buffer is larger than the 1200-byte datagram, so this receive cannot fail with
  // EMSGSIZE.
  ASSERT_EQ(b->recv_from(buffer.data(), buffer.size(), &host, &port, 2000), 1200);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + 1200), payload);
  EXPECT_EQ(host, "127.0.0.1");
  // The reported source port matches the one port_of saw earlier, so a bound socket keeps one port
  // across sends.
  EXPECT_EQ(port, a_port);
  EXPECT_EQ(b->last_error(), "");

  // A host name works as a destination; null source pointers are allowed.
  EXPECT_EQ(a->send_to(payload.data(), 3, "localhost", b_port), 3);
  EXPECT_EQ(b->recv_from(buffer.data(), buffer.size(), nullptr, nullptr, 2000), 3);
}

TEST(UdpSocket, EmptyDatagram) {
  auto a = bound_socket();
  auto b = bound_socket();
  const std::uint16_t a_port = port_of(*a);
  const std::uint16_t b_port = port_of(*b);
  std::uint8_t buffer[16] = {};
  // The loop runs twice, with capacity 16 and then 0. A zero-length datagram is received as 0
  // bytes even into zero capacity, unlike the one-byte datagram in OversizeDatagramFailsAndIsLost.
  for (std::uint64_t capacity : {std::uint64_t{16}, std::uint64_t{0}}) {
    EXPECT_EQ(a->send_to(nullptr, 0, "127.0.0.1", b_port), 0);
    std::string host;
    std::uint16_t port = 0;
    EXPECT_EQ(b->recv_from(buffer, capacity, &host, &port, 2000), 0);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_EQ(port, a_port);
  }
}

TEST(UdpSocket, OversizeDatagramFailsAndIsLost) {
  auto a = bound_socket();
  auto b = bound_socket();
  const std::uint16_t b_port = port_of(*b);
  const std::vector<std::uint8_t> big = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

  ASSERT_EQ(a->send_to(big.data(), big.size(), "127.0.0.1", b_port), 10);
  std::uint8_t buffer[4] = {};
  std::string host = "unchanged";
  // A 10-byte datagram into a 4-byte buffer fails with EMSGSIZE. The host string keeps its preset
  // value, so the source is not written on failure.
  EXPECT_EQ(b->recv_from(buffer, sizeof(buffer), &host, nullptr, 2000), -1);
  EXPECT_EQ(b->last_error(), wsa_text(EMSGSIZE));
  EXPECT_EQ(host, "unchanged");
  // The rest of the datagram is gone; a timeout leaves the failure text readable.
  EXPECT_EQ(b->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 0), -2);
  EXPECT_EQ(b->last_error(), wsa_text(EMSGSIZE));

  // Capacity 0: any non-empty datagram fails the same way.
  ASSERT_EQ(a->send_to(big.data(), 1, "127.0.0.1", b_port), 1);
  // Even one byte exceeds zero capacity.
  EXPECT_EQ(b->recv_from(buffer, 0, nullptr, nullptr, 2000), -1);
  EXPECT_EQ(b->last_error(), wsa_text(EMSGSIZE));

  // The next datagram that fits is received whole and clears the text.
  ASSERT_EQ(a->send_to(big.data(), 4, "127.0.0.1", b_port), 4);
  EXPECT_EQ(b->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 2000), 4);
  // The successful receive empties last_error, while the -2 timeout before it did not.
  EXPECT_EQ(b->last_error(), "");
}

// Does nothing; it exists so that SIGUSR1 interrupts a blocked call instead of ending the process.
void ignore_signal(int) {}

TEST(UdpSocket, Timeouts) {
  auto s = bound_socket();
  std::uint8_t buffer[64];

  auto start = Clock::now();
  EXPECT_EQ(s->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 0), -2);
  EXPECT_LT(elapsed_ms(start), 1000);

  start = Clock::now();
  EXPECT_EQ(s->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 300), -2);
  const auto waited = elapsed_ms(start);
  EXPECT_GE(waited, 290);
  EXPECT_LT(waited, 10000);

  // A signal during the wait does not end it early.
  struct sigaction action {};
  // action is value-initialised, so sa_flags is 0 and SA_RESTART is not set. The signal can
  // therefore interrupt the wrapper's wait, yet recv_from must still return -2 only after the full
  // 400 ms.
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  // The thread id is captured so the signal is sent to this thread, which is the one blocked in
  // recv_from.
  const pthread_t waiter = ::pthread_self();
  std::thread interrupter([waiter] {
    // The 100 ms delay puts the signal inside the 400 ms wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::pthread_kill(waiter, SIGUSR1);
  });
  start = Clock::now();
  EXPECT_EQ(s->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 400), -2);
  EXPECT_GE(elapsed_ms(start), 390);
  // The interrupter is joined before the old disposition is restored, so SIGUSR1 cannot arrive
  // once the no-op handler is gone.
  interrupter.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(s->last_error(), "");

  // A negative timeout waits until a datagram arrives.
  const std::uint16_t port = port_of(*s);
  // The sender creates its own peer after 100 ms, so the datagram arrives while recv_from with
  // timeout -1 is already blocked.
  std::thread sender([port] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawPeer peer;
    peer.send({9, 8, 7}, port);
  });
  EXPECT_EQ(s->recv_from(buffer, sizeof(buffer), nullptr, nullptr, -1), 3);
  sender.join();
}

TEST(UdpSocket, SendToUnspecifiedAddressFails) {
  auto receiver = bound_socket("0.0.0.0");
  const std::uint16_t port = port_of(*receiver);
  auto s = bound_socket();
  const std::uint8_t byte = 5;
  EXPECT_EQ(s->send_to(&byte, 1, "0.0.0.0", port), -1);
  EXPECT_EQ(s->last_error(), wsa_text(EADDRNOTAVAIL));
  std::uint8_t buffer[4];
  // The failed send put nothing on the wire, so the receiver times out.
  EXPECT_EQ(receiver->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 100), -2);
  // The failure text survives a receive timeout on the same socket and is cleared by a success.
  EXPECT_EQ(s->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 0), -2);
  EXPECT_EQ(s->last_error(), wsa_text(EADDRNOTAVAIL));
  EXPECT_EQ(s->send_to(&byte, 1, "127.0.0.1", port), 1);
  EXPECT_EQ(s->last_error(), "");
  EXPECT_EQ(receiver->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 2000), 1);
}

TEST(UdpSocket, BindFailures) {
  RawPeer holder;
  auto s = vt::make_udp_socket();
  // holder keeps the port bound, so binding the same address and port fails with EADDRINUSE.
  EXPECT_FALSE(s->bind("127.0.0.1", holder.port()));
  EXPECT_EQ(s->last_error(), wsa_text(EADDRINUSE));
  // Not a local address (documentation range).
  EXPECT_FALSE(s->bind("192.0.2.1", 0));
  EXPECT_EQ(s->last_error(), wsa_text(EADDRNOTAVAIL));
  EXPECT_FALSE(s->bind(kUnresolvable, 0));
  EXPECT_EQ(s->last_error(), "failed to resolve IPv4 address");
  // A later successful bind clears the text.
  EXPECT_TRUE(s->bind("localhost", 0));
  EXPECT_EQ(s->last_error(), "");
}

TEST(UdpSocket, DestinationCacheResolvesOncePerNewDestination) {
  auto s = bound_socket();
  RawPeer p1;
  RawPeer p2;
  const std::uint8_t byte = 3;
  // The counter is process-wide and earlier tests also resolve names, so only the difference from
  // this baseline is checked.
  const int before = g_name_lookups.load();
  auto lookups = [&] { return g_name_lookups.load() - before; };

  EXPECT_EQ(s->send_to(&byte, 1, "localhost", p1.port()), 1);
  EXPECT_EQ(s->send_to(&byte, 1, "localhost", p1.port()), 1);
  EXPECT_EQ(lookups(), 1);
  EXPECT_EQ(s->send_to(&byte, 1, "localhost", p2.port()), 1);  // another port: a new destination
  EXPECT_EQ(s->send_to(&byte, 1, "localhost", p1.port()), 1);
  // Going back to p1 after p2 costs a look-up again. The cache holds only the latest destination:
  // 1 for p1, 1 for p2 and 1 for p1 again gives 3.
  EXPECT_EQ(lookups(), 3);
  EXPECT_EQ(s->send_to(&byte, 1, "127.0.0.1", p1.port()), 1);  // numeric text: no look-up
  EXPECT_EQ(lookups(), 3);

  // An unresolvable name fails and invalidates the cache: the previous destination is resolved again.
  EXPECT_EQ(s->send_to(&byte, 1, kUnresolvable, p1.port()), -1);
  EXPECT_EQ(s->last_error(), "failed to resolve IPv4 address");
  EXPECT_EQ(s->send_to(&byte, 1, "localhost", p1.port()), 1);
  EXPECT_EQ(s->last_error(), "");
  // The failed look-up makes 4 and re-resolving localhost for p1 makes 5.
  EXPECT_EQ(lookups(), 5);

  // Every successful send reached the destination it named.
  std::uint16_t unused = 0;
  // p1 got five datagrams: the four successful sends to it by name and the one by numeric text.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p1.receive(nullptr, &unused), 1) << i;
  EXPECT_EQ(p2.receive(nullptr, &unused), 1);
}

TEST(ResolveIpv4Text, NumericAsItIsNamesThroughTheResolver) {
  EXPECT_EQ(vt::resolve_ipv4_text("127.0.0.2"), "127.0.0.2");
  EXPECT_EQ(vt::resolve_ipv4_text("localhost"), "127.0.0.1");
  EXPECT_EQ(vt::resolve_ipv4_text(kUnresolvable), "");
  EXPECT_EQ(vt::resolve_ipv4_text(""), "");
}

TEST(UdpSocket, BufferSizes) {
  auto s = bound_socket();
  EXPECT_GT(s->recv_buffer_bytes(), 0);
  EXPECT_GT(s->send_buffer_bytes(), 0);
  const std::int32_t granted = s->set_recv_buffer_bytes(65536);
  EXPECT_GT(granted, 0);
  // Only agreement with the setter's result is required, not 65536, since the system may grant a
  // different size.
  EXPECT_EQ(s->recv_buffer_bytes(), granted);
  const std::int32_t send_granted = s->set_send_buffer_bytes(65536);
  EXPECT_GT(send_granted, 0);
  EXPECT_EQ(s->send_buffer_bytes(), send_granted);
}

TEST(UdpSocket, SocketThatCouldNotBeCreated) {
  // One socket made beforehand, so that run-time checks of the build have done their own set-up
  // (which needs descriptors) before none are left.
  vt::make_udp_socket().reset();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // Only the soft limit drops to 0; rlim_max is kept, so the saved limit can be restored without
  // privileges.
  rlimit none = saved;
  none.rlim_cur = 0;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  auto s = vt::make_udp_socket();
  // errno is read straight after the failed creation, before setrlimit can change it.
  const int creation_error = errno;
  // The limit is restored before any ASSERT, so a failing check cannot leave the process without
  // descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_NE(s, nullptr);
  // errno is set back to the creation failure's value before bind. Bind then reports EMFILE, while
  // the calls after it report the fixed text "socket not open" or -1.
  errno = creation_error;
  EXPECT_FALSE(s->bind("127.0.0.1", 0));
  EXPECT_EQ(s->last_error(), wsa_text(EMFILE));
  std::uint8_t buffer[4] = {};
  EXPECT_EQ(s->send_to(buffer, 1, "127.0.0.1", 9), -1);
  EXPECT_EQ(s->last_error(), "socket not open");
  EXPECT_EQ(s->recv_from(buffer, sizeof(buffer), nullptr, nullptr, 0), -1);
  EXPECT_EQ(s->last_error(), "socket not open");
  EXPECT_EQ(s->set_recv_buffer_bytes(4096), -1);
  EXPECT_EQ(s->set_send_buffer_bytes(4096), -1);
  EXPECT_EQ(s->recv_buffer_bytes(), -1);
  EXPECT_EQ(s->send_buffer_bytes(), -1);
}

}  // namespace
