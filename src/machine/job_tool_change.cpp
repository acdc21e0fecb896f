// What the driver offers the operator while a job waits at a tool change:
// the notice that tells what to do next, by the way the program takes the
// new tool's length.
#include <algorithm>
#include <string_view>
#include <vector>

#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"
#include "machine/job_runner.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// How far ahead the notice looks for the way the program takes the new
// tool's length.
constexpr std::size_t kLookAhead = 64;

// Tells whether a G38 word, Grbl's probing family (G38.2 to G38.5), stands in one of the lines,
// and stops at the first one found. A line that does not parse is passed over, so it never counts
// as probing. The words are only read: the job's modal state is left alone.
bool any_probing_move(std::span<const std::string_view> lines) {
  std::vector<gcode::Word> words;
  for (const auto line : lines) {
    if (!gcode::parse_words(line, words)) continue;
    if (std::any_of(words.begin(), words.end(),
                    [](const gcode::Word& w) { return w.letter == 'G' && w.code() == 38; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Works the notice out afresh at each call from the park record, the lines to come and the live
// probing and controller state. It changes nothing, so a measurement or a new zero made while the
// job waits shows at the next call.
std::optional<ToolChangeNotice> JobRunner::tool_change_notice() const {
  if (!job_) return std::nullopt;
  const auto* paused = std::get_if<phase::Paused>(&job_->phase);
  // A job paused on request or at a program stop gets no notice, nor does one still on its way to
  // its park.
  if (!paused || paused->park.marker.kind != JobMarker::ToolChange) return std::nullopt;
  const ParkRecord& park = paused->park;
  const JobProgram& program = *job_->program;

  // In a streamed job, pump_line has already stepped over the stop's placeholder: for a stop at
  // index 10, next_line is 11 and the look covers 11 to 74 at most.
  std::vector<std::string_view> ahead;
  for (std::size_t i = job_->next_line; i < program.line_count() && ahead.size() < kLookAhead; ++i) {
    // The next stop of either kind ends the look, so a measurement written for a later tool is not
    // credited to this one.
    if (program.stop_at(i)) break;
    ahead.push_back(*program.line(i));
  }
  const bool has_setter = core_.options.length_compensation != LengthCompensationMode::NoToolSetter;

  ToolChangeNotice notice;
  // The order decides. Tool table use wins even when probing is also ahead, and needs no setter.
  // Probing counts as a measurement only with a setter: without one, a G38.2 ahead still gives
  // RedoZero.
  if (gcode::any_line_uses_tool_table(ahead, 'G')) {
    notice.strategy = LengthStrategy::ToolTable;
  } else if (!has_setter) {
    notice.strategy = LengthStrategy::RedoZero;
  } else if (any_probing_move(ahead)) {
    notice.strategy = LengthStrategy::ProgramMeasures;
  } else {
    notice.strategy = LengthStrategy::ToolSetter;
  }
  notice.tool = park.marker.stop.tool;
  notice.comment = park.marker.stop.comment;
  notice.z_raised = park.z_raised;
  // The park keeps the counts as they stood then, so only work done since counts: 3 at the park
  // and 4 now means the zero was redone.
  notice.zero_redone = core_.probing.setter().work_zero_count > park.work_zero_count;
  const bool measured = core_.probing.setter().tool_measure_count > park.tool_measure_count;
  // Left unset until a measurement is made in this park, so that an earlier tool's offset is not
  // shown as the new one's.
  if (measured) notice.measured_offset = core_.probing.setter().tool_offset;
  // The setter is tested on its own because ToolTable can be chosen without one. The reference
  // contact must be there too, since a length is told as a difference from it.
  notice.can_measure = notice.strategy != LengthStrategy::RedoZero && has_setter && core_.view.homed() &&
                       core_.probing.setter().reference_contact_z && core_.view.state().kind == GrblState::Idle &&
                       !core_.probing.setter().sequence_active && !core_.probing.cycle();

  // A change may name no tool number; the title and the mounting step then do without it.
  notice.title = notice.tool ? i18n::format("Changement d'outil : outil n° {}", "Tool change: tool #{}", *notice.tool)
                             : i18n::text_string("Changement d'outil", "Tool change");
  notice.steps[0] = notice.z_raised ? i18n::text_string("Broche arrêtée, Z remonté : la machine attend.",
                                                        "Spindle stopped, Z raised: the machine is waiting.")
                                    : i18n::text_string("Broche arrêtée : la machine attend.",
                                                        "Spindle stopped: the machine is waiting.");
  notice.steps[1] = notice.tool
                        ? i18n::format("Montez l'outil n° {}, serrez la pince et retirez la clé.",
                                       "Mount tool #{}, tighten the collet and remove the wrench.", *notice.tool)
                        : i18n::text_string("Montez l'outil suivant, serrez la pince et retirez la clé.",
                                            "Mount the next tool, tighten the collet and remove the wrench.");
  // Only this step depends on the strategy; the other three read the same for all of them.
  switch (notice.strategy) {
    case LengthStrategy::RedoZero:
      notice.steps[2] = i18n::text_string("Refaites le zéro Z avec le nouvel outil (palpage ou à la main).",
                                          "Redo the Z zero with the new tool (probing or by hand).");
      break;
    case LengthStrategy::ToolSetter:
      notice.steps[2] = i18n::text_string(
          "Mesurez le nouvel outil sur le capteur : sa différence de longueur avec la référence corrige le zéro Z.",
          "Measure the new tool on the tool setter: its length difference from the reference corrects the Z zero.");
      break;
    case LengthStrategy::ProgramMeasures:
      notice.steps[2] = i18n::text_string("Sa longueur sera mesurée sur le capteur dès la reprise.",
                                          "Its length will be measured on the tool setter as soon as you resume.");
      break;
    case LengthStrategy::ToolTable:
      notice.steps[2] = i18n::text_string("Sa longueur sera prise dans la table d'outils du contrôleur (G43 H).",
                                          "Its length will be taken from the controller tool table (G43 H).");
      break;
  }
  notice.steps[3] = i18n::text_string(
      "Reprenez : la broche redémarre, la machine revient au-dessus du point d'arrêt et replonge lentement.",
      "Resume: the spindle restarts, the machine returns above the stop point and plunges back slowly.");
  // With a setter, either a measurement or a new zero clears the warning; with RedoZero, only a
  // new zero does. The other two strategies take the length after the resume, so they warn of
  // nothing.
  if (notice.strategy == LengthStrategy::ToolSetter && !measured && !notice.zero_redone) {
    notice.warning = i18n::text_string(
        "Le nouvel outil n'est pas encore mesuré : mesurez-le (ou refaites le zéro Z) avant de reprendre.",
        "The new tool is not measured yet: measure it (or redo the Z zero) before resuming.");
  } else if (notice.strategy == LengthStrategy::RedoZero && !notice.zero_redone) {
    notice.warning = i18n::text_string(
        "Le zéro Z n'a pas été refait depuis l'arrêt : si le nouvel outil n'a pas la même longueur, la profondeur "
        "sera fausse.",
        "The Z zero has not been redone since the stop: if the new tool is not the same length, the depth will be "
        "wrong.");
  }
  return notice;
}

}  // namespace vemro::machine
