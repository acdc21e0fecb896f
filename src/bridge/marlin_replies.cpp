// The board's replies read, the periodic work, and the GRBL answers that
// complete each command.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "base/utf8.hpp"
#include "bridge/marlin_bridge.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::bridge {

namespace {

// A board that never ends its line must not grow the buffer without limit.
constexpr std::size_t kMaxReplyLine = 64 * 1024;
constexpr std::uint64_t kSyncQuietMs = 150;
constexpr std::uint64_t kPollMs = 1000;
// A reported position this far from a probing target means contact.
constexpr double kContactTolerance = 0.005;

std::string lower(std::string_view text) {
  std::string copy(text);
  for (char& c : copy) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return copy;
}

std::optional<double> axis_value(std::string_view text, std::string_view label) {
  const std::size_t at = text.find(label);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + label.size());
  const std::size_t end = rest.find_first_not_of("0123456789+-.");
  return base::read_float(rest.substr(0, end));
}

struct ParsedAxes {
  std::optional<double> x, y, z;
};

// "X:10.00 Y:20.00 Z:5.00": each label's first occurrence and the number
// right after it.
ParsedAxes parse_axes(std::string_view text) {
  return {axis_value(text, "X:"), axis_value(text, "Y:"), axis_value(text, "Z:")};
}

// The X, Y and Z axes' steps from the counts of a position report. A
// CoreXY board counts its motors' steps instead: A = X + Y, B = X - Y.
std::optional<std::array<double, 3>> axis_steps(std::string_view counts) {
  const ParsedAxes cartesian = parse_axes(counts);
  if (cartesian.x && cartesian.y) return std::array<double, 3>{*cartesian.x, *cartesian.y, cartesian.z.value_or(0)};
  const auto a = axis_value(counts, "A:");
  const auto b = axis_value(counts, "B:");
  if (a && b) return std::array<double, 3>{(*a + *b) / 2, (*a - *b) / 2, cartesian.z.value_or(0)};
  return std::nullopt;
}

unsigned work_system_number(std::uint8_t work_system) {
  if (work_system <= 1) return 54;
  if (work_system >= 6) return 59;
  return 53u + work_system;
}

}  // namespace

void MarlinBridge::push_reply(std::string_view text) {
  reply_text_.append(text);
  reply_text_.append("\r\n");
}

std::string MarlinBridge::take_replies() { return std::exchange(reply_text_, {}); }

void MarlinBridge::accessories_stopped() {
  modal_.spindle = 0;
  modal_.flood = false;
  modal_.mist = false;
  board_accessories_ = {};
}

void MarlinBridge::drop_pending() {
  queued_.clear();
  commands_.clear();
  resend_queue_.clear();
  in_flight_.clear();
  resend_requested_ = false;
  resync_pending_ = false;
  hold_sync_left_ = 0;
}

void MarlinBridge::feed_reply(std::string_view bytes, std::uint64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  for (const char c : bytes) {
    if (c == '\r') continue;
    if (c != '\n') {
      if (reply_line_.size() < kMaxReplyLine) reply_line_.push_back(c);
      continue;
    }
    std::string text;
    base::append_utf8_lossy(reply_line_, text);
    reply_line_.clear();
    const std::string_view line = i18n::trim(text);
    if (line.empty()) continue;
    last_reply_ms_ = now_ms_;
    received_line(line);
  }
  send_next_line();
}

void MarlinBridge::received_line(std::string_view line) {
  if (line == "ok" || line.starts_with("ok ")) return acknowledge();
  if (line == "start") return board_restarted();
  if ((line.starts_with("Resend:") || line.starts_with("rs ")) && resend_request(line)) return;
  if (line.starts_with("echo:busy") || line.starts_with("busy:")) {
    last_busy_ms_ = now_ms_;
    return;
  }
  if (line == "wait") return;
  if (line.starts_with("X:")) return position_report(line);
  if (line.starts_with("FIRMWARE_NAME:")) {
    std::string_view name = line.substr(14);
    name = name.substr(0, name.find(" SOURCE_CODE_URL"));
    name = name.substr(0, name.find(" ("));
    firmware_name_ = std::string(i18n::trim(name));
    return;
  }
  if (line.starts_with("Cap:")) return capability(i18n::trim(line.substr(4)));
  if (line.starts_with("SD printing byte") || line == "Not SD printing") return card_status(line);
  if (line.starts_with("!!") || line.find("Printer halted") != std::string_view::npos ||
      line.find("kill()") != std::string_view::npos) {
    return board_halted();
  }
  if (line.starts_with("Error:")) return board_error(line.substr(6));
  if (line.starts_with("echo:Unknown command:")) {
    if (!in_flight_.empty() && in_flight_.front().written) {
      in_flight_.front().unknown = true;
      // A board without a spindle or coolant has nothing to stop: its M5
      // or M9 goes as nothing, as GRBL takes it, and tells the build.
      const std::string_view command = command_word(in_flight_.front());
      if (command == "M5" || command == "M9") return;
    }
    std::string_view command = i18n::trim(line.substr(21));
    while (command.starts_with('"')) command.remove_prefix(1);
    while (command.ends_with('"')) command.remove_suffix(1);
    record_error(i18n::format("commande inconnue de Marlin : {}", "command unknown to Marlin: {}", command));
    // Nothing of that line ran: the rest of the driver's line must not
    // either ("G55 G0 X0" would move in the wrong coordinate system), and
    // the modes are what the board ran ("G20" refused leaves millimetres).
    // The translator's own commands (a reset's "M5", "M9", "M400", "M114"
    // on a board without spindle) go on.
    const Command* failed = front_command();
    if (failed && (failed->completion.kind == Completions::Ack || failed->completion.kind == Completions::Probe)) {
      take_back_modes(failed->id);
      drop_queued_lines({failed->id});
    }
    return;
  }
  other_line(line);
}

void MarlinBridge::board_restarted() {
  // The board starts from nothing: its position counts from zero where it
  // stands, its G92 offsets and modes are back to their start values.
  position_.reset();
  step_counts_.reset();
  modal_ = gcode::ModalState{};
  drop_pending();
  resend_count_ = 0;
  autoreport_on_ = false;
  started_ = false;
  greeted_ = false;
  halted_ = false;
  stop_on_its_way_ = false;
  stopped_ = false;
  halt_reported_ = false;
  hold_ = false;
  motion_unsynced_ = false;
  planner_clock_.emptied();
  accessories_stopped();
  // At once, not at the next tick: a line the driver writes meanwhile
  // would go numbered from the count before the restart, which the board
  // answers with a resend of lines from that old count.
  start_handshake();
}

void MarlinBridge::start_handshake() {
  started_ = true;
  next_line_number_ = 0;
  history_.clear();
  resend_queue_.clear();
  resend_requested_ = false;
  resync_pending_ = false;
  // The greeting waits for what the board is built with: its capabilities
  // (M115), and whether it knows M5 and M9, which leave it as the modes
  // start, spindle and coolant off. A build without a cutter or coolant
  // answers them "Unknown command". A board running a job of its own card
  // (M27) is asked neither: they would stop its spindle mid-cut.
  emergency_parser_ = false;
  cutter_.reset();
  coolant_.reset();
  handshake_id_ = queue_command({"M110 N0", "M115", "M27", "M5", "M9"}, Completion::of(Completions::Greeting));
}

void MarlinBridge::capability(std::string_view cap) {
  if (cap == "AUTOREPORT_POS:1") autoreport_capable_ = true;
  if (cap.starts_with("EMERGENCY_PARSER:")) emergency_parser_ = cap.ends_with(":1");
}

void MarlinBridge::card_status(std::string_view line) {
  const Command* command = front_command();
  if (!command || command->id != handshake_id_) return other_line(line);
  // Its build is then learned from the first M5 or M9 it answers
  // "Unknown command" (learn_build).
  if (line.starts_with("SD printing")) drop_queued_lines({handshake_id_});
}

std::string_view MarlinBridge::command_text(const SentLine& line) {
  const std::string_view text = line.text;
  return line.numbered ? text.substr(std::min(text.find(' ') + 1, text.size())) : text;
}

std::string_view MarlinBridge::command_word(const SentLine& line) {
  const std::string_view text = command_text(line);
  return text.substr(0, text.find(' '));
}

void MarlinBridge::learn_build(const SentLine& line) {
  const std::string_view command = command_word(line);
  if (command == "M3" || command == "M4" || command == "M5") cutter_ = !line.unknown;
  if (command == "M7" || command == "M8" || command == "M9") coolant_ = !line.unknown;
}

machine::BoardBuild MarlinBridge::board_build() const {
  return {.stop_in_turn = started_ && greeted_ && !emergency_parser_,
          .no_cutter = cutter_ == false,
          .no_coolant = coolant_ == false};
}

void MarlinBridge::board_halted() {
  drop_pending();
  planner_clock_.emptied();
  halted_ = true;
  stop_on_its_way_ = false;
  accessories_stopped();
  motion_unsynced_ = false;
  if (!halt_reported_) {
    halt_reported_ = true;
    push_reply("ALARM:60");
  }
}

void MarlinBridge::board_error(std::string_view text) {
  const std::string folded = lower(text);
  // The resend that follows repairs these.
  if (folded.find("checksum") != std::string::npos || folded.find("line number") != std::string::npos) return;
  if (folded.find("stopped") != std::string::npos || folded.find("m999") != std::string::npos) {
    stopped_ = true;
    push_reply("ALARM:61");
    return;
  }
  record_error(std::string(i18n::trim(text)));
}

void MarlinBridge::record_error(std::string text) {
  if (Command* command = front_command()) {
    if (!command->error) command->error = std::move(text);
    return;
  }
  push_reply(fmt::format("[MSG:ERR: {}]", text));
}

void MarlinBridge::position_report(std::string_view line) {
  const std::size_t count = line.find("Count");
  const ParsedAxes reported = parse_axes(line.substr(0, count));
  if (!reported.x || !reported.y) return;
  position_ = Axes{*reported.x, *reported.y, reported.z.value_or(0)};
  // The auto-report tells where the machine is; the answer to M114, where
  // its last planned move ends.
  if (in_flight_.empty() || command_word(in_flight_.front()) != "M114") planner_clock_.reported(*position_, now_ms_);
  const auto steps = count == std::string_view::npos ? std::nullopt : axis_steps(line.substr(count));
  if (steps) step_counts_ = *steps;
  note_machine_offset(*position_, steps);
  // A probe is judged only by a position taken once its move has ended.
  if (Command* command = front_command();
      command && command->completion.kind == Completions::Probe && command->unacknowledged == 1) {
    command->position_seen = true;
  }
}

void MarlinBridge::other_line(std::string_view line) {
  if (const Command* command = front_command()) {
    if (command->completion.kind == Completions::Settings) {
      settings_from_firmware(line, settings_read_);
      return;
    }
    if (command->completion.kind == Completions::Version) return;
  }
  if (line.starts_with("T:")) return;
  if (line.starts_with("echo:")) line.remove_prefix(5);
  line = i18n::trim(line);
  if (!line.empty()) push_reply(fmt::format("[MSG:{}]", line));
}

MarlinBridge::Command* MarlinBridge::front_command() {
  if (in_flight_.empty() || in_flight_.front().id == 0 || !in_flight_.front().written) return nullptr;
  return command_by_id(in_flight_.front().id);
}

void MarlinBridge::tick(std::uint64_t now_ms) {
  now_ms_ = std::max(now_ms_, now_ms);
  if (halted_ || stop_on_its_way_) return;
  if (!started_) start_handshake();
  watch_unanswered_line();
  if (greeted_ && in_flight_.empty() && queued_.empty() && resend_queue_.empty() && commands_.empty()) {
    // The moves are waited for (M400) only once the driver has stayed
    // quiet since its last line and since the last answer it was given: a
    // job sends its next line as soon as its last is answered, and an M400
    // between two of its moves would drain the planner, the machine
    // stopping at every joint.
    if (motion_unsynced_ && now_ms_ - std::max(last_line_ms_, last_answer_ms_) >= kSyncQuietMs) {
      queue_command({"M400", "M114"}, Completion::of(Completions::Silent));
    } else if (!autoreport_on_ && now_ms_ - last_poll_ms_ >= kPollMs) {
      last_poll_ms_ = now_ms_;
      queue_command({"M114"}, Completion::of(Completions::Silent));
    }
  }
  send_next_line();
}

void MarlinBridge::watch_unanswered_line() {
  if (in_flight_.empty()) return;
  SentLine& line = in_flight_.front();
  if (line.unanswered_reported || now_ms_ - std::max(line.sent_ms, last_busy_ms_) < kUnansweredLineMs) return;
  // No answer is given up: the board may yet answer, and a line sent
  // again could run twice.
  line.unanswered_reported = true;
  unanswered_position_ = position_;
  const std::uint64_t seconds = kUnansweredLineMs / 1000;
  push_reply(fmt::format(
      "[MSG:{}]",
      i18n::format("Marlin n'a pas répondu à la ligne « {} » depuis {} s et ne se dit pas occupé : son « ok » s'est "
                   "peut-être perdu sur la liaison. Le travail l'attend : appuyez sur ARRÊT, ou sur le bouton de "
                   "remise à zéro de la carte",
                   "Marlin has not answered the line “{}” for {} s and does not say it is busy: its “ok” may have "
                   "been lost on the line. The job waits for it: press STOP, or the board's reset button",
                   line.text, seconds)));
}

void MarlinBridge::complete_commands() {
  while (!commands_.empty() && commands_.front().unacknowledged == 0) {
    const Command command = std::move(commands_.front());
    commands_.pop_front();
    last_answer_ms_ = now_ms_;
    if (command.syncs) motion_unsynced_ = false;
    if (!command.error) board_accessories_ = command.after;
    answer(command);
    if (command.clears_stop && !command.error) stopped_ = false;
  }
}

std::pair<MarlinBridge::Axes, MarlinBridge::Axes> MarlinBridge::positions() const {
  const Axes reported = position_.value_or(Axes{});
  const auto machine = step_counts_ ? machine_from_steps(*step_counts_) : std::nullopt;
  return {reported, machine.value_or(reported)};
}

void MarlinBridge::answer(const Command& command) {
  const std::string firmware = firmware_name_.value_or("Marlin");
  const auto [reported, machine] = positions();
  const Axes offset{machine[0] - reported[0], machine[1] - reported[1], machine[2] - reported[2]};
  switch (command.completion.kind) {
    case Completions::Ack: push_reply(command.error ? "error:" + *command.error : "ok"); return;
    case Completions::Silent: return;
    case Completions::Version:
      push_reply(fmt::format("[VER:{}:]", firmware));
      push_reply("ok");
      if (autoreport_capable_ && !autoreport_on_) {
        autoreport_on_ = true;
        queue_command({"M154 S1"}, Completion::of(Completions::Silent));
      }
      return;
    case Completions::Settings:
      settings_ = std::move(settings_read_);
      settings_read_.clear();
      for (const auto& [number, value] : settings_) push_reply(fmt::format("${}={}", number, value));
      push_reply("ok");
      return;
    case Completions::Offsets:
      push_reply(fmt::format("[G{}:{}]", work_system_number(modal_.work_system), format_position(offset)));
      push_reply("[G92:0,0,0]");
      push_reply("[TLO:0]");
      push_reply("ok");
      return;
    case Completions::Modal:
      push_reply(format_modal_report(modal_));
      push_reply("ok");
      return;
    case Completions::Probe: {
      // Contact only when a position taken after the move lies short of
      // the target; a value that is not a number proves nothing.
      bool contact = false;
      for (std::size_t axis = 0; axis < 3; ++axis) {
        const auto& target = command.completion.probe_target[axis];
        if (target && std::abs(reported[axis] - *target) >= kContactTolerance) contact = true;
      }
      contact = contact && command.position_seen && !command.error;
      push_reply(fmt::format("[PRB:{}:{}]", format_position(machine), contact ? 1 : 0));
      if (command.error) {
        push_reply("error:" + *command.error);
      } else if (contact) {
        push_reply("ok");
      } else {
        push_reply(fmt::format("error:{}",
                               i18n::text("palpage raté : la sonde n'a rien touché sur la course demandée",
                                          "probing failed: the probe touched nothing within the requested travel")));
      }
      return;
    }
    case Completions::Greeting:
      greeted_ = true;
      push_reply(fmt::format("Grbl 1.1 [{}]", firmware));
      return;
    case Completions::Refusal: push_reply("error:" + command.completion.refusal); return;
  }
}

std::string MarlinBridge::status_report() const {
  const auto any = [&](auto flag) { return std::any_of(commands_.begin(), commands_.end(), flag); };
  const bool jogging = any([](const Command& c) { return c.jog; });
  std::string state;
  if (halted_ || stopped_) {
    state = "Alarm";
  } else if (any([](const Command& c) { return c.homes; })) {
    state = "Home";
  } else if (hold_) {
    state = !in_flight_.empty() || hold_sync_left_ > 0 ? "Hold:1" : "Hold:0";
  } else if (!in_flight_.empty() && in_flight_.front().unanswered_reported && position_ == unanswered_position_) {
    state = "Idle";  // the board stands waiting for a line it has taken
  } else if (any([](const Command& c) { return c.moves; })) {
    state = jogging ? "Jog" : "Run";
  } else if (motion_unsynced_ && !jogging) {
    state = "Run";
  } else {
    state = jogging ? "Jog" : "Idle";
  }
  const auto [reported, machine] = positions();
  StatusFields fields;
  fields.state = state;
  fields.machine_position = machine;
  fields.work_offset = {machine[0] - reported[0], machine[1] - reported[1], machine[2] - reported[2]};
  fields.feed = state != "Idle" && modal_.feed ? *modal_.feed : 0;
  fields.spindle_speed = board_accessories_.spindle != 0 ? board_accessories_.spindle_speed : 0;
  fields.feed_override = feed_override_;
  fields.flood = board_accessories_.flood;
  fields.mist = board_accessories_.mist;
  fields.spindle_direction = board_accessories_.spindle;
  return format_status_report(fields);
}

}  // namespace vemro::bridge
