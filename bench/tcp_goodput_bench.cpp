// TCP goodput over 127.0.0.1: tolvix-tcp's server (on a thread) and client for 3 s each way, and,
// when iperf3 is on the PATH, iperf3 over the same loopback with the same 64 KiB writes, run side
// by side. Counters in Mbit/s of payload (medians of three rounds), and the ratios tolvix / iperf3.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "net/tcp_socket.hpp"
#include "tcp/tcp_session.hpp"

extern char** environ;

namespace {

constexpr int kFirstPort = 24890;  // the top of the TCP tool's port block
constexpr int kLastPort = 24899;
constexpr std::uint32_t kDurationMs = 3000;

// Whether some TCP socket (IPv4 or IPv6) listens on `port`.
bool port_listening(int port) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream table(path);
    std::string line;
    std::getline(table, line);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = local.rfind(':');
      if (state == "0A" && colon != std::string::npos && std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
        return true;
      }
    }
  }
  return false;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a command and returns what it wrote to standard output.
std::string capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  ::pclose(pipe);
  return out;
}

// Received payload rate of one iperf3 client run (-J output), in Mbit/s; 0 when it failed.
double iperf3_mbps(int port, bool reverse) {
  const std::string command = "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -t 3 -J -l 64K" +
                              (reverse ? " -R" : "") + " 2>/dev/null";
  const auto report = nlohmann::json::parse(capture(command), nullptr, false);
  if (report.is_discarded()) return 0.0;
  const auto& received = report["end"]["sum_received"]["bits_per_second"];
  return received.is_number() ? received.get<double>() / 1e6 : 0.0;
}

// An `iperf3 -s` on the first free port of the block other than `taken`, stopped on destruction.
class Iperf3Server {
 public:
  explicit Iperf3Server(int taken) {
    for (int candidate = kFirstPort; candidate <= kLastPort; ++candidate) {
      if (candidate != taken && !port_listening(candidate)) {
        port_ = candidate;
        break;
      }
    }
    if (port_ == 0) return;
    const std::string port_text = std::to_string(port_);
    std::vector<std::string> args = {"iperf3", "-s", "-B", "127.0.0.1", "-p", port_text};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "iperf3", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (pid_ > 0 && !port_listening(port_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Iperf3Server() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Iperf3Server(const Iperf3Server&) = delete;
  Iperf3Server& operator=(const Iperf3Server&) = delete;

  bool running() const { return pid_ > 0 && port_listening(port_); }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// tolvix's client against its server on a thread: one run, up and down.
bool tolvix_run(double* up_mbps, double* down_mbps, int* port) {
  std::unique_ptr<vt::TcpListener> listener;
  for (int candidate = kFirstPort; candidate <= kLastPort && !listener; ++candidate) {
    auto attempt = vt::make_tcp_listener();
    if (attempt->listen("127.0.0.1", static_cast<std::uint16_t>(candidate))) {
      listener = std::move(attempt);
      *port = candidate;
    }
  }
  if (!listener) return false;
  std::atomic<bool> stop{false};
  std::thread server([&] { vt::run_tcp_server(*listener, stop); });
  const vt::TcpResult r = vt::run_tcp_client("127.0.0.1", static_cast<std::uint16_t>(*port), kDurationMs, 20, "");
  stop.store(true);
  server.join();
  *up_mbps = r.up_mbps;
  *down_mbps = r.down_mbps;
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0.0 : values[values.size() / 2];
}

// The machine may be shared: the two tools take turns, three rounds each, and the medians count.
void BM_TcpGoodputVsIperf3(benchmark::State& state) {
  constexpr int kRounds = 3;
  const bool with_iperf3 = on_path("iperf3");
  for (auto _ : state) {
    std::vector<double> up, down, iperf_up, iperf_down;
    for (int round = 0; round < kRounds; ++round) {
      double up_mbps = 0.0;
      double down_mbps = 0.0;
      int port = 0;
      if (!tolvix_run(&up_mbps, &down_mbps, &port)) {
        state.SkipWithError("no free port in 24890-24899");
        return;
      }
      up.push_back(up_mbps);
      down.push_back(down_mbps);
      if (!with_iperf3) continue;
      Iperf3Server iperf(port);
      if (!iperf.running()) continue;
      iperf_up.push_back(iperf3_mbps(iperf.port(), false));
      iperf_down.push_back(iperf3_mbps(iperf.port(), true));
    }
    state.counters["up_mbps"] = median(up);
    state.counters["down_mbps"] = median(down);
    if (iperf_up.empty()) {
      state.SetLabel(with_iperf3 ? "iperf3 -s did not start: no ratios"
                                 : "iperf3 not on the PATH: no ratios (scripts/bench installs it)");
      continue;
    }
    const double iperf_up_mbps = median(iperf_up);
    const double iperf_down_mbps = median(iperf_down);
    state.counters["iperf3_up_mbps"] = iperf_up_mbps;
    state.counters["iperf3_down_mbps"] = iperf_down_mbps;
    state.counters["up_ratio"] = iperf_up_mbps > 0 ? median(up) / iperf_up_mbps : 0.0;
    state.counters["down_ratio"] = iperf_down_mbps > 0 ? median(down) / iperf_down_mbps : 0.0;
  }
}

BENCHMARK(BM_TcpGoodputVsIperf3)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
