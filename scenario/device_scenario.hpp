#pragma once

// The device step scenario ("vantorel.device_scenario.v1"): the reports' working timelines as a
// list of timed emulator steps, each holding the numbered settings of both directions of the
// device (normal delay, Gilbert-Elliott or random loss; bandwidth, jitter and reorder off).

#include <nlohmann/json.hpp>

namespace vt {

// `report` must be an object. `peer` is the peer host's report for the opposite direction; a null
// pointer or a null value means there is none. Pure: the same reports give the same document, in
// time linear in the reports. A working-point loss held as null (not measured) reads as absent.
// A report or peer report whose working timeline holds more than kMaxTimelineWindows windows
// raises TimelineTooLong before anything is built; malformed input raises the JSON library's type
// errors (302/306); nothing is caught here.
nlohmann::json load_reports_to_device_scenario(const nlohmann::json& report, const nlohmann::json* peer);

}  // namespace vt
