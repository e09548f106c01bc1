#pragma once

// Endpoint text: host, colon, port (for example 0.0.0.0:39090).

#include <cstdint>
#include <string>

namespace vt {

struct EndpointAddress {
  std::string host;        // everything before the last colon, exactly as written
  std::uint16_t port = 0;  // 1..65535 after a successful parse
};

// Splits `text` at its last colon. The host must not be empty; the port text is read like a
// base-10 strtol (leading white space, one optional sign, digits up to the first non-digit) and
// must give 1..65535. On failure returns false and leaves `*out` as it was. No name resolution.
bool parse_endpoint(const std::string& text, EndpointAddress* out);

// host + ":" + port in decimal; the inverse of a successful parse.
std::string make_endpoint(const std::string& host, std::uint16_t port);

}  // namespace vt
