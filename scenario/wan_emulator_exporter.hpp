#pragma once

// Turns a network profile into a WAN emulator scenario ("vantorel.wan_emulator_scenario.v1") for
// the emulator described by a capabilities document, degrading what the emulator cannot replay
// and recording each degradation as a warning code.

#include <string>

#include <nlohmann/json.hpp>

namespace vt {

class WanEmulatorExporter {
 public:
  // Loads the emulator capabilities document from `path` (see load_json_file).
  bool load_capabilities(const std::string& path);

  // Builds the scenario for `profile`. Malformed input raises the JSON library's exceptions;
  // nothing is caught here.
  nlohmann::json export_scenario(const nlohmann::json& profile) const;

  // Creates the parent directories of `path` and writes `scenario` there as indented JSON with
  // a final newline. False when any step fails (nothing is reported as written that was not).
  bool write_scenario_json(const nlohmann::json& scenario, const std::string& path) const;

  // The loaded capabilities document; null until load_capabilities has succeeded.
  nlohmann::json capabilities;
};

}  // namespace vt
