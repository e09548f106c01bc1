#pragma once

#include <string>

namespace vt {

// The argument that follows the first argument equal to `name` (arguments 0 .. argc-2 are
// looked at, so the last one never names an option), or `fallback`.
std::string arg_value(int argc, char** argv, const std::string& name, const std::string& fallback);

}  // namespace vt
