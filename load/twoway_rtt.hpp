#pragma once

#include <cstdint>

namespace vt {

// Round-trip time of one reply net of the responder's hold time: (t4 - t1) - (t3 - t2), where t1
// and t4 are the sender's send and receive stamps and t2 and t3 the responder's arrival and reply
// stamps. Only differences of one host's stamps are formed. False, with nothing written, when
// t4 < t1, t3 < t2 or the hold time exceeds the round trip.
bool twoway_rtt_ns(std::uint64_t t1, std::uint64_t t4, std::uint64_t t2, std::uint64_t t3,
                   std::uint64_t* rtt_ns = nullptr);

}  // namespace vt
