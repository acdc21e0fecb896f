#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "gcode/axes.hpp"
#include "machine/position_context.hpp"

// Taking the tool to a position: up to the top of the Z travel before any
// sideways move, across, then down to the height asked for. Every move is a
// jog in machine coordinates and millimetres, so the controller's modal
// state cannot change where it goes.
namespace vemro::go_to {

// The position asked for, in mm; an absent coordinate leaves its axis.
struct GoToTarget {
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> z;
  bool operator==(const GoToTarget&) const = default;
};

struct GoToPlan {
  std::vector<std::string> lines;  // one to three jog lines, in sending order
  machine::Axes destination{};     // machine position the lines leave the tool at
  bool operator==(const GoToPlan&) const = default;
};

// Plans the moves to `target`, given in machine coordinates when
// `machine_coordinates`, else in work coordinates of the active offset.
// `feed` is for the sideways move, `z_feed` for every vertical one (mm/min).
// Refusals are texts in the language of the moment. Pure: nothing is sent.
std::expected<GoToPlan, std::string> plan_move(const GoToTarget& target, bool machine_coordinates, double feed,
                                               double z_feed, const machine::PositionContext& context);

// The refusal of a move to a position on a controller that never reports
// its travel (a Marlin, Smoothieware or Duet board): neither homing nor a
// settings read would bring it, and without it neither the position nor the
// top of Z can be checked. None once a travel is known.
std::optional<std::string> unreported_travel_refusal(bool travel_known, machine::ControllerKind kind);

// A move in work coordinates sent while a line that changes the work
// offsets has not been answered and reported on: the old offset would
// place it wrong.
std::string unknown_work_offset_refusal();

// "$J=G53 G21 X-150 Y-100 F1500": one jog for (axis 0..2, value) pairs.
std::string jog_line(std::span<const std::pair<int, double>> moves, double feed);

// Which moves a travel is for: those the hub plans (a go-to, a saved
// position, probing, tool measures), which stay under the top of Z (the
// height of every sideways move, the pull-off under the homing switch),
// or jogs, step or continuous alike, which may use the whole machine space
// on every axis, as the controller's soft limits allow.
enum class Travel : std::uint8_t { PlannedMoves, Jogs };

// The lowest and highest machine position of one axis.
struct AxisBounds {
  double bottom = 0;
  double top = 0;
};

// The bounds of each axis for `travel`: the machine space where the
// controller puts it (machine::MachineSpace), its top of Z lowered for
// planned moves. None while the space is unknown.
std::optional<std::array<AxisBounds, 3>> travel_bounds(const machine::PositionContext& context,
                                                       Travel travel = Travel::PlannedMoves);

// The refusal of a machine position beyond the bounds (travel_bounds) on
// one of the `checked` axes, the first in the order X, Y, Z. None when it
// lies within, or while the space is unknown.
std::optional<std::string> travel_refusal(const machine::Axes& destination, const std::array<bool, 3>& checked,
                                          const machine::PositionContext& context,
                                          Travel travel = Travel::PlannedMoves);

// Whether X or Y is given and its destination differs from `current`.
bool any_xy_change(const GoToTarget& target, const machine::Axes& destination, const machine::Axes& current);

}  // namespace vemro::go_to
