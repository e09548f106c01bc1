#pragma once

// Servers for the exchange tests, each on a thread of the test: the real server loop, and a
// scripted one that treats its n-th connection as the test says.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "net/tcp_socket.hpp"
#include "support/tcp_ports.hpp"
#include "tcp/tcp_session.hpp"

namespace tcptest {

constexpr int kBlock = 2;  // ports per test

// vt::run_tcp_server on a thread, stopped through its flag.
class ServerThread {
 public:
  explicit ServerThread(int first_port) {
    listener_ = testsupport::listen_in_block(first_port, kBlock, &port_);
    if (!listener_) return;
    thread_ = std::thread([this] {
      vt::run_tcp_server(*listener_, stop_);
      returned_.store(true);
    });
  }
  ~ServerThread() { stop(); }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  bool listening() const { return listener_ != nullptr; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  bool returned() const { return returned_.load(); }

  // Sets the stop flag and waits for the server to return; the time that took.
  std::chrono::milliseconds stop() {
    const auto start = std::chrono::steady_clock::now();
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

 private:
  std::unique_ptr<vt::TcpListener> listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> returned_{false};
  std::thread thread_;
};

// What a scripted server does with one accepted connection. The connection stays open until the
// server stops unless the behaviour closes it.
using Behaviour = std::function<void(vt::TcpConn&, const std::atomic<bool>&)>;

inline void serve_for_real(vt::TcpConn& conn, const std::atomic<bool>& stop) {
  vt::serve_tcp_connection(conn, stop);
  conn.close();
}

inline void close_at_once(vt::TcpConn& conn, const std::atomic<bool>&) { conn.close(); }

inline void hold_without_reading(vt::TcpConn&, const std::atomic<bool>&) {}

// Reads until the client ends its sending side, then closes without a reply.
inline void drain_without_reply(vt::TcpConn& conn, const std::atomic<bool>& stop) {
  std::vector<std::uint8_t> buffer(65536);
  while (!stop.load() && conn.recv(buffer.data(), buffer.size(), 200) != 0) {
  }
  conn.close();
}

// Whether the scripted server still takes connections once its script is used up.
enum class AfterScript {
  kKeepListening,  // later connections are accepted and held without a word
  kStopListening,  // the listener closes when the last scripted connection is accepted
};

class ScriptedServer {
 public:
  ScriptedServer(int first_port, std::vector<Behaviour> behaviours,
                 AfterScript after = AfterScript::kKeepListening)
      : behaviours_(std::move(behaviours)) {
    listener_ = testsupport::listen_in_block(first_port, kBlock, &port_);
    if (!listener_) return;
    thread_ = std::thread([this, after] {
      while (!stop_.load()) {
        if (!listener_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        auto conn = listener_->accept(100);
        if (!conn) continue;
        const std::size_t index = held_.size();
        // Closed before the last behaviour runs, so the client's next connect is refused.
        if (after == AfterScript::kStopListening && index + 1 >= behaviours_.size()) listener_.reset();
        if (index < behaviours_.size()) behaviours_[index](*conn, stop_);
        held_.push_back(std::move(conn));
      }
    });
  }
  ~ScriptedServer() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool listening() const { return port_ != 0; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  std::vector<Behaviour> behaviours_;
  std::unique_ptr<vt::TcpListener> listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<std::unique_ptr<vt::TcpConn>> held_;
  std::thread thread_;
};

}  // namespace tcptest
