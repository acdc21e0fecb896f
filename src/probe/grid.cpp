/*
 * Checks the settings of a levelling grid, lays its points out in a back-and-forth order and
 * writes the G-code that probes each one. probe_plan runs validate first, so a plan it returns has
 * at least two points per axis and a usable spacing. The plan keeps grid indices rather than
 * coordinates; point_xy works out X and Y on demand. point_gcode and check_surface_height both
 * take a point's index in probing order.
 */
#include "probe/grid.hpp"

#include <algorithm>
#include <cmath>

#include "i18n/number_text.hpp"
#include "i18n/text.hpp"
#include "probe/gcode_line.hpp"

namespace vemro::leveling {

namespace {

constexpr double kMinSide = 1.0;  // mm, the area and the spacing
constexpr double kMinClearance = 0.5;
constexpr double kMaxClearance = 50.0;
constexpr double kMaxDepth = 20.0;
constexpr double kMaxFeed = 300.0;    // mm/min
constexpr double kMinHeadroom = 1.0;  // mm between the surface and the clearance
// Heights read from the controller carry three decimals; a difference that
// only binary rounding pushes past a limit is on it.
constexpr double kRounding = 1e-9;

// NaN makes every range comparison in validate false and would pass all the limits, so this test
// has to come before them.
bool finite_values(const GridSpec& spec) {
  for (double value :
       {spec.origin[0], spec.origin[1], spec.size[0], spec.size[1], spec.clearance, spec.depth, spec.feed}) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

bool count_in_range(std::uint32_t count) { return count >= 2 && count <= kMaxPointsPerAxis; }

}  // namespace

// The spacing is the side divided by the number of gaps: origin 10, size 100 and 5 points give a
// step of 25, so ix 3 lies at 85. The lower bound of 1 on the divisor avoids a division by zero
// for a single point. `i` is not checked against the order.
std::array<double, 2> GridPlan::point_xy(std::size_t i) const {
  const auto [ix, iy] = order[i];
  const auto step = [this](std::size_t axis) {
    return spec.size[axis] / std::max(static_cast<double>(spec.points[axis]) - 1, 1.0);
  };
  return {spec.origin[0] + ix * step(0), spec.origin[1] + iy * step(1)};
}

std::vector<std::array<double, 2>> GridPlan::points_xy() const {
  std::vector<std::array<double, 2>> points;
  points.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) points.push_back(point_xy(i));
  return points;
}

std::string GridPlan::raise_line() const { return probe::gcode_line("G21 G90 G94 G0 Z{}", {spec.clearance}); }

// A value that is not finite ends the checks at once; the other problems add up, so one call can
// report the area, the counts, the clearance, the depth and the feed together.
std::vector<std::string> validate(const GridSpec& spec) {
  std::vector<std::string> problems;
  if (!finite_values(spec)) {
    problems.push_back(
        i18n::text_string("Valeur invalide dans les réglages de la grille.", "Invalid value in the grid settings."));
    return problems;
  }
  const auto [width, height] = spec.size;
  const auto [nx, ny] = spec.points;
  if (width < kMinSide || height < kMinSide) {
    problems.push_back(i18n::text_string("La zone palpée doit mesurer au moins 1 mm de côté.",
                                         "The probed area must be at least 1 mm on each side."));
  }
  // The order of this chain matters: the count test keeps nx - 1 and ny - 1 from reaching zero or
  // wrapping round, and keeps the product small. 30 by 30 passes per axis but makes 900 points,
  // over the total. A width of 10 mm takes 11 points (1 mm apart) but not 12 (about 0.91 mm).
  if (!count_in_range(nx) || !count_in_range(ny)) {
    problems.push_back(
        i18n::format("Comptez de 2 à {} points par axe.", "Use 2 to {} points per axis.", kMaxPointsPerAxis));
  } else if (nx * ny > kMaxPoints) {
    problems.push_back(i18n::format("Trop de points : {} au plus.", "Too many points: {} at most.", kMaxPoints));
  } else if (width / (nx - 1) < kMinSide || height / (ny - 1) < kMinSide) {
    problems.push_back(i18n::text_string("Les points sont trop serrés : 1 mm d'écart au moins.",
                                         "The points are too close: at least 1 mm apart."));
  }
  if (spec.clearance < kMinClearance || spec.clearance > kMaxClearance) {
    problems.push_back(
        i18n::text_string("La hauteur de dégagement doit être comprise entre 0,5 et 50 mm au-dessus du zéro.",
                          "The clearance height must be between 0.5 and 50 mm above zero."));
  }
  // The depth is a positive distance below zero; point_gcode puts the minus sign on it.
  if (spec.depth <= 0 || spec.depth > kMaxDepth) {
    problems.push_back(i18n::text_string("La profondeur de recherche doit être comprise entre 0 et 20 mm sous le zéro.",
                                         "The search depth must be between 0 and 20 mm below zero."));
  }
  if (spec.feed <= 0) {
    problems.push_back(
        i18n::text_string("La vitesse de palpage doit être positive.", "The probing feed must be positive."));
  } else if (spec.feed > kMaxFeed) {
    problems.push_back(
        i18n::text_string("Vitesse de palpage élevée : la machine pourrait ne pas s'arrêter à temps "
                          "(300 mm/min au plus, 60 conseillés).",
                          "High probing feed: the machine might not stop in time (300 mm/min at "
                          "most, 60 recommended)."));
  }
  return problems;
}

std::expected<GridPlan, std::string> probe_plan(const GridSpec& spec) {
  if (auto problems = validate(spec); !problems.empty()) {
    return std::unexpected(std::move(problems.front()));
  }
  GridPlan plan;
  plan.spec = spec;
  const auto [nx, ny] = spec.points;
  plan.order.reserve(static_cast<std::size_t>(nx) * ny);
  for (std::uint32_t iy = 0; iy < ny; ++iy) {
    // With 3 by 2 points the order is (0,0), (1,0), (2,0), (2,1), (1,1), (0,1): each new row
    // starts above the end of the last one, which avoids a long way back.
    for (std::uint32_t k = 0; k < nx; ++k) plan.order.push_back({iy % 2 == 0 ? k : nx - 1 - k, iy});
  }
  return plan;
}

std::vector<std::string> point_gcode(const GridPlan& plan, std::size_t i) {
  const auto [x, y] = plan.point_xy(i);
  std::vector<std::string> lines;
  if (i == 0) lines.emplace_back("G21 G90 G94 M5");
  // The rise must come before the sideways move, or the tool would cross the surface at the depth
  // of the last contact. The probing line stays last, as GridSession sends nothing further until
  // its report.
  lines.push_back(plan.raise_line());
  // Each line selects absolute distance itself: the driver gives the
  // user's back after each.
  lines.push_back(probe::gcode_line("G21 G90 G94 G0 X{} Y{}", {x, y}));
  lines.push_back(probe::gcode_line("G21 G90 G94 G38.3 Z{} F{}", {-plan.spec.depth, plan.spec.feed}));
  return lines;
}

std::optional<std::string> check_surface_height(const GridPlan& plan, std::size_t i, double height) {
  // Exactly 1 mm is enough: with a clearance of 5, a height of 4 passes and 4.001 is refused.
  if (!(plan.spec.clearance - height < kMinHeadroom - kRounding)) return std::nullopt;
  const auto [x, y] = plan.point_xy(i);
  return i18n::format(
      "Surface trop haute au point X {} Y {} (Z {}) : moins de 1 mm sous la hauteur de dégagement. "
      "Relevez le dégagement ou refaites le zéro Z sur la surface.",
      "Surface too high at point X {} Y {} (Z {}): less than 1 mm below the clearance height. "
      "Raise the clearance or redo the Z zero on the surface.",
      i18n::format_trimmed(x, 2), i18n::format_trimmed(y, 2), i18n::format_trimmed(height, 2));
}

}  // namespace vemro::leveling
