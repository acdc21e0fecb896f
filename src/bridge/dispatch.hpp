#pragma once

#include <memory>

#include "machine/board_file_tools.hpp"
#include "machine/bridge.hpp"

// The driver's side of the translators: which one a machine holds, and the
// tools it uses to hand a whole job to a board's card. The link receives
// both from the hub and gives them to its driver.
namespace vemro::bridge {

// The translator of a firmware family inside the driver: Marlin's for the
// Marlin family, Smoothieware's for Smoothieware boards; none for the GRBL
// family and for Duet boards, whose translator lives in their transport. Matches machine::BridgeFactory.
std::unique_ptr<machine::Bridge> for_firmware(machine::FirmwareFamily family);

// make_motion_explicit and encode_file_frame, as the driver takes them.
machine::BoardFileTools board_file_tools();

}  // namespace vemro::bridge
