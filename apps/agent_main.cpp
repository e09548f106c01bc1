// tolvix-agent: one end of a measurement session, as responder or initiator.

#include <cstdint>
#include <iostream>
#include <new>
#include <string>

#include "agent/arg_value.hpp"
#include "agent/initiator.hpp"
#include "agent/responder.hpp"
#include "analytics/memory_reserve.hpp"
#include "net/platform.hpp"

namespace {

void help() {
  std::cout << "Usage:\n"
               "  tolvix-agent responder --listen IP:PORT --agent-id ID --agent-name NAME --out PATH\n"
               "  tolvix-agent initiator --config PATH\n"
               "\n"
               "Options:\n"
               "  --help                 Show this help\n"
               "  --listen IP:PORT       UDP listen address for responder\n"
               "  --agent-id ID          Numeric agent id\n"
               "  --agent-name NAME      Human-readable agent name\n"
               "  --out PATH             Raw NDJSON output path\n"
               "  --config PATH          session_config.v1.json path\n";
}

// Decimal digits only (leading zeros allowed), value 1..4294967295.
bool parse_agent_id(const std::string& text, std::uint32_t* out) {
  std::uint32_t value = 0;
  // Zero is refused along with any text parse_decimal_u32 refuses, so the "0" used when --agent-id
  // is absent ends in the invalid-id line.
  if (!vt::parse_decimal_u32(text, &value) || value == 0) return false;
  *out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vt::install_memory_reserve();
  if (argc < 2) {
    help();
    return 1;
  }
  // --help anywhere on the line takes precedence over the role and exits 0, while a missing role
  // has already exited 1.
  if (vt::has_argument(argc, argv, "--help")) {
    help();
    return 0;
  }

  // argv[1] exists because argc is at least 2, and it is compared as the role with no option
  // parsing.
  const std::string role = argv[1];
  if (role == "initiator") {
    const std::string config_path = vt::arg_value(argc, argv, "--config", "");
    if (config_path.empty()) {
      help();
      return 1;
    }
    // std::bad_alloc is caught only around the initiator, and it turns into exit 1 with no message
    // of its own.
    try {
      return vt::run_initiator_config_file(config_path);
    } catch (const std::bad_alloc&) {
      // Only the configuration file asks for memory in proportion to outside input: one too large
      // to hold is a configuration that cannot be loaded.
      return 1;
    }
  }

  if (role == "responder") {
    const std::string listen = vt::arg_value(argc, argv, "--listen", "");
    const std::string id_text = vt::arg_value(argc, argv, "--agent-id", "0");
    std::uint32_t agent_id = 0;
    if (!parse_agent_id(id_text, &agent_id)) {
      std::cerr << "tolvix-agent: invalid --agent-id (must be 1..4294967295)\n";
      help();
      return 1;
    }
    const std::string agent_name = vt::arg_value(argc, argv, "--agent-name", "agent");
    const std::string out_path = vt::arg_value(argc, argv, "--out", "");
    vt::EndpointAddress endpoint;
    // Unlike a bad agent id, an empty --listen or --out or an address parse_endpoint refuses
    // prints help only, without an error line, and exits 1.
    if (listen.empty() || out_path.empty() || !vt::parse_endpoint(listen, &endpoint)) {
      help();
      return 1;
    }
    return vt::run_responder(endpoint.host, endpoint.port, agent_id, agent_name, out_path);
  }

  // Any other first argument, an option written in place of a role included, prints help and exits
  // 1.
  help();
  return 1;
}
