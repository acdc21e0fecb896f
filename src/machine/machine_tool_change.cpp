// What the driver offers the operator while a job waits at a tool change:
// the notice that tells what to do, the resume prompt, and the measurement
// of tools on the tool setter. Also the one-time confirmations, which the
// resume prompt shares with every other dangerous command.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/commands_screen.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_words.hpp"
#include "machine/machine.hpp"

namespace vemro::machine {

namespace {

// How far ahead the notice looks for the way the program takes the new
// tool's length.
constexpr std::size_t kLookAhead = 64;

bool any_probing_move(std::span<const std::string_view> lines) {
  std::vector<gcode::Word> words;
  for (const auto line : lines) {
    if (!gcode::parse_words(line, words)) continue;
    if (std::any_of(words.begin(), words.end(), [](const gcode::Word& w) { return w.letter == 'G' && w.code() == 38; })) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ToolChangeNotice> Machine::tool_change_notice() const {
  if (!job_) return std::nullopt;
  const auto* paused = std::get_if<phase::Paused>(&job_->phase);
  if (!paused || paused->park.marker.kind != JobMarker::ToolChange) return std::nullopt;
  const ParkRecord& park = paused->park;
  const JobProgram& program = job_->program;

  std::vector<std::string_view> ahead;
  for (std::size_t i = job_->next_line; i < program.line_count() && ahead.size() < kLookAhead; ++i) {
    if (program.stop_at(i)) break;
    ahead.push_back(*program.line(i));
  }
  const bool has_setter = options_.length_compensation != LengthCompensationMode::NoToolSetter;

  ToolChangeNotice notice;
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
  notice.zero_redone = tool_setter_.work_zero_count > park.work_zero_count;
  const bool measured = tool_setter_.tool_measure_count > park.tool_measure_count;
  if (measured) notice.measured_offset = tool_setter_.tool_offset;
  notice.can_measure = notice.strategy != LengthStrategy::RedoZero && has_setter && homed_ &&
                       tool_setter_.reference_contact_z && status_.state.kind == GrblState::Idle &&
                       !tool_setter_.sequence_active && !probe_cycle_;

  notice.title = notice.tool ? i18n::format("Changement d'outil : outil n° {}", "Tool change: tool #{}", *notice.tool)
                             : i18n::text_string("Changement d'outil", "Tool change");
  notice.steps[0] = notice.z_raised ? i18n::text_string("Broche arrêtée, Z remonté : la machine attend.",
                                              "Spindle stopped, Z raised: the machine is waiting.")
                                    : i18n::text_string("Broche arrêtée : la machine attend.",
                                              "Spindle stopped: the machine is waiting.");
  notice.steps[1] = notice.tool ? i18n::format("Montez l'outil n° {}, serrez la pince et retirez la clé.",
                                               "Mount tool #{}, tighten the collet and remove the wrench.",
                                               *notice.tool)
                                : i18n::text_string("Montez l'outil suivant, serrez la pince et retirez la clé.",
                                          "Mount the next tool, tighten the collet and remove the wrench.");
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

ConfirmationPrompt Machine::ask_confirmation(ConfirmAction action) {
  ConfirmationPrompt prompt = confirm::issue(confirmations_, action, clock_);
  if (action != ConfirmAction::ResumeJob) return prompt;
  const auto change = tool_change_notice();
  if (!change) return prompt;
  std::string question =
      change->tool
          ? i18n::format("Outil n° {} monté et serré, clé retirée ? La broche va redémarrer et le job reprendre : "
                         "éloignez les mains de l'outil.",
                         "Tool #{} mounted and tightened, wrench removed? The spindle will restart and the job "
                         "resume: keep your hands away from the tool.",
                         *change->tool)
          : i18n::text_string("Nouvel outil monté et serré, clé retirée ? La broche va redémarrer et le job reprendre : "
                    "éloignez les mains de l'outil.",
                    "New tool mounted and tightened, wrench removed? The spindle will restart and the job resume: "
                    "keep your hands away from the tool.");
  prompt.prompt = change->warning ? *change->warning + " " + question : std::move(question);
  return prompt;
}

std::expected<void, CommandError> Machine::consume_confirmation(std::uint64_t token, ConfirmAction presented,
                                                                ConfirmAction expected) {
  auto taken = confirm::take(confirmations_, token, presented, expected, clock_);
  if (!taken) {
    notice(kNoticeWarning, i18n::text_string("commande refusée : confirmation absente, expirée ou déjà utilisée",
                                   "command refused: confirmation missing, expired or already used"));
  }
  return taken;
}

std::expected<void, CommandError> Machine::check_measurement_lines(std::span<const std::string> lines) const {
  if (options_.length_compensation == LengthCompensationMode::NoToolSetter) {
    return std::unexpected(CommandError::text_of(i18n::text_string("aucun capteur de longueur d'outil dans le profil de la machine",
                                                         "no tool length sensor in the machine profile")));
  }
  const bool probes = std::any_of(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.find("G38") != std::string::npos; });
  const bool well_formed = std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
    return driver::commands::sendable_line(i18n::trim(line));
  });
  if (!probes || !well_formed) return std::unexpected(CommandError(CommandError::InvalidValue));
  if (auto gate = gate_restart(); !gate) return gate;
  if (auto gate = gate_job(); !gate) return gate;
  if (auto gate = gate_idle({GrblState::Idle}); !gate) return gate;
  if (probe_cycle_ || tool_setter_.sequence_active) {
    return std::unexpected(CommandError::not_idle(GrblState{GrblState::Run, 0}));
  }
  if (!homed_) {
    return std::unexpected(CommandError::text_of(
        i18n::text_string("faites d'abord la prise d'origine : le capteur est repéré en coordonnées machine",
                "home the machine first: the sensor is located in machine coordinates")));
  }
  if (auto refusal = lines_zone_refusal(lines)) {
    return std::unexpected(CommandError::text_of(std::move(*refusal)));
  }
  return {};
}

std::expected<void, CommandError> Machine::measure_tool_length(std::span<const std::string> lines, bool new_tool) {
  if (auto checked = check_measurement_lines(lines); !checked) return checked;
  ToolSetterState& setter = tool_setter_;
  if (!new_tool) {
    setter.reference_contact_z.reset();
    setter.tool_contact_z.reset();
    setter.tool_offset.reset();
  } else {
    if (!setter.reference_contact_z) {
      return std::unexpected(
          CommandError::text_of(i18n::text_string("mesurez d'abord l'outil de référence (celui du zéro Z pièce)",
                                        "measure the reference tool first (the one of the work Z zero)")));
    }
    ++setter.tool_generation;
  }
  setter.table_tool.reset();
  start_tool_sequence(lines);
  return {};
}

std::expected<void, CommandError> Machine::measure_tool_for_table(std::span<const std::string> lines,
                                                                  std::uint32_t tool) {
  if (offsets_.tool_table.empty()) return std::unexpected(CommandError(CommandError::Unsupported));
  if (tool < 1 || tool > 999 || !offsets_.tool_table.contains(tool)) {
    return std::unexpected(CommandError(CommandError::InvalidValue));
  }
  if (auto checked = check_measurement_lines(lines); !checked) return checked;
  if (!tool_setter_.reference_contact_z) {
    return std::unexpected(
        CommandError::text_of(i18n::text_string("mesurez d'abord l'outil de référence (celui du zéro Z pièce)",
                                      "measure the reference tool first (the one of the work Z zero)")));
  }
  tool_setter_.table_tool = tool;
  start_tool_sequence(lines);
  return {};
}

void Machine::start_tool_sequence(std::span<const std::string> lines) {
  ToolSetterState& setter = tool_setter_;
  setter.sequence.clear();
  for (const auto& line : lines) setter.sequence.emplace_back(i18n::trim(line));
  setter.awaiting_probe = false;
  setter.sequence_active = true;
  feed_tool_sequence();
  pump();
}

}  // namespace vemro::machine
