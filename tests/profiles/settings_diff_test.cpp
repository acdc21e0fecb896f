/*
 * Checks how two settings maps are compared: values that read as nearly equal finite numbers give
 * no row, other texts must match exactly, and rows come out by setting number with each side's
 * value.
 */
#include "profiles/settings_diff.hpp"

#include <gtest/gtest.h>

#include "i18n/language.hpp"

namespace vemro::grbl_settings {
namespace {

TEST(SettingsDiff, ComparesNumbersWithinATolerance) {
  struct Case {
    std::string_view before;
    std::string_view after;
    bool row;
  };
  // The tolerance lies between 1e-10, which gives no row, and 2e-9, which does. nan and inf give a
  // row even against the same text, unlike abc.
  constexpr Case kCases[] = {
      {"5", "5.000", false},    {"0.0000000001", "0", false}, {"0.000000002", "0", true},
      {" 1e3", "1000 ", false}, {"abc", "abc", false},        {"abc", "ABC", true},
      {"abc", "0", true},       {"nan", "nan", true},         {"inf", "inf", true},
  };
  for (const auto& c : kCases) {
    SettingsMap a = {{11, std::string(c.before)}};
    SettingsMap b = {{11, std::string(c.after)}};
    EXPECT_EQ(diff_row(a, b, 11).has_value(), c.row) << c.before << " / " << c.after;
  }
}

TEST(SettingsDiff, RowsInNumberOrderWithLabelsAndSides) {
  i18n::set_language("en");
  const SettingsMap before = {{0, "10"}, {30, "1000"}, {110, "500"}, {200, "1"}};
  const SettingsMap after = {{0, "10.0"}, {30, "24000"}, {112, "400"}, {200, "2"}};
  // $0 has no row because 10 and 10.0 are equal numbers. A setting held by one map only has
  // nullopt on the other side.
  const std::vector<SettingChange> expected = {
      {30, "Maximum spindle S value", "1000", "24000"},
      {110, "Max rate, X", "500", std::nullopt},
      {112, "Max rate, Z", std::nullopt, "400"},
      {200, "$200", "1", "2"},
  };
  EXPECT_EQ(diff(before, after), expected);
  EXPECT_FALSE(diff_row(before, after, 7));

  i18n::set_language("fr");
  EXPECT_EQ(diff(before, after)[1].label, "Vitesse maximale, X");
  // $200 has no label in either language, so the number itself stands in.
  EXPECT_EQ(diff(before, after)[3].label, "$200");
  EXPECT_TRUE(diff(after, after).empty());
}

}  // namespace
}  // namespace vemro::grbl_settings
