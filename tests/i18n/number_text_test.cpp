/*
 * Checks how numbers are written with a fixed count of decimals and with trailing zeros trimmed,
 * in English and French. Both functions take the decimal separator from the language set last, so
 * each test sets it before formatting.
 */
#include "i18n/number_text.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "i18n/language.hpp"
#include "support/float_values.hpp"

namespace vemro::i18n {
namespace {

struct Case {
  double value;
  unsigned decimals;
  std::string_view fixed_en;
  std::string_view fixed_fr;
  std::string_view trimmed_en;
  std::string_view trimmed_fr;
};

using vemro::testing::kNaN;
using vemro::testing::kInf;

// A value that rounds to zero loses its minus sign: -0.0004 with 3 decimals is "0.000", while
// -0.001 keeps it. Trimming removes zeros after the separator, and the separator when nothing
// follows it, but leaves the zeros of a whole number such as 100.
constexpr Case kCases[] = {
    {-0.0001, 2, "0.00", "0,00", "0", "0"},
    {-0.0, 1, "0.0", "0,0", "0", "0"},
    {1.005, 2, "1.00", "1,00", "1", "1"},        // the float lies just below the tie
    {0.125, 2, "0.12", "0,12", "0.12", "0,12"},  // an exact tie goes to the even digit
    {0.375, 2, "0.38", "0,38", "0.38", "0,38"},
    {10.0, 1, "10.0", "10,0", "10", "10"},
    {10.5, 2, "10.50", "10,50", "10.5", "10,5"},
    {12.5, 3, "12.500", "12,500", "12.5", "12,5"},
    {0.0004, 3, "0.000", "0,000", "0", "0"},
    {-0.0004, 3, "0.000", "0,000", "0", "0"},
    {-0.001, 3, "-0.001", "-0,001", "-0.001", "-0,001"},
    {-2.25, 3, "-2.250", "-2,250", "-2.25", "-2,25"},
    {100.0, 0, "100", "100", "100", "100"},
    {1e21, 1, "1000000000000000000000.0", "1000000000000000000000,0", "1000000000000000000000",
     "1000000000000000000000"},
    {kNaN, 2, "NaN", "NaN", "NaN", "NaN"},
    {kInf, 2, "inf", "inf", "inf", "inf"},
    {-kInf, 2, "-inf", "-inf", "-inf", "-inf"},
};

TEST(NumberText, BothLanguages) {
  for (const auto& c : kCases) {
    set_language("en");
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.fixed_en) << c.value;
    EXPECT_EQ(format_trimmed(c.value, c.decimals), c.trimmed_en) << c.value;
    set_language("fr");
    EXPECT_EQ(format_fixed(c.value, c.decimals), c.fixed_fr) << c.value;
    EXPECT_EQ(format_trimmed(c.value, c.decimals), c.trimmed_fr) << c.value;
  }
}

TEST(NumberText, LargestValueWithManyDecimals) {
  set_language("en");
  std::string text = format_fixed(-std::numeric_limits<double>::max(), 400);
  // A sign, the 309 digits of a value near 1.8e308, the point and 400 decimals: 711 characters, so
  // no small fixed buffer would hold them.
  EXPECT_EQ(text.size(), 1 + 309 + 1 + 400u);
  EXPECT_TRUE(text.starts_with("-17976931348623157"));
}

}  // namespace
}  // namespace vemro::i18n
