// What a probe result sets off: the tool setter's length measurement and
// the steps of the Z probing cycle after its first contact.
#include <algorithm>
#include <cmath>

#include "i18n/number_text.hpp"
#include "i18n/text.hpp"
#include "gcode/gcode_text.hpp"
#include "machine/machine.hpp"

namespace vemro::machine {

namespace {

// Within this distance of the tool setter (in X and in Y), a contact is a
// measurement on the setter.
constexpr double kSetterReach = 1.0;

// A length difference as the notices show it: signed, "+" in front of a
// positive one.
std::string signed_mm(double value) {
  // A negative value brings its own minus sign from the number formatting.
  std::string text = value >= 0 ? "+" : "";
  text += i18n::format_trimmed(value, 3);
  return text;
}

}  // namespace

// Reports the result, then offers it to the two users of a probe: the tool setter's sequence and
// the Z probing cycle. Failed probes are reported too, but set off no measurement.
void Machine::on_probe_result(const ProbeResult& probe) {
  events_.push_back(event::ProbeResult{probe.position, probe.success});

  const bool on_setter = options_.length_compensation != LengthCompensationMode::NoToolSetter &&
                         probe.success &&
                         std::fabs(probe.position[0] - options_.tool_setter_position[0]) <= kSetterReach &&
                         std::fabs(probe.position[1] - options_.tool_setter_position[1]) <= kSetterReach;
  // The contact is applied before the sequence goes on, because feed_tool_sequence clears
  // table_tool when it runs out of lines and the measurement still needs it. The waiting flag is
  // cleared first, or feed_tool_sequence would return at once.
  if (on_setter) {
    apply_tool_setter_contact(probe.position[2]);
    if (std::exchange(tool_setter_.awaiting_probe, false)) feed_tool_sequence();
  } else if (probe.success && tool_setter_.awaiting_probe) {
    interrupt_tool_sequence();
  }
  continue_probe_cycle(probe);
}

// Contacts are compared as machine Z heights, which mean the same thing from one tool to the next
// only if the machine is homed. A contact takes one of three ways: a tool table entry, the
// reference tool, or a length applied as an offset.
void Machine::apply_tool_setter_contact(double contact_z) {
  ToolSetterState& setter = tool_setter_;
  if (!homed_) {
    notice(kNoticeWarning,
           i18n::text_string("contact sur le capteur ignoré : prise d'origine non faite",
                                  "contact on the sensor ignored: machine not homed"));
    return;
  }
  // Every line below states millimetres: lengths read in the inches of an
  // inch program would be 25.4 times too long.
  if (setter.table_tool) {
    // A table entry is a difference from the reference tool, so nothing is written before that
    // tool was measured. With the reference at -50 and this contact at -47.5, the entry is 2.5.
    // The reference and the last contact stay as they were.
    if (!setter.reference_contact_z) return;
    const std::uint32_t tool = *setter.table_tool;
    const double difference = contact_z - *setter.reference_contact_z;
    offsets_.tool_table[tool] = difference;
    std::string line = fmt::format("G21 G10 L1 P{} Z{}", tool, gcode::format_number(difference));
    notice(kNoticeInfo,
           i18n::format("capteur : outil n° {} {} mm par rapport à la référence, écrit dans la table "
                        "d'outils ({})",
                        "tool setter: tool #{} {} mm relative to the reference, written to the tool "
                        "table ({})",
                        tool, signed_mm(difference), line));
    queue_line(std::move(line), LineKind::Command);
    return;
  }

  // While tool_generation still equals the count noted at the first measurement, the same tool is
  // in place and a new contact replaces the reference. Once they differ, contacts are measured
  // against it.
  if (!setter.reference_contact_z || setter.reference_count == setter.tool_generation) {
    // The reference tool (measured for the first time, or again).
    const bool first = !setter.reference_contact_z;
    setter.reference_contact_z = contact_z;
    setter.tool_contact_z = contact_z;
    setter.tool_offset = 0.0;
    if (first) {
      setter.reference_count = setter.tool_generation;
      // Noted once, before a difference is added. Later dynamic offsets are this base plus the
      // difference, so measuring a tool twice does not add its length twice.
      setter.base_offset = offsets_.tool_length_offset.value_or(0.0);
    }
    notice(kNoticeInfo, i18n::format("capteur : outil de référence à Z machine {}",
                                     "sensor: reference tool at machine Z {}",
                                     i18n::format_trimmed(contact_z, 3)));
    return;
  }

  const double difference = contact_z - *setter.reference_contact_z;
  std::string line;
  if (options_.length_compensation == LengthCompensationMode::DynamicOffset) {
    const double offset = setter.base_offset + difference;
    offsets_.tool_length_offset = offset;
    line = "G21 G43.1 Z" + gcode::format_number(offset);
  } else {
    // Reported work systems count from 1 and the array from 0; with no report, the first one is
    // assumed.
    const std::size_t index =
        reported_modal_ ? std::clamp<std::size_t>(reported_modal_->work_system, 1, 6) - 1 : 0;
    auto& system = offsets_.work_systems[index];
    if (!system) {
      notice(kNoticeWarning,
             i18n::text_string("capteur : origine du repère inconnue, longueur non reportée",
                                    "sensor: coordinate system origin unknown, length not applied"));
      return;
    }
    // The origin already holds the shift of the previous tool, so it moves by the change since the
    // last contact, not since the reference. With the origin at -80 and the reference at -50, a
    // contact at -47 moves it to -77, and a next one at -49 to -79: 1 mm from the start, as that
    // tool's difference says. This must come before tool_contact_z is overwritten below.
    const double previous_contact = setter.tool_contact_z.value_or(*setter.reference_contact_z);
    (*system)[2] = contact_z - previous_contact + (*system)[2];
    line = fmt::format("G21 G10 L2 P{} Z{}", index + 1, gcode::format_number((*system)[2]));
  }
  setter.tool_contact_z = contact_z;
  setter.tool_offset = difference;
  setter.last_line = line;
  ++setter.tool_measure_count;
  notice(kNoticeInfo, i18n::format(
                          "capteur : longueur de l'outil {} mm par rapport à la référence, reportée ({})",
                          "sensor: tool length {} mm relative to the reference, applied ({})",
                          signed_mm(difference), line));
  queue_line(std::move(line), job_loaded() ? LineKind::PauseAction : LineKind::Command);
}

void Machine::continue_probe_cycle(const ProbeResult& probe) {
  // The cycle is taken out whatever the result, so a failed probe ends it. Only the second touch
  // below puts it back.
  const auto cycle = std::exchange(probe_cycle_, std::nullopt);
  if (!cycle || !probe.success) return;
  const ProbeRequest& request = cycle->request;
  const double contact_z = probe.position[2];

  // Back up from the contact, but never above the top of a travel that is
  // known to end at machine zero.
  const bool zero_at_top = homed_ || settings_.soft_limits();
  const auto retract_target = [&](double distance) {
    double target = contact_z + std::max(distance, 0.0);
    // From a contact at -0.8, a 10 mm retract stops at -0.5 instead of 9.2. From a contact at -0.2
    // the target is -0.2 itself, since a retract must not go down towards the workpiece.
    if (zero_at_top && contact_z <= 0) target = std::max(contact_z, std::min(target, -0.5));
    return target;
  };

  // The slow second touch is a work-coordinate move: it needs the work
  // offset, and is skipped rather than aimed from an offset nobody read.
  std::optional<double> offset_z;
  if (status_.work_offset) {
    offset_z = (*status_.work_offset)[2];
  } else if (const auto offset = offset_from_parameters()) {
    offset_z = (*offset)[2];
  }
  // The retract is in machine coordinates, the probing move in work coordinates. With the contact
  // at -30, the offset at -50 and a backoff of 2, the tool rises to machine -28, then probes
  // towards work Z 18, which is 2 below the first contact at work 20. The stored flag sends the
  // next result on to the final steps.
  if (request.slow_feed && !cycle->second_pass_done && request.backoff > 0 && offset_z) {
    queue_line("G21 G53 G0 Z" + gcode::format_number(retract_target(request.backoff)), LineKind::Command);
    queue_line(fmt::format("G21 G90 G38.2 Z{} F{}",
                           gcode::format_number(contact_z - *offset_z - request.backoff),
                           gcode::format_number(*request.slow_feed)),
               LineKind::Command);
    probe_cycle_ = ProbeCycle{request, true};
    return;
  }

  // 255 leaves the work zero alone. Otherwise the setter's reference is dropped, as it belongs to
  // the old zero, and the next contact on the setter becomes the new one.
  if (request.zero_work_system != 255) {
    tool_setter_.reference_contact_z.reset();
    tool_setter_.tool_contact_z.reset();
    tool_setter_.tool_offset.reset();
    ++tool_setter_.work_zero_count;
    work_zero_set_[2] = true;
    // L20 makes the current position read as the given value, so this line must go before the
    // retract. On a 15 mm plate the contact reads Z15, which puts zero at the underside of the
    // plate.
    queue_line(fmt::format("G21 G10 L20 P{} Z{}", request.zero_work_system + 1,
                           gcode::format_number(request.thickness)),
               LineKind::Command);
  }
  queue_line("G21 G53 G0 Z" + gcode::format_number(retract_target(request.retract)), LineKind::Command);
  queue_line("G4 P0", LineKind::Query);
  queue_line("$#", LineKind::Query);
  notice(kNoticeInfo, i18n::format("palpage réussi : contact à Z machine {}",
                                   "probing succeeded: contact at machine Z {}",
                                   i18n::format_trimmed(contact_z, 3)));
}

// Queues lines up to and including the next probing move, then waits: the lines after it must not
// go before its contact is known. on_probe_result calls this again for the rest.
void Machine::feed_tool_sequence() {
  ToolSetterState& setter = tool_setter_;
  if (setter.awaiting_probe) return;
  while (!setter.sequence.empty()) {
    std::string line = std::move(setter.sequence.front());
    setter.sequence.pop_front();
    const bool probing = line.find("G38") != std::string::npos;
    if (line.find("G91") != std::string::npos) {
      setter.relative_mode = true;
    } else if (line.find("G90") != std::string::npos) {
      setter.relative_mode = false;
    }
    queue_line(std::move(line), LineKind::Command);
    if (probing) {
      setter.awaiting_probe = true;
      return;
    }
  }
  // An empty list with no sequence active asks for nothing.
  if (!setter.sequence_active) return;
  // Read the offsets again once the moves are done.
  setter.sequence_active = false;
  setter.table_tool.reset();
  queue_line("G4 P0", LineKind::Query);
  queue_line("$#", LineKind::Query);
}

// Drops the steps not yet queued, which counted on a contact at the setter. Lines already queued
// are not taken back. The flags are cleared even when no sequence is active, but then without a
// notice.
void Machine::interrupt_tool_sequence() {
  ToolSetterState& setter = tool_setter_;
  if (setter.sequence_active) {
    setter.sequence.clear();
    notice(kNoticeWarning, i18n::text_string("mesure de la longueur d'outil interrompue",
                                                  "tool length measurement interrupted"));
  }
  setter.awaiting_probe = false;
  setter.sequence_active = false;
  setter.table_tool.reset();
}

}  // namespace vemro::machine
