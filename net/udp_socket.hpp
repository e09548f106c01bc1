#pragma once

// IPv4 datagram sockets: every send names its destination, every receive waits at most a given
// number of milliseconds. Failures are reported through return values and `last_error`.

#include <cstdint>
#include <memory>
#include <string>

namespace vt {

class UdpSocket {
 public:
  // Closes the socket.
  virtual ~UdpSocket() = default;

  // Binds to `host` (dotted IPv4 text or a name whose first IPv4 address is used) and `port`.
  virtual bool bind(const std::string& host, std::uint16_t port) = 0;

  // Sends one datagram; returns the bytes sent or -1.
  virtual std::int64_t send_to(const std::uint8_t* data, std::uint64_t length, const std::string& host,
                               std::uint16_t port) = 0;

  // Receives at most one datagram, waiting up to `timeout_ms` (negative: no limit, 0: poll).
  // Returns its length (0 for an empty datagram), -1 on error or -2 when nothing arrived in time.
  // The source (dotted text, port in host order) goes to the pointers that are not null.
  virtual std::int64_t recv_from(std::uint8_t* buffer, std::uint64_t capacity, std::string* source_host,
                                 std::uint16_t* source_port, std::int32_t timeout_ms) = 0;

  // Socket buffer sizes as the system reports them, or -1.
  virtual std::int32_t set_recv_buffer_bytes(std::int32_t bytes) = 0;
  virtual std::int32_t set_send_buffer_bytes(std::int32_t bytes) = 0;
  virtual std::int32_t recv_buffer_bytes() const = 0;
  virtual std::int32_t send_buffer_bytes() const = 0;

  // Text of the last failure of bind, send or receive; empty after a success.
  virtual std::string last_error() const { return std::string(); }
};

// A new, unbound IPv4 datagram socket; never null. A socket the system failed to create fails
// every later operation.
std::unique_ptr<UdpSocket> make_udp_socket();

// The dotted IPv4 text `host` stands for, by the rule bind and send_to use (numeric text as it
// is, else the first IPv4 address of the resolver); empty when it does not resolve. A receiver
// compares a datagram's source text with it to accept only the address it sends to.
std::string resolve_ipv4_text(const std::string& host);

}  // namespace vt
