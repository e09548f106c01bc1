// tolvix-profile-build: turns the raw NDJSON logs of the two agents of one measurement into one
// network profile document.

#include <cstdint>
#include <exception>
#include <iostream>
#include <new>
#include <string>

#include "agent/arg_value.hpp"
#include "analytics/memory_reserve.hpp"
#include "profile/profile_builder.hpp"
#include "session/session_config.hpp"

namespace {

constexpr std::uint64_t kMaxWindowMs = 86400000;

void help() {
  std::cout << "Usage:\n"
               "  tolvix-profile-build --agent-a-log PATH --agent-b-log PATH --out PATH [--window-ms 1000] "
               "[--session-config PATH]\n"
               "\n"
               "Options:\n"
               "  --help              Show this help\n"
               "  --agent-a-log PATH  Agent A raw NDJSON\n"
               "  --agent-b-log PATH  Agent B raw NDJSON\n"
               "  --out PATH          network_profile.v1.json output\n"
               "  --window-ms N       Timeline window size, default 1000\n"
               "  --session-config P  Original session_config.v1.json for reproducible measurement metadata\n";
}

// Decimal digits only (leading zeros allowed), within 1 .. 86400000.
bool parse_window_ms(const std::string& text, std::uint32_t* out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > kMaxWindowMs) continue;  // already out of range; keep checking the characters
    value = value * 10 + digit;
  }
  if (value < 1 || value > kMaxWindowMs) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vt::install_memory_reserve();
  if (vt::has_argument(argc, argv, "--help")) {
    help();
    return 0;
  }

  const std::string log_a = vt::arg_value(argc, argv, "--agent-a-log", "");
  const std::string log_b = vt::arg_value(argc, argv, "--agent-b-log", "");
  const std::string out_path = vt::arg_value(argc, argv, "--out", "");
  const std::string config_path = vt::arg_value(argc, argv, "--session-config", "");
  const std::string window_text = vt::arg_value(argc, argv, "--window-ms", "1000");

  std::uint32_t window_ms = 0;
  if (!parse_window_ms(window_text, &window_ms)) {
    std::cerr << "error: --window-ms must be an integer in [1, 86400000] (got '" << window_text << "')\n";
    return 1;
  }
  if (log_a.empty() || log_b.empty() || out_path.empty()) {
    help();
    return 1;
  }

  vt::ProfileBuilder builder;
  if (!config_path.empty()) {
    vt::SessionConfig config;
    std::string error;
    bool loaded = false;
    try {
      loaded = vt::load_session_config(config_path, &config, &error);
    } catch (const std::bad_alloc& e) {
      error = e.what();  // a configuration too large to hold in memory is one that cannot be loaded
    }
    if (loaded) {
      builder.set_session_config(config);
    } else {
      std::cerr << "warning: ignoring --session-config (" << error
                << "); building with default measurement metadata\n";
    }
  }

  // A log line too long to hold in memory is a log that cannot be loaded.
  bool loaded = false;
  try {
    loaded = builder.load_raw_log(log_a) && builder.load_raw_log(log_b);
  } catch (const std::bad_alloc&) {
    loaded = false;
  }
  if (!loaded) {
    std::cerr << "failed to load raw logs\n";
    return 2;
  }

  // A stored summary member of the wrong type, a timeline of more windows than a timeline may
  // hold, or a build that runs out of memory cannot be turned into a profile: the run ends
  // before the output file is touched.
  nlohmann::json profile;
  const vt::ReleaseJsonOnExit release_profile(profile);  // copies of log lines of any size among its events
  try {
    profile = builder.build(window_ms);
  } catch (const std::exception& e) {
    std::cerr << "failed to build profile: " << e.what() << "\n";
    return 4;
  }
  bool written = false;
  try {
    written = vt::ProfileBuilder::write_profile_json(profile, out_path);
  } catch (const std::bad_alloc&) {
    written = false;  // the document could not be written for want of memory
  } catch (const std::exception& e) {
    std::cerr << "failed to build profile: " << e.what() << "\n";  // a text the serialiser refuses
    return 4;
  }
  if (!written) {
    std::cerr << "failed to write profile\n";
    return 3;
  }
  std::cout << out_path << "\n";
  return 0;
}
