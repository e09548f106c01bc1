/*
 * Parses JSON through a SAX handler that rebuilds the library's own DOM while refusing nesting
 * beyond kMaxJsonDepth, and wraps out-of-range doubles for integer fields. parse_bounded drives
 * BoundedDomBuilder through sax_parse, then returns the value or frees the partial tree and
 * rethrows; capture turns those exceptions into a bool and message. The builder keeps a stack of
 * pointers to open containers plus the member slot the last key created.
 */
#include "analytics/json_util.hpp"

#include <exception>
#include <vector>

#include "analytics/memory_reserve.hpp"

namespace vt {

namespace json_detail {

// Truncates toward zero, then reduces modulo 2^64; a negative remainder is negated through
// unsigned subtraction, so -1.5 truncates to -1, and that -1 becomes 2^64 - 1.
std::uint64_t wrap_double_to_u64(double value) {
  if (!std::isfinite(value)) return 0;
  const double t = std::trunc(value);
  const double two64 = 18446744073709551616.0;
  const double m = std::fmod(t, two64);  // exact; |m| < 2^64 and integral
  if (m >= 0.0) return static_cast<std::uint64_t>(m);
  const auto magnitude = static_cast<std::uint64_t>(-m);
  return std::uint64_t{0} - magnitude;
}

}  // namespace json_detail

namespace {

using json = nlohmann::json;

// Builds the value as the library's own DOM parser does (a repeated key keeps its last value),
// refusing any container that would open deeper than kMaxJsonDepth levels.
class BoundedDomBuilder : public nlohmann::json_sax<json> {
 public:
  explicit BoundedDomBuilder(json& root) : root_(root) {}

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(v)); }
  bool binary(binary_t& v) override { return put(json(json::binary_t(v))); }

  bool start_object(std::size_t) override { return open(json::value_t::object); }
  bool start_array(std::size_t) override { return open(json::value_t::array); }
  bool key(string_t& k) override {
    // operator[] creates the member or selects an existing one, so a repeated key's later value
    // replaces the earlier.
    key_target_ = &(*stack_.back())[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Kept as an exception_ptr of its concrete type so parse_bounded rethrows it unchanged; other
    // kinds become parse_error 101. Returning false stops the parse.
    if (const auto* pe = dynamic_cast<const json::parse_error*>(&ex)) {
      error_ = std::make_exception_ptr(*pe);
    } else if (const auto* oe = dynamic_cast<const json::out_of_range*>(&ex)) {
      error_ = std::make_exception_ptr(*oe);
    } else {
      error_ = std::make_exception_ptr(json::parse_error::create(101, position, ex.what(), nullptr));
    }
    return false;
  }

  std::exception_ptr error() const { return error_; }
  bool too_deep() const { return too_deep_; }

 private:
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      // A pointer into an array is held only while that element is the open top, and the array
      // gets no push_back until it is popped, so reallocation never leaves a held pointer
      // dangling.
      return &top.back();
    }
    *key_target_ = std::move(v);
    return key_target_;
  }
  bool put(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json::value_t kind) {
    // stack_ holds the open containers: with 64 open, a 65th is refused, and the false return
    // makes sax_parse stop and return false.
    if (stack_.size() >= static_cast<std::size_t>(kMaxJsonDepth)) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back(place(json(kind)));
    return true;
  }

  json& root_;
  std::vector<json*> stack_;
  json* key_target_ = nullptr;
  std::exception_ptr error_;
  bool too_deep_ = false;
};

template <class Input>
json parse_bounded(Input&& input, bool strict) {
  json result;
  BoundedDomBuilder builder(result);
  bool ok = false;
  try {
    ok = json::sax_parse(std::forward<Input>(input), &builder, json::input_format_t::json, strict);
  } catch (...) {
    release_json(result);  // the part read so far, of any size: memory may have run out
    throw;
  }
  if (ok) return result;
  release_json(result);
  // Only parse_error and open return false, so without a stored error the failure was depth.
  if (builder.error()) std::rethrow_exception(builder.error());
  throw json::parse_error::create(
      101, 0, "document nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
}

template <class Fn>
bool capture(Fn&& fn, json& out, std::string* error) {
  try {
    // Built into a local first so out stays untouched when fn throws; only json::exception is
    // caught.
    json value = fn();
    out = std::move(value);
    return true;
  } catch (const json::exception& e) {
    if (error) *error = e.what();
  }
  return false;
}

}  // namespace

json parse_json_text_or_throw(std::string_view text) { return parse_bounded(text, true); }

json parse_json_stream_or_throw(std::istream& in) { return parse_bounded(in, false); }

bool parse_json_text(std::string_view text, json& out, std::string* error) {
  return capture([&] { return parse_json_text_or_throw(text); }, out, error);
}

bool parse_json_stream(std::istream& in, json& out, std::string* error) {
  return capture([&] { return parse_json_stream_or_throw(in); }, out, error);
}

}  // namespace vt
