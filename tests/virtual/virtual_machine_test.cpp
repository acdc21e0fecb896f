#include "virtual/virtual_machine.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "link/session_bell.hpp"
#include "support/language_scope.hpp"
#include "virtual/virtual_link.hpp"

namespace vemro::virt {
namespace {

using namespace std::chrono_literals;
using profiles::DeviceProfile;
using profiles::Firmware;
using Clock = VirtualLink::Clock;

std::shared_ptr<VirtualMachine> machine_for(Firmware firmware) {
  auto machine = VirtualMachine::from_profile(DeviceProfile::for_firmware(firmware));
  EXPECT_TRUE(machine.has_value()) << machine.error();
  return machine ? *machine : nullptr;
}

// Everything one advancing read brings, read 4096 bytes at a time.
std::string read_all_at(VirtualLink& link, Clock::time_point now) {
  std::array<char, 4096> buffer{};
  std::string got(buffer.data(), link.read_at(buffer, now));
  for (std::size_t count; (count = link.read_at(buffer, now)) > 0;) got.append(buffer.data(), count);
  return got;
}

constexpr std::string_view kGrblGreeting = "\r\nGrbl 1.1h ['$' for help]\r\n";

TEST(VirtualMachine, GreetsByKindAndAgainForEveryLaterLink) {
  const auto start = Clock::now();
  const auto grbl = machine_for(Firmware::grbl_hal);
  auto first = VirtualLink::open(grbl, start);
  // Homing is on: the controller starts locked.
  EXPECT_EQ(read_all_at(first, start), std::string(kGrblGreeting) + "[MSG:'$H'|'$X' to unlock]\r\n");
  auto second = VirtualLink::open(grbl, start);
  EXPECT_EQ(read_all_at(second, start), kGrblGreeting);

  const auto fluid = machine_for(Firmware::fluid_nc);
  auto link = VirtualLink::open(fluid, start);
  EXPECT_EQ(read_all_at(link, start), "\r\nGrbl 3.7.8 [FluidNC v3.7.8 (wifi) '$' for help]\r\n");

  // A Marlin board prints its start lines once, at the first read.
  const auto marlin = machine_for(Firmware::marlin);
  auto board = VirtualLink::open(marlin, start);
  EXPECT_EQ(read_all_at(board, start), "start\necho:Marlin 2.1.2.1 (Vemro, carte virtuelle)\n");
  auto again = VirtualLink::open(marlin, start);
  EXPECT_EQ(read_all_at(again, start), "");
  again.write_all("M114\n");
  EXPECT_EQ(read_all_at(again, start + std::chrono::milliseconds(10)).substr(0, 2), "X:");

  // A Smoothieware board greets at its first read and again for every
  // later link.
  const auto smoothie = machine_for(Firmware::smoothieware);
  auto smoothie_link = VirtualLink::open(smoothie, start);
  EXPECT_EQ(read_all_at(smoothie_link, start), "Smoothie\r\nok\r\n");
  auto later = VirtualLink::open(smoothie, start);
  EXPECT_EQ(read_all_at(later, start), "Smoothie\r\nok\r\n");
}

TEST(VirtualMachine, SpeedFactorIsBounded) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double given;
    double stored;
  };
  // Refused factors leave the previous one (2.5) in place.
  const Case cases[] = {{2.5, 2.5}, {1000, 1000}, {1000.5, 2.5}, {1e300, 2.5}, {0, 0},
                        {-3, 0},    {-kInf, 0},   {kInf, 0},     {kNan, 0}};
  const auto machine = machine_for(Firmware::grbl);
  for (const auto& c : cases) {
    ASSERT_TRUE(machine->set_speed_factor(2.5).has_value());
    const auto set = machine->set_speed_factor(c.given);
    EXPECT_EQ(set.has_value(), c.given <= 1000 || std::isnan(c.given) || std::isinf(c.given)) << c.given;
    EXPECT_EQ(machine->speed_factor(), c.stored) << c.given;
  }
  vemro::testing::LanguageScope english("en");
  EXPECT_EQ(machine->set_speed_factor(5000).error(),
            "speed factor too large: the virtual machine runs at most 1000 times faster than real time");
  vemro::testing::LanguageScope french("fr");
  EXPECT_EQ(machine->set_speed_factor(5000).error(),
            "facteur de vitesse trop grand : la machine virtuelle va au plus 1000 fois plus vite que le temps réel");
}

// A dwell shows how much simulated time a read let pass: its "ok" comes
// once the dwell is over.
TEST(VirtualLink, AReadAdvancesByTheRealTimeSinceTheLastTimesTheFactor) {
  struct Case {
    double factor;
    std::string_view dwell;            // seconds
    std::chrono::milliseconds before;  // not over yet
    std::chrono::milliseconds after;   // over
  };
  const Case cases[] = {
      {1, "0.05", 40ms, 60ms}, {10, "0.5", 40ms, 60ms}, {0, "100", 0ms, 0ms},  // run to rest
  };
  for (const auto& c : cases) {
    const auto machine = machine_for(Firmware::grbl);
    const auto t0 = Clock::now();
    auto link = VirtualLink::open(machine, t0);
    read_all_at(link, t0);
    ASSERT_TRUE(machine->set_speed_factor(c.factor).has_value());
    link.write_all("$X\n");
    EXPECT_EQ(read_all_at(link, t0), "[MSG:Caution: Unlocked]\r\nok\r\n");
    link.write_all("G4 P" + std::string(c.dwell) + "\n");
    if (c.factor > 0) {
      EXPECT_EQ(read_all_at(link, t0 + c.before), "") << c.factor;
    }
    EXPECT_EQ(read_all_at(link, t0 + c.after), "ok\r\n") << c.factor;
  }
}

TEST(VirtualLink, WaitingOutputIsHandedOutWithoutAdvancing) {
  const auto machine = machine_for(Firmware::grbl);
  const auto t0 = Clock::now();
  auto link = VirtualLink::open(machine, t0);
  const std::string greeting = std::string(kGrblGreeting) + "[MSG:'$H'|'$X' to unlock]\r\n";
  std::array<char, 4> small{};
  std::string got(small.data(), link.read_at(small, t0));
  // Written now, this would be answered by any read that advanced.
  link.write_all("$X\nG4 P1\n");
  while (got.size() < greeting.size()) {
    const std::size_t count = link.read_at(small, t0 + 5s);
    ASSERT_GT(count, 0u);
    got.append(small.data(), count);
  }
  EXPECT_EQ(got, greeting);
  // The next read advances from the last advance: the unlock's and then
  // the dwell's answers come.
  EXPECT_EQ(read_all_at(link, t0 + 10s), "[MSG:Caution: Unlocked]\r\nok\r\nok\r\n");
}

// A read told that the session has nothing due for a while: it pauses as
// long as the controller will do nothing of its own, within that while,
// and only the short pause while the controller is busy.
TEST(VirtualLink, AReadWaitsWhileTheControllerAndTheSessionHaveNothingToDo) {
  struct Case {
    std::string_view name;
    std::string_view line;                 // after the unlock
    std::string_view taken;                // what the read after the line hands out
    std::chrono::milliseconds least, most;  // how long the next read, told 300 ms, takes
    std::string_view answer;               // and what it hands out
  };
  const Case cases[] = {
      {"at rest", "", "", 250ms, 2s, ""},
      {"in a dwell", "G4 P0.1\n", "", 80ms, 250ms, "ok\r\n"},
      {"moving", "G1 X40 F100\n", "ok\r\n", 0ms, 150ms, ""},
  };
  for (const auto& c : cases) {
    const auto machine = machine_for(Firmware::grbl);
    auto link = VirtualLink::open(machine);
    std::array<char, 4096> buffer{};
    const auto read = [&] { return std::string(buffer.data(), link.read(buffer).value_or(0)); };
    link.write_all("$X\n");
    while (!read().empty()) {
    }
    link.write_all(c.line);
    EXPECT_EQ(read(), c.taken) << c.name;
    link::SessionBell bell;
    const auto start = Clock::now();
    link.quiet_until(start + 300ms, bell, bell.rings());
    const std::string answer = read();
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.least) << c.name;
    EXPECT_LE(took, c.most) << c.name;
    EXPECT_EQ(answer, c.answer) << c.name;
  }
}

// Work handed to the session ends the longest wait at once.
TEST(VirtualLink, TheSessionBellEndsTheWait) {
  const auto machine = machine_for(Firmware::grbl);
  auto link = VirtualLink::open(machine);
  std::array<char, 4096> buffer{};
  while (link.read(buffer).value_or(0) > 0) {
  }
  link::SessionBell bell;
  const auto start = Clock::now();
  link.quiet_until(start + 10s, bell, bell.rings());
  std::thread ringer([&] {
    std::this_thread::sleep_for(50ms);
    bell.ring();
  });
  (void)link.read(buffer);
  ringer.join();
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(VirtualMachine, TraceRecordsTheMovesMade) {
  const auto machine = machine_for(Firmware::grbl);
  ASSERT_TRUE(machine->set_speed_factor(0).has_value());
  auto link = VirtualLink::open(machine);
  link.write_all("$X\nG0 X-10 Y-5\n");
  const auto t0 = Clock::now();
  read_all_at(link, t0);
  const auto trace = machine->trace_since(0);
  ASSERT_EQ(trace.segments.size(), 1u);
  EXPECT_EQ(trace.first, 0u);
  EXPECT_EQ(trace.segments[0].kind, static_cast<std::uint8_t>(TraceKind::Rapid));
  const auto later = machine->trace_since(1);
  EXPECT_EQ(later.first, 1u);
  EXPECT_EQ(later.segments.size(), 0u);
}

}  // namespace
}  // namespace vemro::virt
