// A whole run of tolvix-scenario-export: the profile and capabilities loaders, the export and the
// written scenario. Input: the profile file, NUL, the capabilities file.

#include <cstdint>
#include <exception>

#include "fuzz/fuzz_input.hpp"
#include "scenario/emulator_capabilities.hpp"
#include "scenario/wan_emulator_exporter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile profile_file, caps_file;
  static vt::fuzz::OutputPath out;
  const auto parts = vt::fuzz::split_parts(data, size, 2);
  if (parts.size() < 2) return 0;

  nlohmann::json profile;
  if (!vt::load_json_file(profile_file.hold(parts[0]), &profile)) return 0;
  vt::WanEmulatorExporter exporter;
  if (!exporter.load_capabilities(caps_file.hold(parts[1]))) return 0;
  nlohmann::json scenario;
  try {
    scenario = exporter.export_scenario(profile);
  } catch (const std::exception&) {
    return 0;  // tolvix-scenario-export: "failed to export scenario", exit 4
  }
  (void)exporter.write_scenario_json(scenario, out.path());
  return 0;
}
