#include "scenario/emulator_capabilities.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "analytics/json_util.hpp"

namespace vt {

using json = nlohmann::json;

namespace {

// The entry of `caps` / impairments for `name`, or null when the document has none.
const json* impairment_entry(const json& caps, const std::string& name) {
  if (!caps.is_object()) return nullptr;
  const auto impairments = caps.find("impairments");
  if (impairments == caps.end() || !impairments->is_object()) return nullptr;
  const auto entry = impairments->find(name);
  if (entry == impairments->end()) return nullptr;
  return &*entry;
}

}  // namespace

bool impairment_supported(const json& caps, const std::string& name) {
  const json* entry = impairment_entry(caps, name);
  if (entry == nullptr) return false;
  // value() raises type_error 306 for an entry that is not an object and 302 for a
  // "supported" that is not a boolean.
  return entry->value("supported", false);
}

bool impairment_mode_supported(const json& caps, const std::string& name, const std::string& mode) {
  if (!impairment_supported(caps, name)) return false;
  const json& entry = *impairment_entry(caps, name);
  const auto modes = entry.find("modes");
  if (modes == entry.end() || !modes->is_array()) return false;
  for (const auto& element : *modes) {
    if (element.get<std::string>() == mode) return true;  // type_error 302 for a non-string
  }
  return false;
}

bool load_json_file(const std::string& path, json* out) {
  if (out == nullptr) return false;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream in(path);
  if (!in.is_open()) return false;
  return parse_json_stream(in, *out);
}

}  // namespace vt
