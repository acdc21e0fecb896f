/*
 * Turns a connection target into one open link or an error text. A simulated or network target
 * leads straight to the opener, the latter with a profile rewritten to the typed address. A serial
 * target is a search: candidates are identified in turn and the first acceptable one is opened.
 * Ports that answer as another device go into the caller's LeftFree map, so the same map must be
 * passed to successive attempts for those ports to stay unopened.
 */
#include "hub/connection_attempt.hpp"

#include <algorithm>
#include <system_error>

#include "base/ascii_case.hpp"
#include "base/read_number.hpp"
#include "bridge/dispatch.hpp"
#include "duet/duet_link.hpp"
#include "i18n/text.hpp"
#include "link/link.hpp"
#include "station/station.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::supervision {

namespace {

using profiles::DeviceProfile;
using profiles::Firmware;

constexpr std::uint16_t kTelnetPort = 23;
constexpr std::uint16_t kWebSocketPort = 81;

// The path a port name resolves to; none when it does not resolve.
std::optional<std::filesystem::path> resolved(const std::string& name) {
  // With the error code, a port name that is no existing path gives none here instead of throwing.
  std::error_code error;
  auto path = std::filesystem::canonical(name, error);
  if (error) return std::nullopt;
  return path;
}

bool is_ignored(const link::PortInfo& port, std::span<const std::string> ignored) {
  if (std::ranges::find(ignored, port.name) != ignored.end()) return true;
  const auto path = resolved(port.name);
  // Needed before the comparison below: two empty optionals compare equal, so an unresolved port
  // would otherwise match an ignored name that does not resolve either.
  if (!path) return false;
  return std::ranges::any_of(ignored, [&](const std::string& name) { return resolved(name) == path; });
}

// A controller that is not GRBL yet answers for the profile's firmware.
bool accepts_other_answer(const DeviceProfile& profile, std::string_view answer, bool port_given) {
  const std::string lowered = base::to_ascii_lower(answer);
  if (profile.firmware == Firmware::smoothieware) return lowered.find("smoothie") != std::string::npos;
  // For Marlin a port named by the user is enough, whatever the banner says; a port found by
  // detection must have "marlin" in its banner, in any letter case. Smoothieware needs its name in
  // both cases.
  if (profile.firmware == Firmware::marlin) return port_given || lowered.find("marlin") != std::string::npos;
  return false;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

Attempt network_attempt(const hub::NetworkTarget& target, const DeviceProfile& profile,
                        const std::optional<std::filesystem::path>& data_folder, const MachineAccess& access,
                        bool port_found_again) {
  using profiles::Connection;
  // Only the connection is replaced in this copy; the firmware and the other settings reach the
  // opener as the profile has them.
  DeviceProfile reached = profile;
  if (const auto* http = profile.connection.as<Connection::Http>()) {
    // The address goes in whole, with no port split off, and the password is carried over from the
    // profile because the target has none to give.
    reached.connection = Connection{Connection::Http{target.address, http->password}};
  } else if (profile.connection.is<Connection::WebSocket>()) {
    auto [host, port] = network_address(target.address, kWebSocketPort);
    reached.connection = Connection{Connection::WebSocket{std::move(host), port}};
  } else {
    // Every other kind of connection, a serial profile included, is reached over TCP here:
    // "cnc:8080" gives port 8080, "cnc" alone gives 23.
    auto [host, port] = network_address(target.address, kTelnetPort);
    reached.connection = Connection{Connection::Tcp{std::move(host), port}};
  }
  return Attempt{
      access.open_link(reached, link::ConnectChoice{link::ConnectChoice::Network{}, port_found_again}, data_folder),
      {}};
}

Attempt serial_attempt(const hub::SerialTarget& target, const DeviceProfile& profile,
                       const std::optional<std::filesystem::path>& data_folder, LeftFree& left_free,
                       const MachineAccess& access, bool port_found_again) {
  const SerialSettings settings = serial_settings(profile);
  std::vector<link::PortInfo> candidates;
  if (target.port) {
    // A named port skips the listing and its filters, so it is tried even when it is not USB or is
    // on the ignored list.
    candidates.push_back(link::PortInfo{*target.port, "", {}});
  } else {
    candidates = usb_serial_ports(access.list_ports(), target.ignored);
  }
  // Must come before the loop: a port that was unplugged loses its entry, so whatever is plugged
  // in there later is identified afresh.
  prune_left_free(left_free, candidates);

  // Starts as a failure with an empty text; both ways out of this function below overwrite the
  // link.
  Attempt attempt{std::unexpected(std::string()), {}};
  std::vector<std::string> problems;
  std::vector<std::string> left_free_names;
  for (const auto& candidate : candidates) {
    const std::string& port = candidate.name;
    if (left_free.contains(port)) {
      left_free_names.push_back(port);
      continue;
    }
    const auto identified = access.identify_port(port, settings);
    if (!identified) {
      // A port that cannot be identified does not end the search; its error is kept for the final
      // text and the next candidate gets its turn.
      problems.push_back(fmt::format("{} : {}", port, identified.error().text));
      continue;
    }
    // Inside this switch, continue moves on to the next port, while break leaves only the switch
    // and leads to the opening below.
    switch (identified->kind) {
      case link::Identification::Silent:
        problems.push_back(i18n::format("{} : aucune réponse GRBL (machine éteinte ?)",
                                        "{}: no GRBL answer (machine switched off?)", port));
        continue;
      case link::Identification::Banner:
        if (!accepts_other_answer(profile, identified->banner, target.port.has_value())) {
          attempt.texts.push_back(i18n::format(
              "{} : pas une CNC GRBL (réponse « {} ») \u2014 port laissé libre tant que cet appareil reste branché",
              "{}: not a GRBL CNC (answer \u201c{}\u201d) \u2014 port left free while this device stays plugged in",
              port, identified->banner));
          // From the next attempt on, the lookup at the top of the loop skips this port, so the
          // text above is given once and not at every retry.
          left_free[port] = identified->banner;
          left_free_names.push_back(port);
          continue;
        }
        break;
      case link::Identification::Grbl: break;
    }
    // The first accepted port settles the attempt: if opening it fails, that error is returned and
    // the remaining candidates are not tried.
    attempt.link = access.open_link(
        profile, link::ConnectChoice{link::ConnectChoice::NamedPort{port}, port_found_again}, data_folder);
    return attempt;
  }

  if (!left_free_names.empty()) {
    problems.push_back(
        i18n::format("autre appareil laissé libre : {}", "other device left free: {}", joined(left_free_names, ", ")));
  }
  // Each candidate that did not return has left a problem or a left-free name, so the list is
  // empty only when there was no candidate at all.
  attempt.link = std::unexpected(problems.empty() ? i18n::text_string("aucune CNC USB (branchez la machine, ou --port)",
                                                                      "no USB CNC (plug the machine in, or --port)")
                                                  : joined(problems, " ; "));
  return attempt;
}

}  // namespace

SerialSettings serial_settings(const DeviceProfile& profile) {
  if (const auto* serial = profile.connection.as<profiles::Connection::Serial>()) {
    return {serial->baud, serial->dtr, serial->hardware_flow};
  }
  // Reached when the profile's connection is not serial, for example a network profile used on a
  // USB port: only the firmware is left to choose the speed.
  return {profile.firmware == Firmware::marlin ? 250000u : 115200u, true, false};
}

MachineAccess MachineAccess::real() {
  // None of these functions captures anything, so the result can be copied and kept without tying
  // it to another object's lifetime.
  return MachineAccess{
      [](const DeviceProfile& profile, const link::ConnectChoice& choice,
         const std::optional<std::filesystem::path>& data_folder) {
        return link::Link::connect(profile, choice, data_folder,
                                   {station::Station::factory(), virt::simulated_machine_for, &bridge::for_firmware,
                                    &duet::open_duet_link, bridge::board_file_tools()});
      },
      transport::list_ports,
      [](std::string_view port, const SerialSettings& settings) {
        return identify::identify_port(port, settings.baud, settings.dtr, settings.hardware_flow,
                                       identify::kHubTimeout);
      },
  };
}

Attempt try_connect(const hub::MachineTarget& target, const DeviceProfile& profile,
                    const std::optional<std::filesystem::path>& data_folder, LeftFree& left_free,
                    const MachineAccess& access, bool port_found_again) {
  if (const auto* simulated = std::get_if<hub::VirtualTarget>(&target)) {
    return Attempt{access.open_link(profile,
                                    link::ConnectChoice{link::ConnectChoice::Virtual{simulated->speed}, port_found_again},
                                    data_folder),
                   {}};
  }
  if (const auto* network = std::get_if<hub::NetworkTarget>(&target)) {
    return network_attempt(*network, profile, data_folder, access, port_found_again);
  }
  // std::get throws for an alternative not handled above, so a new kind of target needs its own
  // branch before this line.
  return serial_attempt(std::get<hub::SerialTarget>(target), profile, data_folder, left_free, access,
                        port_found_again);
}

std::pair<std::string, std::uint16_t> network_address(std::string_view address, std::uint16_t default_port) {
  const std::size_t colon = address.rfind(':');
  if (colon != std::string_view::npos) {
    // "[::1]:8080" splits into "[::1]" and 8080, brackets kept. In "[::1]" the last colon is
    // followed by "1]", which is no port, so the whole text stays the host; so does "cnc:70000",
    // beyond 16 bits.
    if (const auto port = base::read_unsigned<std::uint16_t>(address.substr(colon + 1))) {
      return {std::string(address.substr(0, colon)), *port};
    }
  }
  return {std::string(address), default_port};
}

std::vector<link::PortInfo> usb_serial_ports(std::span<const link::PortInfo> listed,
                                             std::span<const std::string> ignored) {
  std::vector<link::PortInfo> kept;
  for (const auto& port : listed) {
    // The Bluetooth test wins: such a name is dropped even if the port also counts as USB.
    if (transport::is_bluetooth_name(port.name) || !transport::is_usb_port(port)) continue;
    if (is_ignored(port, ignored)) continue;
    kept.push_back(port);
  }
  return kept;
}

// Entries are matched by exact name, and an empty candidate list clears the map.
void prune_left_free(LeftFree& left_free, std::span<const link::PortInfo> candidates) {
  std::erase_if(left_free, [&](const auto& entry) {
    return std::ranges::none_of(candidates, [&](const link::PortInfo& port) { return port.name == entry.first; });
  });
}

}  // namespace vemro::supervision
