#pragma once

// JSON pieces shared by the scenario builders.

#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "analytics/load_metrics.hpp"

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

// obj.value(key, json::object()) without the copy: the member itself (whatever its type), or an
// empty object when it is absent. A report's members may be of any size, so they are read where
// they stand. A non-object `obj` raises type_error 306 like the library's keyed read.
inline const nlohmann::json& member_or_empty(const nlohmann::json& obj, const char* key) {
  static const nlohmann::json empty = nlohmann::json::object();
  if (!obj.is_object()) throw_not_object(obj);
  const auto it = obj.find(key);
  return it == obj.end() ? empty : *it;
}

// obj.value(key, fallback) for a figure a report may hold as null because nothing measured it:
// null reads as absent. Any other member that is not a number raises type_error 302, and a
// non-object `obj` type_error 306, as the library's keyed read does.
inline double measured_or(const nlohmann::json& obj, const char* key, double fallback) {
  if (!obj.is_object()) throw_not_object(obj);
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  return it->get<double>();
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

// A report (or the peer report) whose working timeline holds more windows than any timeline may.
class TimelineTooLong : public std::length_error {
 public:
  TimelineTooLong(std::size_t windows, bool in_peer)
      : std::length_error("working timeline of " + std::to_string(windows) + " windows exceeds the limit of " +
                          std::to_string(kMaxTimelineWindows)),
        in_peer_(in_peer) {}

  // Whether the peer report's timeline is the one too long.
  bool in_peer() const { return in_peer_; }

 private:
  bool in_peer_;
};

// Refuses, before anything is built from them, a report or peer report (may be null) whose
// working timeline holds more than kMaxTimelineWindows windows: every step or timeline entry of
// an export is built from one window.
inline void check_timeline_bounds(const nlohmann::json& report, const nlohmann::json* peer) {
  if (timeline_of(report).size() > kMaxTimelineWindows) throw TimelineTooLong(timeline_of(report).size(), false);
  if (peer != nullptr && timeline_of(*peer).size() > kMaxTimelineWindows) {
    throw TimelineTooLong(timeline_of(*peer).size(), true);
  }
}

}  // namespace vt
