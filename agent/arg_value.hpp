#pragma once

#include <cstdint>
#include <string>

namespace vt {

// The argument that follows the first argument equal to `name` (arguments 0 .. argc-2 are
// looked at, so the last one never names an option), or `fallback`.
std::string arg_value(int argc, char** argv, const std::string& name, const std::string& fallback);

// Whether any argument, the program name included, equals `text` as a whole (a flag such as
// "--help" that counts by its presence alone).
bool has_argument(int argc, char** argv, const std::string& text);

// An option value read as a whole decimal u32: a non-empty run of digits (leading zeros allowed)
// below 4294967296. False for anything else (a sign, a space, a larger value), leaving `*out` as it
// was.
bool parse_decimal_u32(const std::string& text, std::uint32_t* out);

}  // namespace vt
