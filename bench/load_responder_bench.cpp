// The responder's cost per data packet: decoding the datagram and recording it, for 2^20 packets
// in order, with 1 % of neighbours swapped, and with a new level every 1000 packets. A sender
// paces a packet every few microseconds at line rate, so this must stay far below that.
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "load/load_packet.hpp"
#include "load/load_runner.hpp"

namespace {

constexpr std::uint64_t kPackets = 1 << 20;

enum class Order { kInOrder, kReordered, kNewLevels };

// The packets' 50-byte headers, one behind the other.
std::vector<std::uint8_t> make_packets(Order order) {
  std::vector<std::pair<std::uint16_t, std::uint64_t>> plan;
  plan.reserve(kPackets);
  for (std::uint64_t i = 0; i < kPackets; ++i) {
    if (order == Order::kNewLevels) {
      plan.emplace_back(static_cast<std::uint16_t>(1 + (i / 1000) % 65535), 1 + i % 1000);
    } else {
      plan.emplace_back(std::uint16_t{1}, i + 1);
    }
  }
  if (order == Order::kReordered) {
    std::mt19937_64 rng(7);
    for (std::uint64_t i = 0; i + 1 < kPackets; ++i) {
      if (rng() % 100 == 0) std::swap(plan[i], plan[i + 1]), ++i;
    }
  }
  std::vector<std::uint8_t> bytes(kPackets * vt::kLoadHeaderBytes);
  vt::LoadPacket p;
  p.pad_len = 1150;
  for (std::uint64_t i = 0; i < kPackets; ++i) {
    p.level = plan[i].first;
    p.seq = plan[i].second;
    p.t_send_ns = i;
    vt::encode_load_header(p, bytes.data() + i * vt::kLoadHeaderBytes);
  }
  return bytes;
}

void record_all(benchmark::State& state, Order order) {
  const std::vector<std::uint8_t> packets = make_packets(order);
  const std::string source = "127.0.0.1";
  for (auto _ : state) {
    state.PauseTiming();
    auto responder = std::make_unique<vt::LoadResponder>();
    state.ResumeTiming();
    vt::LoadPacket p;
    for (std::uint64_t i = 0; i < kPackets; ++i) {
      // The datagram as received: a 1200-byte data packet whose padding is not looked at.
      if (!vt::decode_load_packet(packets.data() + i * vt::kLoadHeaderBytes, 1200, &p)) continue;
      responder->maybe_reset_for_new_run(p.level, p.seq, source);
      benchmark::DoNotOptimize(responder->record_forward(p.level, p.seq, source));
    }
    state.PauseTiming();
    responder.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kPackets));
  state.counters["ns_per_packet"] = benchmark::Counter(static_cast<double>(state.iterations() * kPackets),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ResponderRecordInOrder(benchmark::State& state) { record_all(state, Order::kInOrder); }
void BM_ResponderRecordReordered1Pct(benchmark::State& state) { record_all(state, Order::kReordered); }
void BM_ResponderRecordNewLevelEvery1000(benchmark::State& state) { record_all(state, Order::kNewLevels); }

}  // namespace

BENCHMARK(BM_ResponderRecordInOrder)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponderRecordReordered1Pct)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ResponderRecordNewLevelEvery1000)->Unit(benchmark::kMillisecond);
