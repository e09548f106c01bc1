#pragma once

// The session configuration record and its JSON document "vantorel.session_config.v1".

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vt {

// One agent of a session.
struct AgentConfig {
  std::uint32_t id = 0;
  std::string name;
  std::string listen_ip = "0.0.0.0";
  std::uint16_t listen_port = 39090;
  std::string host;
  std::uint16_t port = 39090;
};

// One measurement session.
struct SessionConfig {
  std::string schema = "vantorel.session_config.v1";
  std::string session_name = "vantorel_session";
  std::uint32_t duration_sec = 30;
  std::uint32_t window_ms = 1000;
  AgentConfig local_agent;
  AgentConfig peer_agent;
  std::string transport = "udp";
  std::uint32_t echo_interval_ms = 100;
  std::uint32_t stream_interval_ms = 100;
  std::uint32_t timeout_ms = 1000;
  std::vector<std::uint32_t> payload_sizes_bytes{1200};
  std::string raw_log_path = "./logs/raw.ndjson";
  std::string summary_path = "./logs/summary.json";
  // The whole JSON object the record was parsed from (null for defaults); never written back.
  nlohmann::json document;
};

// Writes the record as the session configuration document (`document` is not written).
nlohmann::json session_config_to_json(const SessionConfig& config);

// Reads a record from a JSON value. All or nothing: on false `*out` is untouched and `*error`
// (when given) holds the reason; on true `*error` is untouched. Never throws.
bool parse_session_config_json(const nlohmann::json& value, SessionConfig* out, std::string* error = nullptr);

// Reads the first JSON value of the file at `path` (anything after it is ignored) and parses it
// as above. Never throws.
bool load_session_config(const std::string& path, SessionConfig* out, std::string* error = nullptr);

}  // namespace vt
