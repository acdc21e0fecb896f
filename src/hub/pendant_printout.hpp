#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/state_files.hpp"

namespace vemro::hub {

// What `vemro-hub --pendant` prints for a kept pairing code: the pendant's
// address under the host name ("{host}.local:{port}") and, when the
// computer has one, under its LAN address ("{ip}:{port}"); then the hint,
// a QR code of the last of these addresses carrying the code (so that the
// phone opens the page already paired), and the code itself. One entry per
// console line; the QR drawing is one entry that ends with its own line
// feed.
struct PendantText {
  std::vector<std::string> lines;
  // False when the QR address could not be made or drawn: the printout
  // stops after the address lines.
  bool complete = false;
};

PendantText pendant_text(std::string_view code, std::string_view host, const std::optional<std::string>& lan,
                         std::uint16_t port);

// The printout on the standard output, for the kept code of the state
// folders, this computer's names and the listen port; status 1 without a
// kept code (said on the error stream) or without a QR code, else 0.
int pendant_printout(const state_files::Folders& folders, std::uint16_t listen_port);

}  // namespace vemro::hub
