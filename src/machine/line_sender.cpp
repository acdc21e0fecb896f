/*
 * Keeps a queue of waiting lines and a queue of sent, unanswered ones, and counts characters to
 * decide when the next may go. A caller queues under the current ticket, asks fits() about the
 * oldest line, takes it and hands it to send(), which fills the output buffer; answer() then
 * retires the oldest sent line. Answers are paired with lines by order alone, so an entry must
 * stay in in_flight_ until its answer or a restart. Questions about homing, probing and modes are
 * answered by scanning those entries.
 */
#include "machine/line_sender.hpp"

#include <algorithm>
#include <utility>

#include "gcode/gcode_lines.hpp"
#include "machine/commands_classify.hpp"

namespace vemro::machine {

bool is_homing_line(std::string_view text) { return driver::commands::homing_command(text).has_value(); }

// Stops at the first character that breaks the match: "(x)$ j=g91" is true once '=' is read, "G1
// $J=" is false at the 'G'.
bool is_jog_line(std::string_view text) {
  static constexpr std::string_view kJog = "$J=";
  std::size_t matched = 0;
  bool in_comment = false;
  for (const char c : text) {
    if (in_comment) {
      in_comment = c != ')';
    } else if (c == '(') {
      in_comment = true;
    } else if (c == ';') {
      break;
    } else if (c != ' ' && c != '\t') {
      const char upper = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      // The index stays in range because the next line returns as soon as all three characters
      // have matched.
      if (upper != kJog[matched]) return false;
      if (++matched == kJog.size()) return true;
    }
  }
  // Reached by a line that is blank, only a comment, or cut short, as "$J" is.
  return false;
}

void LineSender::queue(std::string text, LineKind kind) {
  pending_.push_back(PendingCommand{std::move(text), kind, std::nullopt, UnitsStep::None, ticket_});
}

void LineSender::queue_marker(JobMarker marker) {
  // It belongs to the job, which goes however late: no caller waits for it.
  pending_.push_back(PendingCommand{"G4 P0", LineKind::Marker, std::move(marker), UnitsStep::None, 0});
}

void LineSender::queue_units_step(UnitsStep step) {
  pending_.push_back(
      PendingCommand{step == UnitsStep::PutBack ? "G20" : "", LineKind::Command, std::nullopt, step, ticket_});
}

// Relies on tickets that rise: with 7 already sent, ticket 5 is answered without a search. Ticket
// 0 is never held back.
bool LineSender::holds_back(std::uint64_t ticket) const {
  if (ticket <= sent_ticket_) return false;
  return std::any_of(pending_.begin(), pending_.end(), [&](const PendingCommand& p) { return p.ticket == ticket; });
}

std::vector<PendingCommand> LineSender::drop_ticket(std::uint64_t ticket) {
  return drop_if([&](const PendingCommand& line) { return line.ticket == ticket; });
}

bool LineSender::drop_last_units_check() {
  if (pending_.empty() || pending_.back().units != UnitsStep::Check) return false;
  pending_.pop_back();
  return true;
}

bool LineSender::waiting(std::string_view text) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const PendingCommand& p) { return p.text == text; });
}

std::vector<PendingCommand> LineSender::drop_waiting_jogs() {
  return drop_if([](const PendingCommand& line) { return is_jog_line(line.text); });
}

// Needs a waiting line: check next() for null first.
PendingCommand LineSender::take_next() {
  PendingCommand taken = std::move(pending_.front());
  pending_.pop_front();
  // Lines go in the order they were queued: once one of a ticket goes,
  // every earlier ticket's first line has gone too.
  if (taken.units == UnitsStep::None) sent_ticket_ = std::max(sent_ticket_, taken.ticket);
  return taken;
}

bool LineSender::fits(std::size_t length, bool one_at_a_time) const {
  if (in_flight_.empty()) return true;
  if (one_at_a_time) return false;
  std::size_t used = 0;
  for (const auto& line : in_flight_) used += line.bytes;
  // The 1 is the line feed. With a capacity of 127 and 100 bytes in flight, a line of 26
  // characters goes and one of 27 waits.
  return used + length + 1 <= capacity_;
}

void LineSender::send(std::string text, LineKind kind, bool is_job, std::uint32_t source_line,
                      std::optional<JobMarker> marker, LineModes modes) {
  output_.append(text);
  output_.push_back('\n');
  // Taken before the text is moved away below.
  const std::size_t bytes = text.size() + 1;
  in_flight_.push_back(InFlightLine{std::move(text), kind, is_job, source_line, bytes, std::move(marker), modes});
  ++traffic_;
}

std::optional<InFlightLine> LineSender::answer(bool accepted) {
  if (in_flight_.empty()) return std::nullopt;
  InFlightLine line = std::move(in_flight_.front());
  in_flight_.pop_front();
  ++traffic_;
  // Must come before the cancel below, which sets the flag again.
  jog_cancel_since_answer_ = false;
  if (accepted && is_jog_line(line.text)) jog_answered_unreported_ = true;
  // Planned once answered, and running or about to: the cancel reaches it now.
  if (line.cancelled) push_jog_cancel();
  return line;
}

// Only marks the lines; answer() writes the byte for each, whether the line was accepted or
// refused.
void LineSender::cancel_jogs_in_flight() {
  for (InFlightLine& line : in_flight_) {
    if (is_jog_line(line.text)) line.cancelled = true;
  }
}

bool LineSender::jog_cancel_under_way() const {
  return std::any_of(in_flight_.begin(), in_flight_.end(), [](const InFlightLine& line) { return line.cancelled; });
}

bool LineSender::homing_in_flight() const {
  return std::any_of(in_flight_.begin(), in_flight_.end(),
                     [](const InFlightLine& line) { return !line.homing_failed && is_homing_line(line.text); });
}

// The line stays in flight, since its answer is still to come and its bytes still count in fits().
void LineSender::mark_homing_failed() {
  for (InFlightLine& sent : in_flight_) {
    if (is_homing_line(sent.text)) sent.homing_failed = true;
  }
}

bool LineSender::modes_unanswered() const {
  return std::any_of(in_flight_.begin(), in_flight_.end(), [](const InFlightLine& line) { return line.modes.any(); });
}

// Searches from the newest line: after G91, G90 and a plain move the result is false, not none.
std::optional<bool> LineSender::incremental_in_flight() const {
  const auto last = std::find_if(in_flight_.rbegin(), in_flight_.rend(),
                                 [](const InFlightLine& line) { return line.modes.incremental.has_value(); });
  if (last == in_flight_.rend()) return std::nullopt;
  return last->modes.incremental;
}

bool LineSender::probing_in_flight() const {
  return std::any_of(in_flight_.begin(), in_flight_.end(),
                     [](const InFlightLine& line) { return gcode::line_probes(line.text); });
}

bool LineSender::job_probe_in_flight() const {
  return std::any_of(in_flight_.begin(), in_flight_.end(),
                     [](const InFlightLine& line) { return line.is_job && gcode::line_probes(line.text); });
}

std::string LineSender::take_output() { return std::exchange(output_, {}); }

// Clears the lines in flight without answer(), so a cancelled jog among them sends no further
// cancel.
std::vector<PendingCommand> LineSender::drop_lines() {
  in_flight_.clear();
  jog_answered_unreported_ = false;  // a restarted controller runs no jog
  return drop_if([](const PendingCommand&) { return true; });
}

}  // namespace vemro::machine
