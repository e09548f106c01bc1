#pragma once

// Reading JSON from outside input (files, packets, command lines) without undefined behaviour.
//
// Integer fields: `json_to_integer` / `json_value` convert exactly as the JSON library does
// (unsigned and signed numbers keep the low bits of the field's width, floating numbers are
// truncated toward zero, true/false are 1/0, any other kind raises the library's type_error 302),
// except where the library's conversion is undefined: a floating value outside the field's range
// (1e300, -1.5 into an unsigned field) is truncated toward zero and wrapped modulo 2^width; NaN
// and infinities become 0.
//
// Parsing: a document nested deeper than kMaxJsonDepth levels is refused like any other
// unparsable input, which keeps deep copies and dump() off the stack limit.

#include <cmath>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace vt {

inline constexpr int kMaxJsonDepth = 64;

namespace json_detail {
std::uint64_t wrap_double_to_u64(double value);
}  // namespace json_detail

// The integer value of `j` for a field of type T (see above).
template <class T>
T json_to_integer(const nlohmann::json& j) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  if (j.is_number_float()) {
    const double d = j.get<double>();
    if constexpr (std::is_unsigned_v<T>) {
      constexpr double limit = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
      if (d > -1.0 && d < limit) return static_cast<T>(d);
    } else {
      constexpr double low = static_cast<double>(std::numeric_limits<T>::min());
      constexpr double high = -low;
      if (d > low - 1.0 && d < high) return static_cast<T>(d);
    }
    return static_cast<T>(json_detail::wrap_double_to_u64(d));
  }
  return j.get<T>();
}

// obj.value(key, fallback) with the checked conversion for integer fields. A non-object `obj`
// raises the library's type_error 306, an absent member gives `fallback`, a present one (null
// included) must convert.
template <class T>
T json_value(const nlohmann::json& obj, const std::string& key, const T& fallback) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!obj.is_object()) return obj.value(key, fallback);  // throws type_error 306
    const auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    return json_to_integer<T>(*it);
  } else {
    return obj.value(key, fallback);
  }
}

inline std::string json_value(const nlohmann::json& obj, const std::string& key, const char* fallback) {
  return obj.value(key, std::string(fallback));
}

// Parses `text`, which must hold exactly one JSON value (surrounding whitespace allowed).
// On failure returns false, leaves `out` unchanged and stores the library's message in `error`.
bool parse_json_text(std::string_view text, nlohmann::json& out, std::string* error = nullptr);

// Reads the first JSON value from `in` and ignores whatever follows it.
bool parse_json_stream(std::istream& in, nlohmann::json& out, std::string* error = nullptr);

// As above, but a failure raises the library's exception (parse_error, out_of_range 406, ...).
nlohmann::json parse_json_text_or_throw(std::string_view text);
nlohmann::json parse_json_stream_or_throw(std::istream& in);

}  // namespace vt
