// Stopping a jog when the key is released.
#include <algorithm>

#include "machine/machine.hpp"

namespace vemro::machine {

void Machine::cancel_jog() {
  expected_position_.reset();
  expected_modal_.reset();
  // Only jog lines are dropped: the other lines waiting may belong to a
  // running job (its markers, the lines that park it) and must still go.
  std::erase_if(pending_, [](const PendingCommand& line) { return line.text.starts_with("$J="); });
  output_.push_back(static_cast<char>(0x85));
}

}  // namespace vemro::machine
