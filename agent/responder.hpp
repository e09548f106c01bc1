#pragma once

// The role that waits for a session: binds the listen address, opens its raw log, waits without
// limit for a Hello (answered with a HelloAck, its payload giving the session settings) or, when
// the Hello was missed, a live stream or echo probe (adopted with default settings), then runs
// the probe loop. It sends no Bye. Since the peer's address is learned from the network, what
// the responder sends it is bounded by what it received from it.

#include <cstdint>
#include <string>
#include <vector>

#include "session/session_config.hpp"

namespace vt {

inline constexpr int kResponderWaitSliceMs = 1000;
// The responder never sends its peer more than this many times the bytes it received from the
// peer's address and port during the run (the opening packet included).
inline constexpr std::uint64_t kResponderAmplificationFactor = 16;

// The session settings a Hello payload carries: the defaults, replaced by the parsed document
// only when the payload is exactly one JSON object that the configuration parser accepts.
// Anything else (empty, not JSON, too deeply nested, trailing text, a refused member) leaves the
// defaults.
SessionConfig session_config_from_hello_payload(const std::vector<std::uint8_t>& payload);

// Exit code: 2 when the socket cannot be created or bound, 3 when the raw log cannot be opened,
// otherwise the probe loop's result (0).
int run_responder(const std::string& listen_host, std::uint16_t listen_port, std::uint32_t agent_id,
                  const std::string& agent_name, const std::string& out_path);

}  // namespace vt
