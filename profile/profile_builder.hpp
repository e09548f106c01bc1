#pragma once

// One run of tolvix-profile-build: the two agents' raw NDJSON logs are read line by line into one
// accumulator, and the network profile document ("vantorel.network_profile.v2") is built from it,
// from the window and stream summaries when the logs hold any, else from the per-packet records.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "session/session_config.hpp"

namespace vt {

class ProfileBuilder {
 public:
  // Everything read from the two logs; defined in the builder's sources.
  class Accumulator;

  ProfileBuilder();
  ~ProfileBuilder();
  ProfileBuilder(const ProfileBuilder&) = delete;
  ProfileBuilder& operator=(const ProfileBuilder&) = delete;
  ProfileBuilder(ProfileBuilder&&) = delete;
  ProfileBuilder& operator=(ProfileBuilder&&) = delete;

  // Stores a copy of the measurement's session configuration (agent order, probe settings).
  void set_session_config(const SessionConfig& config);

  // Reads one raw log into the accumulator. Unusable lines are skipped and counted in
  // `bad_line_count`; false only when the file cannot be opened (a directory cannot). Running out
  // of memory raises std::bad_alloc.
  bool load_raw_log(const std::string& path);

  // The profile document; window_ms 0 means 1000. Built from the summaries when the logs held
  // any. A summary member of the wrong JSON type raises the JSON library's type_error.
  nlohmann::json build(std::uint32_t window_ms);

  // Serialises the document (two-space indent, one trailing newline), creates the parent
  // directories and writes the file; false when a directory cannot be created or the file
  // cannot be opened, written, flushed or closed. A document that cannot be serialised raises
  // the JSON library's error before anything is touched.
  static bool write_profile_json(const nlohmann::json& profile, const std::string& path);

  std::unique_ptr<Accumulator> accumulator;
  std::optional<SessionConfig> session_config;
  std::uint64_t bad_line_count = 0;  // lines of either log that did not parse or ingest

 private:
  nlohmann::json build_streaming(std::uint32_t window_ms);
};

// Direction id: "A_TO_B", "B_TO_A", or "<from>_TO_<to>" for any other pair.
std::string direction_id(std::uint32_t from, std::uint32_t to, std::uint32_t agent_a, std::uint32_t agent_b);

// The outage object of a direction: count, max_duration_ms, p95_duration_ms of its
// "micro_outage" events. Raises the JSON library's type_error for a malformed event.
nlohmann::json summarize_outages(const std::vector<nlohmann::json>& events);

}  // namespace vt
