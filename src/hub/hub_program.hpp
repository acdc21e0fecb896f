#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub_options.hpp"
#include "hub/state_files.hpp"
#include "profiles/device_profile.hpp"

// The start-up of vemro-hub, in order: language, command line, state
// folders, the two printing modes, the profile, the front-end folder, the
// shared state and its pairing code, the HTTP server, the banner, the
// network announcement (unless --sans-annonce), then the main loop, which
// keeps the main thread. Every failure before the loop ends the process
// with a message on the error stream and status 1.
namespace vemro::hub {

// "fr" when the language of the environment (LC_ALL when set, valid and
// not empty, else LANG) begins with "fr", else "en".
std::string_view language_from_environment(const std::optional<std::string>& lc_all,
                                           const std::optional<std::string>& lang);

// The profile from --profil, else the catalogue entry of --machine, else
// the one kept in machine.json, else the built-in default. The error is
// the text to print.
std::expected<profiles::DeviceProfile, std::string> choose_profile(const HubOptions& options,
                                                                   std::optional<profiles::DeviceProfile> kept);

// The banner lines: name, pairing code, confirmation, and the front-end and
// pendant addresses when they are served.
std::vector<std::string> banner_lines(std::string_view name, std::uint16_t port, std::string_view code, bool studio,
                                      bool pendant, std::string_view host);

// The whole program; the arguments leave out the program name. Returns the
// exit status only when start-up fails or a printing mode ends.
int run_program(std::span<const std::string_view> arguments);

}  // namespace vemro::hub
