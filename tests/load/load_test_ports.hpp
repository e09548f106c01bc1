#pragma once

// Fixed UDP ports of the load core tests (block 24700-24759; the benchmarks use 24750-24758),
// split so that tests running at the same time look in different ranges; within a range a port
// held by someone else is skipped.

#include <cstdint>
#include <functional>

namespace loadtest {

struct PortRange {
  std::uint16_t first;
  std::uint16_t last;
};

inline constexpr PortRange kResponderPorts{24700, 24711};
inline constexpr PortRange kRunnerPorts{24712, 24723};
inline constexpr PortRange kSessionPorts{24724, 24749};
// Never bound by a test or benchmark: a destination with nothing behind it.
inline constexpr std::uint16_t kSilentPort = 24759;

// The first port of `range` for which `try_bind` succeeds, or 0 when none does.
inline std::uint16_t first_bindable(PortRange range, const std::function<bool(std::uint16_t)>& try_bind) {
  for (std::uint32_t p = range.first; p <= range.last; ++p) {
    if (try_bind(static_cast<std::uint16_t>(p))) return static_cast<std::uint16_t>(p);
  }
  return 0;
}

}  // namespace loadtest
