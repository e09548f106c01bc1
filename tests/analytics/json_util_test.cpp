/*
 * Pins the JSON helpers to the library's behaviour. Integer conversion agrees with the library
 * where its result is defined and wraps modulo the target width elsewhere. Keyed lookup falls back
 * to a default. Text and stream parsing reject nesting deeper than 64 levels, and otherwise
 * produce the library's own values and error messages.
 */
#include "analytics/json_util.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(JsonToInteger, MatchesLibraryWhereDefinedAndWrapsElsewhere) {
  EXPECT_EQ(vt::json_to_integer<std::uint32_t>(json(5)), 5u);
  // 4294967297 is 2^32 + 1, so keeping the low 32 bits leaves 1.
  EXPECT_EQ(vt::json_to_integer<std::uint32_t>(json(4294967297ull)), 1u);   // low bits
  EXPECT_EQ(vt::json_to_integer<std::uint32_t>(json(-1)), 4294967295u);
  EXPECT_EQ(vt::json_to_integer<std::uint16_t>(json(70000)), 70000u & 0xFFFFu);
  EXPECT_EQ(vt::json_to_integer<std::uint32_t>(json(7.9)), 7u);
  EXPECT_EQ(vt::json_to_integer<std::uint32_t>(json(true)), 1u);
  EXPECT_EQ(vt::json_to_integer<std::int32_t>(json(-7.9)), -7);
  // Out of range for the library: truncate toward zero, wrap modulo 2^width.
  EXPECT_EQ(vt::json_to_integer<std::uint32_t>(json(-1.5)), 4294967295u);
  EXPECT_EQ(vt::json_to_integer<std::uint64_t>(json(-1.5)), ~std::uint64_t{0});
  // 4294967296.5 truncates to 2^32, which wraps to 0 in 32 bits.
  EXPECT_EQ(vt::json_to_integer<std::uint32_t>(json(4294967296.5)), 0u);
  EXPECT_EQ(vt::json_to_integer<std::uint64_t>(json(18446744073709551616.0 * 3 + 65536)),
            std::uint64_t{65536});
  EXPECT_EQ(vt::json_to_integer<std::uint64_t>(json(1e300)),
            static_cast<std::uint64_t>(std::fmod(1e300, 18446744073709551616.0)));
  // 2^31 does not fit a signed 32-bit value and wraps to the most negative one.
  EXPECT_EQ(vt::json_to_integer<std::int32_t>(json(2147483648.0)), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(vt::json_to_integer<std::uint64_t>(json(std::numeric_limits<double>::infinity())), 0u);
  EXPECT_THROW(vt::json_to_integer<std::uint32_t>(json("7")), json::type_error);
  EXPECT_THROW(vt::json_to_integer<std::uint32_t>(json(nullptr)), json::type_error);
}

TEST(JsonValue, LooksUpLikeTheLibrary) {
  const json obj = json::parse(R"({"a": 3, "b": -1.5, "n": null, "s": "x"})");
  EXPECT_EQ(vt::json_value<std::uint32_t>(obj, "a", 9), 3u);
  EXPECT_EQ(vt::json_value<std::uint32_t>(obj, "missing", 9), 9u);
  // Values that are present go through the same conversion, so -1.5 wraps to the top 32-bit value.
  EXPECT_EQ(vt::json_value<std::uint32_t>(obj, "b", 9), 4294967295u);
  EXPECT_EQ(vt::json_value<std::string>(obj, "s", "d"), "x");
  EXPECT_EQ(vt::json_value(obj, "t", "d"), "d");
  try {
    // A key holding null is an error, not a reason to use the default; 302 is the library's
    // type-mismatch id.
    vt::json_value<std::uint32_t>(obj, "n", 9);
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 302);
  }
  try {
    // A lookup on a non-object throws the library's error 306 instead of returning the default.
    vt::json_value<std::uint32_t>(json::array(), "a", 9);
    FAIL();
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 306);
  }
}

std::string nested(int levels) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(static_cast<std::size_t>(levels), ']');
}

TEST(JsonParse, DepthLimit) {
  json out = 5;
  std::string err;
  // Exactly 64 nested arrays parse. One more level fails and leaves `out` holding its earlier
  // value.
  EXPECT_TRUE(vt::parse_json_text(nested(64), out, &err));
  out = 5;
  EXPECT_FALSE(vt::parse_json_text(nested(65), out, &err));
  EXPECT_EQ(out, json(5));
  EXPECT_NE(err.find("[json.exception.parse_error.101]"), std::string::npos);
  EXPECT_FALSE(vt::parse_json_text(nested(100000), out, &err));
  // The enclosing object counts as a level, so 64 arrays inside it exceed the limit.
  EXPECT_FALSE(vt::parse_json_text("{\"a\":" + nested(64) + "}", out, &err));
}

TEST(JsonParse, SameValueAsLibrary) {
  // A repeated key, the largest unsigned 64-bit number and mixed array members check that values
  // and their integer kinds match json::parse.
  const std::string text = R"({"b":[1,-2,3.5,true,null,"s",{"x":{}}],"a":1,"a":2,"u":18446744073709551615})";
  json out;
  ASSERT_TRUE(vt::parse_json_text(text, out));
  EXPECT_EQ(out, json::parse(text));
  EXPECT_EQ(out.dump(), json::parse(text).dump());
  EXPECT_TRUE(out["u"].is_number_unsigned());
  EXPECT_TRUE(out["b"][1].is_number_integer());
}

TEST(JsonParse, ErrorsCarryLibraryText) {
  json out;
  std::string err;
  EXPECT_FALSE(vt::parse_json_text("", out, &err));
  EXPECT_NE(err.find("[json.exception.parse_error.101]"), std::string::npos);
  EXPECT_FALSE(vt::parse_json_text("{} x", out, &err));
  // A number beyond double range is refused with the library's out-of-range error 406.
  EXPECT_FALSE(vt::parse_json_text("1e999", out, &err));
  EXPECT_NE(err.find("out_of_range.406"), std::string::npos);
  EXPECT_THROW(vt::parse_json_text_or_throw("[1,"), json::parse_error);
}

TEST(JsonParse, StreamReadsFirstValueOnly) {
  // Only the first complete value is read; trailing text, even an unclosed bracket, is not an
  // error.
  std::istringstream in(R"({"a": 1} trailing garbage [)");
  json out;
  ASSERT_TRUE(vt::parse_json_stream(in, out));
  EXPECT_EQ(out, json::parse(R"({"a":1})"));
  std::istringstream empty("");
  EXPECT_FALSE(vt::parse_json_stream(empty, out));
}

}  // namespace
