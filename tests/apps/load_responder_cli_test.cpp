// tolvix-load's responder mode when memory runs out: a receive bitmap that cannot grow is refused
// like one beyond the budget, and the responder keeps serving.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "load/load_packet.hpp"
#include "net/udp_socket.hpp"
#include "support/address_space.hpp"
#include "support/ports.hpp"
#include "support/process.hpp"

namespace {

using testsupport::Process;
using testsupport::TempDir;

// Fixed ports of this file, skipping ports that something else holds.
constexpr int kPortBlock = 4;
constexpr int kPortsOutOfMemoryResponder = 24832;

// `tolvix-load responder` on 127.0.0.1 with at most `limit_kib` KiB of address space, at the first
// free port of the block, once it says it listens; null when none could be started.
std::unique_ptr<Process> start_limited_responder(std::uint64_t limit_kib, int first, const TempDir& dir,
                                                 std::uint16_t* port) {
  for (int candidate = first; candidate < first + kPortBlock; ++candidate) {
    if (testsupport::udp_port_bound(candidate)) continue;
    const std::string listen = "127.0.0.1:" + std::to_string(candidate);
    auto p = std::make_unique<Process>(
        "/bin/sh", testsupport::in_address_space(limit_kib, "tolvix-load", {"responder", "--listen", listen}),
        dir.path());
    const std::string line = "tolvix-load responder listening on " + listen + "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!p->has_exited() && p->current_stdout() != line && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!p->has_exited() && p->current_stdout() == line) {
      *port = static_cast<std::uint16_t>(candidate);
      return p;
    }
    p->wait(std::chrono::seconds(1));
  }
  return nullptr;
}

// The test's end of the exchange: a socket on 127.0.0.1 that becomes the responder's pinned peer.
class Peer {
 public:
  explicit Peer(std::uint16_t responder_port) : socket(vt::make_udp_socket()), port(responder_port) {
    EXPECT_TRUE(socket->bind("127.0.0.1", 0));
  }

  void send(std::uint8_t kind, std::uint64_t seq, std::uint16_t level) {
    vt::LoadPacket packet;
    packet.kind = kind;
    packet.seq = seq;
    packet.level = level;
    const auto bytes = vt::encode_load_packet(packet);
    socket->send_to(bytes.data(), bytes.size(), "127.0.0.1", port);
  }

  // The level's received count from a count query (asked again when no answer comes), or -1 when
  // the responder never answers.
  std::int64_t count(std::uint16_t level) {
    constexpr std::uint64_t kQuerySeq = 1;  // the data packets carry other numbers
    for (int attempt = 0; attempt < 3; ++attempt) {
      send(vt::kLoadKindCountQuery, kQuerySeq, level);
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      std::uint8_t buffer[2048];
      while (std::chrono::steady_clock::now() < until) {
        const std::int64_t n = socket->recv_from(buffer, sizeof buffer, nullptr, nullptr, 100);
        vt::LoadPacket reply;
        if (n > 0 && vt::decode_load_packet(buffer, static_cast<std::uint64_t>(n), &reply) &&
            reply.echo_seq == kQuerySeq && reply.level == level) {
          return static_cast<std::int64_t>(reply.count);
        }
      }
    }
    return -1;
  }

 private:
  std::unique_ptr<vt::UdpSocket> socket;
  std::uint16_t port;
};

// With 300,000 KiB of address space and the default budget of 256 MiB, one number at 2^26 (an
// 8 MiB bitmap) in each of 40 levels runs out of memory before the budget: the levels that found
// no memory record nothing, the line comes once, and the responder goes on answering and recording.
TEST(LoadResponderCli, BitmapsWithoutMemoryAreRefusedAndServingGoesOn) {
  if (testsupport::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit here";
  TempDir dir;
  std::uint16_t port = 0;
  const auto responder = start_limited_responder(300000, kPortsOutOfMemoryResponder, dir, &port);
  ASSERT_TRUE(responder) << "no responder could be started on the ports from " << kPortsOutOfMemoryResponder;
  Peer peer(port);

  std::uint64_t refused = 0;
  for (std::uint16_t level = 1; level <= 40; ++level) {
    peer.send(vt::kLoadKindData, std::uint64_t{1} << 26, level);
    const std::int64_t count = peer.count(level);
    ASSERT_TRUE(count == 1 || (count == 0 && level > 1))
        << "level " << level << ": " << count << "; stderr: " << responder->current_stderr();
    if (count == 0) ++refused;
  }
  EXPECT_GT(refused, 0u);
  // Recording goes on: a small number of the first level is still recorded.
  peer.send(vt::kLoadKindData, 2, 1);
  EXPECT_EQ(peer.count(1), 2);

  ASSERT_FALSE(responder->has_exited());
  responder->signal(SIGTERM);
  const auto r = responder->wait(std::chrono::seconds(10));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "tolvix-load responder listening on 127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_EQ(r.err,
            "tolvix-load: out of memory for receive bitmaps; sequence numbers beyond it are not recorded\n");
}

}  // namespace
