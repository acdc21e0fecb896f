// What the driver offers the operator around a tool change: the notice,
// the resume prompt, and the measurement of tools on the tool setter. Also
// the one-time confirmations, which the resume prompt shares with every
// other dangerous command.
#include <algorithm>
#include <utility>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/commands_screen.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// The checks both measurements share.
std::expected<void, CommandError> check_measurement_lines(const MachineCore& core, std::span<const std::string> lines) {
  if (core.options.length_compensation == LengthCompensationMode::NoToolSetter) {
    return std::unexpected(
        CommandError::text_of(i18n::text_string("aucun capteur de longueur d'outil dans le profil de la machine",
                                                "no tool length sensor in the machine profile")));
  }
  // The sequence needs at least one line containing "G38", and each line must pass sendable_line
  // once trimmed. An empty sequence passes the second test but fails the first, so it ends as
  // InvalidValue too.
  const bool probes = std::any_of(lines.begin(), lines.end(),
                                  [](const std::string& line) { return line.find("G38") != std::string::npos; });
  const bool well_formed = std::all_of(lines.begin(), lines.end(), [](const std::string& line) {
    return driver::commands::sendable_line(i18n::trim(line));
  });
  if (!probes || !well_formed) return std::unexpected(CommandError(CommandError::InvalidValue));
  // The gates run in order and the first refusal is returned, so a restart under way is reported
  // ahead of a job or a state that is not idle.
  if (auto gate = core.gate_restart(); !gate) return gate;
  if (auto gate = core.gate_job(); !gate) return gate;
  if (auto gate = core.gate_idle({GrblState::Idle}); !gate) return gate;
  // The idle gate has already passed here, so the reported state cannot explain this refusal: a
  // Run state is made up for the message while probing is still busy.
  if (core.probing.busy()) {
    return std::unexpected(CommandError::not_idle(GrblState{GrblState::Run, 0}));
  }
  if (!core.view.homed()) {
    return std::unexpected(CommandError::text_of(
        i18n::text_string("faites d'abord la prise d'origine : le capteur est repéré en coordonnées machine",
                          "home the machine first: the sensor is located in machine coordinates")));
  }
  // The sensor's place comes from the profile: a wrong one must not drive
  // the machine into its ends.
  if (auto refusal = core.travel_refusal(lines)) return std::unexpected(CommandError::text_of(std::move(*refusal)));
  // Like the travel check, this looks at the whole sequence before any line is queued, so a
  // refusal leaves no half-run measurement behind.
  if (auto refusal = core.lines_zone_refusal(lines)) {
    return std::unexpected(CommandError::text_of(std::move(*refusal)));
  }
  return {};
}

}  // namespace

std::optional<ToolChangeNotice> Machine::tool_change_notice() const { return core_->jobs.tool_change_notice(); }

// The confirmation is issued first, whatever the action. For ResumeJob with a tool change pending,
// only the prompt's text is then replaced; the rest of what was issued stays as it is.
ConfirmationPrompt Machine::ask_confirmation(ConfirmAction action) {
  ConfirmationPrompt prompt = confirm::issue(core_->confirmations, action, core_->clock);
  if (action != ConfirmAction::ResumeJob) return prompt;
  const auto change = tool_change_notice();
  if (!change) return prompt;
  // With a tool number, say 3, the question names "Tool #3"; without one it speaks of the new
  // tool.
  std::string question =
      change->tool ? i18n::format(
                         "Outil n° {} monté et serré, clé retirée ? La broche va redémarrer et le job reprendre : "
                         "éloignez les mains de l'outil.",
                         "Tool #{} mounted and tightened, wrench removed? The spindle will restart and the job "
                         "resume: keep your hands away from the tool.",
                         *change->tool)
                   : i18n::text_string(
                         "Nouvel outil monté et serré, clé retirée ? La broche va redémarrer et le job reprendre : "
                         "éloignez les mains de l'outil.",
                         "New tool mounted and tightened, wrench removed? The spindle will restart and the job resume: "
                         "keep your hands away from the tool.");
  // A warning from the tool change goes ahead of the question, so the operator reads it before the
  // request to confirm.
  prompt.prompt = change->warning ? *change->warning + " " + question : std::move(question);
  return prompt;
}

// The presented and expected actions share one type, so the compiler does not catch them being
// swapped.
std::expected<void, CommandError> Machine::consume_confirmation(std::uint64_t token, ConfirmAction presented,
                                                                ConfirmAction expected) {
  return core_->consume_confirmation(token, presented, expected);
}

// Success means the sequence was started, not that the tool has been measured. The checks come
// before any change to the probing state, so a refused request leaves an earlier reference in
// place.
std::expected<void, CommandError> Machine::measure_tool_length(std::span<const std::string> lines, bool new_tool) {
  MachineCore& core = *core_;
  if (auto checked = check_measurement_lines(core, lines); !checked) return checked;
  if (!new_tool) {
    core.probing.forget_reference();
  } else {
    // A new tool's length moves the work Z zero, under a parked job too.
    if (auto gate = core.gate_work_zero_in_pause(); !gate) return gate;
    if (!core.probing.setter().reference_contact_z) {
      return std::unexpected(
          CommandError::text_of(i18n::text_string("mesurez d'abord l'outil de référence (celui du zéro Z pièce)",
                                                  "measure the reference tool first (the one of the work Z zero)")));
    }
    core.probing.measure_new_tool();
  }
  // The table target is cleared explicitly, since measure_tool_for_table sets one through this
  // same call and this measurement is not meant for a table entry.
  core.probing.measure_for_table(std::nullopt);
  core.probing.start_sequence(lines);
  // Pumping now lets the first lines go out in this turn; pump itself holds them back while a jog
  // cancel or a restart is pending.
  core.pump();
  return {};
}

std::expected<void, CommandError> Machine::measure_tool_for_table(std::span<const std::string> lines,
                                                                  std::uint32_t tool) {
  MachineCore& core = *core_;
  // An empty table is answered as Unsupported before the tool number is looked at.
  const auto& table = core.view.offsets().tool_table;
  if (table.empty()) return std::unexpected(CommandError(CommandError::Unsupported));
  // Being in range is not enough: 0 and 1000 are refused, and so is 5 when the table has no entry
  // 5.
  if (tool < 1 || tool > 999 || !table.contains(tool)) {
    return std::unexpected(CommandError(CommandError::InvalidValue));
  }
  if (auto checked = check_measurement_lines(core, lines); !checked) return checked;
  if (!core.probing.setter().reference_contact_z) {
    return std::unexpected(
        CommandError::text_of(i18n::text_string("mesurez d'abord l'outil de référence (celui du zéro Z pièce)",
                                                "measure the reference tool first (the one of the work Z zero)")));
  }
  // The target tool is set before the sequence starts, so it is already in place when the first
  // line is pumped.
  core.probing.measure_for_table(tool);
  core.probing.start_sequence(lines);
  core.pump();
  return {};
}

}  // namespace vemro::machine
