#include "agent/arg_value.hpp"

namespace vt {

std::string arg_value(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 0; i + 1 < argc; ++i) {
    if (name == argv[i]) return std::string(argv[i + 1]);
  }
  return fallback;
}

}  // namespace vt
