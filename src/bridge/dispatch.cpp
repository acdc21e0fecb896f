#include "bridge/dispatch.hpp"

#include "bridge/marlin_bridge.hpp"
#include "bridge/smoothie_bridge.hpp"
#include "bridge/stream_splitter.hpp"
#include "bridge/translation.hpp"

namespace vemro::bridge {

std::unique_ptr<machine::Bridge> for_firmware(machine::FirmwareFamily family) {
  switch (family) {
    case machine::FirmwareFamily::Marlin: return std::make_unique<MarlinBridge>();
    case machine::FirmwareFamily::Smoothieware: return std::make_unique<SmoothieBridge>();
    case machine::FirmwareFamily::Grbl:
    case machine::FirmwareFamily::Duet: break;
  }
  return nullptr;
}

// The boards that run files are RepRapFirmware's: in a file its M0, M1 and
// M2 end the print, M226 is the pause that waits for the operator (M24 its
// resume), and M30 deletes a file.
machine::BoardFileTools board_file_tools() {
  return {&make_motion_explicit, &encode_file_frame, StreamSplitter::kMaxContent, "M226", "M2", "M24"};
}

}  // namespace vemro::bridge
