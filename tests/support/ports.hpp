#pragma once

// Test helpers for the fixed UDP and TCP ports some tests need (blocks below the range the system
// hands out to sockets bound to port 0): who holds a port, read from /proc.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "net/udp_socket.hpp"
#include "support/process.hpp"

namespace testsupport {

// Inodes of the IPv4 UDP sockets bound to `port`, on any address.
inline std::vector<std::string> udp_socket_inodes(int port) {
  std::vector<std::string> inodes;
  std::istringstream table(read_file("/proc/net/udp"));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
      inodes.push_back(inode);
    }
  }
  return inodes;
}

// Whether some IPv4 UDP socket is bound to `port`, on any address.
inline bool udp_port_bound(int port) { return !udp_socket_inodes(port).empty(); }

// Whether some IPv4 TCP socket listens on `port`, on any address (/proc/net/tcp state 0A). Other
// sockets on the port (closed connections in TIME_WAIT) do not keep a new listener off it.
inline bool tcp_port_listening(int port) {
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    const auto colon = local.find(':');
    if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
      return true;
    }
  }
  return false;
}

// Whether process `pid` holds a UDP socket bound to `port`.
inline bool process_holds_udp_port(pid_t pid, int port) {
  const auto inodes = udp_socket_inodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec) continue;
    for (const auto& inode : inodes) {
      if (target == "socket:[" + inode + "]") return true;
    }
  }
  return false;
}

// The first port of first..first+count-1 that no UDP socket holds (0 when none).
inline int free_udp_port_in_block(int first, int count) {
  for (int port = first; port < first + count; ++port) {
    if (!udp_port_bound(port)) return port;
  }
  return 0;
}

// A socket bound to 127.0.0.1 at the first port of first..first+count-1 it can take; null when
// none.
inline std::unique_ptr<vt::UdpSocket> hold_udp_port_in_block(int first, int count, int* port) {
  for (int candidate = first; candidate < first + count; ++candidate) {
    auto socket = vt::make_udp_socket();
    if (socket->bind("127.0.0.1", static_cast<std::uint16_t>(candidate))) {
      *port = candidate;
      return socket;
    }
  }
  return nullptr;
}

}  // namespace testsupport
