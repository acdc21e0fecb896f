#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>

// The centre and diameter of a round feature from three points taken on its
// edge.
namespace vemro::probe {

// Where machine coordinates lie: from 0 to the travel (positive space), from
// minus the travel to 0 (negative space), or not known (nothing is checked).
enum class MachineSpace : std::uint8_t { positive, negative, unknown };

struct WorkArea {
  std::array<double, 2> travel{};  // X and Y ($130, $131)
  MachineSpace space = MachineSpace::unknown;
};

struct CircleFit {
  std::array<double, 2> centre{};
  double diameter = 0;
  bool operator==(const CircleFit&) const = default;
};

// Why no circle is given, in the order the checks run.
enum class CenterRefusal : std::uint8_t { TooClose, Aligned, OutsideWorkArea };

// The circle through three machine X, Y points, in the order they were taken.
std::expected<CircleFit, CenterRefusal> circle_through_points(const std::array<std::array<double, 2>, 3>& points,
                                                              const WorkArea& area);

// The user's text for a refusal.
std::string check_center_points(CenterRefusal refusal);

}  // namespace vemro::probe
