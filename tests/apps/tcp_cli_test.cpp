// tolvix-tcp's command line: usage, option checks, exit codes, signals and the result document.

#include <csignal>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "analytics/number_text.hpp"
#include "support/process.hpp"
#include "support/tcp_ports.hpp"
#include "tcp/tcp_test_servers.hpp"

namespace {

using testsupport::Process;
using testsupport::run_program;
using testsupport::TempDir;

// Fixed TCP ports: each test draws from its own block.
constexpr int kBlock = 2;
// Each constant is the first port of a kBlock-wide block; they are spaced at least kBlock apart,
// so no two tests share a port.
constexpr int kPortsListenInUse = 24880;
constexpr int kPortsSignals = 24882;
constexpr int kPortsProbeFailed = 24884;
constexpr int kPortsDocument = 24886;
constexpr int kPortsWriteFails = 24888;
constexpr int kPortsOutRefused = 24890;
constexpr int kPortsPartial = 24896;

const char* const kUsage =
    "Usage:\n"
    "  tolvix-tcp server --listen IP:PORT          felt-throughput server (run on the peer)\n"
    "  tolvix-tcp client --peer IP:PORT --out PATH [--duration SEC] [--rtt-rounds N] [--live PATH]\n"
    "                                          measure up/down goodput + app RTT (RFC 6349)\n"
    "                                          --live PATH (or env VT_TCP_LIVE=1) streams\n"
    "                                          per-second tcp_progress NDJSON during the run\n";

// Client option errors go to standard error with exit 1 and print no usage, unlike the usage
// errors above.
const char* const kClientRequires = "tolvix-tcp client requires --peer IP:PORT --out PATH\n";
const char* const kBadDuration = "tolvix-tcp: invalid --duration (positive seconds)\n";
const char* const kBadRounds = "tolvix-tcp: invalid --rtt-rounds\n";

// Loopback only, so the tests need no network beyond the local machine.
std::string endpoint(int port) { return "127.0.0.1:" + std::to_string(port); }

// Waits up to five seconds for `text` on the program's standard output.
bool wait_for_stdout(const Process& p, const std::string& text) {
  // Polling every 20 ms; a process that exits early ends the wait at once instead of costing the
  // full five seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (p.current_stdout().find(text) != std::string::npos) return true;
    if (p.has_exited()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A tolvix-tcp server process on the first port of a block that nothing listens on.
class ServerProcess {
 public:
  // When no free port is found, port_ stays 0, process_ stays null and ready_ stays false, so
  // callers check ready() before calling process().
  explicit ServerProcess(int first_port) {
    port_ = testsupport::unheld_tcp_port(first_port, kBlock);
    if (port_ == 0) return;
    // The server runs inside its own temporary directory, keeping any files it writes out of the
    // test's working directory.
    process_ = std::make_unique<Process>(testsupport::bin_path("tolvix-tcp"),
                                         std::vector<std::string>{"server", "--listen", endpoint(port_)}, dir_.path());
    // The server is counted as ready only after it prints its listening line, so clients never
    // connect too early.
    ready_ = wait_for_stdout(*process_, "tolvix-tcp server listening on " + endpoint(port_) + "\n");
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  Process& process() { return *process_; }

 private:
  // dir_ is declared before process_, so it is destroyed after the process object that runs inside
  // it.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

struct MisuseCase {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::string err;
};

TEST(TcpCli, MisuseGivesItsLineAndExitCode) {
  const std::string peer = endpoint(kPortsProbeFailed);
  // Port 0, a port above 65535 and a missing port are all rejected; --duration must be a plain
  // positive integer. 4294967296 (2^32) counts as invalid, while 4294968 gets its own "too large"
  // line: 4294967 × 1000 still fits in 32 bits, and 4294968 × 1000 does not.
  const MisuseCase cases[] = {
      {{}, 1, kUsage, ""},
      {{"client", "--help"}, 0, kUsage, ""},
      {{"server", "--listen", "127.0.0.1:1", "--help"}, 0, kUsage, ""},
      {{"bogus"}, 1, kUsage, ""},
      {{"server"}, 1, kUsage, ""},
      {{"server", "--listen", "127.0.0.1"}, 1, kUsage, ""},
      {{"server", "--listen", "127.0.0.1:0"}, 1, kUsage, ""},
      {{"client", "--out", "r.json"}, 1, "", kClientRequires},
      {{"client", "--peer", "127.0.0.1", "--out", "r.json"}, 1, "", kClientRequires},
      {{"client", "--peer", "127.0.0.1:0", "--out", "r.json"}, 1, "", kClientRequires},
      {{"client", "--peer", "127.0.0.1:70000", "--out", "r.json"}, 1, "", kClientRequires},
      {{"client", "--peer", peer}, 1, "", kClientRequires},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", "0"}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", "-5"}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", "1.5"}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", "10s"}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", " 10"}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", ""}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", "4294967296"}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", "99999999999999999999999"}, 1, "", kBadDuration},
      {{"client", "--peer", peer, "--out", "r.json", "--duration", "4294968"}, 1, "", "tolvix-tcp: --duration too large\n"},
      {{"client", "--peer", peer, "--out", "r.json", "--rtt-rounds", "-1"}, 1, "", kBadRounds},
      {{"client", "--peer", peer, "--out", "r.json", "--rtt-rounds", "+3"}, 1, "", kBadRounds},
      {{"client", "--peer", peer, "--out", "r.json", "--rtt-rounds", "4294967296"}, 1, "", kBadRounds},
  };
  for (const auto& c : cases) {
    std::string line;
    // Each argument is quoted so that empty strings and leading spaces show up in the trace.
    for (const auto& a : c.args) line += "'" + a + "' ";
    SCOPED_TRACE(line);
    const auto r = run_program("tolvix-tcp", c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TcpCli, ServerThatCannotListenExits2) {
  int held_port = 0;
  // holder keeps the port bound for the whole test, so the second case must hit an address already
  // in use.
  auto holder = testsupport::listen_in_block(kPortsListenInUse, kBlock, &held_port);
  ASSERT_NE(holder, nullptr);
  const struct {
    std::string listen;
    std::string reason;
  } cases[] = {
      {"unresolvable..invalid:" + std::to_string(held_port), "failed to resolve IPv4 address"},
      {endpoint(held_port), "WSAError " + std::to_string(EADDRINUSE)},
  };
  for (const auto& c : cases) {
    const auto r = run_program("tolvix-tcp", {"server", "--listen", c.listen});
    EXPECT_EQ(r.exit_code, 2) << c.listen;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvix-tcp: cannot listen on " + c.listen + ": " + c.reason + "\n");
  }
}

TEST(TcpCli, ServerEndsWithExit0OnSigtermAndSigintEvenMidExchange) {
  const struct {
    int signal;
    bool busy;  // a client has asked for a long download and never reads
  } cases[] = {{SIGTERM, false}, {SIGINT, true}, {SIGTERM, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.signal == SIGTERM ? "SIGTERM" : "SIGINT") + (c.busy ? ", busy" : ", idle"));
    // A fresh server for each case, because each signal ends the server it is sent to.
    ServerProcess server(kPortsSignals);
    ASSERT_TRUE(server.ready());
    std::unique_ptr<vt::TcpConn> client;
    if (c.busy) {
      client = vt::tcp_connect("127.0.0.1", static_cast<std::uint16_t>(server.port()), 2000);
      ASSERT_NE(client, nullptr);
      // A download request that the test never reads from, so the server is still busy sending
      // when the signal arrives.
      const std::uint8_t download_for_a_minute[5] = {'D', 0x00, 0x00, 0xEA, 0x60};
      ASSERT_TRUE(client->send_all(download_for_a_minute, sizeof(download_for_a_minute)));
      // The pause lets the server begin the exchange; the check then confirms it has not already
      // exited.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      ASSERT_FALSE(server.process().has_exited());
    }
    server.process().signal(c.signal);
    // Two seconds is the bound for a clean shutdown, even while the server is blocked sending.
    const auto r = server.process().wait(std::chrono::seconds(2));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    // Standard output holds only the listening line, so the shutdown prints nothing.
    EXPECT_EQ(r.out, "tolvix-tcp server listening on " + endpoint(server.port()) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

// Slow by nature: each of the three phases tries to connect for about 6 s.
TEST(TcpCli, UnreachablePeerIsProbeFailedWithExit4AndNoFile) {
  // A port with no listener on it, so every connection attempt fails.
  const int port = testsupport::unheld_tcp_port(kPortsProbeFailed, kBlock);
  ASSERT_NE(port, 0);
  TempDir dir;
  const std::string out = dir.file("result.json");
  // The largest duration and a count with leading zeros are accepted.
  const auto r = run_program(
      "tolvix-tcp", {"client", "--peer", endpoint(port), "--out", out, "--duration", "4294967", "--rtt-rounds", "007"},
      {}, std::chrono::seconds(60));
  // Exit 4, the error line and the absence of the output file together show the run ended at the
  // probe without writing a document.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvix-tcp: probe failed (could not reach " + endpoint(port) + ")\n");
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(TcpCli, ClientWritesTheResultDocumentAndItsLine) {
  ServerProcess server(kPortsDocument);
  ASSERT_TRUE(server.ready());
  TempDir dir;
  const std::string out = dir.file("result.json");
  // VT_TCP_LIVE in the environment turns on the progress stream without the --live option.
  const auto r = run_program("tolvix-tcp",
                             {"client", "--peer", endpoint(server.port()), "--out", out, "--duration", "1",
                              "--rtt-rounds", "3"},
                             {{"VT_TCP_LIVE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");

  const std::string text = testsupport::read_file(out);
  ASSERT_FALSE(text.empty());
  // The first 17 characters are the opening brace, a newline, two spaces and "down_bytes": — so
  // the document starts with this key at a two-space indent.
  EXPECT_EQ(text.substr(0, 17), "{\n  \"down_bytes\":");
  EXPECT_EQ(text.substr(text.size() - 2), "}\n");
  const auto doc = nlohmann::json::parse(text);
  // The keys are listed alphabetically; with the position check below, this shows the document is
  // written in sorted key order.
  const std::vector<std::string> keys = {"down_bytes",  "down_mbps",   "down_series_mbps", "duration_sec",
                                         "interval_ms", "rate_layer",  "rtt_p50_ms",       "rtt_samples",
                                         "schema",      "up_bytes",    "up_mbps",          "up_series_mbps"};
  ASSERT_EQ(doc.size(), keys.size());
  // Starting at 0 works because the first key sits after the opening brace and indent, so its
  // position is always greater.
  std::size_t last_position = 0;
  for (const auto& key : keys) {
    ASSERT_TRUE(doc.contains(key)) << key;
    const auto position = text.find("\"" + key + "\":");
    EXPECT_GT(position, last_position) << key << " out of order";
    last_position = position;
  }
  for (const char* key : {"down_bytes", "duration_sec", "rtt_samples", "up_bytes"}) {
    EXPECT_TRUE(doc[key].is_number_unsigned()) << key;
  }
  for (const char* key : {"down_mbps", "rtt_p50_ms", "up_mbps"}) EXPECT_TRUE(doc[key].is_number_float()) << key;
  // A one-second run at a 1000 ms interval gives exactly one series entry in each direction.
  for (const char* key : {"down_series_mbps", "up_series_mbps"}) {
    ASSERT_TRUE(doc[key].is_array()) << key;
    EXPECT_EQ(doc[key].size(), 1u) << key;
    for (const auto& v : doc[key]) EXPECT_TRUE(v.is_number_float()) << key;
  }
  EXPECT_TRUE(doc["interval_ms"].is_number_integer());
  EXPECT_EQ(doc["interval_ms"], 1000);
  EXPECT_EQ(doc["duration_sec"], 1u);
  EXPECT_EQ(doc["rtt_samples"], 3u);
  EXPECT_EQ(doc["rate_layer"], "payload_goodput");
  EXPECT_EQ(doc["schema"], "vantorel.tcp_throughput.v2");
  EXPECT_GT(doc["up_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_GT(doc["down_bytes"].get<std::uint64_t>(), 0u);

  // The summary line uses the same number_text formatter, so the expected line is rebuilt from the
  // document's own values.
  EXPECT_EQ(r.out, "tolvix-tcp: wrote " + out + " (up " + vt::number_text(doc["up_mbps"].get<double>()) +
                       " / down " + vt::number_text(doc["down_mbps"].get<double>()) + " Mbps, RTT " +
                       vt::number_text(doc["rtt_p50_ms"].get<double>()) + " ms)\n");

  // VT_TCP_LIVE=1 puts the progress stream next to the result document.
  EXPECT_FALSE(testsupport::read_lines(dir.file("tcp_progress.ndjson")).empty());
}

// Only the probe phase gets through: the upload's reply never comes, and the download's stream
// ends at once, which is a measured 0. The document is still written, with null for what was not
// measured; the line on standard error says which phase it was, and the run is a failure.
TEST(TcpCli, PhaseThatMeasuredNothingIsNullWithItsLineAndExit4) {
  // The scripted server handles successive connections with these handlers in order: probe,
  // upload, download.
  tcptest::ScriptedServer server(kPortsPartial,
                                 {tcptest::serve_for_real, tcptest::close_at_once, tcptest::close_at_once});
  ASSERT_TRUE(server.listening());
  const std::string peer = endpoint(server.port());
  TempDir dir;
  const std::string out = dir.file("result.json");
  const auto r = run_program("tolvix-tcp",
                             {"client", "--peer", peer, "--out", out, "--duration", "1", "--rtt-rounds", "2"});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.err, "tolvix-tcp: no upload reply came back from " + peer + "; up_mbps and up_bytes were not measured\n");

  const std::string text = testsupport::read_file(out);
  ASSERT_FALSE(text.empty());
  const auto doc = nlohmann::json::parse(text);
  EXPECT_TRUE(doc["up_mbps"].is_null());
  EXPECT_TRUE(doc["up_bytes"].is_null());
  EXPECT_TRUE(doc["down_bytes"].is_number_unsigned());
  EXPECT_EQ(doc["down_bytes"], 0u);
  // The raw text is searched because parsing would hide whether 0 was written as a float.
  EXPECT_NE(text.find("\"down_mbps\": 0.0,"), std::string::npos);
  EXPECT_TRUE(doc["rtt_p50_ms"].is_number_float());
  EXPECT_EQ(doc["rtt_samples"], 2u);
  // The unmeasured upload shows as n/a, while the measured zero download shows as 0.
  EXPECT_EQ(r.out, "tolvix-tcp: wrote " + out + " (up n/a / down 0 Mbps, RTT " +
                       vt::number_text(doc["rtt_p50_ms"].get<double>()) + " ms)\n");
}

// A path the document can never be created at ends the client before it connects: a listener on
// the peer's port sees no connection.
TEST(TcpCli, OutThatCannotBeCreatedIsExit3BeforeAnythingIsSent) {
  int port = 0;
  // The listener only binds and never accepts, so any connection attempt from the client would
  // still be waiting in its queue.
  auto listener = testsupport::listen_in_block(kPortsOutRefused, kBlock, &port);
  ASSERT_NE(listener, nullptr);
  TempDir dir;
  testsupport::write_file(dir.file("plain"), "x");
  // The cases cover a missing parent directory, the directory itself with and without a trailing
  // slash, and a path under a regular file.
  const std::string cases[] = {dir.file("missing/result.json"), dir.path().string(), dir.path().string() + "/",
                               dir.file("plain/result.json")};
  for (const auto& out : cases) {
    SCOPED_TRACE(out);
    const auto r = run_program("tolvix-tcp", {"client", "--peer", endpoint(port), "--out", out, "--duration", "1",
                                              "--rtt-rounds", "1"},
                               {}, std::chrono::seconds(5));
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tolvix-tcp: cannot write " + out + "\n");
    // accept(0) returning null means no connection is pending, so the client gave up before
    // connecting.
    EXPECT_EQ(listener->accept(0), nullptr);
  }
  // The client creates no missing parent directory, unlike the scenario exporter.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));  // the directory is not created
}

// A path that takes no write although it can be opened fails only at the write, after the run.
TEST(TcpCli, OutThatFailsAtTheWriteIsExit3AfterTheRun) {
  ServerProcess server(kPortsWriteFails);
  ASSERT_TRUE(server.ready());
  // /dev/full can be opened, so the early check passes and the full exchange runs; only the final
  // write fails.
  const auto r = run_program("tolvix-tcp", {"client", "--peer", endpoint(server.port()), "--out", "/dev/full",
                                            "--duration", "1", "--rtt-rounds", "1"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tolvix-tcp: cannot write /dev/full\n");
}

}  // namespace
