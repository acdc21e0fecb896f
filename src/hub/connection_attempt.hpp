#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hub/hub_options.hpp"
#include "link/connect_choice.hpp"
#include "link/identification.hpp"
#include "link/port_list.hpp"
#include "platform/io_error.hpp"
#include "profiles/device_profile.hpp"

namespace vemro::link {
class Link;
}

// One attempt of the main loop to reach the machine: through the target of
// the command line (a network address, the simulated controller, a named
// serial port), or by automatic detection over the USB serial ports, where
// each candidate is asked whether a GRBL controller answers.
namespace vemro::supervision {

// How a serial port is opened to identify what answers on it.
struct SerialSettings {
  std::uint32_t baud = 115200;
  bool dtr = true;
  bool hardware_flow = false;
  bool operator==(const SerialSettings&) const = default;
};

// The profile's serial settings, or 250000 baud for Marlin and 115200 for
// the others, DTR on, no hardware flow.
SerialSettings serial_settings(const profiles::DeviceProfile& profile);

// What an attempt reaches the outside world through; tests hand in their
// own ports and links.
struct MachineAccess {
  using Opener = std::function<std::expected<std::shared_ptr<link::Link>, std::string>(
      const profiles::DeviceProfile&, const link::ConnectChoice&, const std::optional<std::filesystem::path>&)>;
  using PortLister = std::function<std::vector<link::PortInfo>()>;
  using Identifier =
      std::function<platform::IoResult<link::Identification>(std::string_view port, const SerialSettings&)>;

  Opener open_link;
  PortLister list_ports;
  Identifier identify_port;

  // The machine's real links and ports (identification at 1 s a unit).
  static MachineAccess real();
};

// Ports that answered as some other device, by name, with their answer.
// They are not opened again while they stay among the candidates.
using LeftFree = std::map<std::string, std::string>;

struct Attempt {
  std::expected<std::shared_ptr<link::Link>, std::string> link;
  std::vector<std::string> texts;  // to print at once, in order
};

// `port_found_again`: the hub's link to the machine was lost, not closed
// (ConnectChoice::port_found_again).
Attempt try_connect(const hub::MachineTarget& target, const profiles::DeviceProfile& profile,
                    const std::optional<std::filesystem::path>& data_folder, LeftFree& left_free,
                    const MachineAccess& access, bool port_found_again = false);

// The host and port of an address typed as "host", "host:port" or
// "[v6]:port": split at the last ':' when a port (an optional '+', then
// 0 to 65535 in decimal digits) follows it; otherwise the whole text with
// the default port.
std::pair<std::string, std::uint16_t> network_address(std::string_view address, std::uint16_t default_port);

// The listed ports worth opening, in list order: USB ports and ports whose
// name looks like a USB adapter's, without Bluetooth-looking names and
// without the ignored names (compared exactly, and by the path they
// resolve to when both resolve).
std::vector<link::PortInfo> usb_serial_ports(std::span<const link::PortInfo> listed,
                                             std::span<const std::string> ignored);

// Forgets the ports that are no longer candidates (unplugged).
void prune_left_free(LeftFree& left_free, std::span<const link::PortInfo> candidates);

}  // namespace vemro::supervision
