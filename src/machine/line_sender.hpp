#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machine/feed_hold_watch.hpp"
#include "machine/sent_lines.hpp"

namespace vemro::machine {

// GRBL's real-time jog cancel.
inline constexpr char kJogCancelByte = static_cast<char>(0x85);

// A jog line as GRBL reads it: "$J=" once blanks and comments are left
// out and letters upper-cased ("$ j = g91 ...", "(x)$J=...").
bool is_jog_line(std::string_view text);

// A homing line as GRBL reads it ("$H", "$HX", a typed "$ h x", a "$HXY"
// it refuses after entering its homing state): see homing_command.
bool is_homing_line(std::string_view text);

// The lines on their way to the controller: those waiting, those sent and
// not yet answered, and the bytes to write. A line goes only when it fits
// in what is left of the controller's receive buffer (character counting),
// so that the buffer never overflows while the controller always has work;
// or one at a time, for boards that must have each line answered first.
// The answers come back in the order the lines went.
class LineSender {
 public:
  // ---- Waiting lines ----

  // The lines queued from now on carry `ticket` (0: no one waits for them).
  void set_ticket(std::uint64_t ticket) { ticket_ = ticket; }
  std::uint64_t ticket() const { return ticket_; }
  // No line of `ticket` has left the queue yet and some still wait: they
  // wait behind lines queued before them. Once its first line has left,
  // the rest of a ticket waits only on its own lines.
  bool holds_back(std::uint64_t ticket) const;
  // Drops what of `ticket` waits; gives the dropped lines (not the units
  // steps).
  std::vector<PendingCommand> drop_ticket(std::uint64_t ticket);

  // At the back of the queue.
  void queue(std::string text, LineKind kind);
  // The "G4 P0" that stands for `marker`.
  void queue_marker(JobMarker marker);
  // A units check, or the "G20" or "G93" that may follow it (see UnitsStep).
  void queue_units_step(UnitsStep step);
  // Drops a units check queued last, when no line came after it.
  bool drop_last_units_check();
  // A line with exactly this text waits.
  bool waiting(std::string_view text) const;
  // Drops the jog lines ("$J=") that wait, the others stay; gives the
  // dropped ones.
  std::vector<PendingCommand> drop_waiting_jogs();
  // The oldest waiting line, none when nothing waits; take_next removes it.
  PendingCommand* next() { return pending_.empty() ? nullptr : &pending_.front(); }
  PendingCommand take_next();

  // ---- Sending ----

  // Whether a line of `length` bytes may go now: always when nothing is in
  // flight (a long line still goes, alone); else only when `one_at_a_time`
  // is off and the line and its line feed fit in the room left.
  bool fits(std::size_t length, bool one_at_a_time) const;
  // Writes the line and its line feed and waits for its answer; `modes`:
  // the units and feed mode it selects (InFlightLine::modes).
  void send(std::string text, LineKind kind, bool is_job, std::uint32_t source_line,
            std::optional<JobMarker> marker = std::nullopt, LineModes modes = {});
  // Waits for the answer of something written otherwise (a file frame).
  void expect_answer(InFlightLine line) {
    in_flight_.push_back(std::move(line));
    ++traffic_;
  }
  // The receive buffer's size less one, as the controller reports it.
  void set_capacity(std::uint64_t bytes) { capacity_ = bytes; }
  std::uint64_t capacity() const { return capacity_; }

  // ---- Jog cancels ----

  // A jog cancel (0x85) clears the controller's planner only: on GRBL 1.1
  // the jog lines still in its receive buffer, and the one waiting for room
  // in its planner, run after it. Each jog line in flight now is cancelled
  // again (0x85) once the controller answers it, since it answers a jog
  // once it has planned it.
  void cancel_jogs_in_flight();
  // A jog line so cancelled is still in flight: no line goes before the
  // controller has taken them all, or it would be read as G-code during a
  // jog, or run behind the jogs and be cancelled with them.
  bool jog_cancel_under_way() const;
  // The jog cancel byte, to be written now.
  void push_jog_cancel() {
    output_.push_back(kJogCancelByte);
    jog_cancel_since_answer_ = true;
  }
  // A jog cancel went after the latest answer (see
  // MachineCore::wake_after_jog_cancel); forgotten with the next answer.
  bool jog_cancel_since_answer() const { return jog_cancel_since_answer_; }
  void forget_jog_cancel_sent() { jog_cancel_since_answer_ = false; }

  // ---- Answers ----

  // Takes the oldest line in flight, which an "ok" or an "error:" (not
  // `accepted`) answers. A cancelled jog line sends the jog cancel again.
  std::optional<InFlightLine> answer(bool accepted = true);
  // A homing line is in flight and no alarm has ended it.
  bool homing_in_flight() const;
  // A jog was answered and no status report has come since: once planned
  // it runs, and a report that shows it may not have come yet. Another
  // line answered after it (an unlock, a query) does not end it; a jog
  // refused runs nothing and leaves this as it was.
  bool jog_answered_unreported() const { return jog_answered_unreported_; }
  // A status report came: it shows a jog answered before it, and answers
  // the status queries before it.
  void status_reported() {
    jog_answered_unreported_ = false;
    queries_unreported_ = 0;
  }
  // An alarm during a homing: its "ok" only retires its line.
  void mark_homing_failed();
  // A line in flight selects units, a distance mode or a feed mode: until
  // its answer, the modes the controller is in are not known.
  bool modes_unanswered() const;
  // The distance mode (G91: true) that the last line in flight to select
  // one selects; none when none does.
  std::optional<bool> incremental_in_flight() const;
  // The count of lines sent and answered so far: it changes while the
  // controller works through them.
  std::uint64_t traffic() const { return traffic_; }
  // A line in flight holds a probing move ("G38", any case).
  bool probing_in_flight() const;
  // A job line in flight is a probing move: nothing may follow it before
  // its answer, since where the tool stops is not known in advance.
  bool job_probe_in_flight() const;

  // ---- Bytes and restarts ----

  // A real-time byte; a feed hold ('!') is watched until the reports tell
  // whether it held, a cycle start ('~') ends it.
  void push(char byte) {
    output_.push_back(byte);
    if (byte == '?' && queries_unreported_ < 255) ++queries_unreported_;
    if (byte == '!') feed_hold_.sent(queries_unreported_);
    if (byte == '~') feed_hold_.released();
  }
  void append(std::string_view bytes) { output_.append(bytes); }
  // A large piece (a board file's frame) taken over without a copy when
  // nothing waits before it.
  void append(std::string&& bytes) {
    if (output_.empty()) {
      output_ = std::move(bytes);
    } else {
      output_.append(bytes);
    }
  }
  // The bytes to write now, taken out.
  std::string take_output();
  // Only `byte` goes: whatever was not written yet would reach a controller
  // that has just forgotten everything.
  void replace_output(char byte) {
    output_.assign(1, byte);
    queries_unreported_ = 0;
    feed_hold_.released();
  }
  // The feed hold sent and not yet seen (see FeedHoldWatch); the owner
  // hands it the reports.
  FeedHoldWatch& feed_hold() { return feed_hold_; }
  const FeedHoldWatch& feed_hold() const { return feed_hold_; }
  // A controller that restarts answers nothing sent before and must get
  // nothing that waited; gives the waiting lines dropped (not the units
  // steps).
  std::vector<PendingCommand> drop_lines();

  // Nothing waits and nothing is in flight.
  bool settled() const { return pending_.empty() && in_flight_.empty(); }
  const std::deque<PendingCommand>& pending() const { return pending_; }
  const std::deque<InFlightLine>& in_flight() const { return in_flight_; }

 private:
  // Takes the waiting entries for which `drop` is true (asked of each, in
  // order) out of the queue; gives the lines among them that would have
  // gone, not the units steps.
  template <class Drop>
  std::vector<PendingCommand> drop_if(Drop drop) {
    std::vector<PendingCommand> dropped;
    std::deque<PendingCommand> kept;
    for (PendingCommand& line : pending_) {
      if (!drop(std::as_const(line))) {
        kept.push_back(std::move(line));
      } else if (line.units == UnitsStep::None) {
        dropped.push_back(std::move(line));
      }
    }
    pending_ = std::move(kept);
    return dropped;
  }

  std::string output_;
  FeedHoldWatch feed_hold_;
  std::deque<PendingCommand> pending_;
  std::deque<InFlightLine> in_flight_;
  std::uint64_t capacity_ = 127;
  std::uint64_t traffic_ = 0;
  std::uint64_t ticket_ = 0;
  std::uint64_t sent_ticket_ = 0;  // the newest ticket with a line taken out of the queue
  bool jog_cancel_since_answer_ = false;
  bool jog_answered_unreported_ = false;
  // Status queries sent since the last report.
  std::uint8_t queries_unreported_ = 0;
};

}  // namespace vemro::machine
