// The load packet decoder on one received datagram. What it accepts encodes back to the same
// header whenever the declared padding is present.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "load/load_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::LoadPacket packet;
  const bool valid = vt::decode_load_packet(data, size, &packet);
  if (valid != vt::decode_load_packet(data, size, nullptr)) std::abort();
  if (!valid) return 0;
  if (vt::kLoadHeaderBytes + packet.pad_len > size) std::abort();
  const std::vector<std::uint8_t> again = vt::encode_load_packet(packet);
  if (again.size() != vt::kLoadHeaderBytes + packet.pad_len) std::abort();
  const std::uint64_t declared = (std::uint64_t{data[6]} << 8) | data[7];
  if (declared == packet.pad_len && !std::equal(again.begin(), again.begin() + 50, data)) std::abort();
  return 0;
}
