/*
 * Keeps the controller's numbered settings as trimmed text and interprets them only when asked.
 * insert_line() fills the map; number() turns one stored text into a decimal, and the typed
 * getters add their own limits on top of it, so an unreadable setting looks the same to them as a
 * missing one. The text, line and row outputs walk the same map, taking labels from describe().
 * writable_rows() works apart from the map, on rows that were already merged.
 */
#include "machine/controller_settings.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::grbl_settings {

std::optional<SettingLabel> describe(std::uint32_t number) {
  switch (number) {
    case 30:
      return SettingLabel{i18n::text("Vitesse de broche maximale", "Maximum spindle speed"),
                          i18n::text("tr/min", "rpm")};
    case 31:
      return SettingLabel{i18n::text("Vitesse de broche minimale", "Minimum spindle speed"),
                          i18n::text("tr/min", "rpm")};
    case 32:
      return SettingLabel{
          i18n::text("Mode laser (à désactiver sur une fraiseuse)", "Laser mode (to be disabled on a milling machine)"),
          "0/1"};
    default: return label_and_unit(number);
  }
}

bool is_manufacturer_setting(std::uint32_t number) {
  // The upper bound is strict: 199 is still a user setting and 200 is the builder's. Numbers
  // between the ranges, such as 13 or 22, are user settings too.
  return number <= 6 || (number >= 10 && number <= 12) || (number >= 23 && number <= 27) ||
         (number >= 100 && number <= 102) || number > 199;
}

}  // namespace vemro::grbl_settings

namespace vemro::machine {

void GrblSettings::insert_line(std::uint32_t number, std::string_view value) {
  values_[number] = std::string(i18n::trim(value));
}

std::optional<std::string_view> GrblSettings::value(std::uint32_t number) const {
  const auto it = values_.find(number);
  if (it == values_.end()) return std::nullopt;
  // The view points into the stored text, so it must not be kept across an insert_line() for the
  // same number.
  return it->second;
}

std::optional<double> GrblSettings::number(std::uint32_t number) const {
  const auto text = value(number);
  if (!text) return std::nullopt;
  return base::read_decimal(i18n::trim(*text));
}

bool GrblSettings::is_number(std::uint32_t number) const {
  const auto value = this->number(number);
  return value && std::isfinite(*value);
}

bool GrblSettings::is_on(std::uint32_t number) const {
  const auto value = this->number(number);
  // Text such as "nan" must not count as on, hence the finite test before the comparison with 0; a
  // negative number does count as on.
  return value && std::isfinite(*value) && *value != 0;
}

std::optional<Axes> GrblSettings::travel() const {
  Axes travel{};
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    const auto value = number(130 + axis);
    // One bad axis discards all three: with $130=800, $131=0 and $132=100 there is no travel at
    // all, so callers never get a partly filled size.
    if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
    travel[axis] = *value;
  }
  return travel;
}

std::optional<double> GrblSettings::spindle_max() const {
  const auto value = number(30);
  if (!value || !std::isfinite(*value) || *value <= 0) return std::nullopt;
  return value;
}

std::optional<double> GrblSettings::homing_pull_off() const {
  const auto value = number(27);
  // Unlike the travel and the spindle maximum, 0 and negative values pass here.
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

std::string GrblSettings::to_text(std::string_view title) const {
  std::string text = fmt::format("; {}\n", title);
  for (const auto& [number, value] : values_) {
    if (const auto label = grbl_settings::describe(number)) {
      text += fmt::format("${}={} ; {} ({})\n", number, value, label->label, label->unit);
    } else {
      text += fmt::format("${}={}\n", number, value);
    }
  }
  return text;
}

std::vector<std::string> GrblSettings::setting_lines() const {
  std::vector<std::string> lines;
  lines.reserve(values_.size());
  for (const auto& [number, value] : values_) lines.push_back(fmt::format("${}={}", number, value));
  return lines;
}

std::vector<SettingRow> GrblSettings::rows() const {
  std::vector<SettingRow> rows;
  rows.reserve(values_.size());
  for (const auto& [number, value] : values_) {
    SettingRow row;
    if (const auto label = grbl_settings::describe(number)) {
      row.label = label->label;
      row.unit = label->unit;
    } else {
      // A setting without a label shows its own number, "$200" for 200, and its unit stays empty.
      row.label = fmt::format("${}", number);
    }
    row.value = value;
    row.number = number;
    row.manufacturer = grbl_settings::is_manufacturer_setting(number);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<SettingWrite> writable_rows(std::span<const grbl_settings::SettingChange> rows, bool allow_manufacturer) {
  std::vector<SettingWrite> writes;
  for (const auto& row : rows) {
    // This test must come first, since the checks below read the wanted value without looking
    // whether it exists.
    if (!row.before || !row.after) continue;
    if (!grbl_settings::is_valid_value(*row.after)) continue;
    if (!allow_manufacturer && grbl_settings::is_manufacturer_setting(row.number)) continue;
    writes.push_back(SettingWrite{row.number, std::string(i18n::trim(*row.after))});
  }
  return writes;
}

}  // namespace vemro::machine
