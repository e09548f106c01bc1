// The probe packet decoder on one received datagram; a decoded Hello's payload then goes through
// the responder's session settings path, as run_responder does.

#include <cstdint>
#include <cstdlib>

#include "agent/probe_packet.hpp"
#include "agent/responder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::ProbePacket packet;
  if (!vt::ProbePacket::decode(data, size, &packet)) return 0;
  if (packet.payload.size() != packet.header.payload_len) std::abort();
  // With the reserved field zero, as the encoder writes it, the CRCs check out again.
  if (data[58] == 0 && data[59] == 0 && !packet.validate_crc()) std::abort();
  (void)vt::reflector_dwell_ns(packet);
  if (packet.header.type == vt::MessageType::Hello) (void)vt::session_config_from_hello_payload(packet.payload);
  return 0;
}
