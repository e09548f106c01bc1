#pragma once

// The role that opens a measurement session: loads the session configuration, binds its own
// listen address, opens its raw log, offers the session with up to 15 Hellos (200 ms wait for
// the HelloAck after each), runs the probe loop and ends with one Bye.

#include <string>

#include "session/session_config.hpp"

namespace vt {

inline constexpr int kMaxHandshakeAttempts = 15;
inline constexpr int kHelloAckWaitMs = 200;

// Loads the configuration file and runs the initiator. Exit code: 1 when the file cannot be
// loaded, otherwise that of run_initiator_config.
int run_initiator_config_file(const std::string& path);

// Exit code: 2 when the socket cannot be created or bound, 3 when the raw log cannot be opened,
// otherwise the probe loop's result (0), with or without a HelloAck.
int run_initiator_config(const SessionConfig& config);

}  // namespace vt
