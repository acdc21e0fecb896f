#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "gcode/modal_state.hpp"

// When a Marlin board's planner will have run dry, reckoned from the lines
// the board has taken: it answers a move once the move is planned, and runs
// the planned moves one after the other, each as fast as its feed, the axis
// rates and accelerations and the joints with its neighbours allow. The
// board says nothing of its planner, but a line that waits for every
// planned move answers only once it has run dry, a move that waits for
// room only once a planned move has ended, and its position reports tell
// where it is along the moves: each sets the reckoning right.
namespace vemro::bridge {

class PlannerClock {
 public:
  using Axes = std::array<double, 3>;
  // The board's axis limits as its M203 and M201 report them; 0 where not
  // known, which then limits nothing (the reckoning comes out short).
  struct Limits {
    Axes rate{};          // mm/min
    Axes acceleration{};  // mm/s²
  };
  // Marlin's junction deviation as shipped (JUNCTION_DEVIATION_MM), mm.
  static constexpr double kJunctionDeviation = 0.013;

  // The board has taken `line`, one command, at `now_ms`: a move is planned
  // from then on. `reported` is the board's last reported (logical)
  // position, for a move in absolute distances while the clock does not
  // know where the planned moves end. A move that `waited` (its answer
  // came well after it was written) waited for room in the full planner:
  // a planned move has just ended, which sets the clock right.
  void taken(std::string_view line, std::uint64_t now_ms, const Limits& limits, const std::optional<Axes>& reported,
             bool waited = false);
  // The board reported its position as it moves (its auto-report): where
  // a single move passes there, the moves before it have run, and the clock
  // follows the board whatever the reckoning missed.
  void reported(const Axes& position, std::uint64_t now_ms);
  // When the moves taken will have run (earlier than now when they have);
  // none when the board has run dry by its own word or its position.
  std::optional<std::uint64_t> dry_at() const;
  // The planner was emptied by the board (a quick stop, a halt, a
  // restart): nothing runs, and where the moves stopped is not known.
  void emptied();

 private:
  struct Move {
    Axes from{};          // logical mm
    Axes to{};
    bool straight = true;  // not an arc
    Axes unit{};          // direction of the chord
    double length = 0;    // mm, along the path
    double speed = 0;     // nominal, mm/s (infinite: not known)
    double acceleration = 0;  // mm/s² (infinite: not known)
  };

  // Each move's time and the speed it ends at, from a backward then a
  // forward pass over the speeds at their joints.
  struct Pass {
    std::vector<double> seconds;
    std::vector<double> exit;  // mm/s
  };

  void add_move(const Move& move, std::uint64_t now_ms, bool waited);
  // How far along a straight move a reported position lies, if on it.
  static std::optional<double> along(const Move& move, const Axes& position);
  Pass run_through() const;
  // Drops the moves that have run by `now_ms`.
  void drop_ended(std::uint64_t now_ms);

  std::deque<Move> moves_;   // taken, not reckoned ended
  double start_ms_ = 0;      // when the first of moves_ started
  double entry_speed_ = 0;   // its speed then, mm/s
  std::optional<Axes> end_;  // where the last move taken ends, logical mm
  gcode::ModalState modes_;  // distances, units, plane and feed of the lines taken
  double feed_override_ = 100;
};

}  // namespace vemro::bridge
