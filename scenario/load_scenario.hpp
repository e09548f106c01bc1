#pragma once

// The neutral replay scenario ("vantorel.wan_emulator_scenario.v1", reduced form) built from one
// load report and, optionally, the peer's report for the other direction: one link, one direction
// entry per report, each replaying the working point's bandwidth, loss and delay as far as the
// emulator capabilities allow.

#include <nlohmann/json.hpp>

namespace vt {

// `peer` may be null, and a null value counts as no peer report; a null `caps` supports nothing.
// Reads the wall clock twice (scenario id, creation time) and is otherwise pure. A figure the report
// holds as null (not measured) reads as absent. A report or peer report whose working timeline
// holds more than kMaxTimelineWindows windows raises TimelineTooLong before anything is built;
// malformed input raises the JSON library's exceptions (type_error 302/306); nothing is caught here.
nlohmann::json load_reports_to_scenario(const nlohmann::json& report, const nlohmann::json* peer,
                                        const nlohmann::json& caps);

}  // namespace vt
