/*
 * Checks how a connection attempt turns a target and a profile into one opened link or an error
 * text, against machines held in memory. The first tests cover the parts: splitting an address,
 * filtering the listed ports, taking the serial settings. The others run try_connect through
 * machines.access() and then read back which ports were identified and opened. LeftFree is passed
 * by reference and carries what one attempt learnt into the next, so table cases start with an
 * empty one while the last test keeps one throughout.
 */
#include "hub/connection_attempt.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "memory_machine.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"

namespace vemro::supervision {
namespace {

using hub::testing::MemoryMachines;
using hub::testing::usb_port;
using link::Identification;
using link::PortInfo;
using link::PortKind;
using profiles::Connection;
using profiles::DeviceProfile;
using profiles::Firmware;

// A port is split off only when all the text after the last ':' reads as a number that fits 16
// bits, a leading '+' allowed. Otherwise the whole text stays the host and the default passed in,
// 23 here, applies: 65535 is taken, while "cnc.local:99999" is kept whole.
TEST(ConnectionAttempt, SplitsANetworkAddress) {
  struct Case {
    std::string_view address;
    std::string host;
    std::uint16_t port;
  };
  // Brackets stay in the host. In "[fe80::1]" the text after the last ':' is "1]", which is no
  // number, so nothing is split off.
  const Case cases[] = {
      {"192.168.1.20", "192.168.1.20", 23},
      {"cnc.local:8080", "cnc.local", 8080},
      {"cnc.local:+81", "cnc.local", 81},
      {"cnc.local:0", "cnc.local", 0},
      {"cnc.local:65535", "cnc.local", 65535},
      {"cnc.local:99999", "cnc.local:99999", 23},
      {"cnc.local:", "cnc.local:", 23},
      {"cnc.local:+", "cnc.local:+", 23},
      {"cnc.local:-1", "cnc.local:-1", 23},
      {"cnc.local:80a", "cnc.local:80a", 23},
      {"[fe80::1]:81", "[fe80::1]", 81},
      {"[fe80::1]", "[fe80::1]", 23},
      {"fe80::1", "fe80:", 1},  // unbracketed: split at its last ':'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(network_address(c.address, 23), std::make_pair(c.host, c.port)) << c.address;
  }
}

// Kind and name both count: "/dev/ttyACM1" of unknown kind passes by its name, while
// "/dev/ttyUSB9" is dropped for its Bluetooth kind. The ports kept stay in the order of the
// listing.
TEST(ConnectionAttempt, ChoosesTheUsbSerialPortsWorthOpening) {
  vemro::testing::TempFolder temp;
  // The file has to exist, so that the symbolic link made below can be followed to it.
  const std::string real = (temp.path() / "ttyUSB7").string();
  std::ofstream(real) << "";
  const std::string alias = (temp.path() / "cnc-alias").string();
  std::filesystem::create_symlink(real, alias);

  const std::vector<PortInfo> listed = {
      usb_port("/dev/ttyUSB0"),
      usb_port("/dev/rfcomm-usb"),                            // a Bluetooth name, whatever its kind
      {"/dev/ttyACM1", "", PortKind::of(PortKind::Unknown)},  // a USB adapter's name
      {"/dev/ttyS0", "", PortKind::of(PortKind::Unknown)},
      {"/dev/ttyS1", "", PortKind::of(PortKind::Pci)},
      {"/tmp/vemro-cnc", "", PortKind::of(PortKind::PseudoPort)},
      {"/dev/ttyUSB9", "", PortKind::of(PortKind::Bluetooth)},
      usb_port("/dev/ttyUSB2"),
      usb_port(real),
  };
  const auto names = [](const std::vector<PortInfo>& ports) {
    std::vector<std::string> out;
    for (const auto& port : ports) out.push_back(port.name);
    return out;
  };
  EXPECT_EQ(names(usb_serial_ports(listed, {})),
            (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyACM1", "/dev/ttyUSB2", real}));
  // The alias takes out the listed port it points to, though the two names differ.
  // "/nowhere/ttyUSB0" takes out nothing: sharing its last part with "/dev/ttyUSB0" is not enough.
  const std::vector<std::string> ignored = {"/dev/ttyUSB2", alias, "/nowhere/ttyUSB0"};
  EXPECT_EQ(names(usb_serial_ports(listed, ignored)), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyACM1"}));
}

// Only a serial connection brings its own settings; with a TCP connection or none, they follow the
// firmware, 250000 for Marlin and 115200 for FluidNC. The serial case differs from these fallbacks
// in all three values, so a fallback taken by mistake would show.
TEST(ConnectionAttempt, TakesTheSerialSettingsOfTheProfile) {
  auto serial = DeviceProfile::for_firmware(Firmware::grbl);
  serial.connection = Connection{Connection::Serial{"/dev/ttyUSB0", 57600, false, true}};
  auto marlin = DeviceProfile::for_firmware(Firmware::marlin);
  marlin.connection = Connection{Connection::Tcp{"printer", 23}};
  auto fluid = DeviceProfile::for_firmware(Firmware::fluid_nc);
  fluid.connection = Connection{Connection::None{}};
  EXPECT_EQ(serial_settings(serial), (SerialSettings{57600, false, true}));
  EXPECT_EQ(serial_settings(marlin), (SerialSettings{250000, true, false}));
  EXPECT_EQ(serial_settings(fluid), (SerialSettings{115200, true, false}));
}

// The profile gives the kind of connection and the target gives the address; the old host and port
// are dropped. Without a port in the address, TCP takes 23 and WebSocket 81, not the 2323 or 80 of
// the profile. HTTP keeps "duet:80" unsplit, along with the profile's password. A serial profile
// is reached by TCP.
TEST(ConnectionAttempt, ReachesANetworkAddressByTheKindOfTheProfile) {
  struct Case {
    Connection own;
    std::string address;
    Connection reached;
  };
  const Case cases[] = {
      {Connection{Connection::Serial{}}, "cnc.local", Connection{Connection::Tcp{"cnc.local", 23}}},
      {Connection{Connection::Tcp{"old", 2323}}, "cnc.local:8080", Connection{Connection::Tcp{"cnc.local", 8080}}},
      {Connection{Connection::WebSocket{"old", 80}}, "fluid", Connection{Connection::WebSocket{"fluid", 81}}},
      {Connection{Connection::Http{"old", profiles::Secret("pw")}}, "duet:80",
       Connection{Connection::Http{"duet:80", profiles::Secret("pw")}}},
  };
  for (const auto& c : cases) {
    MemoryMachines machines;
    LeftFree left_free;
    auto profile = DeviceProfile::for_firmware(Firmware::grbl);
    profile.connection = c.own;
    const Attempt attempt =
        try_connect(hub::NetworkTarget{c.address}, profile, std::nullopt, left_free, machines.access());
    EXPECT_TRUE(attempt.link) << c.address;
    ASSERT_EQ(machines.opened.size(), 1u);
    EXPECT_EQ(machines.opened[0].profile.connection, c.reached) << c.address;
    EXPECT_TRUE(std::holds_alternative<link::ConnectChoice::Network>(machines.opened[0].choice.kind));
  }

  // A link that fails to open passes its error on unchanged. The choice is recorded all the same,
  // which lets the speed factor be checked.
  MemoryMachines machines;
  LeftFree left_free;
  machines.opening_error = "connection refused";
  const Attempt attempt =
      try_connect(hub::VirtualTarget{4}, DeviceProfile::builtin_3018(), std::nullopt, left_free, machines.access());
  EXPECT_EQ(attempt.link.error(), "connection refused");
  const auto* simulated = std::get_if<link::ConnectChoice::Virtual>(&machines.opened.at(0).choice.kind);
  ASSERT_NE(simulated, nullptr);
  EXPECT_EQ(simulated->speed_factor, 4);
}

struct SerialCase {
  const char* name;
  Firmware firmware;
  std::optional<std::string> port;  // --port
  std::vector<std::string> listed;
  // A listed port without an entry here gives no answer; an error stands for a port that could not
  // be asked.
  std::map<std::string, platform::IoResult<Identification>> answers;
  std::optional<std::string> opened;  // the port of the link
  std::string error;                  // when none opened
  // Compared whether or not a link opened, since a search may pass over another device before it
  // finds its machine.
  std::vector<std::string> texts;
};

// Ports are asked in the order of the listing and the first fitting answer wins: when "b" and "c"
// both answer GRBL, "b" is opened. What fits depends on the firmware and on whether the port was
// named: Marlin looks for its name in any letter case, but takes any banner on a named port, while
// Smoothieware asks for its name even there.
TEST(ConnectionAttempt, LooksForTheMachineOnTheSerialPorts) {
  // The expected texts are the English ones, so the language is fixed for the whole test.
  vemro::testing::LanguageScope english("en");
  const auto named = [](const char* banner) {
    return platform::IoResult<Identification>(Identification::named(banner));
  };
  const auto grbl = platform::IoResult<Identification>(Identification::grbl());
  const std::string marlin_text =
      "a: not a GRBL CNC (answer \u201cMarlin 2.1\u201d) \u2014 port left free while this device stays plugged in";
  const SerialCase cases[] = {
      {"no port", Firmware::grbl, {}, {}, {}, {}, "no USB CNC (plug the machine in, or --port)", {}},
      {"the first that answers GRBL", Firmware::grbl, {}, {"a", "b", "c"}, {{"b", grbl}, {"c", grbl}}, "b", "", {}},
      {"silent and not openable",
       Firmware::grbl,
       {},
       {"a", "b"},
       {{"b", std::unexpected(platform::IoError{platform::IoKind::Other, "port busy"})}},
       {},
       "a: no GRBL answer (machine switched off?) ; b : port busy",
       {}},
      {"another device is left free",
       Firmware::grbl,
       {},
       {"a"},
       {{"a", named("Marlin 2.1")}},
       {},
       "other device left free: a",
       {marlin_text}},
      {"a Marlin profile takes a Marlin banner",
       Firmware::marlin,
       {},
       {"a", "b"},
       {{"a", named("start")}, {"b", named("echo: MARLIN 2.1")}},
       "b",
       "",
       {"a: not a GRBL CNC (answer \u201cstart\u201d) \u2014 port left free while this device stays plugged in"}},
      {"and any answer on its own port", Firmware::marlin, "a", {}, {{"a", named("start")}}, "a", "", {}},
      {"Smoothieware must say so, even on its port",
       Firmware::smoothieware,
       "a",
       {},
       {{"a", named("start")}},
       {},
       "other device left free: a",
       {"a: not a GRBL CNC (answer \u201cstart\u201d) \u2014 port left free while this device stays plugged in"}},
      {"and does", Firmware::smoothieware, "a", {}, {{"a", named("Build version: edge, SMOOTHIE")}}, "a", "", {}},
      {"a GRBL answer ends the search even when opening fails",
       Firmware::grbl,
       {},
       {"a", "b"},
       {{"a", grbl}},
       "a",
       "",
       {}},
  };
  // Each case needs its own LeftFree: several reuse the name "a", and a device left free in one
  // would keep the next from asking that port.
  for (const auto& c : cases) {
    MemoryMachines machines;
    for (const auto& name : c.listed) machines.ports.push_back(usb_port(name));
    machines.answers = c.answers;
    LeftFree left_free;
    const Attempt attempt = try_connect(hub::SerialTarget{c.port, {}}, DeviceProfile::for_firmware(c.firmware),
                                        std::nullopt, left_free, machines.access());
    EXPECT_EQ(attempt.texts, c.texts) << c.name;
    if (c.opened) {
      EXPECT_TRUE(attempt.link) << c.name;
      ASSERT_EQ(machines.opened.size(), 1u) << c.name;
      const auto* port = std::get_if<link::ConnectChoice::NamedPort>(&machines.opened[0].choice.kind);
      ASSERT_NE(port, nullptr) << c.name;
      EXPECT_EQ(port->port, *c.opened) << c.name;
    } else {
      // A port is identified before it is opened, so a search without a fitting answer must leave
      // no opening behind.
      EXPECT_EQ(attempt.link.error(), c.error) << c.name;
      EXPECT_TRUE(machines.opened.empty()) << c.name;
    }
  }
}

// The map holds, for each port left free, the banner it gave. While the port stays among the
// candidates it is not asked again, so the other device is not disturbed at each new attempt.
TEST(ConnectionAttempt, LeavesAnotherDeviceAloneWhileItStaysPlugged) {
  vemro::testing::LanguageScope english("en");
  MemoryMachines machines;
  machines.ports = {usb_port("a"), usb_port("b")};
  machines.answers = {{"a", Identification::named("Marlin 2.1")}};
  LeftFree left_free;
  const auto attempt = [&](hub::SerialTarget target = {}) {
    return try_connect(target, DeviceProfile::builtin_3018(), std::nullopt, left_free, machines.access());
  };
  EXPECT_EQ(attempt().texts.size(), 1u);
  EXPECT_EQ(left_free, (LeftFree{{"a", "Marlin 2.1"}}));

  // Cleared so that only the next attempt's questions are seen: "b", which stayed silent, is asked
  // again, and "a" is not. The text about "a" is given once, but the error still names it.
  machines.identified.clear();
  const Attempt again = attempt();
  EXPECT_TRUE(again.texts.empty());
  EXPECT_EQ(again.link.error(), "b: no GRBL answer (machine switched off?) ; other device left free: a");
  EXPECT_EQ(machines.identified, std::vector<std::string>{"b"});

  machines.ports = {usb_port("b")};  // unplugged: forgotten
  attempt();
  EXPECT_TRUE(left_free.empty());
  // Plugged in again, "a" is asked anew, as its entry went when it left the listing: the same name
  // may now belong to another device.
  machines.ports = {usb_port("a")};
  machines.identified.clear();
  attempt();
  EXPECT_EQ(machines.identified, std::vector<std::string>{"a"});

  // A named port never leaves the candidates: it stays left free.
  left_free.clear();
  machines.identified.clear();
  const int listings = machines.listings;
  // With the map emptied, the first attempt asks "a" and records its banner; the next two find the
  // entry, which makes one question for three attempts.
  for (int i = 0; i < 3; ++i) attempt(hub::SerialTarget{"a", {}});
  EXPECT_EQ(machines.identified, std::vector<std::string>{"a"});
  EXPECT_EQ(machines.listings, listings);  // a named port is not looked for in the listing
}

}  // namespace
}  // namespace vemro::supervision
