/*
 * Pins down which texts the number readers take and which they refuse by returning an empty
 * optional. Each test walks a table of texts and expected results in a loop that prints the
 * failing text. Checks that do not fit a table, such as NaN, the sign of zero and the limit of a
 * wider type, follow it.
 */
#include "base/read_number.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace vemro::base {
namespace {

TEST(ReadNumber, UnsignedTakesDigitsAndOneLeadingPlusWithinRange) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> value;
  };
  // The 8-bit type puts the limit within short texts: 255 still fits, while 256 must come back
  // empty instead of wrapping to 0.
  const Case kCases[] = {
      {"0", 0},
      {"255", 255},
      {"+7", 7},
      {"007", 7},
      {"256", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.0", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_unsigned<std::uint8_t>(c.text), c.value) << c.text;
  EXPECT_EQ(read_unsigned<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_FALSE(read_unsigned<std::uint64_t>("18446744073709551616"));
  // Digits alone: no sign at all, any base.
  EXPECT_EQ(read_digits<std::uint64_t>("1aF", 16), 0x1AFu);
  EXPECT_FALSE(read_digits<std::uint16_t>("+1"));
}

TEST(ReadNumber, FloatTakesWhatAControllerWrites) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  const Case kCases[] = {
      {"1.5", 1.5},
      {"-2", -2},
      {"+3", 3},
      {"1.", 1},
      {".5", 0.5},
      {"1e3", 1000},
      {"inf", HUGE_VAL},
      {"", std::nullopt},
      {"+-1", std::nullopt},
      {"1,5", std::nullopt},
      {" 1", std::nullopt},
      {"0x1", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_float(c.text), c.value) << c.text;
}

TEST(ReadNumber, DecimalReadsSettingTextsWhole) {
  struct Case {
    std::string_view text;
    std::optional<double> value;
  };
  // Magnitudes out of range are not refused: 1e999 becomes infinity and 1e-999 becomes 0. An
  // incomplete exponent is, so "1e" gives nothing instead of 1.
  const Case kCases[] = {
      {"500", 500},
      {"+5", 5},
      {"-0.5", -0.5},
      {"1.", 1},
      {".5", 0.5},
      {"1e3", 1000},
      {"1E-2", 0.01},
      {"+1.5e2", 150},
      {"inf", HUGE_VAL},
      {"-Infinity", -HUGE_VAL},
      {"1e999", HUGE_VAL},
      {"-1e400", -HUGE_VAL},
      {"1e-999", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"-", std::nullopt},
      {"e3", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"abc", std::nullopt},
      {"0x10", std::nullopt},
      {"+-1", std::nullopt},
      {"--1", std::nullopt},
      {"1e", std::nullopt},
      {"1,5", std::nullopt},
      {"infinit", std::nullopt},
      {"nan(1)", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(read_decimal(c.text), c.value) << c.text;
  // Negative zero equals zero under ==, so a table row could not tell whether the sign was kept.
  EXPECT_TRUE(std::signbit(*read_decimal("-0")));
  // NaN is unequal even to itself, so the loop's comparison would fail on a correct result.
  EXPECT_TRUE(std::isnan(read_decimal("NaN").value()));
}

}  // namespace
}  // namespace vemro::base
