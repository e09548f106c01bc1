/*
 * Command-line helpers that scan argv for an exact whole-string match or read a decimal option
 * value, keeping no state between calls.
 */
#include "agent/arg_value.hpp"

namespace vt {

std::string arg_value(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 0; i + 1 < argc; ++i) {
    if (name == argv[i]) return std::string(argv[i + 1]);
  }
  return fallback;
}

bool has_argument(int argc, char** argv, const std::string& text) {
  for (int i = 0; i < argc; ++i) {
    if (text == argv[i]) return true;
  }
  return false;
}

bool parse_decimal_u32(const std::string& text, std::uint32_t* out) {
  if (text.empty()) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    // Example: after "429496729" the value is 429496729; the digit '6' makes it 4294967296, which
    // the check below refuses.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return false;  // also stops long texts before they could wrap
  }
  *out = static_cast<std::uint32_t>(value);
  return true;
}

}  // namespace vt
