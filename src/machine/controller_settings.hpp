#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gcode/axes.hpp"
#include "profiles/setting_labels.hpp"
#include "profiles/settings_diff.hpp"
#include "profiles/settings_dump.hpp"

namespace vemro::grbl_settings {

// The label and unit of a setting in the language of the moment. The driver
// words the spindle settings $30 to $32 itself (they matter on a milling
// machine); the other numbers take the GRBL label table.
std::optional<SettingLabel> describe(std::uint32_t number);

// Numbers 0 to 6, 10 to 12, 23 to 27, 100 to 102 and above 199: the
// machine's builder sets them, users should not.
bool is_manufacturer_setting(std::uint32_t number);

}  // namespace vemro::grbl_settings

namespace vemro::machine {

// One setting to write.
struct SettingWrite {
  std::uint32_t number = 0;
  std::string value;
  bool operator==(const SettingWrite&) const = default;
};

// One setting for display.
struct SettingRow {
  std::string label;
  std::string unit;
  std::string value;
  std::uint32_t number = 0;
  bool manufacturer = false;
  bool operator==(const SettingRow&) const = default;
};

// The controller's numbered settings as last heard ("$110=5000" lines),
// in increasing number order. Empty until the controller answers "$$".
class GrblSettings {
 public:
  // Stores the trimmed value under the number, replacing an earlier one.
  void insert_line(std::uint32_t number, std::string_view value);

  const grbl_settings::SettingsMap& values() const { return values_; }
  bool empty() const { return values_.empty(); }
  std::optional<std::string_view> value(std::uint32_t number) const;

  // The value read as a decimal number; none when missing or unreadable.
  std::optional<double> number(std::uint32_t number) const;
  // Whether the value reads as a finite number.
  bool is_number(std::uint32_t number) const;
  // A finite number other than 0.
  bool is_on(std::uint32_t number) const;

  // $130..$132, present only when all three are finite and above 0.
  std::optional<Axes> travel() const;
  // $30 when finite and above 0.
  std::optional<double> spindle_max() const;
  bool laser_mode() const { return is_on(32); }
  bool soft_limits() const { return is_on(20); }
  bool homing_enabled() const { return is_on(22); }
  bool report_inches() const { return is_on(13); }
  // $27 when finite.
  std::optional<double> homing_pull_off() const;

  // The backup text: "; title", then "$30=24000 ; Maximum spindle speed (rpm)"
  // for each setting, every line ending in a line feed.
  std::string to_text(std::string_view title) const;
  // "$N=value" for each setting.
  std::vector<std::string> setting_lines() const;
  std::vector<SettingRow> rows() const;

  bool operator==(const GrblSettings&) const = default;

 private:
  grbl_settings::SettingsMap values_;
};

// The settings worth writing among merged rows (`before` read from the
// controller, `after` wanted): both present, the wanted value a valid
// setting value, and a user setting unless manufacturer settings are
// allowed. Rows that fail are dropped; the order is kept.
std::vector<SettingWrite> writable_rows(std::span<const grbl_settings::SettingChange> rows, bool allow_manufacturer);

}  // namespace vemro::machine
