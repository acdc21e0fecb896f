// What the simulated GRBL controller reads in the state a user left it in,
// through the client commands: lines it would keep for later are refused,
// nothing sent, the confirmation numbers they carried kept; a startup line
// that moves the machine is refused, and one stored before the link opened
// is named.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "link/link_harness.hpp"
#include "profiles/device_profile.hpp"
#include "protocol_harness.hpp"
#include "support/language_scope.hpp"
#include "virtual/cnc_sim.hpp"

namespace vemro::vue {
namespace {

using namespace std::chrono_literals;
using link::testing::SimController;
using testing::run;
using testing::StateLog;
using testing::text_of;

// A GRBL machine that slows down gently (2 mm/s²): a hold of a move at
// 5 mm/s brakes for 2.5 s.
virt::SimSetup gentle_setup(const profiles::DeviceProfile& profile) {
  virt::SimSetup setup = link::testing::quick_setup(profile);
  for (std::uint32_t axis = 0; axis < 3; ++axis) setup.settings.emplace_back(120 + axis, "2.000");
  return setup;
}

class ReadingLink : public ::testing::Test {
 protected:
  void start() {
    link_ = testing::start_link(controller_.transport(), profile_);
    ASSERT_TRUE(link_);
    ASSERT_TRUE(log().wait_connected());
  }

  StateLog& log() {
    if (!log_) log_ = std::make_unique<StateLog>(*link_);
    return *log_;
  }

  std::string answer(std::string_view name, const std::string& arguments) {
    return text_of(run(*link_, name, arguments));
  }

  std::string ask(std::string_view action) {
    const auto asked = run(*link_, "ask", R"({"action": ")" + std::string(action) + R"("})");
    EXPECT_TRUE(asked) << text_of(asked);
    return asked ? std::to_string((*asked)["id"].get<std::uint64_t>()) : "0";
  }

  ::testing::AssertionResult in_state(std::string_view state) {
    return log().wait_for([state](const json::Value& s) { return s["state"] == state; }, 7500ms, state);
  }

  template <class F>
  auto sim(F&& f) {
    return controller_.with_sim(std::forward<F>(f));
  }

  vemro::testing::LanguageScope english_{"en"};
  profiles::DeviceProfile profile_ = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  SimController controller_{gentle_setup(profile_)};
  std::shared_ptr<link::Link> link_;
  std::unique_ptr<StateLog> log_;
};

// With no job, a machine held at rest: a confirmed "M3 S800", "G92 X0",
// "$SLP", "$N0=G0X1" and "$n1 = g91 g0 x-3", each in its own hold, are
// refused, nothing of them reaches the controller, and after each resume
// the spindle is off, the offsets and the position unchanged, the
// controller awake. The number "M3 S800" carried serves once the machine
// reads again. At rest, "$N0=G91G0X-2" is refused too.
TEST_F(ReadingLink, AHeldMachineRefusesEveryLineAndMovesNothingAtTheResume) {
  start();
  const std::string held = "error: command refused: the machine is not idle (Hold:0)";
  EXPECT_EQ(answer("command", R"({"line": "$N0=G91G0X-2"})"),
            "error: “$N0=G91G0X-2” stores a startup line that moves the machine: the controller would run it at every "
            "reset, a STOP included. Store a line without a motion, a homing or a jog");
  const std::string spindle = ask("spindle_command");
  const std::string cases[][2] = {
      {"command_confirmed", R"({"line": "M3 S800", "confirmation": )" + spindle + "}"},
      {"command", R"({"line": "G92 X0"})"},
      {"command", R"({"line": "$SLP"})"},
      {"command", R"({"line": "$N0=G0X1"})"},
      {"command", R"({"line": "$n1 = g91 g0 x-3"})"},
  };
  const virt::Vec3 start_position = sim([](virt::CncSim& s) { return s.position; });
  for (const auto& [name, arguments] : cases) {
    SCOPED_TRACE(arguments);
    const std::size_t mark = controller_.written().size();
    ASSERT_EQ(answer("pause", "{}"), "null");
    ASSERT_TRUE(in_state("hold"));
    EXPECT_EQ(answer(name, arguments), held);
    ASSERT_EQ(answer("resume", R"({"confirmation": )" + ask("resume_job") + "}"), "null");
    ASSERT_TRUE(in_state("idle"));
    // A line sent after the resume is read after anything kept before it.
    ASSERT_EQ(answer("command", R"({"line": "G4 P0.01"})"), "null");
    ASSERT_TRUE(controller_.wait_written(
        [&](const std::string& w) { return w.find("G4 P0.01\n", mark) != std::string::npos; }, 7500ms));
    ASSERT_TRUE(log().wait_idle());
    const std::string written = controller_.written().substr(mark);
    for (const std::string_view line : {"M3", "G92", "$SLP", "$N", "$n"}) {
      EXPECT_EQ(written.find(line), std::string::npos) << line;
    }
    sim([&](virt::CncSim& s) {
      EXPECT_EQ(s.spindle_dir, 0);
      EXPECT_EQ(s.g92, virt::Vec3{});
      EXPECT_NE(s.state, virt::CncState::Sleep);
      EXPECT_EQ(s.position, start_position);
      EXPECT_EQ(s.startup_lines[0], "");
      EXPECT_EQ(s.startup_lines[1], "");
    });
  }
  // The number of the refused "M3 S800" was kept.
  EXPECT_EQ(answer("command_confirmed", R"({"line": "M3 S800", "confirmation": )" + spindle + "}"), "null");
  ASSERT_TRUE(log().wait_for([](const json::Value& s) { return s["spindle"] == "cw"; }, 7500ms, "spindle on"));
  EXPECT_EQ(answer("spindle_off", "{}"), "null");
}

// A resume refused while the hold still brakes (Hold:1) keeps its number:
// once the machine has stopped (Hold:0) the same number resumes it, and it
// moves on. Before, the refusal spent the number.
TEST_F(ReadingLink, AResumeRefusedWhileTheHoldBrakesKeepsItsNumber) {
  start();
  ASSERT_EQ(answer("command", R"({"line": "G91 G1 X-20 F300"})"), "null");
  ASSERT_TRUE(in_state("run"));
  ASSERT_EQ(answer("pause", "{}"), "null");
  const std::string number = ask("resume_job");
  const std::string resume = R"({"confirmation": )" + number + "}";
  EXPECT_EQ(answer("resume", resume),
            "error: resume refused: the machine is still slowing down to its hold (Hold:1); resume once it has "
            "stopped (Hold:0)");
  ASSERT_TRUE(log().wait_for([](const json::Value& s) { return s["grbl_state"] == "Hold:0"; },
                             7500ms, "Hold:0"));
  const double held_x = sim([](virt::CncSim& s) { return s.position[0]; });
  EXPECT_EQ(answer("resume", resume), "null");
  EXPECT_TRUE(log().wait_for([&](const json::Value&) { return sim([](virt::CncSim& s) { return s.position[0]; }) <
                                                              held_x - 0.5; },
                             7500ms, "moving on"));
}

// A startup line that moves the machine, stored before the link opened, is
// named in an event and an incident once the link has read the lines.
TEST_F(ReadingLink, AMovingStartupLineStoredBeforeTheLinkOpensIsNamed) {
  sim([](virt::CncSim& s) { s.startup_lines[0] = "G91G0X-2"; });
  start();
  const auto named = [](const json::Value& row, std::string_view kind) { return row["kind"] == kind; };
  ASSERT_TRUE(log().wait_for(
      [&](const json::Value&) {
        for (const auto& event : log().news("events")) {
          if (named(event, "startup_line_moves")) return true;
        }
        return false;
      },
      7500ms, "the startup line's event"));
  bool incident = false;
  for (const auto& row : log().news("incidents")) {
    if (!named(row, "startup_line")) continue;
    incident = true;
    EXPECT_EQ(row["title"], "Startup line that moves the machine");
    EXPECT_EQ(row["cause"], "“$N0=G91G0X-2” runs at every reset of the controller, a STOP included, and moves the "
                            "machine");
    EXPECT_EQ(row["steps"][0], "Store an empty line in its place from the console: “$N0=”");
  }
  EXPECT_TRUE(incident);
  // Storing an empty line, as told, goes at rest.
  EXPECT_EQ(answer("command", R"({"line": "$N0="})"), "null");
  EXPECT_TRUE(log().wait_for(
      [&](const json::Value&) { return sim([](virt::CncSim& s) { return s.startup_lines[0].empty(); }); }, 7500ms,
      "the line cleared"));
}

}  // namespace
}  // namespace vemro::vue
