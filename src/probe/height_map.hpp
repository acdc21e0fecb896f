#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "probe/grid.hpp"

namespace vemro::leveling {

// The heights measured over a grid, in work coordinates.
struct HeightMap {
  std::uint32_t version = 1;
  std::array<double, 2> origin{};
  std::array<double, 2> size{};
  std::array<std::uint32_t, 2> points{};
  // Row after row: the height of point (ix, iy) is at nx * iy + ix.
  std::vector<double> z;
  // The machine position of the work zero when the run started, if known.
  std::optional<std::array<double, 3>> wco;

  // The map from the heights in probing order, or why it cannot be made.
  static std::expected<HeightMap, std::string> from_contacts(const GridPlan& plan, std::span<const double> heights,
                                                             const std::optional<std::array<double, 3>>& work_offset);

  // A refusal when the map is not one this program would make.
  std::optional<std::string> validate() const;

  bool operator==(const HeightMap&) const = default;
};

// {"origin", "points", "size", "version", "wco" (only when known), "z"};
// a number that is not finite is written as null.
nlohmann::json to_value(const HeightMap& map);

}  // namespace vemro::leveling
