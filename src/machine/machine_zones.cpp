// The no-go check of manual lines (console lines, jogs, probing moves, go-to
// moves): each line runs through the job dry run from where the lines
// accepted before it leave the tool, and a move into a keep-out zone, or one
// that cannot be checked, is refused before anything is queued.
#include <algorithm>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/commands_classify.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "checks/keepout_check.hpp"
#include "machine/machine.hpp"
#include "checks/preflight.hpp"

namespace vemro::machine {

using driver::commands::ConsoleLineKind;

bool Machine::has_any_zone() const { return !options_.zones.empty() || !project_zones_.empty(); }

Machine::ZoneCheckEnd Machine::zone_check_start() const {
  ZoneCheckEnd start;
  start.modal = modal_state();
  const bool settled = pending_.empty() && in_flight_.empty() && status_.state.kind == GrblState::Idle;
  if (settled) {
    // Lines accepted since the last report have moved the tool on from
    // where that report saw it.
    const bool report_is_older = lines_at_last_report_ <= lines_at_last_ack_;
    start.position = expected_position_ && report_is_older ? expected_position_ : status_.machine_position;
  } else {
    start.position = expected_position_;
  }
  return start;
}

std::expected<void, std::string> Machine::check_zone_line(std::string_view line, std::size_t enabled,
                                                          ZoneCheckEnd& end) const {
  const ConsoleLineKind kind = driver::commands::classify_line(line);
  std::string text;
  switch (kind.kind) {
    case ConsoleLineKind::Command:
      if (kind.homing) end.position.reset();
      return {};
    case ConsoleLineKind::BoardFile:
      if (enabled == 0) return {};
      return std::unexpected(i18n::text_string(
          "Zones interdites non vérifiables : le contrôleur jouerait un fichier de sa carte, que Vemro ne peut pas "
          "relire. Envoyez le G-code depuis Vemro, ou coupez les zones.",
          "No-go zones cannot be checked: the controller would play a file from its card, which Vemro cannot read. "
          "Send the G-code from Vemro, or turn the zones off."));
    case ConsoleLineKind::StartupLine:
      if (enabled == 0) return {};
      return std::unexpected(i18n::format(
          "Zones interdites non vérifiables : « {} » change les lignes de démarrage du contrôleur, jouées à chaque "
          "remise à zéro sans contrôle de Vemro. Coupez les zones pour le faire.",
          "No-go zones cannot be checked: “{}” changes the controller startup lines, run at every reset without "
          "any check by Vemro. Turn the zones off to do this.",
          i18n::trim(line)));
    case ConsoleLineKind::Jog:
      text = "G1 " + kind.jog_body;
      break;
    case ConsoleLineKind::GCode:
      text = std::string(line);
      break;
  }
  const bool jog = kind.kind == ConsoleLineKind::Jog;

  MachineSnapshot snap = snapshot();
  snap.tops_confirmed = true;
  snap.manual = true;
  snap.modal = end.modal;
  snap.work_system =
      end.modal ? static_cast<std::uint8_t>(std::clamp<int>(end.modal->work_system, 1, 6) - 1) : std::uint8_t{0};
  // Without a modal state a G-code line's distance mode is not known, so
  // neither is where it starts from in the check's eyes.
  snap.machine_position = end.modal || jog ? end.position : std::nullopt;
  const preflight::PreflightReport report = preflight::dry_run(text, snap, preflight::JobCheckRequest{});
  if (auto problem = report.keep_out.problem()) return std::unexpected(std::move(*problem));

  end.position = report.end_position.point();
  if (!jog) {
    std::vector<gcode::Word> words;
    if (gcode::parse_words(gcode::strip_comments(line), words)) {
      gcode::ModalState modal = end.modal.value_or(gcode::ModalState{});
      modal.apply_words(words);
      end.modal = modal;
    }
  }
  return {};
}

std::expected<void, std::string> Machine::check_line_for_zones(std::string_view line) {
  if (!has_any_zone()) return {};
  const std::size_t enabled = keepout::enabled_count(keepout::zone_settings(snapshot()));
  ZoneCheckEnd end = zone_check_start();
  if (auto checked = check_zone_line(line, enabled, end); !checked) return checked;
  expected_position_ = end.position;
  expected_modal_ = end.modal;
  return {};
}

std::expected<Machine::ZoneCheckEnd, std::string> Machine::check_lines_for_zones(
    std::span<const std::string> lines) const {
  const std::size_t enabled = keepout::enabled_count(keepout::zone_settings(snapshot()));
  ZoneCheckEnd end = zone_check_start();
  for (const auto& line : lines) {
    if (auto checked = check_zone_line(line, enabled, end); !checked) return std::unexpected(checked.error());
  }
  return end;
}

std::optional<std::string> Machine::lines_zone_refusal(std::span<const std::string> lines) const {
  if (!has_any_zone()) return std::nullopt;
  auto checked = check_lines_for_zones(lines);
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

}  // namespace vemro::machine
