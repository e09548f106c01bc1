/*
 * Tests number_text, which prints doubles in general notation with six significant digits. Also
 * tests the saturating helpers: unsigned sums, products and increments stop at the type's maximum
 * instead of wrapping. Doubles converted to uint64 go to 0 for NaN, negatives and minus infinity,
 * and to the maximum above the range.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "analytics/number_text.hpp"
#include "analytics/saturating.hpp"

namespace {

TEST(NumberText, SixSignificantDigitsInGeneralNotation) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0"},         {100.0, "100"},          {98.7654, "98.7654"}, {0.0045, "0.0045"},
      {1234567.0, "1.23457e+06"}, {0.00001, "1e-05"}, {12.66, "12.66"},   {999999.5, "1e+06"},
      {0.0001, "0.0001"}, {123456.0, "123456"},    {5.0, "5"},            {-2.5, "-2.5"},
  };
  // 999999.5 rounds to 1000000 at six digits, which needs a seventh digit, so it switches to
  // 1e+06; 123456 fits and stays plain.
  for (const auto& c : cases) EXPECT_EQ(vt::number_text(c.value), c.text) << c.value;
}

TEST(Saturating, StopsAtTheTopInsteadOfWrapping) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(vt::sat_add(max - 1, 1), max);
  EXPECT_EQ(vt::sat_add(max, max), max);
  EXPECT_EQ(vt::sat_add(2, 3), 5u);
  // 2^32 times 2^32 is 2^64, one past the largest uint64, so the product clamps to max.
  EXPECT_EQ(vt::sat_mul(1ULL << 32, 1ULL << 32), max);
  EXPECT_EQ(vt::sat_mul(0, max), 0u);
  // 4294967295 times 1e9 is about 4.29e18, below the uint64 maximum of about 1.8e19, so the exact
  // product comes back.
  EXPECT_EQ(vt::sat_mul(4294967295ULL, 1000000000ULL), 4294967295000000000ULL);
  std::uint32_t c = std::numeric_limits<std::uint32_t>::max() - 1;
  vt::sat_inc(c);
  vt::sat_inc(c);
  EXPECT_EQ(c, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(vt::saturate32(1ULL << 40), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(vt::saturate32(7), 7u);
  for (const double v : {std::numeric_limits<double>::quiet_NaN(), -1.0, 0.0, -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(vt::saturate_u64(v), 0u) << v;
  }
  // Fractions are dropped toward zero, not rounded.
  EXPECT_EQ(vt::saturate_u64(2.999), 2u);
  // 2^63 is exact as a double and within range; 2^64 on the next line is one past max and clamps.
  EXPECT_EQ(vt::saturate_u64(9223372036854775808.0), 9223372036854775808ULL);
  EXPECT_EQ(vt::saturate_u64(18446744073709551616.0), max);
  EXPECT_EQ(vt::saturate_u64(1e300), max);
}

}  // namespace
