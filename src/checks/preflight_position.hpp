#pragma once

#include <array>
#include <optional>

#include "gcode/axes.hpp"

namespace vemro::preflight {

// A tool position followed through a text: each axis either known, with a
// value, or unknown (after a probe, a G28, an unknown start ...).
struct TrackedPosition {
  std::array<std::optional<double>, 3> axes;

  // Known on the flagged axes, with value 0.
  static TrackedPosition from_flags(bool x, bool y, bool z);
  static TrackedPosition known(double x, double y, double z);
  static TrackedPosition known(const machine::Axes& p) { return known(p[0], p[1], p[2]); }

  const std::optional<double>& operator[](int axis) const { return axes[axis]; }
  std::optional<double>& operator[](int axis) { return axes[axis]; }
  bool all_known() const { return axes[0] && axes[1] && axes[2]; }
  // The position when every axis is known.
  std::optional<machine::Axes> point() const;

  bool operator==(const TrackedPosition&) const = default;
};

inline TrackedPosition TrackedPosition::from_flags(bool x, bool y, bool z) {
  TrackedPosition p;
  if (x) p.axes[0] = 0.0;
  if (y) p.axes[1] = 0.0;
  if (z) p.axes[2] = 0.0;
  return p;
}

inline TrackedPosition TrackedPosition::known(double x, double y, double z) { return TrackedPosition{{x, y, z}}; }

inline std::optional<machine::Axes> TrackedPosition::point() const {
  if (!all_known()) return std::nullopt;
  return machine::Axes{*axes[0], *axes[1], *axes[2]};
}

}  // namespace vemro::preflight
