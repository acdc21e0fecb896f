// The driver's GRBL stream turned into Marlin commands: real-time bytes,
// "$" commands, jogs and whole files (G-code lines: marlin_gcode.cpp).
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/ascii_case.hpp"
#include "bridge/marlin_bridge.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::bridge {

namespace {

using gcode::Word;

// G0 to G3, G28 and every G38 form count as motion; a sub-code rules out the others, so G28.1 is
// no move.
bool is_motion(const Word& word) {
  if (word.letter != 'G') return false;
  const std::uint32_t code = word.code();
  if (code == 38) return true;
  return word.sub_code() == 0 && (code <= 3 || code == 28);
}

std::string unknown_dollar_command(std::string_view text) {
  return i18n::format("Marlin ne connaît pas la commande {}", "Marlin does not know the command {}", text);
}

std::string halted_text() {
  return i18n::text_string(
      "carte Marlin arrêtée : appuyez sur son bouton de remise à zéro (ou coupez puis remettez le courant)",
      "Marlin board halted: press its reset button (or switch the power off and on again)");
}

}  // namespace

// Queues the lines under one new command and gives its id. With no lines the command waits for
// nothing from the board, but still takes its place among the answers; that is how refusals and
// locally known replies stay in order.
std::uint64_t MarlinBridge::queue_command(std::vector<std::string> lines, Completion completion) {
  Command command;
  command.completion = std::move(completion);
  // Read from the modes as they are now: a caller whose lines change the spindle or coolant must
  // update modal_ before queueing.
  command.after = Accessories::of(modal_);
  command.id = next_command_id_++;
  // Must run before the count and the copy below, since it can add lines around a move in machine
  // coordinates, and each added line has its own acknowledgement to wait for.
  command.offset_report_left = expand_machine_moves(lines);
  command.unacknowledged = lines.size();
  // Copied here because the loop below moves each text into the queue.
  command.lines = lines;
  for (auto& line : lines) {
    const std::string upper = base::to_ascii_upper(line);
    const auto words = gcode::parse_words(upper);
    const bool moves = words && std::any_of(words->begin(), words->end(), is_motion);
    command.moves |= moves;
    command.homes |= upper.starts_with("G28");
    // The board is at rest once the command ends only when an M400 comes
    // after its last move: the one before a move in machine coordinates
    // leaves that move planned, not made.
    if (upper.starts_with("M400")) {
      command.syncs = true;
    } else if (moves) {
      command.syncs = false;
    }
    queued_.push_back(QueuedLine{std::move(line), command.id});
  }
  commands_.push_back(std::move(command));
  return commands_.back().id;
}

// The pointer is into commands_, so it must not be kept once a command is removed; null means that
// the command is gone or that the id never had one, as with the hold's own lines.
MarlinBridge::Command* MarlinBridge::command_by_id(std::uint64_t id) {
  const auto found = std::find_if(commands_.begin(), commands_.end(), [&](const Command& c) { return c.id == id; });
  return found == commands_.end() ? nullptr : &*found;
}

void MarlinBridge::refuse(std::string text) {
  queue_command({}, Completion{Completions::Refusal, {}, std::move(text)});
}

void MarlinBridge::translate_outgoing(std::string_view grbl, std::uint64_t now_ms) {
  // Time never runs backwards here, so the unsigned differences taken from it do not wrap.
  now_ms_ = std::max(now_ms_, now_ms);
  for (const StreamItem& item : split_outgoing(splitter_, grbl)) {
    if (const auto* byte = item.as<StreamItem::RealTime>()) {
      real_time(byte->byte);
    } else if (const auto* line = item.as<StreamItem::Line>()) {
      line_item(line->text);
    } else {
      push_reply(fmt::format(
          "error:{}", i18n::text("Marlin ne reçoit pas de fichier en bloc", "Marlin does not receive whole files")));
    }
  }
  // Called once all items are handled, so a hold or stop later in the same bytes acts before the
  // lines queued ahead of it are sent.
  send_next_line();
}

void MarlinBridge::real_time(unsigned char byte) {
  switch (byte) {
    case 0x18: return emergency_stop();
    case 0x19:
      if (!halted_) quick_stop();
      return;
    case '!': return start_hold();
    case '~': hold_ = false; return;
    case '?':
      // Before the greeting there is no state to report, except that of a halted board.
      if (!halted_ && !greeted_) return;
      // A board that has said nothing for 10 s with a line pending is not
      // reported as if its state were known.
      if (!halted_ && !in_flight_.empty() && now_ms_ - last_reply_ms_ >= 10'000) return;
      return push_reply(status_report());
    case 0x85:
      if (!halted_) cancel_jog();
      return;
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x94: return change_feed_override(byte);
    case 0x95:
    case 0x96:
    case 0x97:
    case 0x99:
    case 0x9A:
    case 0x9B:
    case 0x9C:
    case 0x9D:
      if (!override_warned_) {
        override_warned_ = true;
        push_reply(fmt::format(
            "[MSG:{}]",
            i18n::text("Marlin ne corrige que l'avance (M220) : corrections des rapides et de la broche sans effet",
                       "Marlin only overrides the feed rate (M220): rapid and spindle overrides have no effect")));
      }
      return;
    case 0xA0:
    case 0xA1:
      if (!halted_) toggle_coolant(byte == 0xA0);
      return;
    default: return;
  }
}

// Drops what is pending and writes M112. A board with the emergency parser counts as halted at
// once; on another one only stop_on_its_way_ is set, and line_item refuses lines meanwhile.
void MarlinBridge::emergency_stop() {
  drop_pending();
  // Ahead of every line of ours, behind at most the one the board reads.
  write_unnumbered("M112");
  planner_clock_.emptied();
  if (!emergency_parser_ && !halted_) {
    // The board reads it in turn: it still runs the line in hand, spindle
    // and all, and says when it has halted (board_halted).
    stop_on_its_way_ = true;
    hold_ = false;
    return;
  }
  halted_ = true;
  accessories_stopped();  // a killed board drives nothing
  hold_ = false;
  motion_unsynced_ = false;
  // A second stop of a board already halted does not repeat the alarm.
  if (!halt_reported_) {
    halt_reported_ = true;
    push_reply("ALARM:60");
  }
}

// Stops the moves and forgets every command without answering it, then queues a greeting that
// follows once the board is at rest and has reported its position.
void MarlinBridge::quick_stop() {
  std::vector<std::uint64_t> moving;
  for (const Command& command : commands_) {
    if (command.moves) moving.push_back(command.id);
  }
  // Must come before the ids of the lines in flight are cleared below: it finds by id the moves
  // that need another stop after their "ok".
  write_quick_stop(moving);
  queued_.clear();
  commands_.clear();
  resend_queue_.clear();
  resend_requested_ = false;
  hold_sync_left_ = 0;
  // The lines on the wire are still acknowledged, for nobody.
  for (SentLine& line : in_flight_) line.id = 0;
  hold_ = false;
  // Set before queue_command, which copies the accessories from modal_ into the new command.
  modal_.spindle = 0;
  modal_.flood = false;
  modal_.mist = false;
  // The spindle and coolant stop where the board has them.
  std::vector<std::string> lines;
  // An accessory not known yet differs from false, so it is stopped too; only one known to be
  // absent is skipped.
  if (cutter_ != false) lines.emplace_back("M5");
  if (coolant_ != false) lines.emplace_back("M9");
  lines.emplace_back("M400");
  lines.emplace_back("M114");
  queue_command(std::move(lines), Completion::of(Completions::Greeting));
}

void MarlinBridge::change_feed_override(unsigned char byte) {
  // The new value is kept even when the board is halted; only the M220 is left out.
  feed_override_ = step_feed_override(feed_override_, byte);
  if (!halted_) queue_command({fmt::format("M220 S{}", feed_override_)}, Completion::of(Completions::Silent));
}

// Only lines not yet sent are dropped; the jog commands stay queued, so each still gives its
// answer, in order, once its lines on the wire are acknowledged.
void MarlinBridge::cancel_jog() {
  std::vector<std::uint64_t> jogs;
  for (const Command& command : commands_) {
    if (command.jog) jogs.push_back(command.id);
  }
  drop_queued_lines(jogs);
  if (!jogs.empty()) write_quick_stop(jogs);
  complete_commands();
}

void MarlinBridge::drop_queued_lines(const std::vector<std::uint64_t>& ids) {
  const auto listed = [&](std::uint64_t id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  std::erase_if(queued_, [&](const QueuedLine& line) {
    if (!listed(line.id)) return false;
    // A dropped line will never get an "ok", so it is taken off the count; otherwise its command
    // would wait for ever and block those behind it.
    if (Command* command = command_by_id(line.id); command && command->unacknowledged > 0) {
      --command->unacknowledged;
    }
    return true;
  });
}

void MarlinBridge::write_quick_stop(const std::vector<std::uint64_t>& stopped) {
  for (SentLine& line : in_flight_) {
    if (line.numbered && std::find(stopped.begin(), stopped.end(), line.id) != stopped.end()) {
      line.stop_after = true;
    }
  }
  write_unnumbered("M410");
  // Takes its place among the lines in flight with id 0, so that its "ok" is not counted for any
  // command.
  sent(SentLine{false, 0, 0, "M410"});
  planner_clock_.emptied();
}

// M9 stops both coolants, so the one that stays on is started again: with flood and mist on,
// toggling flood gives M9 then M7.
void MarlinBridge::toggle_coolant(bool flood) {
  const bool new_flood = flood ? !modal_.flood : modal_.flood;
  const bool new_mist = flood ? modal_.mist : !modal_.mist;
  std::vector<std::string> lines{"M9"};
  if (new_flood) lines.emplace_back("M8");
  if (new_mist) lines.emplace_back("M7");
  const gcode::ModalState before = modal_;
  std::vector<gcode::Word> words;
  for (const auto& line : lines) {
    if (const auto line_words = gcode::parse_words(line))
      words.insert(words.end(), line_words->begin(), line_words->end());
  }
  // Applied before queueing, so that the command records the new coolant state; the earlier modes
  // go to note_mode_change, which must directly follow because it marks the last command queued.
  modal_.apply_words(words);
  queue_command(std::move(lines), Completion::of(Completions::Silent));
  note_mode_change(before, std::move(words));
}

void MarlinBridge::start_hold() {
  if (hold_) return;
  hold_ = true;
  if (halted_) return;
  // Marlin acknowledges a line once it is planned: the hold is complete
  // only when an M400 sent now has answered, ahead of everything queued.
  hold_sync_id_ = next_command_id_++;
  // One for each of the two lines below. Their id has no entry in commands_, so no GRBL answer is
  // given for them.
  hold_sync_left_ = 2;
  // Pushed to the front in reverse: M400 ends up first, and M114 reports the position once the
  // moves are done.
  queued_.push_front(QueuedLine{"M114", hold_sync_id_});
  queued_.push_front(QueuedLine{"M400", hold_sync_id_});
}

// Sorts a line by its upper-case key, while the original text goes on to the parsers. The named
// "$" commands, "$J=" and "$RST" must be tested before the general "$" case, which would take them
// as setting writes.
void MarlinBridge::line_item(std::string_view item) {
  last_line_ms_ = now_ms_;
  const std::string_view text = i18n::trim(item);
  const std::string key = base::to_ascii_upper(text);
  // Answered directly, without a command: nothing is queued for a halted board.
  if (halted_) return push_reply("error:" + halted_text());
  if (stop_on_its_way_) {
    return push_reply(fmt::format(
        "error:{}", i18n::text("ARRÊT en route : la carte Marlin le lit après la ligne en cours, puis s'arrête",
                               "STOP on its way: the Marlin board reads it after the line in hand, then halts")));
  }

  if (key == "$I") {
    queue_command({"M115"}, Completion::of(Completions::Version));
  } else if (key == "$$") {
    settings_read_.clear();
    queue_command({"M503"}, Completion::of(Completions::Settings));
  } else if (key == "$#") {
    queue_command({"M114"}, Completion::of(Completions::Offsets));
  } else if (key == "$G") {
    // Needs no line from the board, yet goes through the queue so that its answer follows those of
    // earlier lines.
    queue_command({}, Completion::of(Completions::Modal));
  } else if (key == "$X") {
    if (stopped_) {
      queue_command({"M999"}, Completion::of(Completions::Ack));
      commands_.back().clears_stop = true;
    } else {
      queue_command({}, Completion::of(Completions::Ack));
    }
  } else if (key == "$H") {
    // Z is homed on its own line before X and Y; the M114 then has the board report where it
    // ended.
    queue_command({"G28 Z", "G28 X Y", "M114"}, Completion::of(Completions::Ack));
  } else if (key == "$HX" || key == "$HY" || key == "$HZ") {
    queue_command({fmt::format("G28 {}", key[2]), "M114"}, Completion::of(Completions::Ack));
  } else if (key == "$F" || key == "$C" || key == "$ES" || key == "$SLP" || key == "$SD/LIST") {
    refuse(unknown_dollar_command(text));
  } else if (key.starts_with("$J=")) {
    jog(text);
  } else if (key.size() >= 4 && key.starts_with("$RST")) {
    refuse(std::string(
        i18n::text("Marlin n'a pas de remise à zéro des réglages par Vemro : envoyez M502 puis M500 à la console",
                   "Marlin settings cannot be reset by Vemro: send M502 then M500 from the console")));
  } else if (key.starts_with('$')) {
    setting_write(text);
  } else {
    gcode_line(text);
  }
  // Commands without lines, such as refusals, can be answered now if nothing is ahead of them.
  complete_commands();
}

void MarlinBridge::setting_write(std::string_view text) {
  const auto write = parse_setting_write(text);
  if (!write) return refuse(unknown_dollar_command(text));
  auto line = settings_to_firmware(write->first, write->second);
  if (!line) {
    return refuse(
        i18n::format("réglage ${} sans équivalent dans Marlin", "setting ${} has no Marlin equivalent", write->first));
  }
  // M500 keeps the value in the board's memory.
  queue_command({std::move(*line), "M500"}, Completion::of(Completions::Ack));
}

// Turns a jog into lines that switch units and distance mode only for its own move, then restore
// what modal_ holds, so modal_ is not changed. With the board in G21 and G90, a relative jog in
// inches gives G20, G91, G1, G90, G21, M400, M114.
void MarlinBridge::jog(std::string_view text) {
  const auto jog = parse_jog(text);
  if (!jog) return refuse(i18n::format("déplacement manuel illisible : {}", "unreadable jog command: {}", text));
  std::vector<std::string> lines;
  // True when the jog's unit differs from the current one: inches while metric, or millimetres
  // while not.
  const bool unit_switch = jog->inches == modal_.metric;
  if (unit_switch) lines.emplace_back(jog->inches ? "G20" : "G21");
  if (jog->machine_coordinates) {
    // Not written to the board as it stands: queue_command puts a position report before it, from
    // which the logical move is worked out.
    lines.push_back(fmt::format("G53 {}G1 {}", jog->inches ? "G20 " : "", format_jog_words(*jog)));
  } else {
    lines.emplace_back(jog->relative ? "G91" : "G90");
    lines.push_back("G1 " + format_jog_words(*jog));
    lines.emplace_back(modal_.absolute ? "G90" : "G91");
  }
  if (unit_switch) lines.emplace_back(jog->inches ? "G21" : "G20");
  // Marlin acknowledges a move once planned; with M400 the jog is answered only after the motion
  // has ended.
  lines.emplace_back("M400");
  lines.emplace_back("M114");
  queue_command(std::move(lines), Completion::of(Completions::Ack));
  // Marks the command just queued, so that cancel_jog can find it; no other command may be queued
  // in between.
  commands_.back().jog = true;
}

}  // namespace vemro::bridge
