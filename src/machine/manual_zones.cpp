/*
 * Classifies a manual line, turns a jog or G-code line into text for the job dry run, and refuses
 * it when the run's keep-out report holds a problem. The ZoneCheckEnd passed by reference carries
 * position and modal state from one line to the next, so lines must be checked in the order they
 * will be sent. The list check threads one such state through its lines and stops at the first
 * refusal.
 */
#include "machine/manual_zones.hpp"

#include <algorithm>
#include <vector>

#include "checks/preflight.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/commands_classify.hpp"

namespace vemro::machine {

using driver::commands::ConsoleLineKind;

std::expected<void, std::string> check_manual_line(std::string_view line, const MachineSnapshot& machine,
                                                   std::size_t enabled, ZoneCheckEnd& end) {
  const ConsoleLineKind kind = driver::commands::classify_line(line);
  std::string text;
  switch (kind.kind) {
    case ConsoleLineKind::Command:
      // Homing takes the tool to a place not worked out here, so the position becomes unknown,
      // while the modal state is kept.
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
    // A jog body "X10 F500" is run as "G1 X10 F500", a straight feed move.
    case ConsoleLineKind::Jog: text = "G1 " + kind.jog_body; break;
    case ConsoleLineKind::GCode: text = std::string(line); break;
  }
  const bool jog = kind.kind == ConsoleLineKind::Jog;

  MachineSnapshot snap = machine;
  snap.tops_confirmed = true;
  snap.manual = true;
  snap.modal = end.modal;
  // Numbers 1 to 6 become indexes 0 to 5: a work_system of 2 gives 1, and 9 is held to 5.
  snap.work_system =
      end.modal ? static_cast<std::uint8_t>(std::clamp<int>(end.modal->work_system, 1, 6) - 1) : std::uint8_t{0};
  // Without a modal state a G-code line's distance mode is not known, so
  // neither is where it starts from in the check's eyes.
  snap.machine_position = end.modal || jog ? end.position : std::nullopt;
  const preflight::PreflightReport report = preflight::dry_run(text, snap, preflight::JobCheckRequest{});
  // Returning before `end` is touched keeps a refused line from shifting the start of a later
  // check.
  if (auto problem = report.keep_out.problem()) return std::unexpected(std::move(*problem));

  end.position = report.end_position.point();
  // In GRBL the units and distance mode of a jog hold for that jog alone, so only a G-code line
  // changes the modal state carried on.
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

std::expected<ZoneCheckEnd, std::string> check_manual_lines(std::span<const std::string> lines,
                                                            const LinesZoneBasis& basis) {
  // Works on a copy, so the same basis can serve for another list.
  ZoneCheckEnd end = basis.start;
  for (const auto& line : lines) {
    if (auto checked = check_manual_line(line, basis.machine, basis.enabled, end); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
  }
  return end;
}

std::optional<std::string> lines_zone_refusal(std::span<const std::string> lines,
                                              const std::optional<LinesZoneBasis>& basis) {
  if (!basis) return std::nullopt;
  auto checked = check_manual_lines(lines, *basis);
  if (checked) return std::nullopt;
  return std::move(checked.error());
}

}  // namespace vemro::machine
