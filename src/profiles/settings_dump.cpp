/*
 * Splits text into lines and keeps those that parse as a setting with a finite numeric value,
 * skipping the rest without an error.
 */
#include "profiles/settings_dump.hpp"

#include <cmath>

#include "base/read_number.hpp"
#include "i18n/trim.hpp"

namespace vemro::grbl_settings {
namespace {

constexpr size_t kMaxValueBytes = 32;

}  // namespace

bool is_valid_value(std::string_view value) {
  value = i18n::trim(value);
  if (value.empty() || value.size() > kMaxValueBytes) return false;
  auto number = base::read_decimal(value);
  return number && std::isfinite(*number);
}

std::optional<std::pair<std::uint32_t, std::string>> parse_line(std::string_view line) {
  // The comment is cut before the trim so that the space ahead of it goes too: "$110=5000.000 (X)"
  // leaves "$110=5000.000".
  line = i18n::trim(line.substr(0, line.find_first_of(";(")));
  if (!line.starts_with('$')) return std::nullopt;
  size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;

  // The leading '$' puts the '=' at index 1 or later, so this length cannot wrap below zero.
  const auto number = base::read_unsigned<std::uint32_t>(i18n::trim(line.substr(1, equals - 1)));
  if (!number) return std::nullopt;

  std::string_view value = i18n::trim(line.substr(equals + 1));
  if (!is_valid_value(value)) return std::nullopt;
  return std::pair{*number, std::string(value)};
}

SettingsMap parse_dump(std::string_view text) {
  SettingsMap settings;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line feed leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto setting = parse_line(line)) settings.insert_or_assign(setting->first, std::move(setting->second));
  }
  return settings;
}

}  // namespace vemro::grbl_settings
