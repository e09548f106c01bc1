// The load report's forward-truth figures: the correction of a round-trip report from a peer's
// record of 10^8 packets (decoding the record's text included), the same correction when the
// planned count lies far beyond the record's bitmap, and the forward-truth report of a 10^7-packet
// final run. Peak resident memory of each run is reported as peak_rss_MiB.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "analytics/bitmap_codec.hpp"
#include "load/load_report.hpp"
#include "load/load_types.hpp"

namespace {

using json = nlohmann::json;

// A final run of `n` packets with 1 % scattered loss.
vt::SeqBitset lossy_set(std::uint64_t n) {
  vt::SeqBitset s;
  s.bytes.reserve(static_cast<std::size_t>(n / 8 + 1));
  std::mt19937_64 rng(42);
  for (std::uint64_t seq = 1; seq <= n; ++seq) {
    if (rng() % 100 != 0) s.set(seq);
  }
  return s;
}

vt::LoadResult final_run(std::uint64_t n, std::uint32_t duration_ms) {
  vt::LoadResult r;
  r.knee.found = true;
  r.knee.capacity_mbps = 1000.0;
  r.working_mbps = 900.0;
  r.offered_count = n;
  r.working_level.offered_mbps = 900.0;
  r.timeline_duration_ms = duration_ms;
  r.timeline_window_ms = 1000;
  r.datagram_bytes = 1200;
  // At most 50,000 round-trip samples, spread over the run, as the level runner keeps them.
  const std::uint64_t step = std::max<std::uint64_t>(1, n / 50000);
  for (std::uint64_t s = 1; s <= n; s += step) {
    r.rtt_seqs.push_back(s);
    r.rtt_ms.push_back(1.0 + static_cast<double>(s % 7));
  }
  // The session's own timeline: one window per second.
  for (std::uint32_t t = 0; t < duration_ms; t += 1000) {
    vt::TimelineWindow w;
    w.t_ms = t;
    w.duration_ms = 1000.0;
    r.working_timeline.push_back(w);
  }
  return r;
}

// Resets the process's peak resident size, so that the next reading covers one benchmark only.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0.0;
}

// The record's text, decoded as recompute decodes it, then the correction of a round-trip report
// of the same run. Arg: planned packets of the run; the record holds 10^8 numbers at most.
void BM_PatchReportForwardTruth(benchmark::State& state) {
  const auto planned = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t recorded = std::min<std::uint64_t>(planned, 100000000);
  const std::string record_text = lossy_set(recorded).to_base64();
  const json report = vt::load_result_to_json(final_run(planned, 60000), "A_TO_B");
  reset_peak_rss();
  for (auto _ : state) {
    const vt::SeqBitset received = vt::SeqBitset::from_base64(record_text);
    json corrected = vt::patch_report_forward_truth(report, received, nullptr, nullptr);
    benchmark::DoNotOptimize(corrected);
  }
  state.counters["record_MB"] = static_cast<double>(record_text.size()) / 1e6;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

// The forward-truth report of a 10^7-packet final run over 60 s.
void BM_ForwardTruthReport(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const vt::LoadResult result = final_run(n, 60000);
  const vt::SeqBitset received = lossy_set(n);
  reset_peak_rss();
  for (auto _ : state) {
    json doc = vt::load_result_to_json(result, "loopback", received);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}

}  // namespace

// 10^8 packets in the record; then the same record against 10^10 and 10^12 planned packets: the
// time follows the bitmap, not the planned count.
BENCHMARK(BM_PatchReportForwardTruth)->Arg(100000000)->Arg(10000000000)->Arg(1000000000000)
    ->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ForwardTruthReport)->Arg(10000000)->Unit(benchmark::kMillisecond);
