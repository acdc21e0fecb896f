/*
 * Passes each call on to whichever alternative the variant holds: straight to the core for Grbl,
 * otherwise to the board, which gets the core as an argument. The boards keep their own state
 * inside the variant, while the core belongs to the caller, so the same core has to come with
 * every call.
 */
#include "virtual/serial_sim.hpp"

namespace vemro::virt {

namespace {

// Merges several lambdas into one visitor. For Grbl both lambdas match equally well and the
// non-template one wins, which leaves `auto&` for the boards; the reference lets their changes
// stay in the variant.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

void SerialSim::input(CncSim& core, std::string_view bytes) {
  std::visit(Overloaded{[&](Grbl) { core.input(bytes); }, [&](auto& board) { board.input(core, bytes); }}, board_);
}

void SerialSim::run_for(CncSim& core, double ms) {
  std::visit(Overloaded{[&](Grbl) { core.run_for(ms); }, [&](auto& board) { board.run_for(core, ms); }}, board_);
}

std::string SerialSim::take_output(CncSim& core) {
  return std::visit(
      Overloaded{[&](Grbl) { return core.take_output(); }, [&](auto& board) { return board.take_output(core); }},
      board_);
}

bool SerialSim::restart_halted_board(CncSim& core) {
  auto* marlin = std::get_if<MarlinSim>(&board_);
  if (!marlin || !marlin->halted()) return false;
  marlin->restart(core);
  return true;
}

bool SerialSim::restart_board(CncSim& core) {
  return std::visit(Overloaded{[](Grbl) { return false; },
                               [&](auto& board) {
                                 board.restart(core);
                                 return true;
                               }},
                    board_);
}

bool SerialSim::detached() const {
  const auto* smoothie = std::get_if<SmoothieSim>(&board_);
  return smoothie != nullptr && smoothie->detached();
}

// True for every board but Smoothieware, so a host can treat all of them alike.
bool SerialSim::port_present() const {
  const auto* smoothie = std::get_if<SmoothieSim>(&board_);
  return smoothie == nullptr || smoothie->port_present();
}

double SerialSim::quiet_ms(const CncSim& core) const {
  return std::holds_alternative<Grbl>(board_) ? core.quiet_ms() : 0;
}

void SerialSim::on_connect(CncSim& core) {
  std::visit(Overloaded{[&](Grbl) {
                          // The banner between line ends, as a board does when its port opens.
                          core.take_output();
                          // Comes after the unread output was taken and dropped, so that older
                          // replies do not precede the greeting.
                          core.write_banner();
                        },
                        [&](auto& board) { board.on_connect(core); }},
             board_);
}

}  // namespace vemro::virt
