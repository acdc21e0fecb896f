#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "profiles/station_payloads.hpp"

// The levelling grid: a rectangle of points over the stock, its checks, the
// order in which the points are probed (rows that turn back on themselves)
// and the lines that probe one point. Everything is in work coordinates, in
// G90. Pure computations; texts in the language of the moment.
namespace vemro::leveling {

using profiles::GridSpec;

// Per axis, and the most points of a grid.
inline constexpr std::uint32_t kMaxPointsPerAxis = 30;
inline constexpr std::uint32_t kMaxPoints = 400;

struct GridPlan {
  std::vector<std::array<std::uint32_t, 2>> order;  // (ix, iy) in probing order
  GridSpec spec;

  std::size_t size() const { return order.size(); }
  // X, Y of the i-th point in probing order; `i` must lie within the plan.
  std::array<double, 2> point_xy(std::size_t i) const;
  // Every point in probing order.
  std::vector<std::array<double, 2>> points_xy() const;
  // "G21 G90 G94 G0 Z" up to the clearance.
  std::string raise_line() const;

  bool operator==(const GridPlan&) const = default;
};

// Every problem of the grid's settings, in a fixed order; empty when usable.
std::vector<std::string> validate(const GridSpec& spec);

// The points in probing order: row after row, even rows towards +X, odd
// rows back towards -X. Refused with the first problem of the settings.
std::expected<GridPlan, std::string> probe_plan(const GridSpec& spec);

// The lines that probe the i-th point: the first point also sets
// absolute distances and the spindle off; every point rises to the
// clearance, moves over itself and probes down to minus the depth with
// G38.3 (which answers without an alarm when nothing is touched). Each line
// that carries a length selects millimetres itself.
std::vector<std::string> point_gcode(const GridPlan& plan, std::size_t i);

// A refusal when the height measured at the i-th point leaves less than
// 1 mm below the clearance (later moves between points would scrape it).
std::optional<std::string> check_surface_height(const GridPlan& plan, std::size_t i, double height);

}  // namespace vemro::leveling
