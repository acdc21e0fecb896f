/*
 * Works out from timestamps what an open link has due. open() starts the clocks, tick() gives what
 * is due and records polls, the end of a homing and changes of silence, and next_due() foresees
 * the next useful tick without changing anything. The two share their deadlines, so a change to
 * one must be made in the other.
 */
#include "machine/link_watch.hpp"

#include <algorithm>

namespace vemro::machine {

namespace {

// Time since `since`, 0 when the clock is behind it.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

}  // namespace

void LinkWatch::open(std::uint64_t now) {
  opened_at_ = now;
  startup_queries_at_ = now + kStartupQueriesDelay;
  last_query_at_ = now;
}

LinkWatch::Due LinkWatch::tick(std::uint64_t now, bool homing, std::uint64_t silent_limit) {
  Due due;
  if (!opened_at_) return due;
  if (!last_query_at_ || elapsed(now, *last_query_at_) >= kPollInterval) {
    due.poll = true;
    last_query_at_ = now;
  }
  // Stays due at each tick until startup_queries_queued() clears it.
  due.startup_queries = startup_queries_at_ && now >= *startup_queries_at_;
  due.reset_overdue = reset_at_ && elapsed(now, *reset_at_) > kResetWatch;

  // The end of a homing shows only as a change between two ticks, which is why next_due() asks for
  // one at once while homing_watched_ is set.
  if (homing_watched_ && !homing) homing_ended_at_ = now;
  homing_watched_ = homing;
  const std::uint64_t last_sign = std::max(last_report_at_.value_or(*opened_at_), homing_ended_at_.value_or(0));
  const std::uint64_t quiet = elapsed(now, last_sign);
  bool silent = quiet > silent_limit;
  // While it homes, the watch neither announces the silence nor its end.
  if (silent && homing && quiet <= std::max(silent_limit, kHomingSilence)) silent = silent_;
  if (silent != silent_) {
    silent_ = silent;
    due.silence = silent;
  }
  return due;
}

std::uint64_t LinkWatch::next_due(std::uint64_t now, bool homing, std::uint64_t silent_limit) const {
  if (!opened_at_ || !last_query_at_ || homing || homing_watched_) return now;
  std::uint64_t due = *last_query_at_ + kPollInterval;
  if (startup_queries_at_) due = std::min(due, *startup_queries_at_);
  // The 1 matches the strict comparison in tick(): a reset at 1000 is overdue at 3501, not at
  // 3500.
  if (reset_at_) due = std::min(due, *reset_at_ + kResetWatch + 1);
  const std::uint64_t last_sign = std::max(last_report_at_.value_or(*opened_at_), homing_ended_at_.value_or(0));
  if (!silent_) {
    due = std::min(due, last_sign + silent_limit + 1);
  } else if (elapsed(now, last_sign) <= silent_limit) {
    return now;  // a report came: the link's return is announced
  }
  return std::max(due, now);
}

}  // namespace vemro::machine
