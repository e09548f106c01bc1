#include "net/platform.hpp"

namespace vt {

namespace {

bool is_c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the port text as strtol does in base 10. Values beyond the port range are reported as
// kTooLarge (never truncated), so an overflowing text is refused like any other large number.
constexpr long kTooLarge = 65536;

long read_port_number(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && is_c_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  long value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > kTooLarge) value = kTooLarge;
  }
  return negative ? -value : value;
}

}  // namespace

bool parse_endpoint(const std::string& text, EndpointAddress* out) {
  if (out == nullptr) return false;
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (colon + 1 == text.size()) return false;
  const long port = read_port_number(text.substr(colon + 1));
  if (port < 1 || port > 65535) return false;
  out->host = text.substr(0, colon);
  out->port = static_cast<std::uint16_t>(port);
  return true;
}

std::string make_endpoint(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port);
}

}  // namespace vt
