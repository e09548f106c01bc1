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

}  // namespace vt
