/*
 * Opens the connection that a LinkTarget describes and pairs it with the text shown for it. open
 * tries the target kinds in turn and treats what is left as the virtual machine; display_name
 * follows the same scheme, so the two must stay in step. Network targets take their text from
 * display_name, while a serial target shows the port really opened. Platform errors leave as
 * LinkError texts through failed.
 */
#include "link/transport_open.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "link/port_list.hpp"
#include "link/serial_link.hpp"
#include "link/tcp_link.hpp"
#include "link/websocket_link.hpp"

namespace vemro::transport {

using link::LinkError;
using link::LinkTarget;

namespace {

using Opened = std::expected<OpenedTransport, LinkError>;

// Clamped while still unsigned, before the conversion to a signed count: 0 gives 1 ms, 3000 stays
// as it is, and 100'000'000 comes down to 86'400'000.
std::chrono::milliseconds connect_timeout(std::uint64_t ms) {
  // A day is far beyond any connect; the cap keeps the count in range.
  constexpr std::uint64_t kCap = 86'400'000;
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(ms, 1, kCap));
}

std::string virtual_name() { return i18n::text_string("CNC virtuelle", "Virtual CNC"); }

// Keeps the text and drops the IoKind, so the wording has to be complete by this point.
Opened failed(platform::IoError error) { return std::unexpected(LinkError::with_text(std::move(error.text))); }

Opened open_serial_target(const LinkTarget::Serial& target) {
  std::string name;
  if (target.port) {
    name = *target.port;
  } else {
    const auto ports = list_ports();
    // A bare pointer obtained from `ports`, so the name is copied out while that list is still
    // alive.
    const link::PortInfo* best = first_usb_port(ports);
    if (best == nullptr) return std::unexpected(LinkError::of(LinkError::NoUsbPort));
    name = best->name;
  }
  auto port = open_serial(name, target.baud, target.dtr, target.hardware_flow);
  // `name` is still needed for the error text here; it is moved away only once the port is open.
  if (!port) return failed(port_open_error(name, std::move(port.error())));
  return OpenedTransport{std::make_unique<link::SerialLink>(std::move(*port)), std::move(name)};
}

Opened open_virtual_target(const LinkTarget::Virtual& target) {
  if (!target.machine) {
    return std::unexpected(LinkError::with_text(
        i18n::text_string("machine virtuelle absente de cette version", "no virtual machine in this build")));
  }
  // Checked before a transport is asked for, so an unplugged simulated cable fails at opening, as
  // a missing port would.
  if (target.machine->cable_unplugged()) {
    return std::unexpected(
        LinkError::with_text(i18n::text_string("câble débranché (CNC virtuelle)", "cable unplugged (virtual CNC)")));
  }
  return OpenedTransport{target.machine->open_transport(), virtual_name()};
}

}  // namespace

std::string display_name(const LinkTarget& target) {
  if (const auto* serial = target.as<LinkTarget::Serial>()) return serial->port.value_or("");
  if (const auto* tcp = target.as<LinkTarget::Tcp>()) return fmt::format("{}:{}", i18n::trim(tcp->host), tcp->port);
  if (const auto* http = target.as<LinkTarget::Http>()) return fmt::format("http://{}", i18n::trim(http->host));
  if (const auto* ws = target.as<LinkTarget::WebSocket>()) {
    return fmt::format("ws://{}:{}", i18n::trim(ws->host), ws->port);
  }
  return virtual_name();
}

std::expected<OpenedTransport, LinkError> open(const LinkTarget& target, std::uint64_t connect_timeout_ms,
                                               const link::DuetOpener& open_duet) {
  const auto timeout = connect_timeout(connect_timeout_ms);
  if (const auto* serial = target.as<LinkTarget::Serial>()) return open_serial_target(*serial);
  if (const auto* tcp = target.as<LinkTarget::Tcp>()) {
    auto stream = connect_tcp(tcp->host, tcp->port, timeout);
    if (!stream) return failed(std::move(stream.error()));
    return OpenedTransport{std::make_unique<link::TcpLink>(std::move(*stream)), display_name(target)};
  }
  if (const auto* ws = target.as<LinkTarget::WebSocket>()) {
    auto socket = connect_websocket(ws->host, ws->port, timeout);
    if (!socket) return failed(std::move(socket.error()));
    return OpenedTransport{std::make_unique<link::WebSocketLink>(std::move(*socket)), display_name(target)};
  }
  if (const auto* http = target.as<LinkTarget::Http>()) {
    // An empty std::function tests false, and calling it would throw, so a missing opener has to
    // end in the refusal below.
    if (open_duet) {
      auto link = open_duet(http->host, http->password.reveal(), timeout);
      if (!link) return failed(std::move(link.error()));
      return OpenedTransport{std::move(*link), display_name(target)};
    }
    return std::unexpected(LinkError::with_text(
        i18n::text_string("la liaison HTTP des cartes Duet n'est pas disponible dans cette version",
                          "the HTTP connection of Duet boards is not available in this build")));
  }
  // std::get throws when the variant holds another kind, so a kind added to LinkTarget needs its
  // own branch above this line.
  return open_virtual_target(std::get<LinkTarget::Virtual>(target.kind));
}

}  // namespace vemro::transport
