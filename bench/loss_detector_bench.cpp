/*
 * Builds, once, a stream of the numbers 1 to 1,000,000 with exactly 10,000 of them missing, and
 * times two consumers of it: LossDetector::analyze and loss_trace. The stream is a function-local
 * static built on the first call, which happens before each timed loop, so its generation is never
 * timed and both benchmarks see the same numbers. Items are counted as the stream's full length,
 * lost numbers included.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/loss_detector.hpp"

namespace {

constexpr std::uint64_t kStreamLength = 1000000;

// Numbers 1..1,000,000 in order with 1 % of them (10,000, chosen at random) missing.
const std::vector<std::uint64_t>& scattered_loss_stream() {
  static const std::vector<std::uint64_t> seqs = [] {
    std::vector<bool> drop(kStreamLength + 1, false);
    std::mt19937_64 rng(20240601);
    // A draw that hits an already dropped number is skipped without counting, so the loop ends
    // with exactly kStreamLength / 100 distinct drops.
    for (std::uint64_t dropped = 0; dropped < kStreamLength / 100;) {
      const std::uint64_t s = 1 + rng() % kStreamLength;
      if (!drop[s]) {
        drop[s] = true;
        ++dropped;
      }
    }
    std::vector<std::uint64_t> v;
    v.reserve(kStreamLength);
    for (std::uint64_t s = 1; s <= kStreamLength; ++s) {
      if (!drop[s]) v.push_back(s);
    }
    return v;
  }();
  return seqs;
}

void BM_LossDetectorAnalyze(benchmark::State& state) {
  const std::vector<std::uint64_t>& seqs = scattered_loss_stream();
  for (auto _ : state) {
    vt::LossAnalysis a = vt::LossDetector::analyze(seqs, kStreamLength);
    benchmark::DoNotOptimize(a.lost);
  }
  // Items per iteration are the 1,000,000 numbers of the range, not the 990,000 present.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStreamLength));
}
BENCHMARK(BM_LossDetectorAnalyze)->Unit(benchmark::kMillisecond);

void BM_LossTraceFromSeqs(benchmark::State& state) {
  const std::vector<std::uint64_t>& seqs = scattered_loss_stream();
  for (auto _ : state) {
    std::vector<bool> trace = vt::loss_trace(seqs, kStreamLength);
    benchmark::DoNotOptimize(trace);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kStreamLength));
}
BENCHMARK(BM_LossTraceFromSeqs)->Unit(benchmark::kMillisecond);

}  // namespace
