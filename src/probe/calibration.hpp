#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/settings_dump.hpp"
#include "profiles/station_payloads.hpp"

// Calibration from a machined test piece (a square boss with a square
// pocket in it): the scale of X and Y with the steps per mm that correct it,
// the effective tool diameter, the squareness of X and Y and the depth, each
// with a finding that says what to do. Pure: the proposed settings are
// offered, never written here. Texts in the language of the moment.
namespace vemro::calibration {

using profiles::CalibrationMeasures;
using profiles::CalibrationPiece;

// A controller setting to write: "$100=796.020".
struct SettingProposal {
  std::uint32_t number = 0;
  std::string value;
  bool operator==(const SettingProposal&) const = default;
};

struct CalibrationReport {
  std::array<std::optional<double>, 2> scale;         // X, Y: travelled / asked
  std::optional<double> tool_diameter;                // effective
  std::optional<double> squareness_deg;               // the error of the XY angle
  std::optional<double> squareness_per_100;           // the same in mm over 100 mm
  std::optional<double> depth_error;                  // measured minus planned
  std::array<std::optional<double>, 2> steps_per_mm;  // X ($100), Y ($101)
  std::vector<SettingProposal> writes;
  std::vector<std::string> findings;  // in the order they are made
  bool operator==(const CalibrationReport&) const = default;
};

// Every problem of the piece, in a fixed order; empty when usable.
std::vector<std::string> validate(const CalibrationPiece& piece);

// The measure when it was given and lies close enough to the expected size
// to be a measure of it (within a tenth of it plus 1 mm); none when it was
// not given; a refusal naming `label` otherwise.
std::expected<std::optional<double>, std::string> check_measure(std::string_view label, std::optional<double> measure,
                                                                double expected);

// The value of $`number` when its text reads as a positive finite number.
std::optional<double> setting_value(const grbl_settings::SettingsMap& settings, std::uint32_t number);

// The report, given the controller's settings as last read (empty when not
// read), or the first reason the piece or a measure is refused.
std::expected<CalibrationReport, std::string> evaluate(const CalibrationPiece& piece,
                                                       const CalibrationMeasures& measures,
                                                       const grbl_settings::SettingsMap& settings);

}  // namespace vemro::calibration
