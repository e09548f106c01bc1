#pragma once

// TCP stream connections and listeners (IPv4 only). Callers own every object through a unique
// pointer; destroying one closes its socket. Nothing here throws or prints: failures come back as
// return values, with the text of the last failure kept by the object ("WSAError " and the
// platform's error number, or "failed to resolve IPv4 address").

#include <cstdint>
#include <memory>
#include <string>

namespace vt {

// One connected stream.
class TcpConn {
 public:
  virtual ~TcpConn() = default;

  // Sends the whole buffer, waiting as long as the peer takes to make room. A length of 0 is
  // true at once, without any platform call. False (and the error text) when a send fails.
  virtual bool send_all(const std::uint8_t* data, std::uint64_t length) = 0;

  // Waits up to `timeout_ms` (negative: without limit, 0: only looks) for data, then receives once,
  // at most `capacity` bytes. Returns the count, 0 when the peer ended its sending side, -2 on
  // timeout, -1 on failure (error text set) and -1 on a closed connection (error text unchanged).
  virtual std::int64_t recv(std::uint8_t* buffer, std::uint64_t capacity, int timeout_ms) = 0;

  // Switches the Nagle delay off (true) or on (false); the outcome is not looked at.
  virtual void set_nodelay(bool on) = 0;

  // Ends the sending direction; receiving stays open.
  virtual void shutdown_write() = 0;

  // Closes the socket now. Closing twice, and destroying after closing, are harmless.
  virtual void close() = 0;

  virtual std::string last_error() const = 0;

  // Waits up to `timeout_ms` (negative: without limit) until the connection takes data, then sends
  // as much of the buffer as it takes without waiting further. Returns the count sent (above 0,
  // or 0 for a length of 0), -2 when nothing could be sent within the timeout, -1 on failure
  // (error text set). Lets callers bound their sends and look at other things between waits.
  virtual std::int64_t send_some(const std::uint8_t* data, std::uint64_t length, int timeout_ms) = 0;
};

// A listening socket that hands out connections.
class TcpListener {
 public:
  virtual ~TcpListener() = default;

  // Binds to `host` (dotted IPv4 address, else a name resolved to its first IPv4 address) and
  // `port` and listens with a backlog of 4. True on success (the error text is then empty).
  virtual bool listen(const std::string& host, std::uint16_t port) = 0;

  // Waits up to `timeout_ms` for a connection. Empty on timeout (error text unchanged) and on
  // failure (error text set). The connection is blocking, with no options changed.
  virtual std::unique_ptr<TcpConn> accept(int timeout_ms) = 0;

  virtual std::string last_error() const = 0;
};

// A listener without a socket yet; `listen` gives it one.
std::unique_ptr<TcpListener> make_tcp_listener();

// Connects to `host` and `port`, waiting up to `timeout_ms` (negative: as long as the system
// does). Empty when any step fails; the caller gets no failure text.
std::unique_ptr<TcpConn> tcp_connect(const std::string& host, std::uint16_t port, int timeout_ms);

}  // namespace vt
