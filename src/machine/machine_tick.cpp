// The timers of the owner's turn, and the controller resets: the reset of
// ours, the controller's greeting after it, and the way back when it never
// greets.
#include <algorithm>
#include <utility>

#include "gcode/grbl_codes.hpp"
#include "i18n/text.hpp"
#include "machine/machine.hpp"
#include "machine/machine_core.hpp"

namespace vemro::machine {

void MachineCore::tick() {
  if (!watch.is_open()) return;
  const LinkWatch::Due due = watch.tick(clock, sender.homing_in_flight(), options.silent_link_ms);
  if (due.poll) sender.push('?');
  if (due.startup_queries) queue_startup_queries();
  // A board that reads the STOP in turn halts once it has taken the line
  // before it, which may be a move of several seconds: its halt, not a
  // greeting, ends that wait.
  if (due.reset_overdue && !stop_on_its_way) {
    notice(kNoticeInfo, i18n::text_string("pas d'annonce après la remise à zéro : reprise des échanges",
                                          "no startup message after the reset: resuming communication"));
    recover_after_reset();
  }
  if (due.silence) {
    if (*due.silence) {
      notice(kNoticeWarning, i18n::text_string("le contrôleur ne répond plus (liaison muette)",
                                               "the controller no longer responds (silent link)"));
      event(event::LinkSilent{});
    } else {
      event(event::LinkBack{});
    }
  }

  jobs.timers();
  motion_stop_timer();
  // A controller that never shows the end of a jog cancel no one waits
  // for does not hold the lines for ever.
  if (jog_cancel && jog_cancel->tickets.empty() && clock >= jog_cancel->since + Machine::kLineWaitLimitMs) {
    jog_cancel.reset();
  }

  if (bridge) {
    bridge->tick(clock);
    take_bridge_replies();
  }
  pump();
}

std::uint64_t MachineCore::next_timer() const {
  // A job's phases and a translator's resends and queries keep their own
  // clocks: they are looked at every turn.
  if (jobs.job() || bridge) return clock;
  return watch.next_due(clock, sender.homing_in_flight(), options.silent_link_ms);
}

void MachineCore::queue_startup_queries() {
  watch.startup_queries_queued();
  startup.due();
  for (const auto query : StartupQueries::kLines) {
    if (!sender.waiting(query)) queue_line(std::string(query), LineKind::Query);
  }
  if (options.read_startup_lines && !std::exchange(startup_lines_read, true)) queue_line("$N", LineKind::Query);
}

void MachineCore::queue_homing_configuration_reads() {
  startup.homing_reads_due();
  for (const auto read : StartupQueries::kFluidNcHomingReads) {
    if (!sender.waiting(read)) queue_line(std::string(read), LineKind::Query);
  }
}

void MachineCore::ask_refused_startup_queries() {
  const GrblState::Kind state = view.state().kind;
  if (jobs.loaded() || watch.restarting() || (state != GrblState::Idle && state != GrblState::Alarm)) return;
  // A halted board answers nothing but its way out: asked once it is out.
  if (view.board_halted()) return;
  for (const auto query : startup.take_refused()) {
    if (!sender.waiting(query)) queue_line(std::string(query), LineKind::Query);
  }
  if (std::exchange(startup_lines_refused, false) && !sender.waiting("$N")) queue_line("$N", LineKind::Query);
}

bool MachineCore::startup_read_put_off(const InFlightLine& line, std::uint8_t error) {
  if (line.kind != LineKind::Query || error != code_of(GrblError::NotIdle)) return false;
  if (line.text == "$N" && options.read_startup_lines) {
    startup_lines_refused = true;
    return true;
  }
  return startup.answered(line.text, true);
}

void MachineCore::recover_after_reset() {
  watch.reset_over();
  view.reset_done();
  queue_startup_queries();

  std::vector<std::string> lines;
  const bool in_alarm = view.in_alarm();
  if (std::exchange(stop_spindle_after_reset, false)) {
    if (in_alarm) {
      notice(kNoticeInfo, i18n::text_string("broche et arrosage coupés par la remise à zéro",
                                            "spindle and coolant turned off by the reset"));
    } else {
      lines.emplace_back("M5");
      lines.emplace_back("M9");
    }
  }
  if (std::exchange(stop_accessories_after_reset, false)) {
    if (in_alarm) {
      notice(kNoticeInfo, i18n::text_string("commandes d'arrêt des accessoires non envoyées : machine en alarme",
                                            "accessory stop commands not sent: machine in alarm"));
    } else {
      for (const auto& line : options.accessory_stop_lines) {
        if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
      }
    }
  }
  const UserModes lost = std::exchange(modes_after_reset, {});
  if (const auto put_back = lost.put_back_line()) {
    // A controller in alarm refuses G-code lines: it stays in the
    // millimetres and feed per minute the reset gave it, as the hub tracks
    // it.
    if (in_alarm || view.state().kind == GrblState::Alarm) {
      if (lost.inches) {
        notice(
            kNoticeInfo,
            i18n::text_string("la remise à zéro a remis le contrôleur en millimètres ; en alarme, il refuserait G20 : "
                              "envoyez G20 après le déverrouillage si vous travaillez en pouces",
                              "the reset put the controller back in millimetres; in alarm it would refuse G20: send "
                              "G20 after unlocking if you work in inches"));
      }
      if (lost.incremental) {
        notice(kNoticeInfo,
               i18n::text_string("la remise à zéro a remis le contrôleur en distances absolues (G90) ; en alarme, il "
                                 "refuserait G91 : envoyez G91 après le déverrouillage si vous travaillez en "
                                 "distances relatives",
                                 "the reset put the controller back in absolute distances (G90); in alarm it would "
                                 "refuse G91: send G91 after unlocking if you work in incremental distances"));
      }
      if (lost.inverse_time) {
        notice(kNoticeInfo,
               i18n::text_string("la remise à zéro a remis le contrôleur en avance par minute (G94) ; en alarme, il "
                                 "refuserait G93 : envoyez G93 après le déverrouillage si vous travaillez en inverse "
                                 "du temps",
                                 "the reset put the controller back in feed per minute (G94); in alarm it would refuse "
                                 "G93: send G93 after unlocking if you work in inverse time"));
      }
    } else {
      lines.push_back(*put_back);
    }
  }
  for (auto& line : lines) queue_line(std::move(line), LineKind::Command);
  for (auto& line : std::exchange(after_reset_lines, {})) queue_line(std::move(line), LineKind::Command);
  view.alarm_cleared();
}

void MachineCore::soft_reset(std::uint8_t byte) {
  // Whatever was not written yet would reach a controller that has just
  // forgotten everything: only the reset byte goes.
  sender.replace_output(static_cast<char>(byte));
  // A stop's reset takes away the inches, the inverse time and the
  // incremental distance the controller was left in: they come back once it
  // greets, unless it greets in alarm.
  modes_after_reset = motion_stop.end();
  // A halted board greets no more after the reset, which drops the reads
  // under way: they are due again, asked once it is out of its halt, or its
  // offsets and modes would be read no more.
  if (view.board_halted()) startup.due();
  drop_lines_for_restart();
  jog_cancel_stopped();  // nothing moves after a reset
  jog_cancel_unconfirmed = false;
  view.reset_sent();
  // A halted board stays halted through a reset: no restart to wait for,
  // and the commands keep the halt's text rather than asking to wait.
  if (!view.board_halted()) watch.reset_started(clock);
  forget_vacuum_after_coolant_stop();
}

std::uint8_t MachineCore::reset_byte() const { return options.firmware_family == FirmwareFamily::Marlin ? 0x19 : 0x18; }

void MachineCore::drop_lines_for_restart() {
  for (const PendingCommand& line : sender.drop_lines()) {
    note_unsent(line, i18n::format("le contrôleur a redémarré avant l'envoi de la ligne « {} »",
                                   "the controller restarted before the line “{}” was sent", line.text));
  }
  // The start-up queries dropped unanswered: a controller that greets
  // makes all four due again; a halted board, which does not, has them
  // asked again once it is out of its halt.
  startup.dropped();
  modes_before_made_up_lines = {};
  homing_refused.reset();  // a restart leaves the homing state
  probing.end_cycle();
  probing.interrupt_sequence();
}

void MachineCore::forget_vacuum_after_coolant_stop() {
  if (options.vacuum_lines && lines_use_coolant(options.vacuum_lines->first)) vacuum_on.reset();
}

}  // namespace vemro::machine
