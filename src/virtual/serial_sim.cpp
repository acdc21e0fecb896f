#include "virtual/serial_sim.hpp"

namespace vemro::virt {

void SerialSim::input(CncSim& core, std::string_view bytes) {
  if (auto* marlin = std::get_if<MarlinSim>(&board_)) return marlin->input(core, bytes);
  core.input(bytes);
}

void SerialSim::run_for(CncSim& core, double ms) {
  if (auto* marlin = std::get_if<MarlinSim>(&board_)) return marlin->run_for(core, ms);
  core.run_for(ms);
}

std::string SerialSim::take_output(CncSim& core) {
  if (auto* marlin = std::get_if<MarlinSim>(&board_)) return marlin->take_output(core);
  return core.take_output();
}

void SerialSim::on_connect(CncSim& core) {
  if (auto* marlin = std::get_if<MarlinSim>(&board_)) return marlin->on_connect(core);
  // The banner between line ends, as a board does when its port opens.
  core.take_output();
  core.write_banner();
}

}  // namespace vemro::virt
