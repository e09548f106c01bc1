#pragma once

#include <cstdint>

namespace vt {

// Payload goodput in megabits per second (10^6 bits): bytes x 8000 / ns, 0 when ns is 0.
double goodput_mbps(std::uint64_t bytes, std::uint64_t ns);

}  // namespace vt
