/*
 * Keeps the settings as text and turns them into numbers on request. number() does the parsing and
 * tells a missing or unreadable text apart from a value; value() and flag() build on it, and
 * at_least() and mask() on value(), so they share its fallback to 0.
 */
#include "virtual/setting_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "base/saturating_cast.hpp"

namespace vemro::virt {

namespace {

constexpr std::pair<uint32_t, std::string_view> kDefaults[] = {
    {0, "10"},        {1, "25"},         {2, "0"},          {3, "0"},         {4, "0"},         {5, "0"},
    {6, "0"},         {10, "3"},         {11, "0.010"},     {12, "0.002"},    {13, "0"},        {20, "0"},
    {21, "0"},        {22, "0"},         {23, "0"},         {24, "100.000"},  {25, "1000.000"}, {26, "250"},
    {27, "1.000"},    {30, "10000"},     {31, "0"},         {32, "0"},        {100, "800.000"}, {101, "800.000"},
    {102, "800.000"}, {110, "2000.000"}, {111, "2000.000"}, {112, "600.000"}, {120, "100.000"}, {121, "100.000"},
    {122, "50.000"},  {130, "300.000"},  {131, "180.000"},  {132, "45.000"},
};

}  // namespace

// Rounding can lose a small value: 0.0004 becomes "0.000", which then reads as 0 and as an unset
// flag.
std::string fixed3(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.3f}", value);
}

SettingTable::SettingTable() { reset_to_defaults(); }

void SettingTable::reset_to_defaults() {
  // Needed first, because emplace leaves an existing key as it is; it also drops settings that
  // have no default.
  texts_.clear();
  for (const auto& [number, text] : kDefaults) texts_.emplace(number, std::string(text));
}

std::optional<double> SettingTable::number(uint32_t number) const {
  auto found = texts_.find(number);
  if (found == texts_.end()) return std::nullopt;
  return base::read_decimal(found->second);
}

double SettingTable::value(uint32_t number) const {
  // `this->` is required, as the parameter hides the method of the same name.
  std::optional<double> parsed = this->number(number);
  if (!parsed || std::isnan(*parsed)) return 0.0;
  return *parsed;
}

double SettingTable::at_least(uint32_t number, double floor) const { return std::max(value(number), floor); }

bool SettingTable::flag(uint32_t number) const {
  std::optional<double> parsed = this->number(number);
  return parsed && *parsed != 0.0;  // NaN compares unequal to 0
}

// value() has already turned NaN into 0, so the cast never receives one.
uint32_t SettingTable::mask(uint32_t number) const { return base::saturating_cast<uint32_t>(value(number)); }

std::string SettingTable::typed_text(double value, std::string_view typed) {
  // Infinity minus infinity is NaN, which equals nothing, so the negated test sends non-finite
  // values to fixed3() and its words.
  bool fractional = !(value - std::trunc(value) == 0.0);  // true for NaN and infinities
  if (fractional || typed.find('.') != std::string_view::npos) return fixed3(value);
  return fmt::format("{:.0f}", value);
}

}  // namespace vemro::virt
