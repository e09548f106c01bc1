#pragma once

// Anti-amplification budget towards a peer whose address was learned from a received packet
// rather than from the program's own configuration: during a run, never send that address more
// than `factor` times the bytes received from it (every datagram, whatever its type), so that one
// forged packet cannot aim a stream of traffic at a third host.

#include <cstdint>

#include "analytics/saturating.hpp"

namespace vt {

class AmplificationBudget {
 public:
  explicit constexpr AmplificationBudget(std::uint64_t factor) : factor_(factor) {}

  // A datagram of `bytes` came in from the peer's address and port.
  constexpr void on_received(std::uint64_t bytes) { received_ = sat_add(received_, bytes); }

  // A send to the peer returned `result` (the bytes that went out, or a negative failure).
  constexpr void on_sent(std::int64_t result) {
    if (result > 0) sent_ = sat_add(sent_, static_cast<std::uint64_t>(result));
  }

  // Whether a datagram of `bytes` may go to the peer now.
  constexpr bool allows(std::uint64_t bytes) const {
    return sat_add(sent_, bytes) <= sat_mul(received_, factor_);
  }

  constexpr std::uint64_t factor() const { return factor_; }
  constexpr std::uint64_t received_bytes() const { return received_; }
  constexpr std::uint64_t sent_bytes() const { return sent_; }

 private:
  std::uint64_t factor_;
  std::uint64_t received_ = 0;
  std::uint64_t sent_ = 0;
};

}  // namespace vt
