#pragma once

#include <cstdint>
#include <optional>

namespace vemro::machine {

// The clocks of an open link: the status poll every 200 ms, the start-up
// queries 1500 ms after the link opens, the watch on a controller reset that
// never ends in a greeting, and the watch on a controller that stops
// reporting. Only status reports count as signs of life (a controller that
// still answers "ok" but no longer reports is stuck), and so does the end
// of a homing cycle, after which the reports come back. Times are ms on the
// Machine's clock.
class LinkWatch {
 public:
  static constexpr std::uint64_t kPollInterval = 200;
  static constexpr std::uint64_t kStartupQueriesDelay = 1500;
  static constexpr std::uint64_t kResetWatch = 2500;
  // GRBL sends no status report while it homes, and a homing cycle on a
  // large machine takes far longer than the silence limit: the watch then
  // waits this long for its end.
  static constexpr std::uint64_t kHomingSilence = 120000;

  // What a tick finds due.
  struct Due {
    bool poll = false;             // send '?'
    bool startup_queries = false;  // queue "$I", "$$", "$#", "$G"
    bool reset_overdue = false;    // no greeting after the reset: resume
    std::optional<bool> silence;   // the link fell silent (true) or came back
  };

  void open(std::uint64_t now);
  bool is_open() const { return opened_at_.has_value(); }
  // `homing`: a homing line is in flight; `silent_limit`: the options' limit.
  Due tick(std::uint64_t now, bool homing, std::uint64_t silent_limit);
  // The earliest time at which tick() may find something due, with the
  // same arguments; `now` when it cannot tell (a homing cycle). The poll
  // keeps it at most kPollInterval away.
  std::uint64_t next_due(std::uint64_t now, bool homing, std::uint64_t silent_limit) const;

  void report_seen(std::uint64_t now) { last_report_at_ = now; }
  void startup_queries_queued() { startup_queries_at_.reset(); }
  void reset_started(std::uint64_t now) { reset_at_ = now; }
  void reset_over() { reset_at_.reset(); }
  // A reset is under way: nothing is sent until the controller greets.
  bool restarting() const { return reset_at_.has_value(); }
  bool silent() const { return silent_; }

 private:
  std::optional<std::uint64_t> opened_at_;
  std::optional<std::uint64_t> last_query_at_;
  std::optional<std::uint64_t> last_report_at_;
  std::optional<std::uint64_t> startup_queries_at_;
  std::optional<std::uint64_t> reset_at_;
  // The silence watch's view of homing: a homing line was in flight at the
  // last tick, and when the last homing ended.
  bool homing_watched_ = false;
  std::optional<std::uint64_t> homing_ended_at_;
  bool silent_ = false;
};

}  // namespace vemro::machine
