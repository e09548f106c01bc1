#pragma once

// Fixed TCP ports for tests: a listener on the first port of a block that it can take, and the
// first port of a block that nothing listens on.

#include <cstdint>
#include <memory>

#include "net/tcp_socket.hpp"
#include "support/ports.hpp"

namespace testsupport {

// A listener on 127.0.0.1 at the first port of [first, first + count) it can take; null when none.
inline std::unique_ptr<vt::TcpListener> listen_in_block(int first, int count, int* port) {
  for (int candidate = first; candidate < first + count; ++candidate) {
    auto listener = vt::make_tcp_listener();
    if (listener->listen("127.0.0.1", static_cast<std::uint16_t>(candidate))) {
      *port = candidate;
      return listener;
    }
  }
  return nullptr;
}

// The first port of [first, first + count) that no socket listens on (0 when none).
inline int unheld_tcp_port(int first, int count) {
  for (int candidate = first; candidate < first + count; ++candidate) {
    if (!tcp_port_listening(candidate)) return candidate;
  }
  return 0;
}

}  // namespace testsupport
