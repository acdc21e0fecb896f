#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>
#include <system_error>

// Strict readers of numbers in protocol and controller text. A text is read
// whole: no blanks (trim first), nothing after the number.
namespace vemro::base {

// Digits only (no sign, no blank, no prefix) in `base`, within T's range.
template <std::unsigned_integral T>
std::optional<T> read_digits(std::string_view text, int base = 10) {
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Decimal digits with an optional leading '+', within T's range: the form
// of counts, codes and ports in controller lines, HTTP fields and the
// command line.
template <std::unsigned_integral T>
std::optional<T> read_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return read_digits<T>(text);
}

// A decimal float with an optional sign ('+' or '-'), also "1.", ".5",
// exponents, "inf" and "nan"; none for anything else. Inline: status
// reports read several on every report.
inline std::optional<double> read_float(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A number as a controller's settings hold it: an optional sign, then digits
// with an optional point and exponent, or "inf", "infinity" or "nan" in any
// case. Unlike read_float, no "nan(...)" and no hexadecimal-looking form; a
// magnitude beyond the double range reads as infinity, one below it as 0.
std::optional<double> read_decimal(std::string_view text);

}  // namespace vemro::base
