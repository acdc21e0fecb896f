#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "machine/command_error.hpp"
#include "probe/grid.hpp"
#include "probe/height_map.hpp"
#include "probe/run_events.hpp"

namespace vemro::probe {

// The run of a levelling grid: every point probed in turn with G38.3, each
// height checked, and the height map built after the last one. The tool is
// raised to the clearance after a missing contact, a refused height, a
// cancel and the last point; not after an alarm, an error, a reset or a
// STOP.
//
// The owner makes the link calls (see run_events.hpp). A start reads:
//   session.check_session() -> link.position_context() ->
//   session.check_machine(...) -> take the confirmation -> session.start(...)
class GridSession {
 public:
  explicit GridSession(leveling::GridPlan plan) : plan_(std::move(plan)) {}

  // ---- Starting ----

  // Refused with NotIdle(Run) while a run is under way; checked before the
  // machine is asked anything.
  std::expected<void, machine::CommandError> check_session() const;
  // The machine's side: idle, the spindle stopped and the work offset read.
  static std::expected<void, machine::CommandError> check_machine(machine::GrblState state, double spindle_speed,
                                                                  const std::optional<Xyz>& work_offset);
  // Probes the whole grid again from its first point, heights measured
  // from `work_offset` (the machine position of the work zero).
  void start(const Xyz& work_offset, std::uint64_t stop_count);

  // ---- Running ----

  std::optional<LinkRequest> next(std::uint64_t stop_count);
  void sent();
  void refused(std::string_view link_error_text);
  void on_event(const RunEvent& event);
  // Lines of a point went out and the run is not over: a probing move, or
  // a move between points, may still be under way.
  bool under_way() const { return phase_ == ProbePhase::Running; }
  // Ends a run under way and raises the tool, at once or when the probe
  // move under way reports.
  void cancel();
  // A cancel for which the owner stopped the machine (a feed hold, then a
  // controller reset): the run under way ends as cancelled and sends
  // nothing more, not even the raise.
  void cancel_stopped();
  // On STOP and on a soft reset: ends a run under way and sends nothing more.
  void stop();
  void fail(std::string message);

  // ---- What it shows ----

  ProbePhase phase() const { return phase_; }
  const leveling::GridPlan& plan() const { return plan_; }
  // The heights measured so far, in probing order; their count is the index
  // of the point under way.
  std::span<const double> heights() const { return heights_; }
  const std::optional<leveling::HeightMap>& map() const { return map_; }
  const std::string& message() const { return message_; }
  bool waiting() const { return waiting_; }

 private:
  enum class Sending : std::uint8_t { Nothing, PointLine, Raise };

  void raise() { raise_now_ = true; }
  // Fails a run under way with `message`; no raise is owed any more.
  void end_without_raise(std::string message);
  void on_report(const run_event::ProbeReport& report);

  leveling::GridPlan plan_;
  std::string raise_line_ = plan_.raise_line();
  ProbePhase phase_ = ProbePhase::Ready;
  std::vector<double> heights_;
  Xyz work_offset_{};
  std::optional<leveling::HeightMap> map_;
  std::deque<std::string> queue_;  // the lines of the point under way not yet sent
  bool waiting_ = false;           // a G38 line went and its report has not come
  bool raise_pending_ = false;     // cancelled while waiting: raise on the report
  bool raise_now_ = false;         // the raise line is to be sent (its answer does not matter)
  std::uint64_t stop_mark_ = 0;
  Sending sending_ = Sending::Nothing;
  std::string message_;
};

}  // namespace vemro::probe
