#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "bridge/dispatch.hpp"
#include "duet/duet_link.hpp"
#include "link/link.hpp"
#include "link/memory_transport.hpp"
#include "link/port_list.hpp"
#include "link_harness.hpp"
#include "platform/tcp_listener.hpp"
#include "support/language_scope.hpp"
#include "support/temp_folder.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using profiles::Connection;
using profiles::DeviceProfile;
using profiles::Firmware;
using testing::StatusLog;

DeviceProfile profile_for(Firmware firmware, Connection connection = {Connection::Serial{}}) {
  auto profile = DeviceProfile::for_firmware(firmware);
  profile.id = "atelier";
  profile.name = "Atelier";
  profile.connection = std::move(connection);
  return profile;
}

std::uint16_t closed_port() {
  auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback_v4(0));
  return listener ? listener->local_address()->port : 0;
}

// Makers that count what they were asked to make.
struct CountingMakers {
  int stations = 0;
  int machines = 0;
  std::function<void(virt::VirtualMachine&)> adjust;

  LinkMakers makers() {
    return {[this](const DeviceProfile&) -> std::unique_ptr<Station> {
              ++stations;
              return std::make_unique<PlainStation>();
            },
            [this](const DeviceProfile& profile) -> std::expected<std::shared_ptr<SimulatedMachine>, std::string> {
              ++machines;
              auto machine = virt::VirtualMachine::from_profile(profile);
              if (!machine) return std::unexpected(machine.error());
              if (adjust) adjust(**machine);
              return *machine;
            },
            {},
            {},
            {}};
  }

  // The same with the hub's Marlin and Smoothieware translators.
  LinkMakers with_translators() {
    LinkMakers made = makers();
    made.make_bridge = &bridge::for_firmware;
    return made;
  }
};

// A console move reaches the simulated machine: its tool path grows.
::testing::AssertionResult a_move_goes(Link& link, StatusLog& log) {
  if (!link.send_command("G0 X-5")) return ::testing::AssertionFailure() << "the move refused";
  return log.wait_for([&](const LinkStatus&) { return !link.trace_since(0).segments.empty(); }, 10s, "a recorded move");
}

TEST(LinkConnect, RefusalsLeaveNothingOpen) {
  const std::uint16_t port = closed_port();
  struct Case {
    DeviceProfile profile;
    ConnectChoice choice;
    std::string_view language;
    std::string expected;
  };
  const Case cases[] = {
      {profile_for(Firmware::linux_cnc),
       {ConnectChoice::Serial{}},
       "en",
       "Vemro does not drive this controller (LinuxCNC): export the G-code and run it from its own software"},
      {profile_for(Firmware::mach3),
       {ConnectChoice::Virtual{}},
       "fr",
       "Vemro ne pilote pas ce contrôleur (Mach3) : exportez le G-code et lancez-le depuis son logiciel"},
      {profile_for(Firmware::marlin),
       {ConnectChoice::Serial{}},
       "en",
       "the Marlin controller is not available in this build"},
      {profile_for(Firmware::duet_rrf, {Connection::Http{"duet.local", {}}}),
       {ConnectChoice::Network{}},
       "fr",
       "le contrôleur Duet / RepRapFirmware n'est pas disponible dans cette version"},
      {profile_for(Firmware::grbl),
       {ConnectChoice::Network{}},
       "en",
       "this machine has no network address: choose \"Network (Telnet)\" in the machine settings, or the serial "
       "port"},
      {profile_for(Firmware::grbl, {Connection::Tcp{"  ", 23}}),
       {ConnectChoice::Network{}},
       "en",
       "empty network address: enter it in the machine settings (Connection)"},
      {profile_for(Firmware::grbl, {Connection::Tcp{"127.0.0.1", port}}),
       {ConnectChoice::Network{}},
       "en",
       "connection refused by 127.0.0.1:" + std::to_string(port) +
           ": check the address and port (23 for most Wi-Fi GRBL boards)"},
      {profile_for(Firmware::grbl),
       {ConnectChoice::NamedPort{"/dev/null"}},
       "en",
       "/dev/null is not a serial port: choose the machine's port in its settings"},
      // A name of blanks keeps the profile's port.
      {profile_for(Firmware::grbl, {Connection::Serial{"/dev/vemro-none", 115200, true, false}}),
       {ConnectChoice::NamedPort{"  "}},
       "en",
       "port /dev/vemro-none not found: check that the machine is plugged in and switched on; a driver may be "
       "needed for CH340 or CP2102 USB chips"},
  };
  for (const auto& c : cases) {
    vemro::testing::LanguageScope language(c.language);
    vemro::testing::TempFolder state;
    CountingMakers counting;
    const auto link = Link::connect(c.profile, c.choice, state.path(), counting.makers());
    ASSERT_FALSE(link) << c.expected;
    EXPECT_EQ(link.error(), c.expected);
    EXPECT_EQ(counting.stations, 0) << c.expected;
    EXPECT_TRUE(std::filesystem::is_empty(state.path())) << c.expected;
  }
}

// A profile without a serial connection gets the default one, whose port
// is the best USB port.
TEST(LinkConnect, WithoutAnyUsbPortTheSerialChoiceSaysSo) {
  if (transport::first_usb_port(transport::list_ports()) != nullptr) {
    GTEST_SKIP() << "this computer has a USB serial port, which a test must not open";
  }
  vemro::testing::LanguageScope english("en");
  const auto link =
      Link::connect(profile_for(Firmware::grbl, {Connection::None{}}), {ConnectChoice::Serial{}}, std::nullopt);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(),
            "no USB port found: check that the machine is plugged in and switched on, then refresh the port list");
}

// An idle virtual link sleeps until the controller's next status poll,
// but work handed to its session wakes it at once: a call is answered, and
// a STOP reaches the simulated controller, without waiting for the poll.
TEST(LinkConnect, AnIdleVirtualLinkWakesForCallsAndStopsAtOnce) {
  using Clock = std::chrono::steady_clock;
  vemro::testing::LanguageScope english("en");
  CountingMakers counting;
  const auto link =
      Link::connect(profile_for(Firmware::grbl), {ConnectChoice::Virtual{1}}, std::nullopt, counting.makers());
  ASSERT_TRUE(link) << link.error();
  const auto stopped = [](const LinkStatus& status) {
    return std::ranges::any_of(status.console,
                               [](const Notice& n) { return n.text == "STOP: immediate controller reset"; });
  };
  // Woken at the poll, each would wait some 170 ms, every time; the median
  // of five leaves room for a loaded machine.
  std::vector<Clock::duration> calls;
  std::vector<Clock::duration> stops;
  for (int i = 0; i < 5; ++i) {
    // Long enough for the session to be back in its wait for the poll.
    std::this_thread::sleep_for(30ms);
    auto asked = Clock::now();
    ASSERT_TRUE((*link)->call<int>([](Session&) -> std::expected<int, LinkError> { return 1; }));
    calls.push_back(Clock::now() - asked);

    std::this_thread::sleep_for(30ms);
    asked = Clock::now();
    ASSERT_TRUE((*link)->request_stop());
    bool seen = false;
    while (!(seen = stopped((*link)->status())) && Clock::now() - asked < 5s) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(seen) << "stop " << i;
    stops.push_back(Clock::now() - asked);
  }
  std::ranges::sort(calls);
  std::ranges::sort(stops);
  EXPECT_LT(calls[calls.size() / 2], 100ms);
  EXPECT_LT(stops[stops.size() / 2], 100ms);
}

TEST(LinkConnect, VirtualMachineAtTheChosenSpeed) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double asked;
    double factor;
  };
  const Case cases[] = {{2.5, 2.5}, {0, 0}, {-3, 0}, {kInf, 1}, {std::nan(""), 1}};
  vemro::testing::LanguageScope english("en");
  const auto profile = profile_for(Firmware::grbl);
  for (const auto& c : cases) {
    CountingMakers counting;
    const auto link = Link::connect(profile, {ConnectChoice::Virtual{c.asked}}, std::nullopt, counting.makers());
    ASSERT_TRUE(link) << link.error();
    ASSERT_TRUE((*link)->simulated_machine());
    EXPECT_EQ((*link)->simulated_machine()->speed_factor(), c.factor) << c.asked;
    EXPECT_EQ((*link)->target(), "Virtual CNC");
    EXPECT_TRUE((*link)->virtual_machine());
    EXPECT_EQ((*link)->options().name, "Atelier (CNC virtuelle)");
    EXPECT_EQ(counting.stations, 1);
  }

  CountingMakers counting;
  auto too_fast = Link::connect(profile, {ConnectChoice::Virtual{5000}}, std::nullopt, counting.makers());
  ASSERT_FALSE(too_fast);
  EXPECT_EQ(too_fast.error(),
            "speed factor too large: the virtual machine runs at most 1000 times faster than real time");
  EXPECT_EQ(Link::connect(profile, {ConnectChoice::Virtual{}}, std::nullopt, {}).error(),
            "no virtual machine in this build");

  counting.adjust = [](virt::VirtualMachine& machine) { machine.set_cable_unplugged(true); };
  EXPECT_EQ(Link::connect(profile, {ConnectChoice::Virtual{}}, std::nullopt, counting.makers()).error(),
            "cable unplugged (virtual CNC)");
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(Link::connect(profile, {ConnectChoice::Virtual{}}, std::nullopt, counting.makers()).error(),
            "câble débranché (CNC virtuelle)");
  EXPECT_EQ(counting.stations, 0);
}

// The link hears the FluidNC greeting, and a later link on the same
// machine hears it again.
TEST(LinkConnect, FluidNcGreetingForEachLink) {
  vemro::testing::LanguageScope english("en");
  CountingMakers counting;
  const auto profile = profile_for(Firmware::fluid_nc);
  auto first = Link::connect(profile, {ConnectChoice::Virtual{0}}, std::nullopt, counting.makers());
  ASSERT_TRUE(first) << first.error();
  const auto machine = (*first)->simulated_machine();
  const auto fluid_nc = [](const LinkStatus& s) { return s.firmware == machine::ControllerKind::FluidNc; };
  {
    StatusLog log(**first);
    EXPECT_TRUE(log.wait_for(fluid_nc, 10s, "the FluidNC greeting"));
  }
  (*first)->close();

  LinkOptions options = LinkOptions::for_machine(profile, true, std::nullopt);
  auto second = Link::open(LinkTarget{LinkTarget::Virtual{machine}},
                           LinkSetup{nullptr, {}, options, profile, std::nullopt, false, {}, nullptr, {}, {}, {}});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)->simulated_machine(), machine);
  EXPECT_TRUE((*second)->virtual_machine());
  StatusLog log(**second);
  EXPECT_TRUE(log.wait_for(fluid_nc, 10s, "the FluidNC greeting again"));
  EXPECT_EQ(log.last().target, "Virtual CNC");
  EXPECT_TRUE(log.last().virtual_machine);
}

// With the hub's translators, a Marlin profile opens on the simulated
// Marlin board: the driver reads the translated greeting and version.
TEST(LinkConnect, MarlinThroughItsTranslator) {
  vemro::testing::LanguageScope english("en");
  CountingMakers counting;
  auto link = Link::connect(profile_for(Firmware::marlin), {ConnectChoice::Virtual{0}}, std::nullopt,
                            counting.with_translators());
  ASSERT_TRUE(link) << link.error();
  StatusLog log(**link);
  EXPECT_TRUE(log.wait_for([](const LinkStatus& s) { return s.version == "Marlin 2.1.2.1"; }, 10s,
                           "the version of the Marlin board"));
  EXPECT_EQ(log.last().firmware, machine::ControllerKind::Marlin);
  EXPECT_TRUE(a_move_goes(**link, log));
}

// A STOP halts a Marlin board (M112) until its reset button restarts it.
// The hub's unlock cannot bring it back and is refused with the reason; on
// the simulated board the hub's reset presses that button, and the board
// greets again and moves. Nothing had brought the simulated board back.
TEST(LinkConnect, TheHubsResetRestartsAHaltedSimulatedMarlinBoard) {
  vemro::testing::LanguageScope english("en");
  CountingMakers counting;
  auto link = Link::connect(profile_for(Firmware::marlin), {ConnectChoice::Virtual{0}}, std::nullopt,
                            counting.with_translators());
  ASSERT_TRUE(link) << link.error();
  StatusLog log(**link);
  ASSERT_TRUE(log.wait_connected());
  ASSERT_TRUE((*link)->request_stop());
  const auto halted = [](const LinkStatus& s) { return s.alarm && s.alarm->code == 60; };
  ASSERT_TRUE(log.wait_for(halted, 10s, "the halted board"));
  // At once: the halt ends the wait for a greeting that a halted board never
  // sends, and no refusal asks to wait for a restart.
  const auto unlock = (*link)->reset_and_unlock();
  ASSERT_FALSE(unlock);
  EXPECT_EQ(unlock.error().message(),
            "Marlin board halted (M112 STOP or serious fault): press its reset button, or switch the power off and on "
            "again, then home the machine again");

  ASSERT_TRUE((*link)->soft_reset());
  ASSERT_TRUE(log.wait_for([&](const LinkStatus& s) { return !halted(s); }, 10s, "the board back"));
  ASSERT_TRUE(log.wait_connected());
  EXPECT_EQ(log.count_console("simulated board restarted by its reset button"), 1u);
  EXPECT_EQ(log.count_console("no startup message after the reset: resuming communication"), 0u);
  EXPECT_TRUE(a_move_goes(**link, log));
}

// A Smoothieware profile opens on the simulated Smoothieware board through
// its translator: the driver reads the translated greeting and version.
TEST(LinkConnect, SmoothiewareThroughItsTranslator) {
  vemro::testing::LanguageScope english("en");
  CountingMakers counting;
  auto link = Link::connect(profile_for(Firmware::smoothieware), {ConnectChoice::Virtual{0}}, std::nullopt,
                            counting.with_translators());
  ASSERT_TRUE(link) << link.error();
  StatusLog log(**link);
  EXPECT_TRUE(log.wait_for([](const LinkStatus& s) { return s.version == "Smoothieware edge-vemro0"; }, 10s,
                           "the version of the Smoothieware board"));
  EXPECT_EQ(log.last().firmware, machine::ControllerKind::Smoothieware);
  EXPECT_TRUE(a_move_goes(**link, log));
}

// With the hub's Duet maker, a Duet profile opens on the simulated Duet
// board: its translator greets, and a move reaches the board.
TEST(LinkConnect, DuetThroughItsTranslator) {
  vemro::testing::LanguageScope english("en");
  CountingMakers counting;
  LinkMakers makers = counting.makers();
  makers.open_duet = &duet::open_duet_link;
  makers.board_file_tools = bridge::board_file_tools();
  auto link = Link::connect(profile_for(Firmware::duet_rrf), {ConnectChoice::Virtual{0}}, std::nullopt, makers);
  ASSERT_TRUE(link) << link.error();
  StatusLog log(**link);
  EXPECT_TRUE(log.wait_for([](const LinkStatus& s) { return s.version == "RepRapFirmware 3.5.1:duet3mb6hc"; }, 10s,
                           "the version of the Duet board"));
  EXPECT_EQ(log.last().firmware, machine::ControllerKind::Duet);
  ASSERT_TRUE((*link)->send_command("G1 X5 F1000"));
  EXPECT_TRUE(log.wait_for([&](const LinkStatus&) { return !(*link)->trace_since(0).segments.empty(); }, 10s,
                           "a recorded move"));
}

TEST(LinkConnect, TheSimulatedMachinesToolPath) {
  vemro::testing::LanguageScope english("en");
  CountingMakers counting;
  auto link = Link::connect(profile_for(Firmware::grbl), {ConnectChoice::Virtual{0}}, std::nullopt, counting.makers());
  ASSERT_TRUE(link) << link.error();
  for (const char* line : {"$X", "G0 X-10 Y-5"}) ASSERT_TRUE((*link)->send_command(line));
  StatusLog log(**link);
  ASSERT_TRUE(log.wait_for([&](const LinkStatus&) { return !(*link)->trace_since(0).segments.empty(); }, 10s,
                           "a recorded move"));
  const auto trace = (*link)->trace_since(0);
  EXPECT_EQ(trace.first, 0u);
  EXPECT_EQ(trace.segments.back().to[0], -10);
  EXPECT_EQ(trace.segments.back().to[1], -5);
  EXPECT_TRUE((*link)->trace_since(trace.segments.size()).segments.empty());

  // A real machine has none.
  MemoryPeer peer;
  auto real = testing::start_link(peer.transport(), profile_for(Firmware::grbl));
  EXPECT_FALSE(real->simulated_machine());
  EXPECT_TRUE(real->trace_since(0).segments.empty());
}

}  // namespace
}  // namespace vemro::link
