/*
 * Implements IPv4 datagram sockets over the vt::sock helpers. The constructor creates the socket;
 * if that fails, every later call fails as well. send_to keeps the last resolved destination so
 * repeated sends to the same host and port skip the resolver, and recv_from keeps the dotted text
 * of the last source address for the same reason. recv_from first tries to receive without
 * waiting, then alternates waits and receives until a datagram arrives or the deadline passes.
 * resolve_ipv4_text uses the same datagram resolution as bind and send_to, so its text compares
 * equal to the source texts.
 */
#include "net/udp_socket.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>

#include "net/socket_platform.hpp"
#include "net/winsock_init.hpp"

namespace vt {

namespace {

WinsockInit g_winsock;

// 16 MiB is asked for both buffers at bind time; the system may grant less.
constexpr int kBufferRequestBytes = 16 * 1024 * 1024;

// The IPv4 address of `host` and `port`, asking the resolver for datagram sockets.
bool resolve_ipv4(const std::string& host, std::uint16_t port, sockaddr_in* address) {
  return sock::resolve_ipv4(host, port, SOCK_DGRAM, address);
}

// A length or capacity above INT_MAX is treated as INT_MAX.
int clamp_to_int(std::uint64_t count) {
  return static_cast<int>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(INT_MAX)));
}

class WindowsUdpSocket final : public UdpSocket {
 public:
  // A failed creation leaves INVALID_SOCKET in `handle`, which every method checks first.
  WindowsUdpSocket() : handle(::socket(AF_INET, SOCK_DGRAM | sock::kSocketTypeFlags, IPPROTO_UDP)) {}

  ~WindowsUdpSocket() override {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }

  WindowsUdpSocket(const WindowsUdpSocket&) = delete;
  WindowsUdpSocket& operator=(const WindowsUdpSocket&) = delete;

  bool bind(const std::string& host, std::uint16_t port) override {
    if (handle == INVALID_SOCKET) {
      error_text = winsock_error_text(WSAGetLastError());
      return false;
    }
    sockaddr_in local{};
    if (!resolve_ipv4(host, port, &local)) {
      error_text = "failed to resolve IPv4 address";
      return false;
    }
    // The outcome of the buffer requests is not checked; recv_buffer_bytes and send_buffer_bytes
    // show what was granted.
    sock::request_buffer_bytes(handle, SO_RCVBUF, kBufferRequestBytes);
    sock::request_buffer_bytes(handle, SO_SNDBUF, kBufferRequestBytes);
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
      error_text = winsock_error_text(WSAGetLastError());
      return false;
    }
    error_text.clear();
    return true;
  }

  std::int64_t send_to(const std::uint8_t* data, std::uint64_t length, const std::string& host,
                       std::uint16_t port) override {
    if (handle == INVALID_SOCKET) {
      error_text = "socket not open";
      return -1;
    }
    // Resolution runs only when the host or port differs from the last successful call: 1000 sends
    // to the same name and port resolve once.
    if (!(dest_valid && port == dest_port && host == dest_host)) {
      if (!resolve_ipv4(host, port, &dest_addr)) {
        error_text = "failed to resolve IPv4 address";
        // A failed resolve drops the cache, so the next call resolves again instead of using a
        // partly written address.
        dest_valid = false;
        return -1;
      }
      dest_host = host;
      dest_port = port;
      dest_valid = true;
    }
    const std::int64_t sent = sock::send_datagram(handle, data, clamp_to_int(length), dest_addr);
    if (sent < 0) {
      error_text = winsock_error_text(WSAGetLastError());
      return -1;
    }
    error_text.clear();
    return sent;
  }

  std::int64_t recv_from(std::uint8_t* buffer, std::uint64_t capacity, std::string* source_host,
                         std::uint16_t* source_port, std::int32_t timeout_ms) override {
    if (handle == INVALID_SOCKET) {
      error_text = "socket not open";
      return -1;
    }
    using Clock = std::chrono::steady_clock;
    // With a negative timeout the deadline is never read, because the remaining-time step requires
    // timeout_ms >= 0.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
    // The first wait uses the full timeout; later waits use only what remains before the deadline.
    int wait_ms = timeout_ms;
    sockaddr_in source{};
    std::int64_t received = -1;
    // A datagram already queued is taken without waiting; otherwise wait for the rest of the
    // timeout. Readable-then-gone (a datagram dropped for its checksum) keeps waiting.
    for (bool waited = false;; waited = true) {
      // The source is cleared before each receive.
      std::memset(&source, 0, sizeof(source));
      received = sock::recv_datagram(handle, buffer, clamp_to_int(capacity), &source);
      if (received >= 0) break;
      const int code = WSAGetLastError();
      if (!sock::would_block(code)) {
        error_text = winsock_error_text(code);
        return -1;
      }
      if (waited && timeout_ms >= 0) {
        // Rounding up keeps a remainder such as 0.4 ms as a 1 ms wait instead of ending early.
        // With a 50 ms timeout and a readable-then-empty socket at 30 ms, the next wait is 20 ms.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return -2;
        wait_ms = static_cast<int>(left);
      }
      const int ready = sock::wait_readable(handle, wait_ms);
      // With a timeout of 0, the first receive finds nothing, this wait only polls and returns 0,
      // and the call returns -2.
      if (ready == 0) return -2;
      if (ready < 0) {
        error_text = winsock_error_text(WSAGetLastError());
        return -1;
      }
    }
    error_text.clear();
    if (source_host != nullptr) {
      const std::string& text = source_text(source);
      // When the address cannot be turned into text, `*source_host` is left as it was.
      if (last_source_valid) *source_host = text;
    }
    // The port is converted from network order to host order.
    if (source_port != nullptr) *source_port = ntohs(source.sin_port);
    return received;
  }

  std::int32_t set_recv_buffer_bytes(std::int32_t bytes) override { return set_buffer(SO_RCVBUF, bytes); }
  std::int32_t set_send_buffer_bytes(std::int32_t bytes) override { return set_buffer(SO_SNDBUF, bytes); }
  std::int32_t recv_buffer_bytes() const override { return read_buffer(SO_RCVBUF); }
  std::int32_t send_buffer_bytes() const override { return read_buffer(SO_SNDBUF); }

  std::string last_error() const override { return error_text; }

 private:
  std::int32_t set_buffer(int option, std::int32_t bytes) {
    if (handle == INVALID_SOCKET) return -1;
    // Returns what the system reports after the request, which may differ from `bytes`.
    sock::request_buffer_bytes(handle, option, bytes);
    return read_buffer(option);
  }

  std::int32_t read_buffer(int option) const {
    if (handle == INVALID_SOCKET) return -1;
    int value = 0;
    socklen_t len = sizeof(value);
    // The char* cast matches the Winsock signature of getsockopt and is accepted on POSIX as well.
    if (::getsockopt(handle, SOL_SOCKET, option, reinterpret_cast<char*>(&value), &len) != 0) return -1;
    return value;
  }

  // Dotted text of a source address; the last one is kept, since a datagram mostly comes from
  // where the previous one came from.
  const std::string& source_text(const sockaddr_in& source) {
    // The cache is keyed on the raw network-order address; conversion runs again only when the
    // address changes or the last conversion failed.
    if (!last_source_valid || source.sin_addr.s_addr != last_source_addr) {
      char text[INET_ADDRSTRLEN] = {};
      last_source_valid = ::inet_ntop(AF_INET, &source.sin_addr, text, sizeof(text)) != nullptr;
      last_source_addr = source.sin_addr.s_addr;
      // A failed conversion stores empty text and marks the cache invalid, so the next datagram
      // tries again.
      last_source_text = last_source_valid ? text : "";
    }
    return last_source_text;
  }

  SOCKET handle;
  std::string error_text;
  std::uint32_t last_source_addr = 0;
  std::string last_source_text;
  bool last_source_valid = false;
  sockaddr_in dest_addr{};
  std::string dest_host;
  std::uint16_t dest_port = 0;
  bool dest_valid = false;
};

}  // namespace

std::unique_ptr<UdpSocket> make_udp_socket() { return std::make_unique<WindowsUdpSocket>(); }

std::string resolve_ipv4_text(const std::string& host) {
  sockaddr_in address{};
  // Port 0 is passed because only the address is needed.
  if (!resolve_ipv4(host, 0, &address)) return std::string();
  char text[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text)) == nullptr) return std::string();
  return text;
}

}  // namespace vt
