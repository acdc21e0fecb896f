/*
 * Compares two settings maps, by numeric value where both texts are numbers. diff merges the two
 * sorted maps into one run of numbers and hands each to diff_row, which looks up both sides and
 * builds a row only where they differ.
 */
#include "profiles/settings_diff.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "i18n/trim.hpp"
#include "profiles/setting_labels.hpp"

namespace vemro::grbl_settings {
namespace {

constexpr double kTolerance = 1e-9;

// When both texts read as decimals their values decide, so "10" equals "10.000"; otherwise the
// trimmed texts are compared.
bool same_value(std::string_view a, std::string_view b) {
  a = i18n::trim(a);
  b = i18n::trim(b);
  auto x = base::read_decimal(a);
  auto y = base::read_decimal(b);
  // A NaN difference (NaN itself, or two infinities) is never below the
  // tolerance, so such values always show as changed.
  if (x && y) return std::fabs(*x - *y) < kTolerance;
  return a == b;
}

std::optional<std::string> value_of(const SettingsMap& settings, std::uint32_t number) {
  auto it = settings.find(number);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<SettingChange> diff_row(const SettingsMap& before, const SettingsMap& after, std::uint32_t number) {
  auto old_value = value_of(before, number);
  auto new_value = value_of(after, number);
  if (!old_value && !new_value) return std::nullopt;
  if (old_value && new_value && same_value(*old_value, *new_value)) return std::nullopt;
  // A number without a label is shown as itself, such as "$200".
  auto label = label_and_unit(number);
  return SettingChange{number, label ? std::string(label->label) : fmt::format("${}", number), std::move(old_value),
                       std::move(new_value)};
}

std::vector<SettingChange> diff(const SettingsMap& before, const SettingsMap& after) {
  std::vector<SettingChange> rows;
  // Walk both ordered maps together so every number is visited once, in order.
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() || b != after.end()) {
    std::uint32_t number;
    // The end tests come first, since an iterator at the end must not be read. With numbers {0,
    // 10} before and {10, 11} after, the loop takes 0 from the first map, 10 from both and 11 from
    // the second.
    if (b == after.end() || (a != before.end() && a->first < b->first)) {
      number = (a++)->first;
    } else if (a == before.end() || b->first < a->first) {
      number = (b++)->first;
    } else {
      number = a->first;
      ++a;
      ++b;
    }
    if (auto row = diff_row(before, after, number)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace vemro::grbl_settings
