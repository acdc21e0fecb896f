/*
 * Checks the settings of a fixed tool sensor and writes the G-code that measures a tool on it. The
 * lines raise Z, go over the sensor, touch it fast, back off, touch it again slowly and raise Z
 * once more. Heights for the raised moves are machine coordinates, kept a little under the top of
 * Z.
 */
#include "probe/tool_setter.hpp"

#include <cmath>

#include "i18n/text.hpp"
#include "probe/gcode_line.hpp"

namespace vemro::probe {

namespace {

// Millimetres relative to the top of Z; staying below it keeps the raised moves off the very end
// of the axis.
constexpr double kLowestLift = -0.5;

bool all_finite(const ToolSetter& setter) {
  for (double value : {setter.position[0], setter.position[1], setter.search_z, setter.approach_feed, setter.fast_feed,
                       setter.precise_feed, setter.precise_distance, setter.backoff}) {
    if (!std::isfinite(value)) return false;
  }
  return !setter.z_lift || std::isfinite(*setter.z_lift);
}

}  // namespace

std::vector<std::string> validate(const ToolSetter& setter) {
  std::vector<std::string> problems;
  // Returns at once because the range tests below would let a NaN through: NaN <= 0 is false.
  if (!all_finite(setter)) {
    problems.emplace_back(
        i18n::text("Réglages du capteur invalides : valeur manquante.", "Invalid sensor settings: missing value."));
    return problems;
  }
  if (setter.fast_feed <= 0 || setter.precise_feed <= 0 || setter.precise_feed > setter.fast_feed) {
    problems.emplace_back(i18n::text("La vitesse précise doit être plus lente que la vitesse rapide.",
                                     "The precise speed must be slower than the fast speed."));
  }
  // The second touch starts one backoff above the first contact, so it must travel further than
  // that: backoff 2 and distance 3 reach 1 mm past it, while 2 and 2 would leave no margin.
  if (setter.search_z <= 0 || setter.backoff <= 0 || setter.backoff >= setter.precise_distance) {
    problems.emplace_back(i18n::text("La distance de palpage précis doit dépasser le recul, lui-même positif.",
                                     "The precise probing distance must exceed the backoff, which must be positive."));
  }
  if (setter.approach_feed <= 0) {
    problems.emplace_back(i18n::text("La vitesse d'approche du capteur doit être positive.",
                                     "The approach speed to the sensor must be positive."));
  }
  return problems;
}

std::expected<std::vector<std::string>, std::string> measure_gcode(const ToolSetter& setter, double travel,
                                                                   double top) {
  if (auto problems = validate(setter); !problems.empty()) {
    return std::unexpected(std::move(problems.front()));
  }
  const double highest = top + kLowestLift;
  // With top at 0 the highest lift is -0.5: a travel of -5 is kept, while -0.2 or NaN becomes
  // -0.5. The sensor's own z_lift can then lower the height but not raise it.
  if (!(std::isfinite(travel) && travel < highest)) travel = highest;
  if (setter.z_lift && *setter.z_lift < travel) travel = *setter.z_lift;
  // Every line that carries a length selects millimetres itself, and a
  // move from where the tool stands incremental distance: the driver puts a
  // controller left in inches back in inches between them, and gives back
  // the distance mode after each probing move.
  return std::vector<std::string>{
      gcode_line("G21 G94 G53 G0 Z{}", {travel}),
      gcode_line("G21 G94 G53 G1 X{} Y{} F{}", {setter.position[0], setter.position[1], setter.approach_feed}),
      gcode_line("G21 G91 G94 G38.2 Z-{} F{}", {setter.search_z, setter.fast_feed}),
      gcode_line("G21 G91 G94 G0 Z{}", {setter.backoff}),
      gcode_line("G21 G91 G94 G38.2 Z-{} F{}", {setter.precise_distance, setter.precise_feed}),
      gcode_line("G21 G91 G94 G0 Z{}", {setter.backoff}),
      "G90",
      gcode_line("G21 G94 G53 G0 Z{}", {travel}),
  };
}

// A pull-off counts when it exceeds 0.5: 1.0 gives -1.0, while 0.3, a missing value or a
// non-finite one gives -0.5. The result is therefore at most -0.5.
double lift_height(std::optional<double> homing_pull_off) {
  if (homing_pull_off && std::isfinite(*homing_pull_off) && *homing_pull_off > -kLowestLift) {
    return -*homing_pull_off;
  }
  return kLowestLift;
}

}  // namespace vemro::probe
