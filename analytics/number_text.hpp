#pragma once

#include <string>

namespace vt {

// A number as progress lines and one-line results write it: general notation with 6 significant
// digits, fixed when the decimal exponent is at least -4 and below 6, scientific otherwise (sign
// and at least two exponent digits), trailing zeros and a trailing point dropped.
// 0 -> "0", 100 -> "100", 98.7654 -> "98.7654", 0.0045 -> "0.0045", 1234567 -> "1.23457e+06".
std::string number_text(double value);

}  // namespace vt
