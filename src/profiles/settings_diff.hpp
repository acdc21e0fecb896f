#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "profiles/settings_dump.hpp"

// Comparing two sets of GRBL settings, for backups and for the plan of
// settings to write.
namespace vemro::grbl_settings {

struct SettingChange {
  std::uint32_t number = 0;
  std::string label;  // the setting's label in the language of the moment, or "$N"
  std::optional<std::string> before;
  std::optional<std::string> after;
  bool operator==(const SettingChange&) const = default;
};

// One row per number of either map whose values differ, in number order.
// Numbers are equal within 1e-9; texts that are not numbers must match
// byte for byte.
std::vector<SettingChange> diff(const SettingsMap& before, const SettingsMap& after);

// The row of one number, or nothing when both maps agree on it.
std::optional<SettingChange> diff_row(const SettingsMap& before, const SettingsMap& after, std::uint32_t number);

}  // namespace vemro::grbl_settings
