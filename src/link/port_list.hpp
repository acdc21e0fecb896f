#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_port.hpp"

namespace vemro::link {

// What sort of port a listed port is.
struct PortKind {
  enum Type : std::uint8_t { Usb, Pci, Bluetooth, PseudoPort, Unknown };

  Type type = Unknown;
  std::uint16_t vendor_id = 0;   // Usb only
  std::uint16_t product_id = 0;  // Usb only

  static PortKind usb(std::uint16_t vendor_id, std::uint16_t product_id) { return {Usb, vendor_id, product_id}; }
  static PortKind of(Type type) { return {type, 0, 0}; }

  bool operator==(const PortKind&) const = default;
};

// One port of the computer as people choose among them.
struct PortInfo {
  std::string name;         // what opens it
  std::string description;  // for people; may be empty
  PortKind kind;

  bool operator==(const PortInfo&) const = default;
};

}  // namespace vemro::link

// Listing the computer's serial ports, best first: USB adapters with a
// known serial chip, then other USB ports, built-in and PCI ports, the
// simulated machine's pseudo-port, and Bluetooth ports last.
namespace vemro::transport {

// The simulated machine's pseudo-port, listed when this path exists.
inline constexpr std::string_view kVirtualPortPath = "/tmp/vemro-cnc";

// The system's ports, described, ranked and ordered, with the pseudo-port
// when its path exists. A system that cannot list gives an empty list.
std::vector<link::PortInfo> list_ports();

// The ordering of list_ports over ports that the system gave.
std::vector<link::PortInfo> order_ports(std::span<const platform::SerialPortListing> ports, bool virtual_port_present);

link::PortInfo describe_port(const platform::SerialPortListing& port);
// The pseudo-port, described in the language of the moment.
link::PortInfo virtual_port();

// Names that USB serial adapters get ("ttyUSB", "ttyACM", "usbserial"…)
// and names of Bluetooth serial ports ("rfcomm"…), in any case.
bool is_usb_serial_name(std::string_view name);
bool is_bluetooth_name(std::string_view name);

// 0 (USB with a known chip vendor), 1, 2, 3 or 5 (Bluetooth); lower is
// better.
std::uint8_t port_rank(const link::PortInfo& port);
// By rank, then by name byte by byte ("COM10" before "COM3").
std::strong_ordering port_rank_cmp(const link::PortInfo& a, const link::PortInfo& b);

// A port that a machine's USB cable may be plugged into.
bool is_usb_port(const link::PortInfo& port);
// The best-ranked USB port, the earliest among equals; none when no port
// is a USB port. Points into `ports`.
const link::PortInfo* first_usb_port(std::span<const link::PortInfo> ports);

}  // namespace vemro::transport
