#pragma once

// JSON pieces shared by the scenario builders.

#include <string>

#include <nlohmann/json.hpp>

namespace vt {

// The object written in place of an impairment that the emulator cannot replay:
// {"enabled": false, "reason": "not_supported_by_emulator"}.
inline nlohmann::json disabled_impairment() {
  nlohmann::json obj = nlohmann::json::object();
  obj["enabled"] = false;
  obj["reason"] = "not_supported_by_emulator";
  return obj;
}

// The library's own error for a keyed read from a value that is not an object (type_error 306).
[[noreturn]] inline void throw_not_object(const nlohmann::json& value) {
  throw nlohmann::json::type_error::create(306, std::string("cannot use value() with ") + value.type_name(),
                                           &value);
}

// A load report's working timeline when the report is an object and that member is a non-empty
// array, else a static empty array. Never copies and never raises.
inline const nlohmann::json& timeline_of(const nlohmann::json& report) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!report.is_object()) return empty;
  const auto it = report.find("working_timeline");
  if (it == report.end() || !it->is_array() || it->empty()) return empty;
  return *it;
}

}  // namespace vt
