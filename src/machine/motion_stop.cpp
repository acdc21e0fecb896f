/*
 * Tells from state and sub-state whether motion has ended: Hold with sub-state 1 gives false.
 */
#include "machine/motion_stop.hpp"

namespace vemro::machine {

bool stands_still_after_hold(GrblState state) {
  return state.kind == GrblState::Idle || (state.kind == GrblState::Door && state.sub_state == 1) ||
         (state.kind == GrblState::Hold && state.sub_state == 0);
}

}  // namespace vemro::machine
