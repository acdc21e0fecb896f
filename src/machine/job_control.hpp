#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "checks/job_check_request.hpp"
#include "checks/job_program.hpp"
#include "gcode/axes.hpp"
#include "gcode/modal_state.hpp"

namespace vemro::machine {

// What a "G4 P0" sent for a job stands for. The controller answers a dwell
// only when every move before it has finished, so its "ok" says that the
// machine stands still.
struct JobMarker {
  enum Kind : std::uint8_t {
    ToolChange = 0,   // with its stop
    ProgramStop = 1,  // with its stop
    PauseRequested = 2,
    EndOfJob = 3,
    PauseActionsDone = 4,
  };

  Kind kind = EndOfJob;
  JobStop stop;  // ToolChange and ProgramStop

  static JobMarker of(Kind kind) { return JobMarker{kind, {}}; }
  static JobMarker of_stop(JobStop stop) {
    const Kind kind = stop.kind == JobStop::ToolChange ? ToolChange : ProgramStop;
    return JobMarker{kind, std::move(stop)};
  }

  bool operator==(const JobMarker&) const = default;
};

// How the operator asked a job to pause.
enum class PauseMode : std::uint8_t {
  Hold = 0,            // feed hold only
  HoldSpindleOff = 1,  // feed hold, then stop the spindle once standing still
  FinishAndRaise = 2,  // finish the moves sent, raise Z, spindle and coolant off
};

// Where and how a job was parked, to bring it back.
struct ParkRecord {
  std::optional<double> raised_z;  // machine Z the tool was raised to
  JobMarker marker;                // what made the job stop
  Axes stop_position{};            // work position when the moves were done
  double spindle_speed = 0;        // the job's S at that moment
  bool flood = false;
  bool mist = false;
  std::uint8_t spindle = 0;  // 0 off, 1 clockwise, 2 counter-clockwise
  bool z_raised = false;     // a retract line was queued
  std::uint64_t work_zero_count = 0;
  std::uint64_t tool_measure_count = 0;
  // The work offset of the job's own system when the moves were done; none
  // while a line that moves it was unanswered or unreported.
  std::optional<Axes> work_offset;

  bool operator==(const ParkRecord&) const = default;
};

// The phases of a running job; the position of a record in JobPhase is the
// phase's number.
namespace phase {

struct Streaming {
  bool operator==(const Streaming&) const = default;
};
// A feed hold was sent or seen.
struct Held {
  PauseMode mode = PauseMode::Hold;
  bool spindle_stopped = false;
  bool hold_confirmed = false;
  // Seen in a report, not asked by the hub: a controller answers a query
  // sent just before a cycle start with the hold that the cycle start ends.
  bool from_report = false;
  bool operator==(const Held&) const = default;
};
// The spindle was restarted; cycle start waits for the deadline.
struct WarmingUp {
  std::uint64_t deadline = 0;
  bool operator==(const WarmingUp&) const = default;
};
// The marker is queued or in flight; no job line goes.
struct Finishing {
  JobMarker marker;
  bool operator==(const Finishing&) const = default;
};
// The marker's "ok" came: the machine has finished its moves.
struct MovesDone {
  JobMarker marker;
  bool operator==(const MovesDone&) const = default;
};
// The retract, spindle-off and coolant-off lines are queued.
struct Retracting {
  ParkRecord park;
  bool operator==(const Retracting&) const = default;
};
// They are done; waiting for Idle with the spindle stopped.
struct Retracted {
  ParkRecord park;
  bool operator==(const Retracted&) const = default;
};
// Waiting for the operator to resume.
struct Paused {
  ParkRecord park;
  bool operator==(const Paused&) const = default;
};
// A controlled stop: feed hold sent, a reset to follow.
struct Stopping {
  std::uint64_t since = 0;
  bool reset_sent = false;
  bool operator==(const Stopping&) const = default;
};

}  // namespace phase

using JobPhase = std::variant<phase::Streaming, phase::Held, phase::WarmingUp, phase::Finishing, phase::MovesDone,
                              phase::Retracting, phase::Retracted, phase::Paused, phase::Stopping>;

// A job handed to a board that runs files itself.
struct BoardFile {
  std::string name;
  std::vector<std::uint64_t> line_offsets;  // where each line of the job's text starts in the file
  // Where the file stands once the board has read a stop's pause, by the
  // index of the stop's placeholder line.
  std::map<std::uint64_t, std::uint32_t> pauses;
  bool operator==(const BoardFile&) const = default;
};

// The running job; a Machine has at most one.
struct Job {
  gcode::ModalState modal;  // as the streamed lines leave it
  // Shared, never changed: the check of a resume reads them on
  // another thread while the job may end (job_check.hpp).
  std::shared_ptr<const preflight::JobCheckRequest> check_request;
  std::shared_ptr<const JobProgram> program;
  std::optional<BoardFile> board_file;
  bool board_file_started = false;
  JobPhase phase;
  std::size_t next_line = 0;
  std::uint64_t acked_lines = 0;
  // A board that runs the file reads it ahead of the tool, by as many
  // moves as its queue holds: its lines counted carried out are those it
  // had passed when last seen paused, where it has rewound its file to the
  // first move not made (acked_lines keeps how far it has read).
  std::uint64_t board_lines_done = 0;
  bool explicit_motion_pending = false;  // the next line names its motion
  bool incremental_distances = false;    // some line runs in G91 (the dry run's finding)
  // The machine Z at which the way back from the last park left the tool
  // raised: a park from there lifts it no further.
  std::optional<double> left_high_at;
  // A board that runs the file was told to go on from its pause after the
  // way back: its reports show it held until it does.
  bool board_resume_pending = false;
  // A pause asked before the board was seen running the file: its hold
  // goes once a report shows the file.
  bool board_hold_deferred = false;

  // The lines the controller has carried out, as far as is known: for a
  // streamed job, those it acknowledged.
  std::uint64_t lines_done() const { return board_file ? board_lines_done : acked_lines; }

  template <class Phase>
  bool in() const {
    return std::holds_alternative<Phase>(phase);
  }
};

// What a started job tells its caller.
struct JobStartReport {
  std::vector<std::pair<std::optional<std::uint64_t>, std::string>> warnings;
  std::vector<std::string> off;  // the keep-out zones that are off
  std::uint64_t lines = 0;
  std::uint64_t stops = 0;
  bool operator==(const JobStartReport&) const = default;
};

}  // namespace vemro::machine
