#pragma once

// Anti-amplification budget towards a peer whose address was learned from a received packet
// rather than from the program's own configuration: during a run, never send that address more
// than `factor` times the bytes received from it (every datagram, whatever its type), so that one
// forged packet cannot aim a stream of traffic at a third host.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>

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

// The same budget for a peer that several threads send to: the check and the count of a send are
// one step, so two threads can never both take the last room.
class SharedAmplificationBudget {
 public:
  explicit SharedAmplificationBudget(std::uint64_t factor) : budget_(factor) {}
  SharedAmplificationBudget(const SharedAmplificationBudget&) = delete;
  SharedAmplificationBudget& operator=(const SharedAmplificationBudget&) = delete;

  void on_received(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_.on_received(bytes);
  }

  // When a datagram of `bytes` may go to the peer now, counts it as sent and returns true;
  // otherwise counts nothing. A send that then fails stays counted.
  bool try_send(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!budget_.allows(bytes)) return false;
    budget_.on_sent(static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, kLargestSend)));
    return true;
  }

  // Starts over for another peer: nothing received, nothing sent.
  void restart() {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = AmplificationBudget(budget_.factor());
  }

  std::uint64_t received_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_.received_bytes();
  }
  std::uint64_t sent_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return budget_.sent_bytes();
  }

 private:
  static constexpr std::uint64_t kLargestSend = std::numeric_limits<std::int64_t>::max();

  mutable std::mutex mutex_;
  AmplificationBudget budget_;
};

}  // namespace vt
