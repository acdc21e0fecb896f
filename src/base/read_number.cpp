#include "base/read_number.hpp"

#include <limits>

#include "base/ascii_case.hpp"

namespace vemro::base {

namespace {

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the grammar of a decimal number without its sign. On a match,
// `decimal_exponent` tells roughly where the first significant digit lies
// (positive: left of the point), which decides between an infinity and zero
// when the magnitude is out of range.
bool is_decimal(std::string_view t, long& decimal_exponent) {
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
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
      if (!significant && t[i] == '0') {
        ++leading_zeros;
      } else {
        significant = true;
      }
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

std::optional<double> read_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  double value = 0;
  if (equals_ignoring_ascii_case(text, "inf") || equals_ignoring_ascii_case(text, "infinity")) {
    value = std::numeric_limits<double>::infinity();
  } else if (equals_ignoring_ascii_case(text, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  } else {
    long decimal_exponent = 0;
    if (!is_decimal(text, decimal_exponent)) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
      value = decimal_exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (error != std::errc() || end != text.data() + text.size()) {
      return std::nullopt;
    }
  }
  return negative ? -value : value;
}

}  // namespace vemro::base
