#include "virtual/setting_table.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

namespace vemro::virt {

namespace {

constexpr std::pair<uint32_t, std::string_view> kDefaults[] = {
    {0, "10"},         {1, "25"},         {2, "0"},          {3, "0"},          {4, "0"},
    {5, "0"},          {6, "0"},          {10, "3"},         {11, "0.010"},     {12, "0.002"},
    {13, "0"},         {20, "0"},         {21, "0"},         {22, "0"},         {23, "0"},
    {24, "100.000"},   {25, "1000.000"},  {26, "250"},       {27, "1.000"},     {30, "10000"},
    {31, "0"},         {32, "0"},         {100, "800.000"},  {101, "800.000"},  {102, "800.000"},
    {110, "2000.000"}, {111, "2000.000"}, {112, "600.000"},  {120, "100.000"},  {121, "100.000"},
    {122, "50.000"},   {130, "300.000"},  {131, "180.000"},  {132, "45.000"},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Decimal exponent of the leading significant digit of a well-formed
// mantissa and exponent; decides between overflow and underflow when the
// value is out of the double range.
long leading_exponent(std::string_view digits) {
  long exponent = 0;
  size_t e = digits.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view exp_text = digits.substr(e + 1);
    bool negative = !exp_text.empty() && exp_text[0] == '-';
    if (!exp_text.empty() && (exp_text[0] == '-' || exp_text[0] == '+')) exp_text.remove_prefix(1);
    for (char c : exp_text) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000L);
    if (negative) exponent = -exponent;
    digits = digits.substr(0, e);
  }
  size_t point = digits.find('.');
  std::string_view whole = digits.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
  size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) return exponent + static_cast<long>(whole.size() - first) - 1;
  size_t nonzero = fraction.find_first_not_of('0');
  if (nonzero == std::string_view::npos) return std::numeric_limits<long>::min();  // zero
  return exponent - static_cast<long>(nonzero) - 1;
}

}  // namespace

std::optional<double> parse_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(text, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check the grammar here: from_chars would also take hexadecimal-looking
  // or "nan(...)" forms that are not numbers in a settings text.
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exponent_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == exponent_start) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;

  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    value = leading_exponent(text) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::string fixed3(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{:.3f}", value);
}

SettingTable::SettingTable() { reset_to_defaults(); }

void SettingTable::reset_to_defaults() {
  texts_.clear();
  for (const auto& [number, text] : kDefaults) texts_.emplace(number, std::string(text));
}

std::optional<double> SettingTable::number(uint32_t number) const {
  auto found = texts_.find(number);
  if (found == texts_.end()) return std::nullopt;
  return parse_decimal(found->second);
}

double SettingTable::value(uint32_t number) const {
  std::optional<double> parsed = this->number(number);
  if (!parsed || std::isnan(*parsed)) return 0.0;
  return *parsed;
}

double SettingTable::at_least(uint32_t number, double floor) const { return std::max(value(number), floor); }

bool SettingTable::flag(uint32_t number) const {
  std::optional<double> parsed = this->number(number);
  return parsed && *parsed != 0.0;  // NaN compares unequal to 0
}

uint32_t SettingTable::mask(uint32_t number) const {
  double v = std::clamp(value(number), 0.0, 4294967295.0);
  return static_cast<uint32_t>(v);
}

std::string SettingTable::typed_text(double value, std::string_view typed) {
  bool fractional = !(value - std::trunc(value) == 0.0);  // true for NaN and infinities
  if (fractional || typed.find('.') != std::string_view::npos) return fixed3(value);
  return fmt::format("{:.0f}", value);
}

}  // namespace vemro::virt
