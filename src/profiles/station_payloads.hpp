#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "profiles/enum_names.hpp"
#include "profiles/probe_records.hpp"

// Small records that clients send with probing, levelling and calibration
// commands, and that the station shows back. Lengths in millimetres, feeds
// in millimetres per minute, positions in machine coordinates unless said.
namespace vemro::profiles {

enum class Axis : std::uint8_t { x, y, z };
template <>
struct EnumNames<Axis> {
  static constexpr std::array<std::string_view, 3> names = {"x", "y", "z"};
};

// A levelling grid over the stock, in work coordinates.
struct GridSpec {
  std::array<double, 2> origin = {0.0, 0.0};     // first corner, X and Y
  std::array<double, 2> size = {100.0, 60.0};    // extent along +X and +Y
  std::array<std::uint32_t, 2> points = {5, 4};  // per row (X), per column (Y)
  double clearance = 3.0;                        // above the work zero between points
  double depth = 2.0;                            // how far below the work zero the probe searches
  double feed = 60.0;

  bool operator==(const GridSpec&) const = default;
};

// A probed position of the touch block, kept to detect lost steps later.
struct PositionReference {
  std::array<double, 3> start = {0.0, 0.0, 0.0};  // where the probing starts
  ProbeBlock block;
  std::vector<Axis> axes;  // in plan order
  double tool_diameter = 0.0;
  // Per axis X, Y, Z the probed coordinate; none for an axis not probed.
  std::array<std::optional<double>, 3> corner;

  bool operator==(const PositionReference&) const = default;
};

// A calibration test piece: a square boss with a square pocket in it.
struct CalibrationPiece {
  double boss = 40.0;    // side of the boss
  double pocket = 20.0;  // side of the pocket
  double depth = 2.0;
  double tool_diameter = 3.175;
  double stepdown = 1.0;
  double feed = 600.0;
  double plunge_feed = 150.0;
  double spindle_rpm = 10000.0;
  double safe_z = 5.0;

  bool operator==(const CalibrationPiece&) const = default;
};

// What the user measured on a machined test piece; none where not measured.
struct CalibrationMeasures {
  std::array<std::optional<double>, 2> outer;      // the boss along X and Y
  std::array<std::optional<double>, 2> inner;      // the pocket along X and Y
  std::array<std::optional<double>, 2> diagonals;  // the boss's two diagonals
  std::optional<double> depth;

  bool operator==(const CalibrationMeasures&) const = default;
};

}  // namespace vemro::profiles
