#pragma once

#include <vector>

#include "load/load_types.hpp"

namespace vt {

// The ladder of offered rates (layer-1 Mbps), increasing: start_mbps (1 when not above 0), then
// geometric steps of ramp_factor (2 when not above 1) while not above the ceiling, at most 32 of
// them, then max_mbps itself when the last step fell short of it. Without a ceiling (max_mbps not
// above 0) the steps stop at 10000 and nothing is appended. At most 33 rates.
std::vector<double> ramp_rates(const LoadConfig& cfg);

}  // namespace vt
