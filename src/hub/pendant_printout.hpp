#pragma once

#include <cstdint>

#include "hub/state_files.hpp"

namespace vemro::hub {

// `vemro-hub --pendant`: the address of the phone pendant and the kept
// pairing code; status 1 without a kept code. (The LAN address and the QR
// code are added with the network announcement.)
int pendant_printout(const state_files::Folders& folders, std::uint16_t listen_port);

}  // namespace vemro::hub
