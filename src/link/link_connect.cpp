// Opening a link: from the hub's choice to a target, and from a target to
// a running session.

#include <cmath>
#include <utility>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "link/link.hpp"
#include "link/transport_open.hpp"
#include "machine/machine_options.hpp"
#include "profiles/undriven.hpp"

namespace vemro::link {

namespace {

using profiles::Connection;
using profiles::DeviceProfile;
using profiles::Firmware;

// The speed the hub asked for, as the simulated machine takes it.
double speed_factor_of(double asked) {
  // Tested first because NaN would fail the comparison below and give 0. So NaN or infinity gives
  // 1.0, -3 gives 0.0 and 2.5 stays 2.5.
  if (!std::isfinite(asked)) return 1.0;
  return asked > 0 ? asked : 0.0;
}

// The profile's serial connection, or the firmware's default one.
Connection serial_connection(const DeviceProfile& profile) {
  if (profile.connection.is<Connection::Serial>()) return profile.connection;
  // Used only when the profile's connection is not serial, for instance a network machine that the
  // hub reaches by its port instead: 250000 baud for Marlin, 115200 for every other firmware.
  const std::uint32_t baud = profile.firmware == Firmware::marlin ? 250000 : 115200;
  return Connection{Connection::Serial{std::nullopt, baud, true, false}};
}

std::expected<LinkTarget, std::string> serial_target(const DeviceProfile& profile, const std::string* named_port) {
  auto target = transport::target_from_connection(serial_connection(profile));
  if (!target) return std::unexpected(std::move(target.error()).into_text());
  // A named port replaces the profile's; a null or blank one leaves the target as it was. Trimming
  // serves the test only, and the name is stored exactly as given.
  if (auto* serial = target->as<LinkTarget::Serial>(); serial && named_port && !i18n::trim(*named_port).empty()) {
    serial->port = *named_port;
  }
  return std::move(*target);
}

std::expected<LinkTarget, std::string> virtual_target(const DeviceProfile& profile, double asked_speed,
                                                      const LinkMakers& makers) {
  // Without a maker, opening the target says that there is no machine.
  if (!makers.make_simulated_machine) return LinkTarget{LinkTarget::Virtual{}};
  auto machine = makers.make_simulated_machine(profile);
  if (!machine) return std::unexpected(std::move(machine.error()));
  // The speed is set before the machine goes into the target, so a refused speed ends the
  // connection attempt before anything is opened.
  if (auto set = (*machine)->set_speed_factor(speed_factor_of(asked_speed)); !set) {
    return std::unexpected(std::move(set.error()));
  }
  return LinkTarget{LinkTarget::Virtual{std::move(*machine)}};
}

// Controllers that need a translator in the driver: the hub's makers must
// hold one for their family.
std::expected<void, std::string> check_available(const DeviceProfile& profile, const LinkMakers& makers) {
  // GRBL needs nothing from the makers. A Duet board depends on open_duet alone, and every other
  // family on make_bridge giving a translator. The one made here only proves that it can be made
  // and is dropped at once; the session is given the maker itself.
  const auto family = machine::firmware_family_of(profile.firmware);
  if (family == machine::FirmwareFamily::Grbl) return {};
  if (family != machine::FirmwareFamily::Duet && makers.make_bridge && makers.make_bridge(family)) return {};
  if (family == machine::FirmwareFamily::Duet && makers.open_duet) return {};
  return std::unexpected(i18n::format("le contrôleur {} n'est pas disponible dans cette version",
                                      "the {} controller is not available in this build",
                                      profiles::display_name(profile.firmware)));
}

}  // namespace

std::expected<std::shared_ptr<Link>, LinkError> Link::open(const LinkTarget& target, LinkSetup setup) {
  // Nothing is started unless the transport opens, so a failure here has no thread to end.
  auto opened = transport::open(target, setup.options.connect_timeout_ms, setup.open_duet);
  if (!opened) return std::unexpected(std::move(opened.error()));
  setup.transport = std::move(opened->transport);
  setup.target = std::move(opened->display);
  // Null for a real machine. Both virtual fields follow from the target itself, so they cannot
  // disagree with the transport just opened.
  const auto* simulated = target.as<LinkTarget::Virtual>();
  setup.virtual_machine = simulated != nullptr;
  setup.simulated = simulated ? simulated->machine : nullptr;
  return start(std::move(setup));
}

std::expected<std::shared_ptr<Link>, std::string> Link::connect(
    const DeviceProfile& profile, const ConnectChoice& choice, const std::optional<std::filesystem::path>& state_folder,
    const LinkMakers& makers) {
  // Both refusals come before a simulated machine is built or a port is touched.
  if (auto refusal = profiles::undriven_refusal(profile.firmware)) return std::unexpected(std::move(*refusal));
  if (auto available = check_available(profile, makers); !available)
    return std::unexpected(std::move(available.error()));

  const auto* virtual_choice = std::get_if<ConnectChoice::Virtual>(&choice.kind);
  LinkOptions options = LinkOptions::for_machine(profile, virtual_choice != nullptr, state_folder);
  // Comes from the hub's choice, not the profile, so it is added once the options are made.
  options.port_found_again = choice.port_found_again;

  std::expected<LinkTarget, std::string> target;
  if (virtual_choice) {
    target = virtual_target(profile, virtual_choice->speed_factor, makers);
  } else if (std::holds_alternative<ConnectChoice::Network>(choice.kind)) {
    target = network_address(profile.connection);
  } else {
    // Any choice that is neither virtual nor network ends here; without a named port, the null
    // pointer keeps the profile's own.
    const auto* named = std::get_if<ConnectChoice::NamedPort>(&choice.kind);
    target = serial_target(profile, named ? &named->port : nullptr);
  }
  if (!target) return std::unexpected(std::move(target.error()));

  // Positional, in the order of LinkSetup's members. The transport, display text and simulated
  // machine stay empty because open() fills them in from the target; the two step pointers at the
  // end keep their null defaults, which select the system's.
  auto link = open(*target, LinkSetup{nullptr,
                                      {},
                                      std::move(options),
                                      profile,
                                      state_folder,
                                      virtual_choice != nullptr,
                                      makers.make_station,
                                      nullptr,
                                      makers.make_bridge,
                                      makers.open_duet,
                                      makers.board_file_tools});
  if (!link) return std::unexpected(std::move(link.error()).into_text());
  return std::move(*link);
}

std::expected<LinkTarget, std::string> Link::network_address(const Connection& connection) {
  // Null means that the connection is of no network kind, which gets a different message from a
  // network connection whose host is blank.
  const std::string* host = nullptr;
  if (const auto* tcp = connection.as<Connection::Tcp>()) host = &tcp->host;
  if (const auto* http = connection.as<Connection::Http>()) host = &http->host;
  if (const auto* ws = connection.as<Connection::WebSocket>()) host = &ws->host;
  if (host == nullptr) {
    return std::unexpected(i18n::text_string(
        "cette machine n'a pas d'adresse réseau : choisissez « Réseau (Telnet) » dans les réglages de la machine, "
        "ou le port série",
        "this machine has no network address: choose \"Network (Telnet)\" in the machine settings, or the serial "
        "port"));
  }
  // A host made only of spaces counts as empty. The connection is then converted unchanged, so
  // spaces around a real host are not removed here.
  if (i18n::trim(*host).empty()) {
    return std::unexpected(
        i18n::text_string("adresse réseau vide : saisissez-la dans les réglages de la machine (Liaison)",
                          "empty network address: enter it in the machine settings (Connection)"));
  }
  auto target = transport::target_from_connection(connection);
  if (!target) return std::unexpected(std::move(target.error()).into_text());
  return std::move(*target);
}

}  // namespace vemro::link
