#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "analytics/bitmap_codec.hpp"

namespace vt {

// Two-state (Gilbert-Elliott) fit of a loss trace: one flag per expected packet in
// sequence order, true meaning lost.
struct BurstLossModel {
  double p = 0.0;               // good -> bad probability per step from a received packet
  double r = 0.0;               // burst_count / lost: bad -> good probability per lost packet
  double loss_rate = 0.0;       // lost / total
  double mean_burst_len = 0.0;  // lost / burst_count
  double mean_gap_len = 0.0;    // received packets / runs of received packets
  std::uint32_t burst_count = 0;  // runs of consecutive lost packets
  std::uint64_t total = 0;        // trace length
  std::uint64_t lost = 0;         // lost packets in the trace
};

// Fits the model in one pass over the trace; an empty trace gives all zeros.
BurstLossModel fit_burst_loss(const std::vector<bool>& trace);

// The same fit over the loss trace of sequence numbers 1..n of a received set (a number is lost
// when it is not a member; members above n play no part), without building the trace: the bitmap
// is walked a byte at a time where a byte is all received or all lost, and the numbers beyond the
// bitmap form one lost run. The cost follows the bitmap, not n. Figures are identical to
// fit_burst_loss(loss_trace(received, n)), also where that trace would be too large to build.
BurstLossModel fit_burst_loss(const SeqBitset& received, std::uint64_t n);

// The "gilbert_elliott" object: burst_count (unsigned), loss_rate, mean_burst_len,
// mean_gap_len, p, r (floating). total and lost are not written.
void to_json(nlohmann::json& j, const BurstLossModel& model);

}  // namespace vt
