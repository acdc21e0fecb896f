#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Names and units of the GRBL 1.1 `$` settings, in the user's language.
namespace vemro::grbl_settings {

struct SettingLabel {
  std::string_view label;
  std::string_view unit;
};

// The label and unit of a known setting number, chosen by profiles::ENGLISH;
// nothing for a number GRBL 1.1 does not define (e.g. $200, $N0).
std::optional<SettingLabel> label_and_unit(std::uint32_t number);

}  // namespace vemro::grbl_settings
