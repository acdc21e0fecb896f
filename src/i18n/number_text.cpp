/*
 * Writes numbers with to_chars, whose output always has a point, then adapts sign and separator to
 * the language.
 */
#include "i18n/number_text.hpp"

#include <charconv>
#include <cmath>

#include "i18n/language.hpp"

namespace vemro::i18n {

std::string format_fixed(double value, unsigned decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // 309 digits before the point at most, a sign and a point.
  std::string text(312 + decimals, '\0');
  auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed,
                                 static_cast<int>(decimals));
  text.resize(ec == std::errc() ? static_cast<size_t>(end - text.data()) : 0);

  // -0.004 with 2 decimals gives "-0.00", shown as "0.00". This must come before the comma
  // replaces the point that the search expects.
  if (text.starts_with('-') && text.find_first_not_of("0.", 1) == std::string::npos) text.erase(0, 1);
  if (!is_english()) {
    for (char& c : text)
      if (c == '.') c = ',';
  }
  return text;
}

std::string format_trimmed(double value, unsigned decimals) {
  std::string text = format_fixed(value, decimals);
  const char separator = is_english() ? '.' : ',';
  // Without this return, "10" would lose its zero and become "1".
  if (text.find(separator) == std::string::npos) return text;
  while (text.ends_with('0')) text.pop_back();
  // "2.00" is down to "2." here and ends as "2".
  if (text.ends_with(separator)) text.pop_back();
  return text;
}

}  // namespace vemro::i18n
