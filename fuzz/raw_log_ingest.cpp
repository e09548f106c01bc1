// The profile builder's reading of one raw NDJSON log into its accumulator.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "profile/profile_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vt::fuzz::MemFile file;
  vt::ProfileBuilder builder;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!builder.load_raw_log(file.hold(text))) std::abort();
  return 0;
}
