#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "virtual/cnc_sim.hpp"
#include "virtual/marlin_sim.hpp"
#include "virtual/smoothie_sim.hpp"

namespace vemro::virt {

// A simulated controller spoken to as a serial line, over the shared core:
// the core alone (GRBL and FluidNC), or a board in front of it. Each call
// is handed the core.
class SerialSim {
 public:
  struct Grbl {};
  using Board = std::variant<Grbl, MarlinSim, SmoothieSim>;

  SerialSim() = default;
  explicit SerialSim(Board board) : board_(std::move(board)) {}

  void input(CncSim& core, std::string_view bytes);
  void run_for(CncSim& core, double ms);
  std::string take_output(CncSim& core);
  // A further connection: the controller greets as its port opens again.
  void on_connect(CncSim& core);
  // A halted Marlin board starts again (MarlinSim::restart); false for
  // every other board, and for one that is not halted.
  bool restart_halted_board(CncSim& core);
  // The Marlin or Smoothieware board restarts whatever it is doing (its
  // restart); false for the core alone, which has no board to restart.
  bool restart_board(CncSim& core);
  // A Smoothieware board's restart took its USB port away, and the host's
  // connection with it: nothing goes either way until the host opens the
  // port again (on_connect), which it can once the port is back.
  bool detached() const;
  bool port_present() const;
  // The core's quiet time (CncSim::quiet_ms); 0 for the boards, whose own
  // timers are not told.
  double quiet_ms(const CncSim& core) const;

  const Board& board() const { return board_; }
  Board& board() { return board_; }

 private:
  Board board_;
};

}  // namespace vemro::virt
