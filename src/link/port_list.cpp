/*
 * Turns the system's listing of serial ports into the list people choose from. list_ports gathers
 * the raw listing and whether the pseudo-port's path exists; order_ports then works on those
 * inputs alone: it describes, filters, sorts and removes repeats. Ranking looks at the name as
 * well as the kind, because a port of unknown kind can only be told apart by its name. The
 * functions share constant tables and keep no state between calls.
 */
#include "link/port_list.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <system_error>

#include "base/ascii_case.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"

namespace vemro::transport {

using link::PortInfo;
using link::PortKind;

namespace {

struct ChipVendor {
  std::uint16_t id;
  std::string_view name;
};

// USB serial chips seen on machine controllers.
constexpr std::array<ChipVendor, 8> kChipVendors = {{
    {0x0403, "FTDI"},
    {0x0483, "STMicroelectronics"},
    {0x067B, "Prolific"},
    {0x10C4, "Silicon Labs CP210x"},
    {0x1A86, "WCH CH340"},
    {0x2341, "Arduino"},
    {0x2A03, "Arduino"},
    {0x303A, "Espressif"},
}};

// Entries here and in the Bluetooth list must be lower case: name_holds_any lowers the name but
// not the fragments, so one with a capital would never match.
constexpr std::array<std::string_view, 6> kUsbNameFragments = {"usbserial",      "usbmodem", "wchusbserial",
                                                               "slab_usbtouart", "ttyusb",   "ttyacm"};
constexpr std::array<std::string_view, 3> kBluetoothNameFragments = {"bluetooth", "blth", "rfcomm"};

// macOS lists each port twice; the "/dev/tty." twin waits for a carrier.
constexpr std::string_view kCallInPrefix = "/dev/tty.";

std::optional<std::string_view> chip_vendor_name(std::uint16_t vendor_id) {
  for (const auto& vendor : kChipVendors) {
    if (vendor.id == vendor_id) return vendor.name;
  }
  return std::nullopt;
}

// The fragments are ASCII, and no other character lower-cases into the
// ASCII letters they hold, so lowering ASCII alone finds what full
// lower-casing would.
bool name_holds_any(std::string_view name, std::span<const std::string_view> fragments) {
  std::string lowered(name);
  std::ranges::transform(lowered, lowered.begin(), base::ascii_lower);
  return std::ranges::any_of(fragments, [&](std::string_view f) { return lowered.find(f) != std::string::npos; });
}

bool is_present(const std::optional<std::string>& text) { return text && !i18n::trim(*text).empty(); }

// Joins the maker and product texts that are not blank. With both blank the vendor id decides:
// 0x1A86 gives "WCH CH340", an id outside the table gives "USB", so the description is never
// empty.
std::string usb_description(const platform::SerialPortListing& port) {
  std::string description;
  for (const auto* text : {&port.manufacturer, &port.product}) {
    if (!is_present(*text)) continue;
    if (!description.empty()) description += ' ';
    description += **text;
  }
  if (description.empty()) description = chip_vendor_name(port.vendor_id).value_or("USB");
  return description;
}

// With the error code overload a failed lookup does not throw; it counts as an absent port.
bool virtual_port_exists() {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::path(kVirtualPortPath), error);
}

}  // namespace

PortInfo describe_port(const platform::SerialPortListing& port) {
  using Type = platform::SerialPortListing::Type;
  switch (port.type) {
    case Type::Usb: return {port.name, usb_description(port), PortKind::usb(port.vendor_id, port.product_id)};
    case Type::Pci: return {port.name, "", PortKind::of(PortKind::Pci)};
    case Type::Bluetooth: return {port.name, "Bluetooth", PortKind::of(PortKind::Bluetooth)};
    case Type::Unknown: break;
  }
  return {port.name, "", PortKind::of(PortKind::Unknown)};
}

PortInfo virtual_port() {
  return {std::string(kVirtualPortPath), i18n::text_string("CNC virtuelle (pseudo-port)", "Virtual CNC (pseudo-port)"),
          PortKind::of(PortKind::PseudoPort)};
}

bool is_usb_serial_name(std::string_view name) { return name_holds_any(name, kUsbNameFragments); }

bool is_bluetooth_name(std::string_view name) { return name_holds_any(name, kBluetoothNameFragments); }

std::uint8_t port_rank(const PortInfo& port) {
  // The name outweighs the kind: "/dev/rfcomm0" listed as Unknown gets 5 here, where the switch
  // would give it 2.
  if (is_bluetooth_name(port.name)) return 5;
  switch (port.kind.type) {
    case PortKind::Usb: return chip_vendor_name(port.kind.vendor_id) ? 0 : 1;
    case PortKind::Pci: return 2;
    case PortKind::PseudoPort: return 3;
    // "/dev/ttyUSB0" of unknown kind ranks 1, level with a USB port whose vendor is not in the
    // table; "COM3" of unknown kind ranks 2, level with PCI.
    case PortKind::Unknown: return is_usb_serial_name(port.name) ? 1 : 2;
    case PortKind::Bluetooth: return 5;
  }
  return 2;
}

std::strong_ordering port_rank_cmp(const PortInfo& a, const PortInfo& b) {
  if (const auto by_rank = port_rank(a) <=> port_rank(b); by_rank != 0) return by_rank;
  return a.name <=> b.name;
}

bool is_usb_port(const PortInfo& port) {
  if (is_bluetooth_name(port.name)) return false;
  return port.kind.type == PortKind::Usb || (port.kind.type == PortKind::Unknown && is_usb_serial_name(port.name));
}

const PortInfo* first_usb_port(std::span<const PortInfo> ports) {
  const PortInfo* best = nullptr;
  for (const auto& port : ports) {
    // The strict comparison keeps the earlier port on a tie, so the result follows the order of
    // the span.
    if (is_usb_port(port) && (best == nullptr || port_rank(port) < port_rank(*best))) best = &port;
  }
  return best;
}

std::vector<PortInfo> order_ports(std::span<const platform::SerialPortListing> ports, bool virtual_port_present) {
  std::vector<PortInfo> listed;
  listed.reserve(ports.size() + 1);
  for (const auto& port : ports) listed.push_back(describe_port(port));
  if (virtual_port_present) listed.push_back(virtual_port());
  // "/dev/tty.usbserial-10" goes and its "/dev/cu." twin stays; the prefix ends in a dot, so
  // Linux's "/dev/ttyUSB0" is kept.
  std::erase_if(listed, [](const PortInfo& port) { return port.name.starts_with(kCallInPrefix); });
  std::ranges::stable_sort(listed, [](const PortInfo& a, const PortInfo& b) { return port_rank_cmp(a, b) < 0; });
  // Only neighbours are compared, so this must follow the sort, which brings entries of equal rank
  // and name together. The sort is stable, so the one listed first survives.
  const auto repeats =
      std::ranges::unique(listed, [](const PortInfo& a, const PortInfo& b) { return a.name == b.name; });
  listed.erase(repeats.begin(), repeats.end());
  return listed;
}

std::vector<PortInfo> list_ports() {
  const auto ports = platform::list_serial_ports();
  // A failed listing becomes an empty span, so the pseudo-port is still offered when its path
  // exists.
  return order_ports(
      ports ? std::span<const platform::SerialPortListing>(*ports) : std::span<const platform::SerialPortListing>(),
      virtual_port_exists());
}

}  // namespace vemro::transport
