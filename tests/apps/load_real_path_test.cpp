// tolvix-load over a real shaped path: two network namespaces made here, joined by a veth pair,
// with a token bucket of 20 Mbit/s on the sender's side. The initiator must find the knee and a
// capacity within 5 % of what the bucket passes. Needs root and `ip netns`; skips otherwise.
// Traffic stays inside the two namespaces, which are removed on every exit.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

using json = nlohmann::json;
using testsupport::Process;
using testsupport::TempDir;

constexpr const char* kNamePrefix = "tvxlt-";
constexpr const char* kResponderAddress = "10.211.97.2";
constexpr const char* kInitiatorAddress = "10.211.97.1";

struct Shell {
  int code = -1;
  std::string output;
};

// Runs a shell command, capturing its standard output and error.
Shell sh(const std::string& command) {
  Shell r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return r;
  std::array<char, 512> buf{};
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) r.output += buf.data();
  const int status = ::pclose(pipe);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ip_tool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

// Removes namespaces of this test's prefix left behind by runs whose process is gone.
void remove_leftovers(const std::string& ip) {
  std::istringstream names(sh(ip + " netns list").output);
  std::string line;
  while (std::getline(names, line)) {
    const std::string name = line.substr(0, line.find(' '));
    if (name.rfind(kNamePrefix, 0) != 0) continue;
    const std::string rest = name.substr(std::string(kNamePrefix).size());
    const std::string pid = rest.substr(0, rest.find('-'));
    if (pid.empty() || std::filesystem::exists("/proc/" + pid)) continue;
    sh(ip + " netns del " + name);
  }
}

// The two namespaces of this run, removed (with the veth pair inside them) when it ends.
class NamespacePair {
 public:
  explicit NamespacePair(std::string ip) : ip_(std::move(ip)) {
    const std::string tag = std::to_string(::getpid());
    sender_ = kNamePrefix + tag + "-a";
    responder_ = kNamePrefix + tag + "-b";
  }
  ~NamespacePair() {
    for (const auto& ns : created_) sh(ip_ + " netns del " + ns);
  }
  NamespacePair(const NamespacePair&) = delete;
  NamespacePair& operator=(const NamespacePair&) = delete;

  // Builds the path; on failure returns the reason.
  std::string build() {
    for (const auto& ns : {sender_, responder_}) {
      const Shell r = sh(ip_ + " netns add " + ns);
      if (r.code != 0) return "cannot create a network namespace: " + r.output;
      created_.push_back(ns);
    }
    const std::string tag = std::to_string(::getpid());
    const std::string veth_a = "tvla" + tag;
    const std::string veth_b = "tvlb" + tag;
    const std::vector<std::string> steps = {
        ip_ + " link add " + veth_a + " netns " + sender_ + " type veth peer name " + veth_b + " netns " + responder_,
        in(sender_, ip_ + " link set lo up"),
        in(responder_, ip_ + " link set lo up"),
        in(sender_, ip_ + " addr add " + kInitiatorAddress + "/24 dev " + veth_a),
        in(responder_, ip_ + " addr add " + kResponderAddress + "/24 dev " + veth_b),
        in(sender_, ip_ + " link set " + veth_a + " up"),
        in(responder_, ip_ + " link set " + veth_b + " up"),
        in(sender_, "tc qdisc add dev " + veth_a + " root tbf rate 20mbit burst 16kb latency 50ms"),
    };
    for (const auto& step : steps) {
      const Shell r = sh(step);
      if (r.code != 0) return "cannot set up the shaped path (" + step + "): " + r.output;
    }
    return "";
  }

  std::string in(const std::string& ns, const std::string& command) const {
    return ip_ + " netns exec " + ns + " " + command;
  }
  const std::string& sender() const { return sender_; }
  const std::string& responder() const { return responder_; }

 private:
  std::string ip_;
  std::string sender_;
  std::string responder_;
  std::vector<std::string> created_;
};

TEST(LoadRealPath, FindsTheKneeOfA20MbitTokenBucket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
  const std::string ip = ip_tool();
  if (ip.empty()) GTEST_SKIP() << "the ip tool (iproute2) is missing";
  if (sh(ip + " netns list").code != 0) GTEST_SKIP() << "ip netns is not available";
  remove_leftovers(ip);

  NamespacePair path(ip);
  const std::string failure = path.build();
  if (!failure.empty()) GTEST_SKIP() << failure;

  TempDir dir;
  const std::string listen = std::string(kResponderAddress) + ":39700";
  Process responder(ip, {"netns", "exec", path.responder(), testsupport::bin_path("tolvix-load"), "responder", "--listen",
                         listen},
                    dir.path());
  const std::string listening = "tolvix-load responder listening on " + listen + "\n";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!responder.has_exited() && responder.current_stdout() != listening &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(responder.current_stdout(), listening) << responder.current_stderr();

  // A short ramp to 24 Mbps (1, 2, 4, 8, 16, 24), refined in 2 s probes. --direction-label is not
  // an option of this mode.
  const std::string report = dir.file("report.json");
  Process initiator(ip,
                    {"netns", "exec", path.sender(), testsupport::bin_path("tolvix-load"), "initiator", "--peer",
                     listen, "--out", report, "--max-mbps", "24", "--level-dwell-ms", "500", "--duration", "1",
                     "--refine-iters", "4", "--refine-dwell-ms", "2000", "--direction-label", "WEST"},
                    dir.path());
  const auto r = initiator.wait(std::chrono::seconds(240));
  responder.signal(SIGTERM);
  const auto responder_end = responder.wait(std::chrono::seconds(10));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(responder_end.exit_code, 0);

  const json doc = json::parse(testsupport::read_file(report));
  // 20 Mbit/s of frames of datagram + 42 bytes is 2012.9 packets/s of 1200-byte datagrams, which
  // count as 1266 bytes on layer 1: 20.386 Mbps.
  const double expected = 20e6 / 8.0 / 1242.0 * 1266.0 * 8.0 / 1e6;
  EXPECT_TRUE(doc["knee"]["found"].get<bool>()) << doc["ramp"].dump();
  const double capacity = doc["capacity_mbps"].get<double>();
  EXPECT_NEAR(capacity, expected, expected * 0.05) << doc["refine_probes"].dump();
  EXPECT_EQ(doc["direction"], "A_TO_B");  // the initiator's label is fixed
  EXPECT_EQ(doc["loss_method"], "round_trip");
  RecordProperty("capacity_mbps", std::to_string(capacity));
}

}  // namespace
