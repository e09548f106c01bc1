/*
 * Implements TCP connections and listeners on top of the vt::sock helpers. Each object owns one
 * socket handle and keeps the text of its latest failure, built from WSAGetLastError() right after
 * the failing call. A listener gets its socket in listen, and accept waits for readability before
 * handing the accepted socket to a new connection object, which then owns it. tcp_connect resolves
 * the host, connects either with a plain blocking connect or with a bounded non-blocking wait, and
 * closes the socket on any failed step.
 */
#include "net/tcp_socket.hpp"

#include <algorithm>
#include <climits>

#include "net/socket_platform.hpp"
#include "net/winsock_init.hpp"

namespace vt {

namespace {

WinsockInit g_winsock;

constexpr int kListenBacklog = 4;
// The platform calls take int lengths, so one call moves at most INT_MAX bytes; longer buffers are
// handled in several passes.
constexpr std::uint64_t kMaxBytesPerCall = INT_MAX;

// kSocketTypeFlags adds SOCK_CLOEXEC on POSIX and nothing on Windows.
SOCKET new_stream_socket() { return ::socket(AF_INET, SOCK_STREAM | sock::kSocketTypeFlags, IPPROTO_TCP); }

// A count of 3000000000 becomes INT_MAX (2147483647); smaller counts pass unchanged.
int clamp_to_int(std::uint64_t count) { return static_cast<int>(std::min(count, kMaxBytesPerCall)); }

// The IPv4 address of `host` and `port`, asking the resolver for stream sockets.
bool resolve_ipv4(const std::string& host, std::uint16_t port, sockaddr_in* address) {
  return sock::resolve_ipv4(host, port, SOCK_STREAM, address);
}

class WindowsTcpConn final : public TcpConn {
 public:
  // Takes ownership of a connected socket; close or the destructor releases it.
  explicit WindowsTcpConn(SOCKET s) : handle(s) {}

  ~WindowsTcpConn() override {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }

  WindowsTcpConn(const WindowsTcpConn&) = delete;
  WindowsTcpConn& operator=(const WindowsTcpConn&) = delete;

  bool send_all(const std::uint8_t* data, std::uint64_t length) override {
    while (length > 0) {
      // Each pass sends at most INT_MAX bytes and advances by what the system took, so a partial
      // send simply loops again.
      const std::int64_t sent = sock::send_stream(handle, data, clamp_to_int(length));
      // A count of 0 is treated like a failure, and the text comes from whatever error code is
      // current.
      if (sent <= 0) {
        error_text = winsock_error_text(WSAGetLastError());
        return false;
      }
      data += sent;
      length -= static_cast<std::uint64_t>(sent);
    }
    return true;
  }

  std::int64_t recv(std::uint8_t* buffer, std::uint64_t capacity, int timeout_ms) override {
    // No error text is written here, so last_error still shows the failure that came before the
    // close.
    if (handle == INVALID_SOCKET) return -1;
    const int ready = sock::wait_readable(handle, timeout_ms);
    // A timeout is told apart from a failure and leaves the error text as it was.
    if (ready == 0) return -2;
    if (ready < 0) {
      error_text = winsock_error_text(WSAGetLastError());
      return -1;
    }
    // A count of 0 means the peer ended its sending side and is passed through as it is.
    const std::int64_t received = sock::recv_stream(handle, buffer, clamp_to_int(capacity));
    if (received < 0) {
      error_text = winsock_error_text(WSAGetLastError());
      return -1;
    }
    return received;
  }

  // The result of setting the option is ignored.
  void set_nodelay(bool on) override { sock::set_int_option(handle, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }

  void shutdown_write() override {
    if (handle != INVALID_SOCKET) ::shutdown(handle, SD_SEND);
  }

  void close() override {
    if (handle == INVALID_SOCKET) return;
    closesocket(handle);
    handle = INVALID_SOCKET;
  }

  std::string last_error() const override { return error_text; }

  // Only one send happens after the wait, so callers loop over partial counts themselves.
  std::int64_t send_some(const std::uint8_t* data, std::uint64_t length, int timeout_ms) override {
    if (length == 0) return 0;
    // Room that is already there is used without a wait; otherwise wait, then send once more.
    std::int64_t sent = sock::send_stream_now(handle, data, clamp_to_int(length));
    if (sent < 0 && sock::would_block(WSAGetLastError())) {
      const int ready = sock::wait_writable(handle, timeout_ms);
      if (ready == 0) return -2;
      if (ready < 0) {
        error_text = winsock_error_text(WSAGetLastError());
        return -1;
      }
      sent = sock::send_stream_now(handle, data, clamp_to_int(length));
    }
    if (sent > 0) return sent;
    const int code = WSAGetLastError();
    // The socket was reported writable but still had no room; that counts as a timeout rather than
    // a failure.
    if (sent < 0 && sock::would_block(code)) return -2;
    error_text = winsock_error_text(code);
    return -1;
  }

 private:
  SOCKET handle;
  std::string error_text;
};

class WindowsTcpListener final : public TcpListener {
 public:
  WindowsTcpListener() = default;

  ~WindowsTcpListener() override {
    if (handle != INVALID_SOCKET) closesocket(handle);
  }

  WindowsTcpListener(const WindowsTcpListener&) = delete;
  WindowsTcpListener& operator=(const WindowsTcpListener&) = delete;

  bool listen(const std::string& host, std::uint16_t port) override {
    // Calling listen again replaces the previous socket, closing it first.
    if (handle != INVALID_SOCKET) closesocket(handle);
    handle = new_stream_socket();
    if (handle == INVALID_SOCKET) {
      error_text = winsock_error_text(WSAGetLastError());
      return false;
    }
    // Lets the port be bound again while earlier connections on it linger; the outcome is not
    // checked.
    sock::set_int_option(handle, SOL_SOCKET, SO_REUSEADDR, 1);
    sockaddr_in local{};
    // The new socket stays in `handle` and is closed by a later listen or by the destructor.
    if (!resolve_ipv4(host, port, &local)) {
      error_text = "failed to resolve IPv4 address";
      return false;
    }
    // Bind comes first; a failure in either step takes its text from the code of that step.
    if (::bind(handle, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
        ::listen(handle, kListenBacklog) != 0) {
      error_text = winsock_error_text(WSAGetLastError());
      return false;
    }
    error_text.clear();
    return true;
  }

  std::unique_ptr<TcpConn> accept(int timeout_ms) override {
    // Before any successful listen the handle is INVALID_SOCKET, so this wait fails and sets the
    // error text.
    const int ready = sock::wait_readable(handle, timeout_ms);
    if (ready == 0) return nullptr;
    if (ready < 0) {
      error_text = winsock_error_text(WSAGetLastError());
      return nullptr;
    }
    const SOCKET s = sock::accept_stream(handle);
    if (s == INVALID_SOCKET) {
      error_text = winsock_error_text(WSAGetLastError());
      return nullptr;
    }
    return std::make_unique<WindowsTcpConn>(s);
  }

  std::string last_error() const override { return error_text; }

 private:
  SOCKET handle = INVALID_SOCKET;
  std::string error_text;
};

// Connects without blocking and waits up to `timeout_ms` for the outcome; the socket is blocking
// again afterwards. False when the connect failed or did not finish in time.
bool connect_within(SOCKET s, const sockaddr_in& address, int timeout_ms) {
  // On every early return the socket may be left non-blocking; tcp_connect closes it in that case
  // anyway.
  unsigned long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) return false;
  // A connect that succeeds at once skips the wait and goes straight to restoring blocking mode.
  if (::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (WSAGetLastError() != sock::kConnectInProgress) return false;
    // A finished connect shows as writable; a failed one too, with its error pending.
    if (sock::wait_writable(s, timeout_ms) <= 0) return false;
    int code = 0;
    if (!sock::pending_error(s, &code) || code != 0) return false;
  }
  unsigned long blocking = 0;
  // Restoring blocking mode is not checked.
  ioctlsocket(s, FIONBIO, &blocking);
  return true;
}

}  // namespace

std::unique_ptr<TcpListener> make_tcp_listener() { return std::make_unique<WindowsTcpListener>(); }

std::unique_ptr<TcpConn> tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms) {
  const SOCKET s = new_stream_socket();
  if (s == INVALID_SOCKET) return nullptr;
  sockaddr_in address{};
  bool connected = resolve_ipv4(host, port, &address);
  if (connected) {
    // A negative timeout uses a plain blocking connect, bounded only by the system.
    connected = timeout_ms < 0
                    ? ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0
                    : connect_within(s, address, timeout_ms);
  }
  if (!connected) {
    closesocket(s);
    return nullptr;
  }
  return std::make_unique<WindowsTcpConn>(s);
}

}  // namespace vt
