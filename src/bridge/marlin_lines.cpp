// The line protocol towards the board: numbered lines with checksums, one
// awaiting its "ok" at a time, the history for resends, and the limit
// after which a rejected line fails its command.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/read_number.hpp"
#include "bridge/marlin_bridge.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::bridge {

namespace {

std::uint8_t checksum(std::string_view text) {
  std::uint8_t sum = 0;
  for (const char c : text) sum ^= static_cast<std::uint8_t>(c);
  return sum;
}

// The line's own text inside "N{n} {text}*{checksum}".
std::string unframed(std::string_view framed) {
  const std::size_t space = framed.find(' ');
  const std::size_t star = framed.rfind('*');
  if (space == std::string_view::npos || star == std::string_view::npos || star < space) return std::string(framed);
  return std::string(framed.substr(space + 1, star - space - 1));
}

}  // namespace

std::string MarlinBridge::take_output() {
  send_next_line();
  for (SentLine& line : in_flight_) line.written = true;
  return std::exchange(board_bytes_, {});
}

void MarlinBridge::write_unnumbered(std::string_view text) {
  board_bytes_.append(text);
  board_bytes_.push_back('\n');
}

void MarlinBridge::send_numbered(std::string text, std::uint64_t id) {
  const std::uint32_t number = next_line_number_++;
  const std::string body = fmt::format("N{} {}", number, text);
  std::string framed = fmt::format("{}*{}", body, checksum(body));
  write_unnumbered(framed);
  history_.push_back(NumberedLine{std::move(framed), number, id});
  while (history_.size() > kHistoryLines) history_.pop_front();
  sent(SentLine{true, number, id, body});
}

void MarlinBridge::sent(SentLine line) {
  line.sent_ms = now_ms_;
  in_flight_.push_back(std::move(line));
}

void MarlinBridge::send_next_line() {
  if (halted_ || stop_on_its_way_ || !in_flight_.empty()) return;
  if (resync_pending_) {
    // After an abandoned line the board's numbering restarts here, so no
    // later resend request can reach that line.
    resync_pending_ = false;
    send_numbered(fmt::format("M110 N{}", next_line_number_), 0);
    return;
  }
  if (!resend_queue_.empty()) {
    NumberedLine line = std::move(resend_queue_.front());
    resend_queue_.pop_front();
    write_unnumbered(line.text);
    sent(SentLine{true, line.number, line.id, line.text.substr(0, line.text.rfind('*'))});
    return;
  }
  if (queued_.empty()) return;
  const QueuedLine& head = queued_.front();
  const Command* command = command_by_id(head.id);
  if (hold_) {
    const bool hold_sync = hold_sync_left_ > 0 && head.id == hold_sync_id_;
    if (!hold_sync && !(command && command->completion.kind == Completions::Silent)) return;
  }
  if (held_for_the_planner(head.text)) return;  // the tick sends it
  if (is_machine_move(head.text)) {
    auto logical = logical_move(head);
    if (!logical) {
      // Nothing moves: the rest of its command goes on (the distance
      // mode put back, a jog's report).
      if (Command* failed = command_by_id(head.id)) {
        if (!failed->error) failed->error = unknown_offset_text();
        if (failed->unacknowledged > 0) --failed->unacknowledged;
      }
      queued_.pop_front();
      complete_commands();
      return send_next_line();
    }
    queued_.front().text = std::move(*logical);
  }
  QueuedLine line = std::move(queued_.front());
  queued_.pop_front();
  const bool moves = command && command->moves;
  send_numbered(std::move(line.text), line.id);
  if (moves) motion_unsynced_ = true;
}

bool MarlinBridge::held_for_the_planner(std::string_view line) const {
  // With the emergency parser a STOP passes every line the board holds.
  if (emergency_parser_) return false;
  // Marlin runs these only once its planner has run dry: in the board's
  // hands earlier, they would hold a STOP read in turn behind every
  // planned move. Held here, the board has no line of ours until then, and
  // reads a STOP at once.
  const std::string_view command = line.substr(0, line.find(' '));
  const bool synchronises = command == "M3" || command == "M4" || command == "M5" || command == "M7" ||
                            command == "M8" || command == "M9" || command == "M400" || command == "G4" ||
                            command == "G28" || command.starts_with("G38");
  const auto dry_at = planner_clock_.dry_at();
  return synchronises && dry_at && now_ms_ < *dry_at + kPlannerMarginMs;
}

PlannerClock::Limits MarlinBridge::planner_limits() const {
  const auto setting = [&](std::uint32_t number) {
    const auto found = settings_.find(number);
    const auto value = found == settings_.end() ? std::nullopt : base::read_float(found->second);
    return value && *value > 0 ? *value : 0.0;
  };
  PlannerClock::Limits limits;
  for (std::uint32_t axis = 0; axis < 3; ++axis) {
    limits.rate[axis] = setting(110 + axis);
    limits.acceleration[axis] = setting(120 + axis);
  }
  return limits;
}

bool MarlinBridge::resend_request(std::string_view line) {
  std::string_view rest = line.starts_with("Resend:") ? line.substr(7) : line.substr(3);
  rest = i18n::trim(rest);
  while (rest.starts_with('N')) rest.remove_prefix(1);
  const auto number = base::read_unsigned<std::uint32_t>(rest);
  if (!number) return false;
  resend_requested_ = true;
  resend_from_ = *number;
  return true;
}

void MarlinBridge::acknowledge() {
  // No line of ours awaits it, the one in flight has not even left, or the
  // board asks again for a line beyond it, so it has not read it yet: the
  // answer to a line written before the board restarted, read with its
  // start lines or after them. Taken for the line in flight, every later
  // answer would come one line early (and that line, written again, would
  // be answered twice). A resend it asked for is for that line too.
  const bool stale = in_flight_.empty() || !in_flight_.front().written ||
                     (resend_requested_ && in_flight_.front().numbered && resend_from_ > in_flight_.front().number);
  if (stale) {
    resend_requested_ = false;
    return;
  }
  const SentLine taken = in_flight_.front();
  in_flight_.pop_front();
  const bool requested = std::exchange(resend_requested_, false);
  if (!requested) {
    resend_count_ = 0;
    learn_build(taken);
    planner_clock_.taken(command_text(taken), now_ms_, planner_limits(), position_,
                         now_ms_ - taken.sent_ms > kRoomWaitMs);
    // The board has taken the move: it runs from now on, after the stop.
    if (taken.stop_after) write_quick_stop({});
    if (taken.id == 0) return;
    if (taken.id == hold_sync_id_ && hold_sync_left_ > 0) {
      --hold_sync_left_;
      return;
    }
    if (Command* command = command_by_id(taken.id); command && command->unacknowledged > 0) {
      --command->unacknowledged;
    }
    complete_commands();
    return;
  }
  if (++resend_count_ > kMaxResends) {
    resend_count_ = 0;
    fail_rejected_line(taken);
    return;
  }
  resend_queue_.clear();
  for (const NumberedLine& line : history_) {
    if (line.number < resend_from_) continue;
    const bool same = taken.numbered && line.number == taken.number;
    resend_queue_.push_back(NumberedLine{line.text, line.number, same ? line.id : 0});
  }
  if (resend_queue_.empty() && taken.numbered) {
    const auto found = std::find_if(history_.begin(), history_.end(),
                                    [&](const NumberedLine& line) { return line.number == taken.number; });
    if (found != history_.end()) resend_queue_.push_back(*found);
  }
}

void MarlinBridge::fail_rejected_line(const SentLine& line) {
  const std::string text =
      i18n::format("liaison série perturbée : Marlin refuse encore la ligne après {} renvois",
                   "noisy serial link: Marlin still rejects the line after {} resends", kMaxResends);
  if (Command* command = command_by_id(line.id)) {
    if (!command->error) command->error = text;
    if (command->unacknowledged > 0) --command->unacknowledged;
  }
  // Lines waiting to be written again that a command still counts on go
  // back to the queue, to be numbered after the resynchronisation; the
  // history goes, so the abandoned line can never be written again.
  for (auto it = resend_queue_.rbegin(); it != resend_queue_.rend(); ++it) {
    if (it->id != 0 && command_by_id(it->id)) queued_.push_front(QueuedLine{unframed(it->text), it->id});
  }
  resend_queue_.clear();
  history_.clear();
  resync_pending_ = true;
  complete_commands();
}

}  // namespace vemro::bridge
