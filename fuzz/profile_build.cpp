// A whole run of the profile builder as tolvix-profile-build makes it: two raw logs, an optional
// session configuration, the build and the written document. Input: one byte choosing the window
// length, then agent A's log, NUL, agent B's log, NUL, the session configuration.

#include <cstdint>
#include <exception>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "profile/profile_builder.hpp"
#include "session/session_config.hpp"

namespace {

constexpr std::uint32_t kWindows[] = {1000, 1, 10, 100, 250, 5000, 60000, 86400000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile log_a, log_b, config_file;
  static vt::fuzz::OutputPath out;
  if (size == 0) return 0;
  const std::uint32_t window_ms = kWindows[data[0] % (sizeof kWindows / sizeof kWindows[0])];
  const auto parts = vt::fuzz::split_parts(data + 1, size - 1, 3);

  vt::ProfileBuilder builder;
  if (parts.size() > 2) {
    vt::SessionConfig config;
    if (vt::load_session_config(config_file.hold(parts[2]), &config)) builder.set_session_config(config);
  }
  if (!builder.load_raw_log(log_a.hold(parts[0]))) std::abort();
  if (!builder.load_raw_log(log_b.hold(parts.size() > 1 ? parts[1] : std::string_view()))) std::abort();
  try {
    const nlohmann::json profile = builder.build(window_ms);
    (void)vt::ProfileBuilder::write_profile_json(profile, out.path());
  } catch (const std::exception&) {
    // tolvix-profile-build: "failed to build profile", exit 4
  }
  return 0;
}
