// The session configuration file loader. A configuration it accepts must reach the responder
// unchanged: the initiator's Hello payload, read back by the responder, gives the same record.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent/responder.hpp"
#include "fuzz/fuzz_input.hpp"
#include "session/session_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile file;
  vt::SessionConfig config;
  std::string error;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!vt::load_session_config(file.hold(text), &config, &error)) return 0;

  const std::string payload = vt::session_config_to_json(config).dump();
  const vt::SessionConfig received =
      vt::session_config_from_hello_payload(std::vector<std::uint8_t>(payload.begin(), payload.end()));
  if (vt::session_config_to_json(received) != vt::session_config_to_json(config)) std::abort();
  return 0;
}
