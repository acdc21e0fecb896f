/*
 * Turns doubles into text for JSON output and for error messages: each entry point settles
 * non-finite values itself, then shares one routine that takes digits and exponent from
 * std::to_chars and places the point.
 */
#include "json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vemro::json {

namespace {

// The shortest round-trip digits of a finite non-zero number, laid out
// plainly while its decimal exponent lies in -5..15, else as d.ddde±n.
void append_shortest(std::string& out, double value, bool plus_in_exponent) {
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  char buf[40];
  // Needs at most 24 characters, as in -2.2250738585072014e-308, so buf cannot run out.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));  // -d.ddde-nn
  if (text.front() == '-') {
    out += '-';
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus but not a plus, hence the step over '+'.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    // No digits are left for the fraction: 300 has digits 3 and exponent 2, giving two zeros, then
    // .0.
    if (k <= exponent + 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent + 1 - k), '0');
      out += ".0";
    } else if (exponent < 0) {
      // 0.00015 has digits 15 and exponent -4, so three zeros follow the point.
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    }
    return;
  }
  out += digits[0];
  if (k > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += 'e';
  if (exponent < 0) {
    out += '-';
  } else if (plus_in_exponent) {
    out += '+';
  }
  // The sign is already written; going through int also drops to_chars' zero padding, so e-07
  // becomes e-7.
  out += std::to_string(std::abs(exponent));
}

}  // namespace

void append_number(std::string& out, double value) {
  // JSON has no literal for NaN or infinity.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  append_shortest(out, value, true);
}

std::string number_text(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

std::string found_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out;
  append_shortest(out, value, false);
  return out;
}

}  // namespace vemro::json
