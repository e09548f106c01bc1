#pragma once

#include <cstdint>

namespace vt {

// A loss percentage with its one-sided 95 % upper confidence bound.
struct LossEstimate {
  double loss_pct = 0.0;          // lost / total x 100
  double loss_upper95_pct = 0.0;  // one-sided 95 % upper bound of loss_pct, at most 100
  std::uint64_t samples = 0;      // the total the estimate rests on
  bool reliable = false;          // total is at least 1000
};

// Loss estimate of `lost` packets out of `total` expected ones (callers pass lost <= total).
// The bound is the upper end of the one-sided Wilson score interval, or the rule of three
// (3 / total) when nothing was lost. A total of 0 gives all zeros.
LossEstimate loss_estimate(std::uint64_t lost, std::uint64_t total);

}  // namespace vt
