#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "profiles/device_profile.hpp"

namespace vemro::link {
class Link;
}

// Opening the link of a profile's machine the way the main loop chose to
// reach it. Every failure is a text for people, and leaves nothing open.
namespace vemro::supervision {

struct LinkChoice {
  // The simulated controller at a speed factor.
  struct Virtual {
    double speed_factor = 1.0;
  };
  // The profile's network connection.
  struct Network {};
  // The profile's serial settings (or the firmware's defaults) on this port.
  struct NamedPort {
    std::string port;
  };
  using Kind = std::variant<Virtual, Network, NamedPort>;
  Kind kind;
};

std::expected<std::shared_ptr<link::Link>, std::string> open_link(
    const profiles::DeviceProfile& profile, const LinkChoice& choice,
    const std::optional<std::filesystem::path>& data_folder);

}  // namespace vemro::supervision
