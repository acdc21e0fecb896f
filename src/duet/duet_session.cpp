// The Duet translator's session with its board: request building and
// bookkeeping, the login answer, and the pump that keeps the session,
// runs the command queue and polls the object model.

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "duet/duet_bridge.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "net/percent_coding.hpp"

namespace vemro::duet {

using net::http::percent_encode;

namespace duet_bridge {

// Gives the time as in "2024-03-05T07:08:09", each part padded with zeros to a fixed width.
std::string utc_now_text() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  // A clock set before 1970 yields 1970-01-01T00:00:00 rather than a negative date.
  const auto since_epoch = std::max(now, sys_seconds{});
  // The whole days make the date and the rest the time: 90061 s is day 1 with 3661 s left, so
  // 1970-01-02T01:01:01.
  const auto day = floor<days>(since_epoch);
  const year_month_day date{day};
  const hh_mm_ss time{since_epoch - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

// Keeps what follows the last slash or backslash and replaces everything but ASCII letters,
// digits, dot, underscore, hyphen and space: "jobs/pièce 1.gcode" becomes "pi_ce 1.gcode". Two
// different names can therefore end up as the same board file.
std::string board_file_name(std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string result;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool kept = (c < 0x80 && std::isalnum(c)) || c == '.' || c == '_' || c == '-' || c == ' ';
    result.push_back(kept ? static_cast<char>(c) : '_');
    // One "_" for a whole non-ASCII character.
    while (c >= 0xC0 && i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
  }
  // "jobs/" leaves nothing after the slash, and a name of spaces alone trims to nothing; both get
  // the fixed name. Trimming serves the test only, so outer spaces stay in the result.
  return i18n::trim(result).empty() ? "vemro.gcode" : result;
}

}  // namespace duet_bridge

namespace {

// Upload, file information and M32 all take their path from here, so they name the same file as
// long as they are given the same name.
std::string board_path(std::string_view name) { return "0:/gcodes/" + duet_bridge::board_file_name(name); }

}  // namespace

DuetBridge::DuetBridge(std::string password) : password_(std::move(password)) {}

// The password is percent-encoded because a raw "&" in it would end the parameter early.
DuetRequest DuetBridge::connect_request(std::string_view time_text) const {
  // A key of its own: a session by address would be shared with every
  // other client on the same computer, a browser on the board's page say.
  std::string path = "/rr_connect?password=" + percent_encode(password_) + "&sessionKey=yes";
  if (!time_text.empty()) path += "&time=" + percent_encode(time_text);
  return DuetRequest{session_key_, std::move(path), {}, "GET", 0, DuetRoute::Commands};
}

DuetRequest DuetBridge::gcode_request(std::string_view code) const {
  return DuetRequest{session_key_, "/rr_gcode?gcode=" + percent_encode(code), {}, "GET", 0, DuetRoute::Commands};
}

DuetRequest DuetBridge::reply_request() const {
  return DuetRequest{session_key_, "/rr_reply", {}, "GET", 0, DuetRoute::Commands};
}

DuetRequest DuetBridge::model_request(std::string_view key) const {
  DuetRequest request{session_key_,     "/rr_model?key=" + percent_encode(key) + "&flags=d99vn", {}, "GET", 0,
                      DuetRoute::Status};
  // A poll only reads, so it may go out again after a dropped connection.
  request.safe_to_repeat = true;
  return request;
}

DuetRequest DuetBridge::upload_request(std::string_view name, std::string content) const {
  return DuetRequest{
      session_key_,       "/rr_upload?name=" + percent_encode(board_path(name)), std::move(content), "POST", 0,
      DuetRoute::Commands};
}

DuetRequest DuetBridge::fileinfo_request(std::string_view name) const {
  DuetRequest request{session_key_,       "/rr_fileinfo?name=" + percent_encode(board_path(name)), {}, "GET", 0,
                      DuetRoute::Commands};
  request.safe_to_repeat = true;
  return request;
}

// The path can stand between quotes unescaped, as board_file_name turns a quote in the name into
// "_".
DuetRequest DuetBridge::start_file_request(std::string_view name) const {
  return gcode_request("M32 \"" + board_path(name) + "\"");
}

// Moves the key out of the bridge into the request: the logout still names its session, and
// requests built afterwards carry no key until the next login. A second call would therefore send
// none.
DuetRequest DuetBridge::disconnect_request() {
  board_.status = DuetStatus::NoStatus;
  return DuetRequest{std::exchange(session_key_, std::nullopt), "/rr_disconnect", {}, "GET", 0, DuetRoute::Commands};
}

// Files the request under a fresh id, overwriting the id and route its builder filled in. Commands
// and Status each mark their route busy, which keeps the pump from sending a second request there;
// Urgent marks neither and so waits for nothing. The id returned is the key into pending_, where
// callers add details.
std::uint64_t DuetBridge::push_request(DuetRoute route, DuetRequest request, DuetRequestKind kind) {
  const std::uint64_t id = next_id_++;
  if (route == DuetRoute::Commands) command_busy_ = true;
  if (route == DuetRoute::Status) status_busy_ = true;
  pending_[id] = PendingRequest{kind, now_, {}, false, false, false, {}};
  request.id = id;
  request.route = route;
  requests_.push_back(std::move(request));
  return id;
}

// Only code 0 changes the bridge: it stores the board type and key and sets the status to Idle.
// Codes 1 and 2 have kinds of their own, and any other code is passed on as Rejected.
std::expected<void, DuetError> DuetBridge::accept_connect_reply(std::string_view body) {
  auto answer = read_connect_answer(body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  switch (answer->err) {
    case 0:
      board_type_ = std::move(answer->board_type);
      session_key_ = answer->session_key;
      board_.status = DuetStatus::Idle;
      return {};
    case 1: return std::unexpected(DuetError{DuetError::PasswordRejected, {}, 1});
    case 2: return std::unexpected(DuetError{DuetError::TooManySessions, {}, 2});
    default: return std::unexpected(DuetError{DuetError::Rejected, {}, answer->err});
  }
}

void DuetBridge::tick(std::uint64_t now_ms) {
  // The clock never runs back: a tick of 500 after one of 900 leaves 900. The unsigned
  // subtractions from now_ elsewhere rely on this.
  now_ = std::max(now_, now_ms);
  pump();
}

// Pumps first, so that work due at the current time is included, then empties the list; each
// request is handed out once.
std::vector<DuetRequest> DuetBridge::take_requests() {
  pump();
  return std::exchange(requests_, {});
}

std::string DuetBridge::take_output() { return std::exchange(output_, {}); }

void DuetBridge::drop_session() {
  connected_ = false;
  greeted_ = false;
  session_key_.reset();
  fetched_reply_seq_.reset();
  // Dates the last attempt a full interval back, so that the next pump may log in at once; the
  // test keeps the unsigned subtraction from wrapping early on.
  connect_time_ = now_ >= kReconnectMs ? now_ - kReconnectMs : 0;
}

void DuetBridge::pump() {
  // Comes before the connection test because the stop may have to go out without an open session.
  send_emergency_stop();
  if (!connected_) {
    const std::uint64_t since = now_ >= connect_time_ ? now_ - connect_time_ : 0;
    // The login uses the Commands route, so it waits for a request still in flight there. The time
    // is stamped when the attempt is sent, which spaces failed attempts by kReconnectMs.
    if (!command_busy_ && since >= kReconnectMs) {
      connect_time_ = now_;
      push_request(DuetRoute::Commands, connect_request(duet_bridge::utc_now_text()), DuetRequestKind::Connect);
    }
    return;
  }
  pump_commands();
  pump_model();
}

// Sends the reset's emergency stop again until the board has taken it:
// at once the first time, then every 250 ms while it fails, every 20 ms
// while the board finds no room for it; after a 401 only once a new
// session is open. Its M112 goes alone, the restart once the board has
// halted.
void DuetBridge::send_emergency_stop() {
  if (!stop_pending_ || stop_in_flight_) return;
  if (stop_needs_login_ && !connected_) return;
  if (now_ < stop_due_at_) return;
  // stop_halted_ selects the stage: M112 until the board has halted, then M999 to restart it.
  DuetRequest request = gcode_request(stop_halted_ ? "M999" : "M112");
  // drop_session clears session_key_, so without a connection the stop uses the key set aside for
  // it.
  if (!connected_) request.session_key = stop_session_key_;
  stop_in_flight_ = true;
  const std::uint64_t id = push_request(DuetRoute::Urgent, std::move(request), DuetRequestKind::Urgent);
  pending_[id].emergency = true;
}

// Called when the board had no room for the head of the queue. The first refusal starts the
// waiting time and later ones leave it alone, so kRoomWaitMs limits the whole wait, not each
// attempt. Until then it only notes what to resend and when; pump_commands does the sending.
void DuetBridge::wait_for_room(DuetRequestKind kind) {
  if (!room_wait_since_) room_wait_since_ = now_;
  if (now_ - *room_wait_since_ >= kRoomWaitMs) {
    finish_command(i18n::format(
        "la mémoire de commandes de la carte Duet est pleine : rien n'est parti en {} s (les commandes d'un autre "
        "client l'occupent)",
        "the Duet board's command buffer is full: nothing went within {} s (another client's commands fill it)",
        kRoomWaitMs / 1000));
    return;
  }
  room_retry_ = kind;
  room_retry_at_ = now_ + kRoomRetryMs;
}

// Needs room_retry_ set and a queue that is not empty, both checked by pump_commands. The entry
// stays at the head and the phase is left as it was; only head_request_ changes to the new id.
void DuetBridge::send_head_again() {
  const DuetRequestKind kind = *std::exchange(room_retry_, std::nullopt);
  const DuetQueued& head = queue_.front();
  // Here the upload itself is done and only its M32 found no room, so the file is not sent again.
  if (kind == DuetRequestKind::StartFile) {
    const auto* upload = std::get_if<DuetQueued::Upload>(&head.kind);
    head_request_ = push_request(DuetRoute::Commands, start_file_request(upload->name), DuetRequestKind::StartFile);
    return;
  }
  const auto* gcode = std::get_if<DuetQueued::Gcode>(&head.kind);
  const std::string& text = gcode != nullptr ? gcode->text : std::get<DuetQueued::QuietGcode>(head.kind).text;
  last_command_at_ = now_;
  head_request_ = push_request(DuetRoute::Commands, gcode_request(text), DuetRequestKind::Command);
}

// Drives the head of the queue through its phases: sent, accepted, reply fetched. Each pass either
// sends a request, returns to wait for an answer or a later tick, or finishes an entry and goes on
// to the next. Sending on the Commands route sets command_busy_, which keeps it to one request at
// a time.
void DuetBridge::pump_commands() {
  if (hold_retry_at_ && now_ >= *hold_retry_at_ && !hold_code_in_flight_) {
    hold_retry_at_.reset();
    send_next_hold_code();
  }
  while (!command_busy_) {
    // A pending resend holds back everything behind it, which keeps the commands in order.
    if (room_retry_) {
      if (now_ >= room_retry_at_ && !queue_.empty()) send_head_again();
      return;
    }
    if (command_phase_ == CommandPhase::AwaitingOffsets) {
      // Request ids only grow, so a "move" id below offsets_move_from_ belongs to a poll too old
      // to count.
      if (move_id_ < offsets_move_from_) return;
      finish_command(std::nullopt);
      continue;
    }
    if (queue_.empty()) {
      if (command_phase_ == CommandPhase::Accepted) command_phase_ = CommandPhase::Idle;
      if (command_phase_ != CommandPhase::Idle) return;
      // Replies nobody here asked for: with 4 fetched and the board at 5, one fetch goes out. The
      // number is recorded before the request is sent, so the same reply is not asked for twice.
      if (board_.reply_seq && fetched_reply_seq_ && *board_.reply_seq > *fetched_reply_seq_) {
        fetched_reply_seq_ = board_.reply_seq;
        push_request(DuetRoute::Commands, reply_request(), DuetRequestKind::Reply);
      } else {
        // The first number seen in a session is only noted, so replies older than the session are
        // not fetched.
        if (!fetched_reply_seq_) fetched_reply_seq_ = board_.reply_seq;
        // The end report waits until a "seqs" newer than the job's end shows no further reply to
        // fetch, so that the board's last words come before it.
        if (end_report_pending_ && seqs_id_ > job_end_id_) {
          end_report_pending_ = false;
          report_board_end();
        }
      }
      return;
    }
    DuetQueued& head = queue_.front();
    const auto* gcode = std::get_if<DuetQueued::Gcode>(&head.kind);
    const bool quiet = std::holds_alternative<DuetQueued::QuietGcode>(head.kind);
    if (command_phase_ == CommandPhase::Accepted && (gcode != nullptr || quiet)) {
      // The state must be newer than the acceptance; an Idle seen before the command was taken
      // says nothing about it.
      const bool board_settled = state_status_ && state_time_ > phase_time_ &&
                                 (*state_status_ == DuetStatus::Halted || *state_status_ == DuetStatus::Paused ||
                                  *state_status_ == DuetStatus::Idle);
      // A probe's result is the position of a "move" answer asked after the
      // board was seen at rest, not of one asked while it still moved.
      const bool position_fresh = gcode == nullptr || !gcode->probe || move_id_ > state_id_;
      // Code that waits for idle has no time limit here; other code, quiet code included, has its
      // reply fetched after a fixed delay.
      const bool due = (gcode != nullptr && gcode->wait_idle) ? board_settled && position_fresh
                                                              : now_ - phase_time_ >= kReplyDelayMs;
      if (due) {
        command_phase_ = CommandPhase::FetchingReply;
        head_request_ = push_request(DuetRoute::Commands, reply_request(), DuetRequestKind::CommandReply);
      }
      return;
    }
    if (command_phase_ == CommandPhase::Accepted) command_phase_ = CommandPhase::Idle;
    if (command_phase_ != CommandPhase::Idle) return;
    if (gcode != nullptr || quiet) {
      command_phase_ = CommandPhase::Sent;
      last_command_at_ = now_;
      command_sent_ = true;
      if (gcode != nullptr && gcode->resume) {
        // From now on the file may run again, whatever the last "state"
        // said: a reset must not take it for paused (its M0 would leave
        // it running).
        resume_sent_ = true;
        resume_answered_at_.reset();
      }
      const std::string& text = gcode != nullptr ? gcode->text : std::get<DuetQueued::QuietGcode>(head.kind).text;
      head_request_ = push_request(DuetRoute::Commands, gcode_request(text), DuetRequestKind::Command);
      return;
    }
    if (auto* upload = std::get_if<DuetQueued::Upload>(&head.kind)) {
      command_phase_ = CommandPhase::Sent;
      last_command_at_ = now_;
      command_sent_ = true;
      // The content is copied, not moved, so the queued entry stays whole while the request is
      // under way.
      head_request_ =
          push_request(DuetRoute::Commands, upload_request(upload->name, upload->content), DuetRequestKind::Upload);
      return;
    }
    // What remains needs no request and is answered here. The entry is taken off the queue first,
    // and the loop then goes on to the next one.
    const DuetQueued entry = std::move(queue_.front());
    queue_.pop_front();
    write_local_answer(entry);
  }
}

// Asks for one key at a time: "boards" once, then the poll keys in turn. Only the first key of a
// round waits for the period, counted from the start of the previous round; the others follow as
// soon as the route is free. A round slower than the period is thus followed by the next without a
// pause.
void DuetBridge::pump_model() {
  if (status_busy_) return;
  std::string_view key;
  if (!boards_asked_) {
    boards_asked_ = true;
    key = "boards";
  } else {
    if (poll_index_ == 0) {
      if (now_ - std::min(now_, poll_started_) < kPollPeriodMs) return;
      poll_started_ = now_;
    }
    key = kPollKeys[poll_index_];
    poll_index_ = (poll_index_ + 1) % std::size(kPollKeys);
  }
  const std::uint64_t id = push_request(DuetRoute::Status, model_request(key), DuetRequestKind::Model);
  // push_request has already created this entry; the key is added so that the answer can be
  // matched to what was asked.
  pending_[id].key = std::string(key);
}

}  // namespace vemro::duet
