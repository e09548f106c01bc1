// Working timeline of a 60 s run of 1,000,000 sequence numbers with 1 % scattered loss, one RTT
// sample per received number, 1000 ms windows. Reports sequence numbers per second.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/bitmap_codec.hpp"
#include "analytics/load_metrics.hpp"

namespace {

constexpr std::uint64_t kExpected = 1000000;

// Each received number s has its RTT at the same index in rtt_ms as s in rtt_seqs; make_run fills
// both in ascending order.
struct Run {
  vt::SeqBitset received;
  std::vector<std::uint64_t> rtt_seqs;
  std::vector<double> rtt_ms;
};

// The fixed seed makes every run identical: about 1 in 100 numbers is skipped as lost, so roughly
// 990,000 are set, each with an RTT in [5, 25) ms.
Run make_run() {
  Run run;
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> rtt(5.0, 25.0);
  for (std::uint64_t s = 1; s <= kExpected; ++s) {
    // Loss checks and RTT draws share one generator, so each RTT draw also shifts which later
    // numbers are lost.
    if (rng() % 100 == 0) continue;  // lost
    run.received.set(s);
    run.rtt_seqs.push_back(s);
    run.rtt_ms.push_back(rtt(rng));
  }
  return run;
}

void BM_WorkingTimeline(benchmark::State& state) {
  const Run run = make_run();
  for (auto _ : state) {
    // 60,000 ms split into 1000 ms windows gives 60 windows.
    auto windows = vt::build_working_timeline(run.received, kExpected, run.rtt_seqs, run.rtt_ms, 60000, 1000,
                                              nullptr, nullptr);
    benchmark::DoNotOptimize(windows.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kExpected));
}

// Same received set, but empty RTT lists, so the gap to BM_WorkingTimeline is the cost of placing
// RTT samples.
void BM_WorkingTimelineCountsOnly(benchmark::State& state) {
  const Run run = make_run();
  const std::vector<std::uint64_t> no_seqs;
  const std::vector<double> no_rtt;
  for (auto _ : state) {
    auto windows = vt::build_working_timeline(run.received, kExpected, no_seqs, no_rtt, 60000, 1000,
                                              nullptr, nullptr);
    benchmark::DoNotOptimize(windows.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kExpected));
}

}  // namespace

BENCHMARK(BM_WorkingTimeline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkingTimelineCountsOnly)->Unit(benchmark::kMillisecond);
