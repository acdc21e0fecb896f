// What the driver writes to a Duet link: real-time bytes, GRBL lines and
// file frames turned into urgent requests, queued commands or answers
// given at once.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "bridge/translation.hpp"
#include "duet/duet_bridge.hpp"
#include "gcode/gcode_text.hpp"
#include "gcode/gcode_words.hpp"
#include "i18n/text.hpp"

namespace vemro::duet {

namespace {

bool has_word(const std::vector<gcode::Word>& words, char32_t letter, std::uint32_t code, std::uint32_t sub) {
  return std::ranges::any_of(words, [&](const gcode::Word& w) { return w.is(letter, code, sub); });
}

std::string upper_ascii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return upper;
}

std::string jog_code(const bridge::JogRequest& jog, bool modal_metric) {
  std::string code = "M120\n";
  code += jog.inches ? "G20\n" : "G21\n";
  const std::string words = bridge::format_jog_words(jog);
  if (jog.machine_coordinates) {
    code += "G53 G1 " + words + "\n";
  } else {
    code += jog.relative ? "G91\n" : "G90\n";
    code += "G1 " + words + "\n";
  }
  code += modal_metric ? "G21\n" : "G20\n";
  code += "M121";
  return code;
}

}  // namespace

void DuetBridge::write(std::string_view bytes, std::uint64_t now_ms) {
  now_ = std::max(now_, now_ms);
  for (bridge::StreamItem& item : bridge::split_outgoing(splitter_, bytes)) {
    if (const auto* byte = item.as<bridge::StreamItem::RealTime>()) {
      handle_real_time(byte->byte);
    } else if (const auto* line = item.as<bridge::StreamItem::Line>()) {
      handle_line(line->text);
    } else if (auto* file = std::get_if<bridge::StreamItem::File>(&item.kind)) {
      // A job's file may be large: it is moved, not copied.
      queue_.push_back({DuetQueued::Upload{std::move(file->name), std::move(file->content)}});
    }
  }
  pump();
}

std::uint64_t DuetBridge::urgent(std::string_view code) {
  return push_request(DuetRoute::Urgent, gcode_request(code), DuetRequestKind::Urgent);
}

void DuetBridge::send_hold_code(HoldCode code) {
  hold_codes_.push_back(code);
  if (!hold_code_in_flight_) send_next_hold_code();
}

void DuetBridge::send_next_hold_code() {
  // One the board refused goes first, once it is due (pump_commands).
  hold_code_in_flight_ = !hold_codes_.empty() && !hold_retry_at_;
  if (!hold_code_in_flight_) return;
  const HoldCode next = hold_codes_.front();
  hold_codes_.pop_front();
  PendingRequest& pending = pending_[urgent(next.code)];
  pending.hold_code = true;
  pending.resume = next.resume;
  pending.code = next.code;
}

void DuetBridge::queue_lines(std::vector<std::string> lines) {
  queue_.push_back({DuetQueued::Lines{std::move(lines)}});
}

void DuetBridge::queue_error(std::string text) { queue_lines({"error:" + text}); }

void DuetBridge::handle_real_time(unsigned char byte) {
  const DuetStatus status = board_.status;
  switch (byte) {
    case 0x18: reset(); return;
    case 0x85: cancel_jog(); return;
    case '!':
      if (status == DuetStatus::Resuming || status == DuetStatus::Processing || job_path_) {
        send_hold_code({"M25", false});
        hold_sent_ = true;
      }
      return;
    case '~':
      // A hold sent and not shown yet by a "state" answer is a hold all
      // the same: its resume follows it.
      if (status == DuetStatus::Pausing || status == DuetStatus::Paused || hold_sent_) {
        send_hold_code({"M24", true});
        hold_sent_ = false;
        resume_sent_ = true;
        resume_answered_at_.reset();
      }
      return;
    case '?':
      if (auto report = status_report()) emit_line(*report);
      return;
    case 0x90:
    case 0x91:
    case 0x92:
    case 0x93:
    case 0x94:
      if (byte == 0x90) feed_override_ = 100;
      if (byte == 0x91 || byte == 0x93)
        feed_override_ = std::min<std::uint32_t>(feed_override_ + (byte == 0x91 ? 10 : 1), 200);
      if (byte == 0x92 || byte == 0x94) {
        const std::uint32_t step = byte == 0x92 ? 10 : 1;
        feed_override_ = std::max<std::uint32_t>(feed_override_ > step ? feed_override_ - step : 0, 10);
      }
      urgent(fmt::format("M220 S{}", feed_override_));
      return;
    case 0xA0:
    case 0xA1: toggle_coolant(byte); return;
    default: break;
  }
  const bool other_override = (byte >= 0x95 && byte <= 0x97) || (byte >= 0x99 && byte <= 0x9E);
  if (other_override && !std::exchange(override_notice_given_, true)) {
    emit_line(fmt::format("[MSG:{}]", i18n::text("la carte Duet ne corrige que l'avance (M220) : corrections des "
                                                 "rapides et de la broche sans effet",
                                                 "the Duet board only overrides the feed rate (M220): rapid and "
                                                 "spindle overrides have no effect")));
  }
}

void DuetBridge::toggle_coolant(unsigned char byte) {
  const bool flood = byte == 0xA0 ? !modal_.flood : modal_.flood;
  const bool mist = byte == 0xA0 ? modal_.mist : !modal_.mist;
  std::string code = "M9";
  if (flood) code += "\nM8";
  if (mist) code += "\nM7";
  bridge::apply_line_to_modal(modal_, "M9");
  if (flood) bridge::apply_line_to_modal(modal_, "M8");
  if (mist) bridge::apply_line_to_modal(modal_, "M7");
  queue_.push_back({DuetQueued::QuietGcode{std::move(code)}});
}

// Whether the machine may be moving although the last state answer said
// otherwise: a command is out, or one went out after that answer's request.
bool DuetBridge::board_may_move() const {
  return command_busy_ || stop_pending_ || (command_sent_ && last_command_at_ >= state_time_);
}

void DuetBridge::drop_queue() {
  queue_.clear();
  // Replies about the dropped head are recognised by their id and ignored.
  command_phase_ = CommandPhase::Idle;
  head_request_.reset();
  room_wait_since_.reset();
  room_retry_.reset();
}

void DuetBridge::reset() {
  // A resume gone since the last state answer may have set the file running
  // again, which the M0 that cancels a paused file would leave running.
  const bool resume_gone =
      resume_sent_ && std::none_of(hold_codes_.begin(), hold_codes_.end(), [](const HoldCode& c) { return c.resume; });
  drop_queue();
  resume_sent_ = false;
  hold_sent_ = false;
  hold_codes_.clear();
  const bool paused = (board_.status == DuetStatus::Pausing || board_.status == DuetStatus::Paused) && !resume_gone;
  if (paused && job_path_) {
    stop_requested_ = true;
    urgent("M0");
    return;
  }
  if (job_path_ && !job_seen_running_) {
    // The file may have started since the last answer: pause it, then
    // cancel it, and greet once the board says it is idle.
    urgent("M25\nM0");
    job_path_.reset();
    greet_after_idle_since_ = now_;
    return;
  }
  if (board_.status == DuetStatus::Idle && !job_path_ && board_.spindle_speed == 0 && !board_may_move()) {
    emit_line(greeting());
    return;
  }
  emergency_stop();
}

// GRBL's jog cancel. A board cannot drop a move it has taken, short of its
// emergency stop: a jog it may be making is ended so, with the alarm and
// the restart that follow. A jog not sent yet is only dropped, answered
// "ok" in its turn as GRBL answers the jogs it flushes; a jog whose reply
// is being fetched has ended already.
void DuetBridge::cancel_jog() {
  const auto is_jog = [](const DuetQueued& entry) {
    const auto* gcode = std::get_if<DuetQueued::Gcode>(&entry.kind);
    return gcode != nullptr && gcode->jog;
  };
  const bool head_taken = command_phase_ == CommandPhase::Sent || command_phase_ == CommandPhase::Accepted;
  if (!queue_.empty() && is_jog(queue_.front()) && head_taken) {
    drop_queue();
    emit_line(fmt::format("[MSG:{}]", i18n::text("déplacement manuel arrêté par l'arrêt d'urgence de la carte Duet, "
                                                 "seul moyen de l'interrompre (M112) ; elle redémarre",
                                                 "jog stopped by the Duet board's emergency stop, its only way to "
                                                 "end a move (M112); the board restarts")));
    emergency_stop();
    return;
  }
  const bool head_busy = command_phase_ != CommandPhase::Idle;
  for (auto entry = queue_.begin(); entry != queue_.end(); ++entry) {
    if (is_jog(*entry) && !(head_busy && entry == queue_.begin())) entry->kind = DuetQueued::Lines{{"ok"}};
  }
}

void DuetBridge::emergency_stop() {
  stop_pending_ = true;
  stop_in_flight_ = false;
  stop_needs_login_ = false;
  stop_failure_reported_ = false;
  stop_halted_ = false;
  stop_on_its_way_told_ = false;
  stop_due_at_ = 0;
  stop_session_key_ = session_key_;
  // Held codes not sent yet are moot, and a refused one must not follow
  // the restart.
  hold_codes_.clear();
  hold_retry_at_.reset();
  // M112 stops the spindle with everything else: a last report once the
  // board has halted says so, rather than leave the spindle shown turning.
  halt_report_.reset();
  if (board_.spindle_speed != 0 && status_report()) {
    const DuetBoardModel live = board_;
    board_.status = DuetStatus::Halted;
    board_.spindle_speed = 0;
    halt_report_ = format_status_report();
    board_ = live;
  }
  send_emergency_stop();
  job_path_.reset();
  stop_requested_ = false;
  greet_after_idle_since_.reset();
  // The board restarts after M999: log in again once it is back.
  connect_time_ = now_;
  session_key_.reset();
  greeted_ = false;
  connected_ = false;
  model_seen_ = false;
}

void DuetBridge::stop_taken() {
  stop_halted_ = true;
  stop_due_at_ = 0;
  if (!std::exchange(alarm_reported_, true)) emit_line("ALARM:63");
  if (halt_report_) emit_line(*std::exchange(halt_report_, std::nullopt));
}

void DuetBridge::stop_not_taken() {
  if (stop_halted_ || std::exchange(stop_on_its_way_told_, true)) return;
  emit_line("[STOP:ON ITS WAY]");
}

void DuetBridge::handle_line(const std::string& line) {
  const std::string upper = upper_ascii(line);
  if (upper == "$HX" || upper == "$HY" || upper == "$HZ") {
    queue_.push_back({DuetQueued::Gcode{fmt::format("G28 {}", upper[2]), true, false}});
  } else if (upper == "$I") {
    queue_.push_back({DuetQueued::BuildReport{}});
  } else if (upper == "$$") {
    queue_lines({"ok"});
  } else if (upper == "$#") {
    queue_.push_back({DuetQueued::OffsetsReport{}});
  } else if (upper == "$G") {
    queue_.push_back({DuetQueued::ModalReport{}});
  } else if (upper == "$X") {
    if (board_.status == DuetStatus::Halted) {
      queue_.push_back({DuetQueued::Gcode{"M999", false, false}});
    } else {
      queue_lines({"ok"});
    }
  } else if (upper == "$H") {
    queue_.push_back({DuetQueued::Gcode{"G28", true, false}});
  } else if (upper.starts_with("$J=")) {
    if (auto jog = bridge::parse_jog(line)) {
      queue_.push_back({DuetQueued::Gcode{jog_code(*jog, modal_.metric), true, false, true}});
    } else {
      queue_error(i18n::format("déplacement manuel illisible : {}", "unreadable jog command: {}", line));
    }
  } else if (upper.starts_with("$")) {
    queue_error(i18n::format("la carte Duet ne connaît pas la commande {} (réglages : config.g sur la carte)",
                             "the Duet board does not know the command {} (settings: config.g on the board)", line));
  } else if (upper.starts_with("M292")) {
    urgent(upper);
    emit_line("ok");
  } else {
    handle_gcode_line(line);
  }
}

void DuetBridge::handle_gcode_line(const std::string& line) {
  std::string text = gcode::strip_comments(line);
  const std::vector<gcode::Word> words = gcode::parse_words(text).value_or(std::vector<gcode::Word>{});
  const bool dwell_zero = has_word(words, 'G', 4, 0) && std::ranges::any_of(words, [](const gcode::Word& w) {
                            return w.letter == 'P' && w.value == 0;
                          });
  if (dwell_zero) {
    queue_.push_back({DuetQueued::Gcode{"M400", true, false}});
    return;
  }
  if (has_word(words, 'G', 43, 1)) {
    queue_error(i18n::text_string("la carte Duet n'a pas de correction de longueur d'outil dynamique (G43.1)",
                                  "the Duet board has no dynamic tool length offset (G43.1)"));
    return;
  }
  if (has_word(words, 'G', 49, 0)) {
    queue_lines({"ok"});
    return;
  }
  const bool resume = has_word(words, 'M', 24, 0);
  if (resume) {
    // The file goes on: an end seen before a "state" shows it running is
    // its end, not a cancel.
    job_held_seen_ = false;
    hold_sent_ = false;
  }
  bridge::apply_line_to_modal(modal_, text);
  const bool probe = std::ranges::any_of(words, [](const gcode::Word& w) { return w.letter == 'G' && w.code() == 38; });
  const bool wait_idle =
      probe || has_word(words, 'G', 28, 0) || has_word(words, 'M', 400, 0) || has_word(words, 'G', 4, 0);
  queue_.push_back({DuetQueued::Gcode{text.empty() ? line : std::move(text), wait_idle, probe, false, resume}});
}

void DuetBridge::write_local_answer(const DuetQueued& entry) {
  if (const auto* lines = std::get_if<DuetQueued::Lines>(&entry.kind)) {
    for (const std::string& line : lines->lines) emit_line(line);
    return;
  }
  if (std::holds_alternative<DuetQueued::OffsetsReport>(entry.kind)) {
    for (std::size_t n = 0; n < board_.workplace_offsets.size(); ++n) {
      const auto& offset = board_.workplace_offsets[n];
      emit_line(fmt::format("[G{}:{},{},{}]", 54 + n, gcode::format_number(offset[0]), gcode::format_number(offset[1]),
                            gcode::format_number(offset[2])));
    }
    emit_line("[G92:0,0,0]");
    emit_line("[TLO:0]");
  } else if (std::holds_alternative<DuetQueued::ModalReport>(entry.kind)) {
    gcode::ModalState modal = modal_;
    modal.work_system = static_cast<std::uint8_t>(board_.workplace_number + 1);
    emit_line(bridge::format_modal_report(modal));
  } else if (std::holds_alternative<DuetQueued::BuildReport>(entry.kind)) {
    emit_line(fmt::format("[VER:RepRapFirmware {}:{}]", board_.firmware_version.value_or("3"), board_type_));
  } else {
    // A command entry answered here would be a fault; answer it like one
    // that succeeded rather than leave the driver waiting.
  }
  emit_line("ok");
}

std::optional<std::string> DuetBridge::status_report() const {
  if (!model_seen_ || now_ - std::min(now_, model_time_) > kModelFreshMs || !greeted_) return std::nullopt;
  return format_status_report();
}

std::string DuetBridge::format_status_report() const {
  bridge::StatusFields fields;
  const bool held = board_.status == DuetStatus::Pausing || board_.status == DuetStatus::Paused;
  const bool position_rewound = !board_.job_file_name || job_end_id_ > paused_state_id_;
  fields.state = std::string(held && resume_sent_                                       ? "Run"
                             : board_.status == DuetStatus::Paused && !position_rewound ? "Hold:1"
                                                                                        : grbl_state_of(board_.status));
  if (board_.job_file_name) {
    const std::string left =
        board_.job_time_left ? gcode::format_number(std::max(*board_.job_time_left, 0.0)) : std::string();
    fields.extra_fields.push_back(fmt::format("DJ:{},{},{}", board_.job_file_position, board_.job_file_size, left));
  }
  fields.machine_position = board_.machine_xyz();
  // The board's user position is the end of the last move queued: during
  // a move, machine minus user is not the offset. The workplace's row is.
  fields.work_offset = board_.workplace_offsets[board_.workplace_number];
  fields.spindle_speed = board_.spindle_speed;
  const double percent = std::round(board_.speed_factor * 100);
  fields.feed_override = static_cast<std::uint32_t>(std::clamp(
      std::isnan(percent) ? 0.0 : percent, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max())));
  fields.flood = modal_.flood;
  fields.mist = modal_.mist;
  fields.spindle_direction = board_.spindle_speed == 0 ? 0 : board_.spindle_reverse ? 2 : 1;
  return bridge::format_status_report(fields);
}

}  // namespace vemro::duet
