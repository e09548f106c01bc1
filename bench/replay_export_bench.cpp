// The two replay exports of a load report and its peer report of 20,000 and 40,000 windows, plain
// and with a working point and burst model padded to the timeline's size (every member a step
// reads is then as large as the timeline): the time stays linear in the reports.
#include <cstddef>
#include <cstdint>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "scenario/device_scenario.hpp"
#include "scenario/load_scenario.hpp"

namespace {

using json = nlohmann::json;

// A corrected report of `windows` one-second windows; `padding` extra elements in its working
// point and its burst model.
json report(const char* direction, std::size_t windows, std::size_t padding) {
  json timeline = json::array();
  for (std::size_t i = 0; i < windows; ++i) {
    timeline.push_back({{"t_ms", static_cast<double>(i) * 1000.0},
                        {"duration_ms", 1000.0},
                        {"rtt_p50_ms", 10.0 + static_cast<double>(i % 7)},
                        {"rtt_p95_ms", 20.0},
                        {"loss_pct", static_cast<double>(i % 3)}});
  }
  const json pad(padding, 0);
  return {{"direction", direction},
          {"loss_method", "forward_truth"},
          {"capacity_mbps", 100.0},
          {"working_point", {{"loss_pct", 1.0}, {"rtt_p50_ms", 12.0}, {"pad", pad}}},
          {"burst_loss", {{"p", 0.01}, {"r", 0.5}, {"mean_burst_len", 2.0}, {"loss_pct", 1.0}, {"pad", pad}}},
          {"working_timeline", std::move(timeline)}};
}

json permissive_caps() {
  return {{"impairments",
           {{"delay", {{"supported", true}, {"modes", {"constant", "timeseries"}}}},
            {"loss", {{"supported", true}, {"modes", {"random", "burst"}}}},
            {"bandwidth", {{"supported", true}, {"modes", {"constant"}}}}}}};
}

// Args: windows per report, padding of the working point and burst model.
void BM_DeviceScenario(benchmark::State& state) {
  const auto windows = static_cast<std::size_t>(state.range(0));
  const auto padding = static_cast<std::size_t>(state.range(1));
  const json a = report("A_TO_B", windows, padding);
  const json b = report("B_TO_A", windows, padding);
  for (auto _ : state) {
    json doc = vt::load_reports_to_device_scenario(a, &b);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(windows));
}

void BM_LoadScenario(benchmark::State& state) {
  const auto windows = static_cast<std::size_t>(state.range(0));
  const auto padding = static_cast<std::size_t>(state.range(1));
  const json a = report("A_TO_B", windows, padding);
  const json b = report("B_TO_A", windows, padding);
  const json caps = permissive_caps();
  for (auto _ : state) {
    json doc = vt::load_reports_to_scenario(a, &b, caps);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(windows));
}

}  // namespace

BENCHMARK(BM_DeviceScenario)->Args({20000, 0})->Args({40000, 0})->Args({20000, 20000})->Args({40000, 40000})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadScenario)->Args({20000, 0})->Args({40000, 0})->Args({20000, 20000})->Args({40000, 40000})
    ->Unit(benchmark::kMillisecond);
