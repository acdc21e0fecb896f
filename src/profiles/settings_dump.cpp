#include "profiles/settings_dump.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "i18n/trim.hpp"

namespace vemro::grbl_settings {
namespace {

constexpr size_t kMaxValueBytes = 32;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
}

// Checks the grammar of a finite decimal number without its sign. On a match,
// `decimal_exponent` tells roughly where the first significant digit lies
// (positive: left of the point), which decides between an infinity and zero
// when the magnitude is out of range.
bool is_decimal(std::string_view t, long& decimal_exponent) {
  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  long leading_zeros = 0;  // zeros before the first significant digit
  bool significant = false;
  long int_significant = 0;
  for (; i < t.size() && is_digit(t[i]); ++i, ++int_digits) {
    if (t[i] != '0') significant = true;
    if (significant) ++int_significant;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    for (; i < t.size() && is_digit(t[i]); ++i, ++frac_digits) {
      if (!significant && t[i] == '0') ++leading_zeros;
      else significant = true;
    }
  }
  if (int_digits + frac_digits == 0) return false;
  long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size()) return false;
    for (; i < t.size() && is_digit(t[i]); ++i) {
      if (exponent < 100000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != t.size()) return false;
  decimal_exponent = exponent + (int_significant > 0 ? int_significant : -leading_zeros);
  return true;
}

}  // namespace

std::optional<double> read_number(std::string_view text) {
  bool negative = false;
  std::string_view t = text;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_case(t, "inf") || equals_ignoring_case(t, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_case(t, "nan")) {
    value = std::numeric_limits<double>::quiet_NaN();
  } else {
    long decimal_exponent = 0;
    if (!is_decimal(t, decimal_exponent)) return std::nullopt;
    auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
    if (error == std::errc::result_out_of_range) {
      value = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != t.data() + t.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

bool is_valid_value(std::string_view value) {
  value = i18n::trim(value);
  if (value.empty() || value.size() > kMaxValueBytes) return false;
  auto number = read_number(value);
  return number && std::isfinite(*number);
}

std::optional<std::pair<std::uint32_t, std::string>> parse_line(std::string_view line) {
  line = i18n::trim(line.substr(0, line.find_first_of(";(")));
  if (!line.starts_with('$')) return std::nullopt;
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;

  std::string_view digits = i18n::trim(line.substr(1, equals - 1));
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t number = 0;
  for (char c : digits) {
    if (!is_digit(c)) return std::nullopt;
  }
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;

  std::string_view value = i18n::trim(line.substr(equals + 1));
  if (!is_valid_value(value)) return std::nullopt;
  return std::pair{number, std::string(value)};
}

SettingsMap parse_dump(std::string_view text) {
  SettingsMap settings;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto setting = parse_line(line)) settings.insert_or_assign(setting->first, std::move(setting->second));
  }
  return settings;
}

}  // namespace vemro::grbl_settings
