// tolvix-tcp: application-level TCP goodput in both directions and the application round-trip
// time, between a client and a server on the peer host.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/arg_value.hpp"
#include "analytics/memory_reserve.hpp"
#include "analytics/number_text.hpp"
#include "analytics/output_file.hpp"
#include "net/platform.hpp"
#include "net/stop_signals.hpp"
#include "net/tcp_socket.hpp"
#include "tcp/tcp_session.hpp"

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler may only touch a lock-free flag");

constexpr std::uint32_t kMaxDurationSec = 4294967;  // seconds x 1000 must fit in 32 bits

void on_signal(int) { g_stop.store(true); }

std::string arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  return vt::arg_value(argc, argv, name, fallback);
}

void help() {
  std::cout << "Usage:\n"
            << "  tolvix-tcp server --listen IP:PORT          felt-throughput server (run on the peer)\n"
            << "  tolvix-tcp client --peer IP:PORT --out PATH [--duration SEC] [--rtt-rounds N] [--live PATH]\n"
            << "                                          measure up/down goodput + app RTT (RFC 6349)\n"
            << "                                          --live PATH (or env VT_TCP_LIVE=1) streams\n"
            << "                                          per-second tcp_progress NDJSON during the run\n";
}

bool parse_u32(const std::string& text, std::uint32_t* out) { return vt::parse_decimal_u32(text, out); }

// A figure of the document: its value when its phase measured it, otherwise null.
template <typename T>
nlohmann::json figure(bool measured, T value) {
  return measured ? nlohmann::json(value) : nlohmann::json(nullptr);
}

// A figure of the summary line: its number when its phase measured it, otherwise "n/a".
std::string figure_text(bool measured, double value) { return measured ? vt::number_text(value) : "n/a"; }

nlohmann::json result_document(const vt::TcpResult& r) {
  nlohmann::json doc = nlohmann::json::object();
  doc["down_bytes"] = figure(r.down_measured, r.down_bytes);
  doc["down_mbps"] = figure(r.down_measured, r.down_mbps);
  doc["down_series_mbps"] = r.down_series_mbps;
  doc["duration_sec"] = r.duration_ms / 1000;
  doc["interval_ms"] = 1000;
  doc["rate_layer"] = "payload_goodput";
  doc["rtt_p50_ms"] = figure(r.rtt_measured, r.rtt_p50_ms);
  doc["rtt_samples"] = r.rtt_samples;
  doc["schema"] = "vantorel.tcp_throughput.v2";
  doc["up_bytes"] = figure(r.up_measured, r.up_bytes);
  doc["up_mbps"] = figure(r.up_measured, r.up_mbps);
  doc["up_series_mbps"] = r.up_series_mbps;
  return doc;
}

// One line on standard error per phase that measured nothing; true when there was one.
bool report_unmeasured(const vt::TcpResult& r, const std::string& peer_text) {
  if (!r.rtt_measured) {
    std::cerr << "tolvix-tcp: no probe echo came back from " << peer_text << "; rtt_p50_ms was not measured\n";
  }
  if (!r.up_measured) {
    std::cerr << "tolvix-tcp: no upload reply came back from " << peer_text
              << "; up_mbps and up_bytes were not measured\n";
  }
  if (!r.down_measured) {
    std::cerr << "tolvix-tcp: no download exchange could be started with " << peer_text
              << "; down_mbps and down_bytes were not measured\n";
  }
  return !r.rtt_measured || !r.up_measured || !r.down_measured;
}

int cannot_write(const std::string& out_path) {
  std::cerr << "tolvix-tcp: cannot write " << out_path << "\n";
  return 3;
}

int run_server(int argc, char** argv) {
  const std::string listen_text = arg(argc, argv, "--listen", "");
  vt::EndpointAddress listen_at{};
  if (listen_text.empty() || !vt::parse_endpoint(listen_text, &listen_at)) {
    help();
    return 1;
  }
  auto listener = vt::make_tcp_listener();
  if (!listener->listen(listen_at.host, listen_at.port)) {
    std::cerr << "tolvix-tcp: cannot listen on " << listen_text << ": " << listener->last_error() << "\n";
    return 2;
  }
  vt::install_stop_signal_handler(on_signal);
  // Flushed, so that whoever supervises the server can wait for this line.
  std::cout << "tolvix-tcp server listening on " << listen_text << std::endl;
  vt::run_tcp_server(*listener, g_stop);
  listener.reset();
  return 0;
}

int run_client(int argc, char** argv) {
  const std::string peer_text = arg(argc, argv, "--peer", "");
  const std::string out_path = arg(argc, argv, "--out", "");
  vt::EndpointAddress peer{};
  if (peer_text.empty() || !vt::parse_endpoint(peer_text, &peer) || out_path.empty()) {
    std::cerr << "tolvix-tcp client requires --peer IP:PORT --out PATH\n";
    return 1;
  }
  std::uint32_t seconds = 0;
  if (!parse_u32(arg(argc, argv, "--duration", "10"), &seconds) || seconds == 0) {
    std::cerr << "tolvix-tcp: invalid --duration (positive seconds)\n";
    return 1;
  }
  if (seconds > kMaxDurationSec) {
    std::cerr << "tolvix-tcp: --duration too large\n";
    return 1;
  }
  std::uint32_t rtt_rounds = 0;
  if (!parse_u32(arg(argc, argv, "--rtt-rounds", "20"), &rtt_rounds)) {
    std::cerr << "tolvix-tcp: invalid --rtt-rounds\n";
    return 1;
  }
  const std::string live_path = vt::tcp_live_path(arg(argc, argv, "--live", ""), std::getenv("VT_TCP_LIVE"), out_path);
  // A wrong --out is refused before anything is connected, so it never costs a measurement.
  if (!vt::output_can_be_created(out_path)) return cannot_write(out_path);

  const vt::TcpResult result = vt::run_tcp_client(peer.host, peer.port, seconds * 1000, rtt_rounds, live_path);
  if (!result.ok) {
    std::cerr << "tolvix-tcp: probe failed (could not reach " << peer_text << ")\n";
    return 4;
  }

  std::string text;
  try {
    text = result_document(result).dump(2) + "\n";
  } catch (const std::bad_alloc&) {
    return cannot_write(out_path);  // no memory to make the document is a document not written
  }
  if (!vt::write_output_file(out_path, text, vt::ParentDirs::kMustExist)) return cannot_write(out_path);
  std::cout << "tolvix-tcp: wrote " << out_path << " (up " << figure_text(result.up_measured, result.up_mbps)
            << " / down " << figure_text(result.down_measured, result.down_mbps) << " Mbps, RTT "
            << figure_text(result.rtt_measured, result.rtt_p50_ms) << " ms)\n";
  // A phase that measured nothing makes the run a failure, though its document is written.
  return report_unmeasured(result, peer_text) ? 4 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  vt::install_memory_reserve();
  if (argc < 2) {
    help();
    return 1;
  }
  if (vt::has_argument(argc, argv, "--help")) {
    help();
    return 0;
  }
  const std::string mode = argv[1];
  if (mode == "server") return run_server(argc, argv);
  if (mode == "client") return run_client(argc, argv);
  help();
  return 1;
}
