#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "profiles/enum_names.hpp"

// Lengths in millimetres, feeds in millimetres per minute, whatever unit the
// profile declares: G-code built from these records selects G21 first.
namespace vemro::profiles {

// The touch block that the probing cycle touches to set the work zero. A
// default-constructed block suits a corner block probed on X, Y and Z; a new
// profile holds a Z plate instead (see DeviceProfile::for_firmware).
struct ProbeBlock {
  // Per axis, from the touched face to the work zero; Z is the thickness.
  std::array<double, 3> offset = {5.0, 5.0, 15.0};
  // Per axis, the longest travel of the fast probing move.
  std::array<double, 3> search = {15.0, 15.0, 25.0};
  double approach_feed = 500.0;
  // How far below the touched top face the X and Y faces are probed.
  double xy_depth = 5.0;
  double fast_feed = 150.0;
  double precise_feed = 25.0;
  double precise_distance = 3.5;
  double backoff = 1.5;

  bool operator==(const ProbeBlock&) const = default;
};

// How a measured tool length difference is applied.
enum class LengthCompensation : std::uint8_t {
  shift_work_zero,  // corrects the work Z zero
  dynamic_offset,   // a dynamic tool length offset (G43.1)
};
template <>
struct EnumNames<LengthCompensation> {
  static constexpr std::array<std::string_view, 2> names = {"shift_work_zero", "dynamic_offset"};
};

// The fixed tool length sensor, reached with machine-coordinate moves.
struct ToolSetter {
  std::array<double, 2> position = {0.0, 0.0};  // X, Y in machine coordinates
  double search_z = 40.0;
  std::optional<double> z_lift;  // machine Z the cycle never travels above
  double approach_feed = 1000.0;
  double fast_feed = 150.0;
  double precise_feed = 25.0;
  double precise_distance = 3.5;
  double backoff = 1.5;
  LengthCompensation compensation = LengthCompensation::shift_work_zero;
  bool measure_in_job = false;

  bool operator==(const ToolSetter&) const = default;
};

}  // namespace vemro::profiles
