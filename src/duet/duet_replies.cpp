// The Duet translator's replies: how each answer of the board changes the
// bridge, and the GRBL text it writes for the driver.

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "duet/duet_bridge.hpp"
#include "gcode/gcode_lines.hpp"
#include "gcode/gcode_text.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "json/value.hpp"

namespace vemro::duet {

namespace duet_bridge {

// The result is a view into the given text and must not outlive it. The test ignores surrounding
// blanks but the line comes back with them: "ok\n Error: bad\n" gives " Error: bad".
std::optional<std::string_view> first_error_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = i18n::trim(line);
    if (trimmed.size() >= 5 && trimmed.starts_with("Error")) return line;
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return std::nullopt;
}

// Strips repeated prefixes too, so "Error: Error: bad move" becomes "bad move".
std::string error_text(std::string_view line) {
  line = i18n::trim(line);
  while (line.starts_with("Error:")) line = i18n::trim(line.substr(6));
  return std::string(line);
}

}  // namespace duet_bridge

namespace {

// Matches the bare code only; an M999 with parameters is treated like any other code.
bool is_restart(const DuetQueued& entry) {
  const auto* gcode = std::get_if<DuetQueued::Gcode>(&entry.kind);
  return gcode != nullptr && (gcode->text == "M999" || gcode->text == "m999");
}

std::string unreachable_text(std::string_view error) {
  return i18n::format("carte Duet injoignable : {}", "Duet board unreachable: {}", error);
}

std::string refused_text(std::uint16_t status) {
  return i18n::format("la carte Duet refuse la commande (HTTP {})", "the Duet board refuses the command (HTTP {})",
                      status);
}

}  // namespace

void DuetBridge::emit_line(std::string_view text) {
  output_.append(text);
  output_.append("\r\n");
}

// Entry point for every outcome, including requests that never left. The order matters: the
// request is removed from the pending ones and its route freed first, then refusals and resumes
// are settled, and only then does the failure or answer handler run, which may push new requests.
void DuetBridge::handle_reply(std::uint64_t id, const DuetResult& result, std::uint64_t now_ms) {
  // Time never runs backwards here, even if a caller passes an older stamp.
  now_ = std::max(now_, now_ms);
  const auto found = pending_.find(id);
  // An unknown id, such as a second reply to the same request, changes nothing.
  if (found == pending_.end()) return;
  const PendingRequest request = std::move(found->second);
  pending_.erase(found);
  // Polls and commands have a busy flag each, so one cannot hold up the other; urgent requests set
  // neither free.
  if (request.kind == DuetRequestKind::Model) {
    status_busy_ = false;
  } else if (request.kind != DuetRequestKind::Urgent) {
    command_busy_ = false;
  }
  const auto* answered = std::get_if<DuetAnswered>(&result);
  // HTTP 200 alone does not mean the code was taken: the body can still say there was no room. A
  // refused emergency stop passes on to handle_stop_answer, which has its own retry.
  const bool refused = answered != nullptr && answered->status == 200 && request.kind == DuetRequestKind::Urgent &&
                       !read_gcode_answer(answered->body).taken;
  if (refused && !request.emergency) {
    urgent_refused(request);
    return;
  }
  if (answered != nullptr && answered->status == 200 && request.kind == DuetRequestKind::Urgent) {
    // Lets the next refusal be announced again; until then urgent_refused stays silent after its
    // first notice.
    room_notice_given_ = false;
  }
  // Reached for failures as well as answers, so one lost hold code does not block those behind it.
  if (request.hold_code) send_next_hold_code();
  if (request.resume && resume_sent_) {
    // A resume the board did not take leaves the file held, as the next
    // "state" shows.
    resume_answered_at_ = now_;
    // A failed request or another status cancels the resume; otherwise resume_sent_ stays set
    // until report_state sees a "state" asked for later.
    if (answered == nullptr || answered->status != 200) {
      resume_sent_ = false;
    } else {
      job_held_seen_ = false;  // the file runs again, though no "state" may show it before it ends
    }
  }
  if (const auto* failed = std::get_if<DuetFailed>(&result)) {
    handle_failure(request, id, failed->text);
  } else {
    handle_answer(request, id, std::get<DuetAnswered>(result));
  }
}

// What a failure costs depends on the request: an emergency stop is scheduled again, a poll or
// urgent request may end the session, and a command at the front of the queue is answered with an
// error.
void DuetBridge::handle_failure(const PendingRequest& request, std::uint64_t id, const std::string& text) {
  switch (request.kind) {
    case DuetRequestKind::Model:
    case DuetRequestKind::Urgent:
      if (request.emergency) {
        stop_in_flight_ = false;
        stop_due_at_ = now_ + kStopRetryMs;
        stop_not_taken();
        // Only the first failure in a row is announced; handle_stop_answer clears the flag once
        // the board takes a stop.
        if (!std::exchange(stop_failure_reported_, true)) {
          emit_line(fmt::format("[MSG:ERR: {}]",
                                i18n::format("arrêt d'urgence non reçu par la carte Duet, nouvel essai : {}",
                                             "emergency stop not received by the Duet board, trying again: {}", text)));
        }
      }
      // One failed request does not end the session while a recent model answer shows that the
      // board is alive.
      if (connected_ && (!model_seen_ || now_ - model_time_ > kModelFreshMs)) drop_session();
      return;
    case DuetRequestKind::Connect: return;
    case DuetRequestKind::Reply:
      // The file's end waits for this reply; if it cannot be read, the end is still reported with
      // the errors known so far.
      if (std::exchange(end_report_pending_, false)) report_board_end();
      return;
    default: break;
  }
  // From here on the queue changes, so a failure that does not concern its front entry must stop
  // here.
  if (!about_head(id)) return;
  head_request_.reset();
  if (request.kind == DuetRequestKind::CommandReply && !queue_.empty() && is_restart(queue_.front())) {
    // The board is restarting: its answer is fetched once it answers again.
    command_phase_ = CommandPhase::Accepted;
    phase_time_ = now_;
    return;
  }
  finish_command(unreachable_text(text));
}

// A 401 means the session is gone. Requests that had not run are kept for the next login, while a
// code already accepted must not run twice and is failed instead.
void DuetBridge::handle_unauthorized(const PendingRequest& request, std::uint64_t id) {
  if (connected_) drop_session();
  if (request.emergency) {
    stop_in_flight_ = false;
    stop_needs_login_ = true;
    stop_due_at_ = 0;
    stop_not_taken();
    // Backdating the last attempt by the full delay lets the new login go without waiting. The
    // test keeps the unsigned subtraction from wrapping when now_ is still smaller than the delay.
    connect_time_ = now_ >= kReconnectMs ? now_ - kReconnectMs : 0;
    return;
  }
  if (!about_head(id)) return;
  head_request_.reset();
  switch (request.kind) {
    case DuetRequestKind::Command:
    case DuetRequestKind::Upload:
    case DuetRequestKind::FileInfo:
    case DuetRequestKind::StartFile:
      // Refused before it ran: sent again once logged in.
      command_phase_ = CommandPhase::Idle;
      // The entry was not removed, so it is still at the front when the queue moves again.
      return;
    case DuetRequestKind::CommandReply:
      if (!queue_.empty() && is_restart(queue_.front())) {
        command_phase_ = CommandPhase::Accepted;
        phase_time_ = now_;
        return;
      }
      // The board had taken this code, and only its answer is lost: sending it again could repeat
      // a movement.
      finish_command(refused_text(401));
      return;
    default: return;
  }
}

// Advances the front entry one phase per answer. A code goes from Command to CommandReply; a file
// goes through Upload, FileInfo and StartFile, then is answered like a code.
void DuetBridge::handle_answer(const PendingRequest& request, std::uint64_t id, const DuetAnswered& answer) {
  if (answer.status == 401) {
    handle_unauthorized(request, id);
    return;
  }
  switch (request.kind) {
    case DuetRequestKind::Connect:
      if (auto accepted = accept_connect_reply(answer.body)) {
        // The new session polls from the beginning, and "state" and "move" must both be read again
        // before they count.
        connected_ = true;
        poll_index_ = 0;
        poll_started_ = 0;
        state_status_.reset();
        move_seen_ = false;
        boards_asked_ = false;
        stop_needs_login_ = false;
      } else if (accepted.error().kind == DuetError::PasswordRejected ||
                 accepted.error().kind == DuetError::TooManySessions) {
        // Only these two refusals are shown to the user; other login errors pass silently.
        emit_line(fmt::format("[MSG:ERR: {}]", accepted.error().text()));
      }
      return;
    case DuetRequestKind::Urgent:
      if (request.emergency) handle_stop_answer(answer);
      return;
    case DuetRequestKind::Model:
      if (answer.status == 200) handle_model_answer(request, id, answer.body);
      return;
    case DuetRequestKind::Reply:
      // Lines are written before the end is reported, because an error among them decides whether
      // the file completed or aborted.
      write_board_lines(unread_reply(answer.body, false), false);
      if (std::exchange(end_report_pending_, false)) report_board_end();
      return;
    default: break;
  }
  // The remaining kinds all act on the front entry, so a late answer or an empty queue ends here.
  if (!about_head(id) || queue_.empty()) return;
  DuetQueued& head = queue_.front();
  switch (request.kind) {
    case DuetRequestKind::Command:
      head_request_.reset();
      if (answer.status != 200) {
        finish_command(refused_text(answer.status));
        return;
      }
      if (!read_gcode_answer(answer.body).taken) {
        // A full buffer is not an error: the entry keeps its place and the kind tells which
        // request to repeat.
        wait_for_room(DuetRequestKind::Command);
        return;
      }
      room_wait_since_.reset();
      command_phase_ = CommandPhase::Accepted;
      phase_time_ = now_;
      return;
    case DuetRequestKind::CommandReply: {
      head_request_.reset();
      // Only what came after the text read before can answer the code.
      const std::string fresh = unread_reply(answer.body, true);
      std::optional<std::string> error;
      // The error is taken out first and skipped in the lines written next, since it reaches the
      // driver in the "error:" answer.
      if (auto line = duet_bridge::first_error_line(fresh)) error = duet_bridge::error_text(*line);
      write_board_lines(fresh, true);
      const auto* gcode = std::get_if<DuetQueued::Gcode>(&head.kind);
      if (!error && gcode != nullptr && gcode::line_changes_offsets(gcode->text)) {
        // A report between the "ok" and the next "move" answer would carry
        // the old offsets, and the driver would take them as the new ones.
        command_phase_ = CommandPhase::AwaitingOffsets;
        // Requests are numbered as they are created, so an answer with a lower id was asked for
        // before this code's reply and may still hold the old offsets.
        offsets_move_from_ = next_id_;
        return;
      }
      finish_command(std::move(error));
      return;
    }
    case DuetRequestKind::Upload: {
      const auto* upload = std::get_if<DuetQueued::Upload>(&head.kind);
      if (upload == nullptr) return;
      if (auto parsed = parse_upload_answer(answer.body); !parsed) {
        head_request_.reset();
        finish_command(i18n::format("envoi du fichier à la carte Duet refusé : {}",
                                    "file upload refused by the Duet board: {}", parsed.error().text()));
        return;
      }
      // The file is on the board but not running yet; its information is asked for first, and that
      // answer triggers the start.
      command_phase_ = CommandPhase::FetchingInfo;
      head_request_ = push_request(DuetRoute::Commands, fileinfo_request(upload->name), DuetRequestKind::FileInfo);
      return;
    }
    case DuetRequestKind::FileInfo: {
      const auto* upload = std::get_if<DuetQueued::Upload>(&head.kind);
      if (upload == nullptr) return;
      // The duration is a courtesy: an unreadable answer or a missing time does not stop the file
      // from starting.
      if (auto info = json::parse_value(answer.body); info && info->is_object()) {
        if (const auto time = info->find("simulatedTime"); time != info->end() && time->is_number()) {
          emit_line(fmt::format("[MSG:{}]", i18n::format("durée du fichier simulée par la carte : {} s",
                                                         "file duration simulated by the board: {} s",
                                                         gcode::format_number(time->get<double>()))));
        }
      }
      command_phase_ = CommandPhase::Starting;
      head_request_ = push_request(DuetRoute::Commands, start_file_request(upload->name), DuetRequestKind::StartFile);
      return;
    }
    case DuetRequestKind::StartFile:
      head_request_.reset();
      if (answer.status != 200) {
        finish_command(std::string(
            i18n::text("la carte Duet refuse de lancer le fichier", "the Duet board refuses to start the file")));
        return;
      }
      if (!read_gcode_answer(answer.body).taken) {
        wait_for_room(DuetRequestKind::StartFile);
        return;
      }
      room_wait_since_.reset();
      command_phase_ = CommandPhase::Accepted;
      phase_time_ = now_;
      if (const auto* upload = std::get_if<DuetQueued::Upload>(&head.kind)) {
        // An error left from earlier must not be blamed on this file when it ends.
        last_error_.reset();
        job_held_seen_ = false;
        // Must be spelled as the board spells it, because report_job_end compares it with the file
        // names in the model.
        job_path_ = "0:/gcodes/" + duet_bridge::board_file_name(upload->name);
        job_started_at_ = now_;
        job_seen_running_ = false;
        // finish_command answers an upload entry with "error:" in every case, so a started file
        // becomes an empty code and can get its "ok".
        head.kind = DuetQueued::Gcode{};
      }
      return;
    default: return;
  }
}

// A body the model cannot apply leaves everything as it was, including the freshness time that
// handle_failure relies on.
void DuetBridge::handle_model_answer(const PendingRequest& request, std::uint64_t id, const std::string& body) {
  if (!board_.apply(body)) return;
  model_seen_ = true;
  model_time_ = now_;
  if (request.key == "state") state_id_ = id;
  if (request.key == "move") move_id_ = id;
  if (request.key == "seqs") seqs_id_ = id;
  if (request.key == "job") job_end_id_ = id;
  // Runs on the status from the last "state" answer, since a "job" answer is a separate request.
  if (request.key == "job") report_job_end(request.sent_at);
  if (request.key == "move") move_seen_ = true;
  if (request.key == "state") report_state(request.sent_at);
  // The greeting waits for both answers, in whichever order they come, and for a pending stop to
  // be over.
  if (!greeted_ && state_status_ && move_seen_ && !stop_pending_) {
    greeted_ = true;
    alarm_reported_ = board_.status == DuetStatus::Halted;
    emit_line(greeting());
  }
}

// Every outcome but the last keeps the stop pending: another status or a full buffer sets a time
// for the next try.
void DuetBridge::handle_stop_answer(const DuetAnswered& answer) {
  stop_in_flight_ = false;
  if (answer.status != 200) {
    stop_due_at_ = now_ + kStopRetryMs;
    stop_not_taken();
    return;
  }
  if (!read_gcode_answer(answer.body).taken) {
    // Another client's codes fill the board's buffer: its M112 goes again
    // at once, until a few bytes free up.
    stop_due_at_ = now_ + kStopRoomRetryMs;
    stop_not_taken();
    return;
  }
  stop_failure_reported_ = false;
  // A first accepted stop leads straight to another one; only an answer taken while stop_halted_
  // is set ends the sequence.
  if (!stop_halted_) {
    stop_taken();
    send_emergency_stop();
    return;
  }
  stop_pending_ = false;
}

// Hold codes are retried after a pause because their order matters; other urgent codes are dropped
// with one notice.
void DuetBridge::urgent_refused(const PendingRequest& request) {
  if (request.hold_code) {
    // Kept in order: it goes again before any code queued after it.
    hold_codes_.push_front({request.code, request.resume});
    hold_code_in_flight_ = false;
    hold_retry_at_ = now_ + kRoomRetryMs;
    return;
  }
  // An override or a message box's answer is not worth a late arrival.
  if (std::exchange(room_notice_given_, true)) return;
  emit_line(fmt::format(
      "[MSG:ERR: {}]",
      i18n::text("la mémoire de commandes de la carte Duet est pleine : une correction ou une réponse à un message "
                 "n'est pas partie (les commandes d'un autre client l'occupent)",
                 "the Duet board's command buffer is full: an override or a message answer did not go (another "
                 "client's commands fill it)")));
}

// The board can return text that was already read, so only the part after it is passed on. After
// "a\n", a body of "a\nb\n" gives "b\n".
std::string DuetBridge::unread_reply(std::string_view body, bool same_is_new) {
  std::string_view fresh = body;
  // An identical body is ambiguous. With same_is_new it counts as a fresh answer with the same
  // words and is returned whole; without it the result is empty.
  const bool grown = body.size() > reply_read_.size() || !same_is_new;
  if (!reply_read_.empty() && grown && body.starts_with(reply_read_)) fresh.remove_prefix(reply_read_.size());
  std::string result(fresh);
  reply_read_.assign(body);
  return result;
}

// Blank lines are dropped and the others are wrapped as messages.
void DuetBridge::write_board_lines(std::string_view body, bool skip_errors) {
  while (!body.empty()) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body.remove_prefix(end == std::string_view::npos ? body.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = i18n::trim(line);
    if (line.empty()) continue;
    if (skip_errors && line.starts_with("Error")) continue;
    emit_line(fmt::format("[MSG:{}]", line));
    // Each error replaces the one before, so report_board_end names the last one.
    if (!skip_errors && line.starts_with("Error:")) last_error_ = std::string(i18n::trim(line.substr(6)));
  }
}

// Ends the front entry and gives the driver its answer. The phase and room timers are cleared even
// when the queue is empty, so the next entry starts afresh.
void DuetBridge::finish_command(std::optional<std::string> error) {
  command_phase_ = CommandPhase::Idle;
  head_request_.reset();
  room_wait_since_.reset();
  room_retry_.reset();
  if (queue_.empty()) return;
  const DuetQueued entry = std::move(queue_.front());
  queue_.pop_front();
  // The driver did not ask for a quiet code, so an "ok" here would be counted against one of its
  // own lines.
  if (const auto* quiet = std::get_if<DuetQueued::QuietGcode>(&entry.kind)) {
    (void)quiet;
    if (error) emit_line(fmt::format("[MSG:ERR: {}]", *error));
    return;
  }
  // An entry that is still an upload never started, so it can only end in an error.
  if (std::holds_alternative<DuetQueued::Upload>(entry.kind)) {
    job_path_.reset();
    emit_line(fmt::format("error:{}", error.value_or("")));
    return;
  }
  const auto* gcode = std::get_if<DuetQueued::Gcode>(&entry.kind);
  // The resume flag outlives a successful code until a newer "state" confirms it, and is dropped
  // at once on an error.
  if (gcode != nullptr && gcode->resume && resume_sent_) {
    if (error) {
      resume_sent_ = false;
    } else {
      resume_answered_at_ = now_;
    }
  }
  if (gcode != nullptr && gcode->probe) {
    // The position is the one in the model now, and the last field is 1 for success and 0 for an
    // error. The usual "ok" or "error:" still follows.
    const auto xyz = board_.machine_xyz();
    emit_line(fmt::format("[PRB:{},{},{}:{}]", gcode::format_number(xyz[0]), gcode::format_number(xyz[1]),
                          gcode::format_number(xyz[2]), error ? 0 : 1));
  } else if (error && job_path_ && !job_seen_running_) {
    // A file that failed before it was seen running is forgotten, so no end is reported for it.
    job_path_.reset();
  }
  emit_line(error ? fmt::format("error:{}", *error) : std::string("ok"));
}

// With no version or board type known, this gives "Grbl 1.1 [RepRapFirmware 3 (Duet)]".
std::string DuetBridge::greeting() const {
  return fmt::format("Grbl 1.1 [RepRapFirmware {} ({})]", board_.firmware_version.value_or("3"),
                     board_type_.empty() ? std::string("Duet") : board_type_);
}

// Compares events with the time the request was sent, not with its arrival, because an answer may
// describe the board as it was before them.
void DuetBridge::report_state(std::uint64_t sent_at) {
  state_time_ = sent_at;
  // If the resume was answered at 1000, a "state" sent at 990 proves nothing, while one sent at
  // 1010 settles it.
  if (resume_answered_at_ && sent_at > *resume_answered_at_) {
    resume_sent_ = false;
    resume_answered_at_.reset();
  }
  // Holds the id of the first answer that showed this pause, and 0 while not paused.
  if (board_.status != DuetStatus::Paused) {
    paused_state_id_ = 0;
  } else if (paused_state_id_ == 0) {
    paused_state_id_ = state_id_;
  }
  state_status_ = board_.status;
  if (job_path_) {
    const DuetStatus s = board_.status;
    // Statuses outside both groups, such as Idle, leave the flag alone: a file seen Paused and
    // then Idle still counts as held when its end is reported.
    if (s == DuetStatus::Pausing || s == DuetStatus::Paused || s == DuetStatus::Cancelling || s == DuetStatus::Halted) {
      job_held_seen_ = true;
    } else if (s == DuetStatus::Processing || s == DuetStatus::Resuming) {
      job_held_seen_ = false;
    }
  }
  // A halt is announced once, and only an Idle status after the greeting arms the alarm again.
  if (board_.status == DuetStatus::Halted && !alarm_reported_) {
    alarm_reported_ = true;
    emit_line("ALARM:63");
  } else if (board_.status == DuetStatus::Idle && alarm_reported_ && greeted_) {
    alarm_reported_ = false;
  }
  if (greet_after_idle_since_ && sent_at > *greet_after_idle_since_ && board_.status == DuetStatus::Idle) {
    greet_after_idle_since_.reset();
    emit_line(greeting());
  }
  if (const auto& box = board_.message_box) {
    // The same box appears in each poll; a new sequence number is what makes it a new one. An
    // empty "[BOX:]" tells the driver that it closed.
    if (!box_shown_ || box->seq != box_seq_) {
      box_shown_ = true;
      box_seq_ = box->seq;
      const json::Value value{{"message", box->message}, {"mode", box->mode}, {"seq", box->seq}, {"title", box->title}};
      emit_line(fmt::format("[BOX:{}]", json::to_compact(value)));
    }
  } else if (std::exchange(box_shown_, false)) {
    emit_line("[BOX:]");
  }
}

// May run on many "job" answers before it reports. Whenever it returns early with job_path_ set,
// the next answer is judged again.
void DuetBridge::report_job_end(std::uint64_t sent_at) {
  if (!job_path_) return;
  if (board_.job_file_name == job_path_) {
    job_seen_running_ = true;
    return;
  }
  // Another file is running, which says nothing final about ours.
  if (board_.job_file_name) return;
  // A short file can end between two polls without being seen running. Started at 100 and asked
  // about at 150, it counts as ended if the board names it last; an answer asked for before the
  // start may mean an earlier run of the same file.
  const bool ended = job_seen_running_ || (job_started_at_ < sent_at && board_.last_file_name == job_path_);
  const DuetStatus s = board_.status;
  const bool board_busy = s == DuetStatus::Pausing || s == DuetStatus::Paused || s == DuetStatus::Resuming ||
                          s == DuetStatus::Cancelling || s == DuetStatus::Processing || s == DuetStatus::ChangingTool;
  // In other phases, such as FetchingInfo or Starting, the front entry is still bringing a file to
  // the board, so the end waits.
  const bool phase_allows = command_phase_ == CommandPhase::Idle || command_phase_ == CommandPhase::Accepted ||
                            command_phase_ == CommandPhase::FetchingReply ||
                            command_phase_ == CommandPhase::AwaitingOffsets;
  if (!ended || board_busy || !phase_allows) return;
  job_path_.reset();
  hold_sent_ = false;  // the file is over: nothing is held
  // The board keeps no record of how its file ended. A file ends short of
  // its end only when it is cancelled, which it must be paused for (or
  // halted), or abandoned on an error, which its reply tells: a file seen
  // held or halted last was cancelled, by us or by another client.
  if (std::exchange(job_held_seen_, false) || stop_requested_) {
    emit_line("[JOB:END|cancelled]");
    // After an emergency stop the driver also gets a new greeting, once the file's end has been
    // told.
    if (std::exchange(stop_requested_, false)) emit_line(greeting());
    return;
  }
  // Told by the pump once the replies have been read again: an error
  // among them abandoned the file.
  end_report_pending_ = true;
}

void DuetBridge::report_board_end() {
  if (!last_error_) {
    emit_line("[JOB:END|completed]");
    return;
  }
  std::string text = std::exchange(last_error_, std::nullopt).value_or("");
  // Brackets inside the text would be mistaken for the end of the report line: "bad [X]" is sent
  // as "bad X".
  std::erase_if(text, [](char c) { return c == '[' || c == ']'; });
  emit_line(fmt::format("[JOB:END|aborted|{}]", text));
}

}  // namespace vemro::duet
