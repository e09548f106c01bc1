// The responder's reading of a Hello payload: the depth-limited parse, then the checked session
// configuration parser (the bytes are the payload, without the packet around it).

#include <cstdint>
#include <vector>

#include "agent/responder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> payload(data, data + size);
  (void)vt::session_config_from_hello_payload(payload);
  return 0;
}
