/*
 * Formats a double as text through snprintf's %g conversion.
 */
#include "analytics/number_text.hpp"

#include <cstdio>

namespace vt {

std::string number_text(double value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%g", value);
  // A negative snprintf result gives an empty string.
  return std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace vt
