// Window aggregator: per-probe cost of a 1,000,000-probe stream with 1 % loss and 0.1 % reorder,
// and the aggregator's heap over long runs (it must not grow with the run's length).
//
// The stream: one probe per ms (1000 per window), 20 ms one-way delay plus up to 2 ms of jitter;
// a reordered probe swaps places with its successor. Echo RTTs and scheduler lags are fed every
// 10 probes in the long runs, as the probe loop would at a 10 ms echo interval.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "agent/streaming_aggregator.hpp"

namespace {

constexpr std::uint64_t kMs = 1000000;
constexpr std::uint64_t kRecv0 = 5000000 * kMs;
constexpr std::uint64_t kSend0 = 7000000 * kMs;

vt::WindowAggregatorConfig bench_config() {
  vt::WindowAggregatorConfig c;
  c.window_ms = 1000;
  c.stream_interval_ms = 1;
  c.timeout_ms = 1000;
  c.min_grace_ms = 0;
  c.ring_horizon_ms = 10000;
  c.from_agent_id = 2;
  c.to_agent_id = 1;
  c.reservoir_capacity = 10000;
  c.seed = 0x9e3779b97f4a7c15ULL;
  return c;
}

struct Arrival {
  std::uint64_t seq;
  std::uint64_t send_ns;
  std::uint64_t recv_ns;
  bool reordered;
  std::uint64_t depth;
};

// Produces the arrivals of the stream one by one, as the receiving loop would classify them.
class StreamGen {
 public:
  explicit StreamGen(std::uint64_t seed) : rng_(seed) {}

  // The next arrival of the (endless) stream.
  Arrival next() {
    if (have_held_) {
      have_held_ = false;
      return stamp(held_seq_, true);
    }
    for (;;) {
      const std::uint64_t s = seq_++;
      const std::uint64_t draw = rng_() % 1000;
      if (draw < 10) continue;  // 1 % lost
      if (draw == 10) {         // 0.1 %: held back, delivered after its successor
        const std::uint64_t succ = seq_++;
        held_seq_ = s;
        have_held_ = true;
        return stamp(succ, false);
      }
      return stamp(s, false);
    }
  }

 private:
  Arrival stamp(std::uint64_t s, bool reordered) {
    const std::uint64_t send = kSend0 + (s - 1) * kMs;
    const std::uint64_t nominal = kRecv0 + (s - 1) * kMs + 20 * kMs + rng_() % (2 * kMs);
    last_recv_ = std::max(last_recv_ + 1, nominal);
    const std::uint64_t depth = reordered ? highest_ - s : 0;
    highest_ = std::max(highest_, s);
    return Arrival{s, send, last_recv_, reordered, depth};
  }

  std::mt19937_64 rng_;
  std::uint64_t seq_ = 1;
  std::uint64_t highest_ = 0;
  std::uint64_t last_recv_ = 0;
  std::uint64_t held_seq_ = 0;
  bool have_held_ = false;
};

const std::vector<Arrival>& million_probe_stream() {
  static const std::vector<Arrival> arrivals = [] {
    std::vector<Arrival> v;
    StreamGen gen(42);
    v.reserve(1000000);
    while (v.size() < 1000000) v.push_back(gen.next());
    return v;
  }();
  return arrivals;
}

// Bytes in use on the heap (main arena and mmapped blocks).
double heap_in_use() {
  const struct mallinfo2 mi = mallinfo2();
  return static_cast<double>(mi.uordblks) + static_cast<double>(mi.hblkhd);
}

// on_stream_rx over the 1,000,000-probe stream. advance runs every 64 probes outside the timed
// blocks, so items_per_second is the rate of on_stream_rx itself; loop_path_per_s counts the
// whole run including the advances (window closes with their micro-outage pass) and finish.
void BM_AggregatorStreamRx(benchmark::State& state) {
  using clock = std::chrono::steady_clock;
  const std::vector<Arrival>& arrivals = million_probe_stream();
  std::uint64_t records = 0;
  double total_seconds = 0.0;
  for (auto _ : state) {
    const auto run_start = clock::now();
    double rx_seconds = 0.0;
    vt::WindowAggregator agg(bench_config());
    for (std::size_t i = 0; i < arrivals.size(); i += 64) {
      const std::size_t end = std::min(arrivals.size(), i + 64);
      records += agg.advance(arrivals[i].recv_ns).size();
      const auto block_start = clock::now();
      for (std::size_t k = i; k < end; ++k) {
        const Arrival& a = arrivals[k];
        agg.on_stream_rx(a.seq, a.send_ns, a.recv_ns, false, a.reordered, a.depth);
      }
      rx_seconds += std::chrono::duration<double>(clock::now() - block_start).count();
    }
    nlohmann::json summary;
    records += agg.finish(0, summary).size();
    benchmark::DoNotOptimize(summary);
    total_seconds += std::chrono::duration<double>(clock::now() - run_start).count();
    state.SetIterationTime(rx_seconds);
  }
  const double probes = static_cast<double>(arrivals.size()) * static_cast<double>(state.iterations());
  state.SetItemsProcessed(static_cast<std::int64_t>(probes));
  state.counters["loop_path_per_s"] = total_seconds > 0 ? probes / total_seconds : 0.0;
  state.counters["window_records"] =
      static_cast<double>(records) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AggregatorStreamRx)->UseManualTime()->Unit(benchmark::kMillisecond);

// A long run of arg(0) probes: peak heap held by the aggregator, sampled every 4096 probes, and
// how much higher the second half's peak is than the first half's (0 when memory is flat).
void BM_AggregatorLongRunMemory(benchmark::State& state) {
  const std::uint64_t probes = static_cast<std::uint64_t>(state.range(0));
  double peak = 0.0, first_half_peak = 0.0, second_half_peak = 0.0;
  for (auto _ : state) {
    const double base = heap_in_use();
    {
      vt::WindowAggregator agg(bench_config());
      StreamGen gen(7);
      for (std::uint64_t i = 1; i <= probes; ++i) {
        const Arrival a = gen.next();
        benchmark::DoNotOptimize(agg.advance(a.recv_ns));
        if (i % 10 == 0) {
          agg.on_scheduler_lag(0.05 * static_cast<double>(i % 7), a.recv_ns);
          agg.on_echo_rtt(40.0 + 0.01 * static_cast<double>(i % 997), a.recv_ns);
        }
        agg.on_stream_rx(a.seq, a.send_ns, a.recv_ns, false, a.reordered, a.depth);
        if (i % 4096 == 0) {
          double& half_peak = i <= probes / 2 ? first_half_peak : second_half_peak;
          half_peak = std::max(half_peak, heap_in_use() - base);
        }
      }
      peak = std::max(first_half_peak, second_half_peak);
      nlohmann::json summary;
      benchmark::DoNotOptimize(agg.finish(0, summary));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(probes * state.iterations()));
  state.counters["peak_heap_MiB"] = peak / (1024.0 * 1024.0);
  state.counters["late_growth_KiB"] = std::max(0.0, second_half_peak - first_half_peak) / 1024.0;
}
BENCHMARK(BM_AggregatorLongRunMemory)
    ->Arg(1 << 20)
    ->Arg(1 << 22)
    ->Arg(1 << 24)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
