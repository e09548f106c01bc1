#include "session/session_config.hpp"

#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "analytics/json_util.hpp"
#include "analytics/memory_reserve.hpp"

namespace vt {

namespace {

using json = nlohmann::json;

// True when `value` holds containers nested deeper than kMaxJsonDepth levels. Iterative, so a
// hostile value cannot exhaust the stack here.
bool nested_too_deep(const json& value) {
  std::vector<std::pair<const json*, int>> pending{{&value, 1}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth > kMaxJsonDepth) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

// Reads the members of one agent object into `agent`. The local agent carries the address it
// binds to, the peer the address it is reached at; the other pair keeps its defaults.
void read_agent(const json& obj, AgentConfig& agent, bool local) {
  agent.id = json_value<std::uint32_t>(obj, "id", 0);
  agent.name = json_value(obj, "name", "");
  if (local) {
    agent.listen_ip = json_value(obj, "listen_ip", "0.0.0.0");
    agent.listen_port = json_value<std::uint16_t>(obj, "listen_port", 39090);
  } else {
    agent.host = json_value(obj, "host", "");
    agent.port = json_value<std::uint16_t>(obj, "port", 39090);
  }
}

// The parse proper; raises the library's exceptions on a member of the wrong kind.
SessionConfig read_config(const json& value) {
  SessionConfig cfg;
  cfg.document = value;

  cfg.schema = json_value(value, "schema", "vantorel.session_config.v1");
  cfg.session_name = json_value(value, "session_name", "vantorel_session");
  cfg.duration_sec = json_value<std::uint32_t>(value, "duration_sec", 30);
  cfg.window_ms = json_value<std::uint32_t>(value, "window_ms", 1000);

  // An agent member that is not an object leaves that agent at its defaults.
  const json local = value.value("local_agent", json::object());
  if (local.is_object()) {
    AgentConfig agent;
    read_agent(local, agent, true);
    cfg.local_agent = std::move(agent);
  }
  const json peer = value.value("peer_agent", json::object());
  if (peer.is_object()) {
    AgentConfig agent;
    read_agent(peer, agent, false);
    cfg.peer_agent = std::move(agent);
  }

  // "probe" and "output" are read unconditionally: a present non-object raises type_error 306.
  const json probe = value.value("probe", json::object());
  cfg.transport = json_value(probe, "transport", "udp");
  cfg.echo_interval_ms = json_value<std::uint32_t>(probe, "echo_interval_ms", 100);
  cfg.stream_interval_ms = json_value<std::uint32_t>(probe, "stream_interval_ms", 100);
  cfg.timeout_ms = json_value<std::uint32_t>(probe, "timeout_ms", 1000);
  const auto sizes = probe.find("payload_sizes_bytes");
  if (sizes != probe.end() && sizes->is_array() && !sizes->empty()) {
    std::vector<std::uint32_t> list;
    list.reserve(sizes->size());
    for (const auto& element : *sizes) list.push_back(json_to_integer<std::uint32_t>(element));
    cfg.payload_sizes_bytes = std::move(list);
  }

  const json output = value.value("output", json::object());
  cfg.raw_log_path = json_value(output, "raw_log_path", "./logs/raw.ndjson");
  cfg.summary_path = json_value(output, "summary_path", "./logs/summary.json");
  return cfg;
}

}  // namespace

json session_config_to_json(const SessionConfig& config) {
  json payload_sizes = json::array();
  for (const std::uint32_t size : config.payload_sizes_bytes) payload_sizes.push_back(size);

  json doc = json::object();
  doc["schema"] = config.schema;
  doc["session_name"] = config.session_name;
  doc["duration_sec"] = config.duration_sec;
  doc["window_ms"] = config.window_ms;
  doc["local_agent"] = {
      {"id", config.local_agent.id},
      {"name", config.local_agent.name},
      {"listen_ip", config.local_agent.listen_ip},
      {"listen_port", config.local_agent.listen_port},
  };
  doc["peer_agent"] = {
      {"id", config.peer_agent.id},
      {"name", config.peer_agent.name},
      {"host", config.peer_agent.host},
      {"port", config.peer_agent.port},
  };
  doc["probe"] = {
      {"transport", config.transport},
      {"echo_interval_ms", config.echo_interval_ms},
      {"stream_interval_ms", config.stream_interval_ms},
      {"timeout_ms", config.timeout_ms},
      {"payload_sizes_bytes", std::move(payload_sizes)},
  };
  doc["output"] = {
      {"raw_log_path", config.raw_log_path},
      {"summary_path", config.summary_path},
  };
  return doc;
}

bool parse_session_config_json(const json& value, SessionConfig* out, std::string* error) {
  if (out == nullptr || !value.is_object()) {
    if (error) *error = "session config must be a JSON object";
    return false;
  }
  // A value nested this deep is unparsable input, as it would be when read from text.
  if (nested_too_deep(value)) {
    if (error) {
      *error = json::parse_error::create(
                   101, 0, "document nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr)
                   .what();
    }
    return false;
  }
  try {
    SessionConfig parsed = read_config(value);
    *out = std::move(parsed);
    return true;
  } catch (const json::exception& e) {
    if (error) *error = e.what();
  } catch (const std::exception& e) {
    if (error) *error = e.what();
  }
  return false;
}

bool load_session_config(const std::string& path, SessionConfig* out, std::string* error) {
  const std::string open_error = "failed to open session config: " + path;
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    if (error) *error = open_error;
    return false;
  }
  std::ifstream in(path);
  if (!in.is_open()) {
    if (error) *error = open_error;
    return false;
  }
  json value;
  const ReleaseJsonOnExit release(value);  // a file may hold more than memory has room to destroy
  if (!parse_json_stream(in, value, error)) return false;
  return parse_session_config_json(value, out, error);
}

}  // namespace vt
