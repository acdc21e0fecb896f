// What a probe result sets off: the tool setter's length measurement and
// the steps of the Z probing cycle after its first contact.
#include "machine/probing.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "gcode/gcode_text.hpp"
#include "i18n/number_text.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

namespace {

// Within this distance of the tool setter (in X and in Y), a contact is a
// measurement on the setter.
constexpr double kSetterReach = 1.0;

// A length difference as the notices show it: signed, "+" in front of a
// positive one.
std::string signed_mm(double value) {
  std::string text = value >= 0 ? "+" : "";
  text += i18n::format_trimmed(value, 3);
  return text;
}

}  // namespace

void Probing::forget_reference() {
  setter_.reference_contact_z.reset();
  setter_.tool_contact_z.reset();
  setter_.tool_offset.reset();
}

void Probing::work_zero_moved() {
  forget_reference();
  ++setter_.work_zero_count;
}

void Probing::on_probe_result(const ProbeResult& probe) {
  core_.event(event::ProbeResult{probe.position, probe.success});

  const MachineOptions& options = core_.options;
  const bool on_setter = options.length_compensation != LengthCompensationMode::NoToolSetter && probe.success &&
                         std::fabs(probe.position[0] - options.tool_setter_position[0]) <= kSetterReach &&
                         std::fabs(probe.position[1] - options.tool_setter_position[1]) <= kSetterReach;
  if (on_setter) {
    core_.open_millimetre_lines();
    apply_setter_contact(probe.position[2]);
    core_.close_millimetre_lines();
    if (std::exchange(setter_.awaiting_probe, false)) feed_sequence();
  } else if (probe.success && setter_.awaiting_probe) {
    interrupt_sequence();
  }
  continue_cycle(probe);
}

void Probing::apply_setter_contact(double contact_z) {
  ToolSetterState& setter = setter_;
  WorkOffsets& offsets = core_.view.offsets();
  if (!core_.view.homed()) {
    core_.notice(kNoticeWarning, i18n::text_string("contact sur le capteur ignoré : prise d'origine non faite",
                                                   "contact on the sensor ignored: machine not homed"));
    return;
  }
  // Every line below states millimetres: lengths read in the inches of an
  // inch program would be 25.4 times too long.
  if (setter.table_tool) {
    if (!setter.reference_contact_z) return;
    const std::uint32_t tool = *setter.table_tool;
    const double difference = contact_z - *setter.reference_contact_z;
    offsets.tool_table[tool] = difference;
    std::string line = fmt::format("G21 G94 G10 L1 P{} Z{}", tool, gcode::format_number(difference));
    core_.notice(kNoticeInfo,
                 i18n::format("capteur : outil n° {} {} mm par rapport à la référence, écrit dans la table "
                              "d'outils ({})",
                              "tool setter: tool #{} {} mm relative to the reference, written to the tool "
                              "table ({})",
                              tool, signed_mm(difference), line));
    core_.queue_line(std::move(line), LineKind::Command);
    return;
  }

  if (!setter.reference_contact_z || setter.reference_count == setter.tool_generation) {
    // The reference tool (measured for the first time, or again).
    const bool first = !setter.reference_contact_z;
    setter.reference_contact_z = contact_z;
    setter.tool_contact_z = contact_z;
    setter.tool_offset = 0.0;
    if (first) {
      setter.reference_count = setter.tool_generation;
      setter.base_offset = offsets.tool_length_offset.value_or(0.0);
    }
    core_.notice(kNoticeInfo,
                 i18n::format("capteur : outil de référence à Z machine {}", "sensor: reference tool at machine Z {}",
                              i18n::format_trimmed(contact_z, 3)));
    return;
  }

  const double difference = contact_z - *setter.reference_contact_z;
  std::string line;
  if (core_.options.length_compensation == LengthCompensationMode::DynamicOffset) {
    const double offset = setter.base_offset + difference;
    offsets.tool_length_offset = offset;
    line = "G21 G94 G43.1 Z" + gcode::format_number(offset);
  } else {
    const auto& reported = core_.view.reported_modal();
    const std::size_t index = reported ? std::clamp<std::size_t>(reported->work_system, 1, 6) - 1 : 0;
    auto& system = offsets.work_systems[index];
    if (!system) {
      core_.notice(kNoticeWarning, i18n::text_string("capteur : origine du repère inconnue, longueur non reportée",
                                                     "sensor: coordinate system origin unknown, length not applied"));
      return;
    }
    const double previous_contact = setter.tool_contact_z.value_or(*setter.reference_contact_z);
    (*system)[2] = contact_z - previous_contact + (*system)[2];
    line = fmt::format("G21 G94 G10 L2 P{} Z{}", index + 1, gcode::format_number((*system)[2]));
  }
  setter.tool_contact_z = contact_z;
  setter.tool_offset = difference;
  setter.last_line = line;
  ++setter.tool_measure_count;
  core_.notice(
      kNoticeInfo,
      i18n::format("capteur : longueur de l'outil {} mm par rapport à la référence, reportée ({})",
                   "sensor: tool length {} mm relative to the reference, applied ({})", signed_mm(difference), line));
  core_.queue_line(std::move(line), core_.jobs.loaded() ? LineKind::PauseAction : LineKind::Command);
}

void Probing::continue_cycle(const ProbeResult& probe) {
  const auto cycle = std::exchange(cycle_, std::nullopt);
  if (!cycle || !probe.success) return;
  const ProbeRequest& request = cycle->request;
  const double contact_z = probe.position[2];

  // Back up from the contact, but never above the top of a travel whose
  // place is known.
  const std::optional<double> top_z = core_.view.known_z_top();
  const auto retract_target = [&](double distance) {
    double target = contact_z + std::max(distance, 0.0);
    if (top_z && contact_z <= *top_z) target = std::max(contact_z, std::min(target, *top_z - 0.5));
    return target;
  };

  // The slow second touch is a work-coordinate move: it needs the work
  // offset, and is skipped rather than aimed from an offset nobody read.
  std::optional<double> offset_z;
  if (const auto& reported = core_.view.status().work_offset) {
    offset_z = (*reported)[2];
  } else if (const auto offset = core_.view.offset_from_parameters()) {
    offset_z = (*offset)[2];
  }
  core_.open_millimetre_lines();
  if (request.slow_feed && !cycle->second_pass_done && request.backoff > 0 && offset_z) {
    core_.queue_line("G21 G94 G53 G0 Z" + gcode::format_number(retract_target(request.backoff)), LineKind::Command);
    core_.queue_line(
        fmt::format("G21 G90 G94 G38.2 Z{} F{}", gcode::format_number(contact_z - *offset_z - request.backoff),
                    gcode::format_number(*request.slow_feed)),
        LineKind::Command);
    core_.close_millimetre_lines();
    cycle_ = ProbeCycle{request, true};
    return;
  }

  // The probe trips at the contact, and the machine comes to rest past it,
  // as far as it takes to slow down: GRBL reports the contact, and sets an
  // L20 zero from where it stands. After the retract it stands exactly at
  // the retract target, whatever the overshoot: the zero is set there, the
  // contact being that far below it. L20 counts G92 and the tool length
  // offset in, as the work Z of the contact does.
  const double retract = retract_target(request.retract);
  core_.queue_line("G21 G94 G53 G0 Z" + gcode::format_number(retract), LineKind::Command);
  if (request.zero_work_system) {
    work_zero_moved();
    core_.view.set_work_zero_known(2);
    core_.queue_line(fmt::format("G21 G94 G10 L20 P{} Z{}", *request.zero_work_system + 1,
                                 gcode::format_number(request.thickness + retract - contact_z)),
                     LineKind::Command);
  }
  core_.close_millimetre_lines();
  core_.queue_line("G4 P0", LineKind::Query);
  core_.queue_line("$#", LineKind::Query);
  core_.notice(kNoticeInfo,
               i18n::format("palpage réussi : contact à Z machine {}", "probing succeeded: contact at machine Z {}",
                            i18n::format_trimmed(contact_z, 3)));
}

void Probing::start_sequence(std::span<const std::string> lines) {
  setter_.sequence.clear();
  for (const auto& line : lines) setter_.sequence.emplace_back(i18n::trim(line));
  setter_.awaiting_probe = false;
  setter_.sequence_active = true;
  feed_sequence();
}

void Probing::feed_sequence() {
  ToolSetterState& setter = setter_;
  if (setter.awaiting_probe) return;
  core_.open_millimetre_lines();
  while (!setter.sequence.empty()) {
    std::string line = std::move(setter.sequence.front());
    setter.sequence.pop_front();
    const bool probing = line.find("G38") != std::string::npos;
    core_.queue_line(std::move(line), LineKind::Command);
    if (probing) {
      setter.awaiting_probe = true;
      core_.close_millimetre_lines();
      return;
    }
  }
  core_.close_millimetre_lines();
  if (!setter.sequence_active) return;
  // Read the offsets again once the moves are done.
  setter.sequence_active = false;
  setter.table_tool.reset();
  core_.queue_line("G4 P0", LineKind::Query);
  core_.queue_line("$#", LineKind::Query);
}

void Probing::interrupt_sequence() {
  if (setter_.sequence_active) {
    setter_.sequence.clear();
    core_.notice(kNoticeWarning,
                 i18n::text_string("mesure de la longueur d'outil interrompue", "tool length measurement interrupted"));
  }
  setter_.awaiting_probe = false;
  setter_.sequence_active = false;
  setter_.table_tool.reset();
}

void Probing::controller_restarted() {
  if (core_.options.length_compensation == LengthCompensationMode::DynamicOffset && setter_.tool_offset) {
    const auto tlo = core_.view.offsets().tool_length_offset;
    setter_.tlo_to_restore = tlo && std::fabs(*tlo) > 1e-9 ? tlo : std::optional<double>{};
  }
}

void Probing::restore_after_restart() {
  const auto tlo = std::exchange(setter_.tlo_to_restore, std::nullopt);
  if (!tlo) return;
  std::string restore = "G21 G94 G43.1 Z" + gcode::format_number(*tlo);
  core_.view.offsets().tool_length_offset = *tlo;
  core_.notice(kNoticeInfo,
               i18n::format("capteur : correction de longueur d'outil rétablie après la remise à zéro ({})",
                            "sensor: tool length offset restored after the reset ({})", restore));
  core_.queue_millimetre_line(std::move(restore));
  core_.queue_line("$#", LineKind::Query);
}

}  // namespace vemro::machine
