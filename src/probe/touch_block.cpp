#include "probe/touch_block.hpp"

#include <algorithm>

#include "i18n/text.hpp"
#include "probe/gcode_line.hpp"

namespace vemro::probe {

namespace {

std::size_t index(Axis axis) { return static_cast<std::size_t>(axis); }

bool requested(std::span<const Axis> axes, Axis axis) {
  return std::find(axes.begin(), axes.end(), axis) != axes.end();
}

// Every line that carries a length selects millimetres and feed per minute
// itself (G21 G94), and a move from where the tool stands its incremental
// distance (G91): the controller may have been left in inches, in inverse
// time (where a probe's F would be read as a time) or in absolute distance,
// or be put back in them between two lines of a run. The "G90" that ends a
// step's moves from where the tool stands tells the run that it left
// incremental distance.

// Down onto the top of the block, twice: fast to find it, then slowly from
// just above it for the measurement.
ProbeStep z_step(const ProbeBlock& block) {
  return {{gcode_line("G21 G91 G94 G38.2 Z-{} F{}", {block.search[2], block.fast_feed}),
           gcode_line("G21 G91 G94 G0 Z{}", {block.backoff}),
           gcode_line("G21 G91 G94 G38.2 Z-{} F{}", {block.precise_distance, block.precise_feed}),
           gcode_line("G21 G91 G94 G0 Z{}", {block.backoff}), "G90"},
          Axis::z};
}

// Against the block's face on the negative side of X or Y: away from it,
// down beside it (the Z step left the tool `backoff` above the top), towards
// it twice, then up and back over the start point.
ProbeStep side_step(const ProbeBlock& block, Axis axis, const Xyz& start) {
  const std::string letter(1, axis_letter(axis));
  const double search = block.search[index(axis)];
  const double down = block.xy_depth + block.backoff;
  return {{gcode_line("G21 G91 G94 G1 " + letter + "-{} F{}", {search, block.approach_feed}),
           gcode_line("G21 G91 G94 G1 Z-{} F{}", {down, block.approach_feed}),
           gcode_line("G21 G91 G94 G38.2 " + letter + "{} F{}", {search, block.fast_feed}),
           gcode_line("G21 G91 G94 G0 " + letter + "-{}", {block.backoff}),
           gcode_line("G21 G91 G94 G38.2 " + letter + "{} F{}", {block.precise_distance, block.precise_feed}),
           gcode_line("G21 G91 G94 G0 " + letter + "-{}", {block.backoff}), gcode_line("G21 G91 G94 G0 Z{}", {down}),
           "G90", gcode_line("G21 G94 G53 G0 X{} Y{}", {start[0], start[1]})},
          axis};
}

}  // namespace

char axis_letter(Axis axis) { return "XYZ"[index(axis)]; }

std::vector<std::string> validate(const ProbeBlock& block) {
  std::vector<std::string> problems;
  if (block.fast_feed <= 0 || block.precise_feed <= 0 || block.approach_feed <= 0) {
    problems.push_back(
        i18n::text_string("Les vitesses de palpage doivent être positives.", "Probing speeds must be positive."));
  }
  if (block.precise_feed > block.fast_feed) {
    problems.push_back(i18n::text_string("La vitesse précise doit être plus lente que la vitesse rapide.",
                                         "The precise speed must be slower than the fast speed."));
  }
  // The limit is 500 while the advice says 200: a block set between the two
  // still works, but the user is told where to start.
  if (block.fast_feed > 500) {
    problems.push_back(
        i18n::text_string("Vitesse de palpage rapide élevée : la machine pourrait ne pas s'arrêter à temps "
                          "(commencez sous 200 mm/min).",
                          "High fast probing speed: the machine may not stop in time (start below 200 mm/min)."));
  }
  if (block.backoff <= 0 || !(block.backoff < block.precise_distance)) {
    problems.push_back(
        i18n::text_string("La distance de palpage précis doit dépasser le recul, lui-même positif.",
                          "The precise probing distance must exceed the backoff, which must be positive."));
  }
  if (block.search[2] <= 0) {
    problems.push_back(i18n::text_string("La distance de recherche en Z doit être positive.",
                                         "The Z search distance must be positive."));
  }
  return problems;
}

std::expected<ProbePlan, std::string> cycle_gcode(const ProbeBlock& block, std::span<const Axis> axes,
                                                  double tool_diameter, const Xyz& start,
                                                  const std::array<double, 2>& origin_shift,
                                                  unsigned coordinate_system) {
  if (auto problems = validate(block); !problems.empty()) {
    return std::unexpected(std::move(problems.front()));
  }
  const bool z = requested(axes, Axis::z);
  const bool x = requested(axes, Axis::x);
  const bool y = requested(axes, Axis::y);
  const bool side = x || y;
  if (side && !z) {
    return std::unexpected(
        i18n::text_string("Palpez Z en même temps que X ou Y : la profondeur de palpage latéral se mesure depuis le "
                          "dessus du bloc.",
                          "Probe Z together with X or Y: the side probing depth is measured from the top of the "
                          "block."));
  }
  if (side && block.search[0] <= 0 && block.search[1] <= 0) {
    return std::unexpected(
        i18n::text_string("Ce bloc ne permet de palper que l'axe Z.", "This block can only probe the Z axis."));
  }
  if (side && tool_diameter <= 0) {
    return std::unexpected(i18n::text_string("Indiquez le diamètre de l'outil pour palper X et Y.",
                                             "Enter the tool diameter to probe X and Y."));
  }
  if (coordinate_system < 1 || coordinate_system > 6) {
    return std::unexpected(
        i18n::text_string("Système de coordonnées inconnu (G54 à G59).", "Unknown coordinate system (G54 to G59)."));
  }

  ProbePlan plan;
  if (z) plan.steps.push_back(z_step(block));
  if (x) plan.steps.push_back(side_step(block, Axis::x, start));
  if (y) plan.steps.push_back(side_step(block, Axis::y, start));
  if (plan.steps.empty()) {
    return std::unexpected(
        i18n::text_string("Choisissez au moins un axe à palper.", "Choose at least one axis to probe."));
  }
  plan.block = block;
  plan.tool_diameter = tool_diameter;
  plan.start = start;
  plan.origin_shift = origin_shift;
  plan.work_system = coordinate_system;
  return plan;
}

std::expected<ProbeOutcome, std::string> results(const ProbePlan& plan, std::span<const ProbeContact> contacts) {
  const std::size_t expected = 2 * plan.steps.size();
  if (contacts.size() != expected) {
    return std::unexpected(i18n::format("Palpage incomplet : {} contact(s) reçu(s) sur {}.",
                                        "Incomplete probing: {} contact(s) received out of {}.", contacts.size(),
                                        expected));
  }
  ProbeOutcome outcome;
  for (std::size_t k = 0; k < plan.steps.size(); ++k) {
    const Axis axis = plan.steps[k].axis;
    const std::size_t a = index(axis);
    const double contact = contacts[2 * k + 1][a];
    outcome.values[a] = axis == Axis::z
                            ? contact - plan.block.offset[2]
                            : contact + plan.tool_diameter / 2 + plan.block.offset[a] + plan.origin_shift[a];
  }
  if (!plan.measure_only) {
    std::string line = gcode_line("G21 G94 G10 L2 P{}", {static_cast<double>(plan.work_system)});
    for (Axis axis : {Axis::x, Axis::y, Axis::z}) {
      if (const auto& value = outcome.values[index(axis)]) {
        line += ' ';
        line += axis_letter(axis);
        line += gcode_line("{}", {*value});
      }
    }
    outcome.closing_lines.push_back(std::move(line));
  }
  outcome.closing_lines.push_back(gcode_line("G21 G94 G53 G0 Z{}", {plan.start[2]}));
  return outcome;
}

ProbePlan return_gcode(ProbePlan plan, double lift) {
  if (plan.steps.empty()) return plan;
  auto& lines = plan.steps.front().lines;
  const Xyz& start = plan.start;
  lines.insert(lines.begin(), {gcode_line("G21 G94 G53 G0 Z{}", {std::max(lift, start[2])}),
                               gcode_line("G21 G94 G53 G0 X{} Y{}", {start[0], start[1]}),
                               gcode_line("G21 G94 G53 G0 Z{}", {start[2]})});
  plan.returns_to_start = true;
  return plan;
}

std::optional<std::string> alarm_advice(std::uint8_t alarm) {
  switch (alarm) {
    case 4:
      return i18n::text_string(
          "La sonde était déjà en contact au départ (alarme 4) : déverrouillez ($X), dégagez "
          "l'outil du bloc, vérifiez le branchement de la pince et de la sonde, puis recommencez.",
          "The probe was already in contact at the start (alarm 4): unlock ($X), move the tool "
          "away from the block, check the clip and probe wiring, then try again.");
    case 5:
      return i18n::text_string(
          "Aucun contact dans la course prévue (alarme 5) : déverrouillez ($X), rapprochez l'outil "
          "du bloc ou augmentez la distance de recherche, vérifiez que la sonde est branchée, puis "
          "recommencez.",
          "No contact within the planned travel (alarm 5): unlock ($X), move the tool closer to "
          "the block or increase the search distance, check that the probe is connected, then try "
          "again.");
    default: return std::nullopt;
  }
}

}  // namespace vemro::probe
