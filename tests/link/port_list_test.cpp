/*
 * Checks how the system's port listings become the ordered list Vemro works from. describe_port
 * turns one listing into a PortInfo, port_rank and is_usb_port judge that PortInfo, order_ports
 * filters and sorts a whole listing, and first_usb_port picks the port to use. The helpers below
 * build the listings by hand, so the tests need no hardware. A lower rank comes earlier in the
 * list.
 */
#include "link/port_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/language_scope.hpp"

namespace vemro::transport {
namespace {

using link::PortInfo;
using link::PortKind;
using platform::SerialPortListing;
using Type = SerialPortListing::Type;

// Without the last two arguments the listing has no texts, so its description must come from the
// vendor id alone: 0x1A86 gives "WCH CH340".
SerialPortListing usb(std::string name, std::uint16_t vendor, std::optional<std::string> manufacturer = {},
                      std::optional<std::string> product = {}) {
  SerialPortListing port;
  port.name = std::move(name);
  port.type = Type::Usb;
  port.vendor_id = vendor;
  // Shared by every listing built here; the PortKind::usb(0x0483, 0x7523) comparison further down
  // depends on it.
  port.product_id = 0x7523;
  port.manufacturer = std::move(manufacturer);
  port.product = std::move(product);
  return port;
}

// No vendor or texts are set, so the name and the type alone decide: "/dev/ttyUSB0" of type
// Unknown still ranks 1 as a USB port.
SerialPortListing other(std::string name, Type type) {
  SerialPortListing port;
  port.name = std::move(name);
  port.type = type;
  return port;
}

TEST(PortList, DescribesRanksAndTellsUsbPorts) {
  struct Case {
    SerialPortListing port;
    std::string_view description;
    int rank;
    // True for the rows ranked 0 or 1, false from 2 up: a Bluetooth name at rank 5 is not a USB
    // port even when the system lists it as USB.
    bool usb_port;
  };
  const Case cases[] = {
      {usb("/dev/ttyUSB0", 0x1A86), "WCH CH340", 0, true},
      {usb("COM5", 0x0403, "FTDI", "USB Serial Port (COM5)"), "FTDI USB Serial Port (COM5)", 0, true},
      // Blank or missing texts fall back to the vendor, untrimmed otherwise.
      {usb("COM6", 0x2341, "  ", std::nullopt), "Arduino", 0, true},
      {usb("COM8", 0x303A, std::nullopt, " ESP32 "), " ESP32 ", 0, true},
      {usb("COM7", 0x1234), "USB", 1, true},
      {other("/dev/ttyUSB0", Type::Unknown), "", 1, true},
      {other("/dev/ttyACM1", Type::Unknown), "", 1, true},
      {other("COM7", Type::Unknown), "", 2, false},
      {other("/dev/ttyS0", Type::Pci), "", 2, false},
      {other("/dev/rfcomm0", Type::Bluetooth), "Bluetooth", 5, false},
      // A Bluetooth name outranks what the system says of the port.
      {usb("/dev/rfcomm1", 0x1A86), "WCH CH340", 5, false},
      {other("/dev/cu.Bluetooth-Incoming-Port", Type::Unknown), "", 5, false},
  };
  for (const auto& c : cases) {
    // The rank and the USB test see only this result, not the listing, so what they need must
    // survive in its name, description and kind.
    const PortInfo info = describe_port(c.port);
    EXPECT_EQ(info.name, c.port.name);
    EXPECT_EQ(info.description, c.description) << c.port.name;
    EXPECT_EQ(port_rank(info), c.rank) << c.port.name;
    EXPECT_EQ(is_usb_port(info), c.usb_port) << c.port.name;
  }
  EXPECT_EQ(describe_port(usb("COM3", 0x0483)).kind, PortKind::usb(0x0483, 0x7523));
}

TEST(PortList, NamesAreMatchedInAnyCase) {
  for (const char* name : {"/dev/cu.usbserial-1410", "/dev/cu.USBmodem14101", "/dev/cu.wchusbserial1420",
                           "/dev/cu.SLAB_USBtoUART", "/dev/ttyUSB3", "/dev/ttyACM0"}) {
    EXPECT_TRUE(is_usb_serial_name(name)) << name;
    // A USB name that also passed for Bluetooth would drop to rank 5, since the Bluetooth name
    // wins over the system's type.
    EXPECT_FALSE(is_bluetooth_name(name)) << name;
  }
  for (const char* name : {"/dev/cu.Bluetooth-Incoming-Port", "/dev/cu.BLTH", "/dev/RFCOMM0"}) {
    EXPECT_TRUE(is_bluetooth_name(name)) << name;
  }
  // A near miss: it shares "/dev/tty" with ttyUSB3 and ttyACM0, so that prefix must not be enough.
  EXPECT_FALSE(is_usb_serial_name("/dev/ttyS0"));
}

// Keeps the list's order, so one comparison checks both the sorting and what was dropped.
std::vector<std::string> names(const std::vector<PortInfo>& ports) {
  std::vector<std::string> out;
  for (const auto& port : ports) out.push_back(port.name);
  return out;
}

TEST(PortList, OrdersByRankThenNameAndDropsCallInTwinsAndRepeats) {
  const std::vector<SerialPortListing> system = {
      other("/dev/rfcomm0", Type::Bluetooth),
      other("COM1", Type::Pci),
      usb("COM3", 0x1A86),
      usb("/dev/tty.usbserial-1410", 0x0403),
      usb("/dev/cu.usbserial-1410", 0x0403),
      usb("COM4", 0x9999),
      usb("COM10", 0x1A86),
      usb("COM3", 0x1A86, "WCH"),  // listed twice by the system
  };
  // Eight listings lose the tty. twin and the second COM3, and gain the pseudo-port: seven remain.
  // Their ranks run 0, 0, 0, 1, 2, 3, 5. Names of equal rank compare as text, so "COM10" comes
  // before "COM3".
  const auto ports = order_ports(system, true);
  EXPECT_EQ(names(ports), (std::vector<std::string>{"/dev/cu.usbserial-1410", "COM10", "COM3", "COM4", "COM1",
                                                    "/tmp/vemro-cnc", "/dev/rfcomm0"}));
  // The first of the repeated names stays.
  EXPECT_EQ(ports[2].description, "WCH CH340");
  ASSERT_NE(first_usb_port(ports), nullptr);
  EXPECT_EQ(first_usb_port(ports)->name, "/dev/cu.usbserial-1410");
}

TEST(PortList, PseudoPortAloneIsNeverPicked) {
  for (const auto& [language, description] :
       {std::pair{"en", "Virtual CNC (pseudo-port)"}, std::pair{"fr", "CNC virtuelle (pseudo-port)"}}) {
    // Set before order_ports is called, because the pseudo-port's description is worded during
    // that call.
    vemro::testing::LanguageScope scope(language);
    const auto ports = order_ports({}, true);
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0], (PortInfo{"/tmp/vemro-cnc", description, PortKind::of(PortKind::PseudoPort)}));
    EXPECT_EQ(port_rank(ports[0]), 3);
    EXPECT_EQ(first_usb_port(ports), nullptr);
  }
}

TEST(PortList, PicksTheBestRankedUsbPortEvenInAnUnorderedList) {
  const std::vector<PortInfo> ports = {
      {"/dev/rfcomm0", "", PortKind::usb(0x1A86, 1)},
      {"/dev/ttyUSB1", "", PortKind::of(PortKind::Unknown)},
      {"/dev/ttyS0", "", PortKind::of(PortKind::Pci)},
      {"/dev/ttyACM0", "Arduino", PortKind::usb(0x2341, 0x43)},
      {"/dev/ttyACM1", "Arduino", PortKind::usb(0x2341, 0x43)},
  };
  ASSERT_NE(first_usb_port(ports), nullptr);
  // ttyACM0 ranks 0 and beats ttyUSB1, which ranks 1 by its name, although it comes later; rfcomm0
  // is passed over for its Bluetooth name despite its USB kind.
  EXPECT_EQ(first_usb_port(ports)->name, "/dev/ttyACM0");
  // Among the first three, ttyUSB1 is the only USB port left.
  EXPECT_EQ(first_usb_port(std::span(ports).first(3))->name, "/dev/ttyUSB1");
}

}  // namespace
}  // namespace vemro::transport
