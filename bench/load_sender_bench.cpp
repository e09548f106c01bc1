// The load sender's highest paced rate on loopback: the level runner offered far more than one
// thread can send (100,000 Mbps of 1200-byte datagrams) against an in-process responder on
// 127.0.0.1, as the loopback mode runs it. Reports packets/s sent, the rate the responder
// received in the layer-1 count (datagram + 66 bytes) and ns per packet; the cost of one packet's
// bookkeeping alone; and, when iperf3 is on the PATH, iperf3's UDP rate on the same path
// (`iperf3 -u -b 0 -l 1200`, received rate, same layer-1 count) measured right after ours, with
// the ratio of the two.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "analytics/clock.hpp"
#include "load/load_packet.hpp"
#include "load/load_runner.hpp"
#include "net/udp_socket.hpp"

extern char** environ;

namespace {

constexpr std::uint32_t kDatagramBytes = 1200;
constexpr double kL1PerPayload = (kDatagramBytes + 66.0) / kDatagramBytes;
constexpr std::uint16_t kFirstPort = 24750;  // the load core's benchmark ports: 24750-24758
constexpr std::uint16_t kLastPort = 24758;

struct LoopbackRun {
  bool ok = false;
  double sent_pps = 0.0;
  double delivered_l1_mbps = 0.0;
  double ns_per_packet = 0.0;
  double delivered_fraction = 0.0;
};

template <class Bind>
std::uint16_t bind_in_block(Bind bind) {
  for (std::uint32_t p = kFirstPort; p <= kLastPort; ++p) {
    if (bind(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return 0;
}

// One level of `packets` packets at 100,000 Mbps from a sender socket to a responder serving on
// a thread, both on 127.0.0.1.
LoopbackRun loopback_max_rate(std::uint64_t packets) {
  LoopbackRun out;
  vt::LoadResponder responder;
  const std::uint16_t responder_port = bind_in_block([&](std::uint16_t p) { return responder.bind("127.0.0.1", p); });
  auto socket = vt::make_udp_socket();
  if (responder_port == 0 || bind_in_block([&](std::uint16_t p) { return socket->bind("127.0.0.1", p); }) == 0) {
    return out;
  }
  std::atomic<bool> stop{false};
  std::thread serving([&] { responder.serve(stop); });
  const std::uint16_t level = 7;
  const vt::UdpLevelResult r =
      vt::run_load_level_udp(*socket, "127.0.0.1", responder_port, 100000.0, packets, kDatagramBytes, 150, level);
  stop.store(true);
  serving.join();
  const double seconds = static_cast<double>(r.send_elapsed_ms) / 1000.0;
  if (r.sent == 0 || seconds <= 0.0) return out;
  const auto delivered = static_cast<double>(responder.received_count_for_level(level));
  out.ok = true;
  out.sent_pps = static_cast<double>(r.sent) / seconds;
  out.ns_per_packet = seconds * 1e9 / static_cast<double>(r.sent);
  out.delivered_l1_mbps = delivered * (kDatagramBytes + 66.0) * 8.0 / seconds / 1e6;
  out.delivered_fraction = delivered / static_cast<double>(r.sent);
  return out;
}

void report(benchmark::State& state, const LoopbackRun& run) {
  state.counters["sent_pps"] = run.sent_pps;
  state.counters["ns_per_packet"] = run.ns_per_packet;
  state.counters["delivered_l1_mbps"] = run.delivered_l1_mbps;
  state.counters["delivered_fraction"] = run.delivered_fraction;
}

void BM_LoopbackMaxPacedRate(benchmark::State& state) {
  LoopbackRun last;
  for (auto _ : state) {
    last = loopback_max_rate(200000);
    if (!last.ok) {
      state.SkipWithError("no free port pair in 24750-24758");
      return;
    }
  }
  report(state, last);
}

void BM_SenderPacketBookkeeping(benchmark::State& state) {
  // Per packet: read the clock, write the header into the zeroed datagram, remember the send.
  std::vector<std::uint8_t> datagram(kDatagramBytes, 0);
  vt::LoadPacket packet;
  packet.level = 7;
  packet.pad_len = kDatagramBytes - 50;
  vt::PendingSends pending;
  std::uint64_t seq = 0;
  for (auto _ : state) {
    packet.seq = ++seq;
    packet.t_send_ns = vt::Clock::steady_now_ns();
    vt::encode_load_header(packet, datagram.data());
    pending.push(packet.seq, packet.t_send_ns);
    benchmark::DoNotOptimize(datagram.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Runs `argv` and returns its process id, or -1.
pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool iperf3_on_path() { return std::system("command -v iperf3 >/dev/null 2>&1") == 0; }

// iperf3's received UDP rate on 127.0.0.1 in the layer-1 count, or a negative value.
double iperf3_received_l1_mbps() {
  for (std::uint32_t port = kLastPort; port >= kFirstPort; --port) {
    const std::string p = std::to_string(port);
    const pid_t server = spawn({"iperf3", "-s", "-1", "-p", p});
    if (server < 0) return -1.0;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string text;
    const std::string command = "iperf3 -u -b 0 -l 1200 -c 127.0.0.1 -p " + p + " -t 3 -J 2>/dev/null";
    if (FILE* client = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      std::size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, client)) > 0) text.append(buffer, n);
      ::pclose(client);
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_object() && doc.contains("end") && doc["end"].contains("sum_received")) {
      return doc["end"]["sum_received"].value("bits_per_second", 0.0) * kL1PerPayload / 1e6;
    }
  }
  return -1.0;
}

void BM_LoopbackVsIperf3(benchmark::State& state) {
  if (!iperf3_on_path()) {
    state.SkipWithError("iperf3 is not on the PATH (scripts/bench installs it)");
    return;
  }
  for (auto _ : state) {
    const LoopbackRun ours = loopback_max_rate(600000);
    const double theirs = iperf3_received_l1_mbps();
    if (!ours.ok || theirs <= 0.0) {
      state.SkipWithError("no free port in 24750-24758, or iperf3 gave no result");
      return;
    }
    report(state, ours);
    state.counters["iperf3_l1_mbps"] = theirs;
    state.counters["ratio_to_iperf3"] = ours.delivered_l1_mbps / theirs;
  }
}

}  // namespace

BENCHMARK(BM_LoopbackMaxPacedRate)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SenderPacketBookkeeping);
BENCHMARK(BM_LoopbackVsIperf3)->Iterations(1)->Unit(benchmark::kMillisecond);
