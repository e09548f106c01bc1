// Two-state burst fit over 10^8 sequence numbers: the bitmap form against the trace form it
// replaces, on a set with 1 % scattered loss and on a thinned echo set (one member in 500 numbers,
// the rest of the range beyond the bitmap). Reports sequence numbers per second.
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/bitmap_codec.hpp"
#include "analytics/burst_model.hpp"
#include "analytics/loss_detector.hpp"

namespace {

constexpr std::uint64_t kNumbers = 100000000;

const vt::SeqBitset& scattered_loss_set() {
  static const vt::SeqBitset set = [] {
    vt::SeqBitset s;
    std::mt19937_64 rng(20240601);
    for (std::uint64_t seq = 1; seq <= kNumbers; ++seq) {
      if (rng() % 100 != 0) s.set(seq);
    }
    return s;
  }();
  return set;
}

const vt::SeqBitset& thinned_echo_set() {
  static const vt::SeqBitset set = [] {
    vt::SeqBitset s;
    for (std::uint64_t seq = 1; seq <= std::uint64_t{1} << 26; seq += 500) s.set(seq);
    return s;
  }();
  return set;
}

void BM_BurstFitBitmapScatteredLoss(benchmark::State& state) {
  const vt::SeqBitset& set = scattered_loss_set();
  for (auto _ : state) {
    vt::BurstLossModel m = vt::fit_burst_loss(set, kNumbers);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNumbers));
}
BENCHMARK(BM_BurstFitBitmapScatteredLoss)->Unit(benchmark::kMillisecond);

void BM_BurstFitTraceScatteredLoss(benchmark::State& state) {
  const vt::SeqBitset& set = scattered_loss_set();
  for (auto _ : state) {
    vt::BurstLossModel m = vt::fit_burst_loss(vt::loss_trace(set, kNumbers));
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNumbers));
}
BENCHMARK(BM_BurstFitTraceScatteredLoss)->Unit(benchmark::kMillisecond);

void BM_BurstFitBitmapThinnedEchoes(benchmark::State& state) {
  const vt::SeqBitset& set = thinned_echo_set();
  for (auto _ : state) {
    vt::BurstLossModel m = vt::fit_burst_loss(set, kNumbers);
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kNumbers));
}
BENCHMARK(BM_BurstFitBitmapThinnedEchoes)->Unit(benchmark::kMillisecond);

}  // namespace
