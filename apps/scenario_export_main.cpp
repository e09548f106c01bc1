// tolvix-scenario-export: network profile + emulator capabilities -> WAN emulator scenario.

#include <exception>
#include <iostream>
#include <new>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/arg_value.hpp"
#include "analytics/memory_reserve.hpp"
#include "scenario/emulator_capabilities.hpp"
#include "scenario/wan_emulator_exporter.hpp"

namespace {

// Prints usage; it runs for --help with exit 0, and when a required path is missing with exit 1.
void help() {
  std::cout << "Usage:\n"
            << "  tolvix-scenario-export --profile PATH --capabilities PATH --out PATH\n"
            << "\n"
            << "Options:\n"
            << "  --help               Show this help\n"
            << "  --profile PATH       network_profile.v1.json\n"
            << "  --capabilities PATH  emulator_capabilities.v1.json\n"
            << "  --out PATH           wan_emulator_scenario.v1.json output\n";
}

// Runs a reading or writing step: one that runs out of memory has failed.
template <class Step>
bool step_succeeds(Step&& step) {
  // Returns the step's own result; only bad_alloc is turned into false, so the caller prints its
  // usual failure message and exit code, while any other exception propagates.
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  vt::install_memory_reserve();
  // --help anywhere on the command line wins, even when the required paths are absent.
  if (vt::has_argument(argc, argv, "--help")) {
    help();
    return 0;
  }

  const std::string profile_path = vt::arg_value(argc, argv, "--profile", "");
  const std::string caps_path = vt::arg_value(argc, argv, "--capabilities", "");
  const std::string out_path = vt::arg_value(argc, argv, "--out", "");
  if (profile_path.empty() || caps_path.empty() || out_path.empty()) {
    help();
    return 1;
  }

  // The documents can be of any size: they go without allocating, whether memory ran out or not.
  nlohmann::json profile;
  // The guard is made before loading, so it covers every return below, including a failed load.
  const vt::ReleaseJsonOnExit release_profile(profile);
  if (!step_succeeds([&] { return vt::load_json_file(profile_path, &profile); })) {
    std::cerr << "failed to load profile\n";
    return 2;
  }

  vt::WanEmulatorExporter exporter;
  // Declared after the exporter, so it is destroyed first, while the capabilities member still
  // exists.
  const vt::ReleaseJsonOnExit release_capabilities(exporter.capabilities);
  if (!step_succeeds([&] { return exporter.load_capabilities(caps_path); })) {
    std::cerr << "failed to load capabilities\n";
    return 3;
  }

  nlohmann::json scenario;
  const vt::ReleaseJsonOnExit release_scenario(scenario);
  // Any std::exception here, bad_alloc included, ends the run with code 4.
  try {
    scenario = exporter.export_scenario(profile);
  } catch (const std::exception& e) {
    std::cerr << "failed to export scenario: " << e.what() << "\n";
    return 4;
  }

  // A write failure shares code 4 with an export failure; 2 and 3 are kept for the two loads.
  if (!step_succeeds([&] { return exporter.write_scenario_json(scenario, out_path); })) {
    std::cerr << "failed to write scenario\n";
    return 4;
  }
  // On success, only the output path goes to standard output.
  std::cout << out_path << "\n";
  return 0;
}
