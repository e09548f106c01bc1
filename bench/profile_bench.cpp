// Profile build from a generated pair of raw logs holding 1,000,000 per-packet records in total
// (echo round trips, scheduler lag, received stream probes, as two agents with raw records on
// write them at 100 ms intervals). Reports the log read rate and the peak resident memory.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

#include "profile/profile_builder.hpp"

namespace {

// Cap on per-packet records in each log; the closing stream_tx_summary line is written outside put
// and is not counted against it.
constexpr std::uint64_t kRecordsPerLog = 500000;
constexpr std::uint64_t kIntervalNs = 100000000;  // 100 ms

// Writes one agent's log: per 100 ms tick a lag record for the echo request and one for the
// stream probe, the echo round trip, and the peer's probe received (1 % lost, a few reordered).
std::uint64_t write_log(const std::string& path, std::uint32_t self, std::uint32_t peer, std::uint64_t seed,
                        std::uint64_t* record_total) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 rng(seed);
  const char* sid = "00112233445566778899aabbccddeeff";
  char line[1024];
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  std::uint64_t seq = 0;
  // Each agent's monotonic times start at self seconds: agent 1 at 1,000,000,000 ns, agent 2 at
  // 2,000,000,000 ns.
  const std::uint64_t base = 1000000000ull * self;
  auto put = [&](int n) {
    out.write(line, n);
    bytes += static_cast<std::uint64_t>(n);
    ++records;
  };
  // A tick writes at most four records (two lags, one echo, one received probe), so requiring room
  // for four keeps each log at or under kRecordsPerLog; a tick whose probe is lost writes three.
  for (std::uint64_t tick = 0; records + 4 <= kRecordsPerLog; ++tick) {
    const std::uint64_t t = base + tick * kIntervalNs;
    // Lag is below 2 ms and is added to the tick time to form actual_send_mono_ns.
    const std::uint64_t lag = rng() % 2000000;
    for (int k = 0; k < 2; ++k) {
      put(std::snprintf(line, sizeof line,
                        "{\"actual_send_mono_ns\":%llu,\"agent_id\":%u,\"expected_send_mono_ns\":%llu,\"lag_ns\":%llu,"
                        "\"sample_type\":\"scheduler_lag\",\"schema\":\"vantorel.raw_sample.v1\",\"session_id\":\"%s\"}\n",
                        static_cast<unsigned long long>(t + lag), self, static_cast<unsigned long long>(t),
                        static_cast<unsigned long long>(lag), sid));
    }
    // Round trip of 20 to 25 ms; recv_mono_ns and rtt_total_ns both add the fixed 20,000 ns
    // reflector dwell on top of it.
    const std::uint64_t rtt = 20000000 + rng() % 5000000;
    put(std::snprintf(line, sizeof line,
                      "{\"agent_id\":%u,\"payload_size_bytes\":1200,\"peer_agent_id\":%u,\"recv_mono_ns\":%llu,"
                      "\"reflector_dwell_ns\":20000,\"rtt_ns\":%llu,\"rtt_total_ns\":%llu,\"sample_type\":\"echo_rtt\","
                      "\"schema\":\"vantorel.raw_sample.v1\",\"send_mono_ns\":%llu,\"seq\":%llu,\"session_id\":\"%s\","
                      "\"stream_id\":%u,\"timeout\":false,\"wall_unix_ns\":%llu}\n",
                      self, peer, static_cast<unsigned long long>(t + rtt + 20000), static_cast<unsigned long long>(rtt),
                      static_cast<unsigned long long>(rtt + 20000), static_cast<unsigned long long>(t),
                      static_cast<unsigned long long>(tick + 1), sid, self + 1000,
                      static_cast<unsigned long long>(1700000000000000000ull + t)));
    // seq counts every probe the peer sent, lost ones included, so the final sent_count exceeds
    // the number of stream_rx records by the losses.
    ++seq;
    if (rng() % 100 == 0) continue;  // lost in transit
    // About one received probe in 500 is flagged reordered with depth 1; only the flag and depth
    // change, and the records stay in tick order.
    const bool reordered = rng() % 500 == 0;
    // Arrival is 10 to 13 ms after the tick time.
    const std::uint64_t arrive = t + 10000000 + rng() % 3000000;
    put(std::snprintf(line, sizeof line,
                      "{\"duplicate\":false,\"payload_crc_ok\":true,\"payload_size_bytes\":1200,\"receiver_agent_id\":%u,"
                      "\"receiver_recv_mono_ns\":%llu,\"receiver_wall_unix_ns\":%llu,\"reorder_depth\":%d,"
                      "\"reordered\":%s,\"sample_type\":\"stream_rx\",\"schema\":\"vantorel.raw_sample.v1\","
                      "\"sender_agent_id\":%u,\"sender_send_mono_ns\":%llu,\"seq\":%llu,\"session_id\":\"%s\","
                      "\"stream_id\":%u}\n",
                      self, static_cast<unsigned long long>(arrive),
                      static_cast<unsigned long long>(1700000000000000000ull + arrive), reordered ? 1 : 0,
                      reordered ? "true" : "false", peer, static_cast<unsigned long long>(2000000000ull * peer + tick * kIntervalNs),
                      static_cast<unsigned long long>(seq), sid, peer + 2000));
  }
  // The summary line is written directly, so it adds to the returned bytes but not to records.
  const int n = std::snprintf(line, sizeof line,
                              "{\"receiver_agent_id\":%u,\"sample_type\":\"stream_tx_summary\",\"schema\":"
                              "\"vantorel.raw_sample.v1\",\"sender_agent_id\":%u,\"sent_count\":%llu,\"session_id\":\"%s\","
                              "\"stream_id\":%u}\n",
                              peer, self, static_cast<unsigned long long>(seq), sid, self + 2000);
  out.write(line, n);
  *record_total += records;
  return bytes + static_cast<std::uint64_t>(n);
}

struct LogPair {
  std::filesystem::path dir;
  std::string a, b;
  std::uint64_t bytes = 0;
  std::uint64_t records = 0;  // per-packet records of both logs

  LogPair() {
    // The process id in the directory name keeps concurrent runs from writing into each other's
    // logs.
    dir = std::filesystem::temp_directory_path() / ("tolvix-profile-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    a = (dir / "agent_a.ndjson").string();
    b = (dir / "agent_b.ndjson").string();
    // Both logs add their record counts into the same records field, so it holds the total of the
    // pair.
    bytes = write_log(a, 1, 2, 11, &records) + write_log(b, 2, 1, 22, &records);
  }
  ~LogPair() {
    // The error_code overload keeps the destructor from throwing if removal fails.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

const LogPair& logs() {
  // The logs are generated once, on first use, outside any timed region, and removed when the
  // static is destroyed at exit.
  static const LogPair pair;
  return pair;
}

// Peak resident memory since the last reset, in MiB (VmHWM).
double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  // Reads the file one token at a time and skips the rest of each line that is not VmHWM; its
  // value is in kB, so dividing by 1024 gives MiB.
  while (status >> key) {
    if (key == "VmHWM:") {
      double kib = 0;
      status >> kib;
      return kib / 1024.0;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0.0;
}

// Writing 5 to clear_refs resets the kernel's peak resident size for this process, so the next
// VmHWM reading starts from the current usage.
void reset_peak_rss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

void BM_ProfileBuildRawSamples(benchmark::State& state) {
  const LogPair& pair = logs();
  double read_seconds = 0.0;
  double peak = 0.0;
  for (auto _ : state) {
    // Reset in each iteration so the reading after build covers that iteration alone; peak keeps
    // the largest across iterations.
    reset_peak_rss();
    vt::ProfileBuilder builder;
    const auto start = std::chrono::steady_clock::now();
    // Only the two log loads fall inside read_seconds; build is excluded from log_read_MBps but
    // still counts in the benchmark's own time.
    const bool ok = builder.load_raw_log(pair.a) && builder.load_raw_log(pair.b);
    read_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!ok) {
      state.SkipWithError("cannot read the generated logs");
      break;
    }
    nlohmann::json profile = builder.build(1000);
    benchmark::DoNotOptimize(profile);
    peak = std::max(peak, peak_rss_mib());
  }
  // Bytes of both logs, summary lines included, times the iterations run.
  const double total_bytes = static_cast<double>(pair.bytes) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(total_bytes));
  state.counters["log_read_MBps"] = read_seconds > 0 ? total_bytes / read_seconds / 1e6 : 0.0;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["records"] = static_cast<double>(pair.records);
}
BENCHMARK(BM_ProfileBuildRawSamples)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
