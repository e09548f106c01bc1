// The two replay exports of tolvix-load from one or two load reports: the neutral replay scenario
// (with a capabilities document) and the device step scenario, each written as the program does.
// Input: the report, NUL, the peer's report, NUL, the capabilities document. A peer report or
// capabilities document that does not parse is left out (null), as the command line drops it.

#include <cstdint>
#include <exception>
#include <string>

#include "analytics/json_util.hpp"
#include "fuzz/fuzz_input.hpp"
#include "scenario/device_scenario.hpp"
#include "scenario/load_scenario.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = vt::fuzz::split_parts(data, size, 3);
  nlohmann::json report, peer, caps;
  if (!vt::parse_json_text(parts[0], report)) return 0;
  const bool has_peer = parts.size() > 1 && vt::parse_json_text(parts[1], peer);
  if (parts.size() > 2) (void)vt::parse_json_text(parts[2], caps);

  try {
    (void)vt::load_reports_to_scenario(report, has_peer ? &peer : nullptr, caps).dump(2);
  } catch (const std::exception&) {
    // tolvix-load scenario: one error line, exit 4
  }
  try {
    (void)vt::load_reports_to_device_scenario(report, has_peer ? &peer : nullptr).dump(2);
  } catch (const std::exception&) {
    // tolvix-load device-scenario: one error line, exit 4
  }
  return 0;
}
