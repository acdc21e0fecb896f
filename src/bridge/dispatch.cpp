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

machine::BoardFileTools board_file_tools() {
  return {&make_motion_explicit, &encode_file_frame, StreamSplitter::kMaxContent};
}

}  // namespace vemro::bridge
