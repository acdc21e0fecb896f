// The station's commands that move the machine, against the simulated GRBL
// controller through a real link: where the machine actually goes, what the
// controller is left in, and what the runs write.
#include "station/station.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/dispatch.hpp"
#include "link/link.hpp"
#include "link/link_harness.hpp"
#include "link/scripted_controller.hpp"
#include "link/sim_transport.hpp"
#include "machine/unit_audit.hpp"
#include "profiles/macros.hpp"
#include "protocol/protocol_harness.hpp"
#include "support/language_scope.hpp"
#include "virtual/virtual_machine.hpp"

namespace vemro::station {
namespace {

using namespace std::chrono_literals;
using vue::testing::run;
using vue::testing::StateLog;
using vue::testing::text_of;

// The lines written to a controller, without the real-time bytes between
// them.
std::vector<std::string> written_lines(std::string_view bytes) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      lines.push_back(std::exchange(line, {}));
    } else if (c != '?' && c != '!' && c != '~' && c != '\r' && byte >= 0x20 && byte < 0x80) {
      line += c;
    }
  }
  return lines;
}

// A block for a corner: 20 mm thick, its faces 5 mm from the work zero.
constexpr std::string_view kCornerBlock = R"({"offset": [5, 5, 20], "search": [15, 15, 25], "approach_feed": 500,
                                              "xy_depth": 5, "fast_feed": 150, "precise_feed": 25,
                                              "precise_distance": 3.5, "backoff": 1.5})";

bool near(double a, double b, double tolerance = 1e-3) { return std::fabs(a - b) < tolerance; }
bool near(const json::Value& value, double expected, double tolerance = 1e-3) {
  return value.is_number() && near(value.get<double>(), expected, tolerance);
}
bool at(const virt::Vec3& position, const virt::Vec3& expected, double tolerance = 1e-3) {
  return near(position[0], expected[0], tolerance) && near(position[1], expected[1], tolerance) &&
         near(position[2], expected[2], tolerance);
}

// Waits, without the state refresh that moves the station's runs on, until
// the link has read the machine back at rest with nothing left to do.
bool read_back(link::Link& link) {
  for (const auto limit = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < limit;) {
    if (const auto read = link.position_snapshot(); read && read->ready) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// How the user left the controller before a command of the station: the
// console line, and the units, feed mode and distance mode the controller
// is then in.
struct UnitsOrder {
  std::string_view line;
  bool inches;
  std::string_view undo;  // the console line that puts things back
  // How close to its goal the machine ends: positions reported in inches
  // come with three decimals, 0.0254 mm apart.
  double tolerance = 1e-3;
  bool inverse_time = false;
  bool incremental = false;
};

// GRBL's default profile (300 x 300 x 50 mm) with a tool setter at the
// back left, on a simulated controller that homes to (-299, -299, -1) and
// keeps every byte the link writes. The stock's top lies at machine Z
// -27.5, the sensor's top at -20.
class StationOnMachine : public ::testing::Test {
 protected:
  // With homing, the controller waits in alarm until the machine is homed.
  // `build` changes the board's setup; a FluidNC board greets as FluidNC.
  void start(double speed, bool homing = true, profiles::Firmware firmware = profiles::Firmware::grbl,
             const std::function<void(virt::SimSetup&)>& build = {}) {
    profile_ = profiles::DeviceProfile::for_firmware(firmware);
    profile_.id = "atelier";
    profile_.tool_setter = setter_;
    virt::SimSetup setup = link::testing::quick_setup(profile_);
    if (homing) setup.settings.emplace_back(22, "1");
    if (build) build(setup);
    controller_ = std::make_unique<link::testing::SimController>(std::move(setup), speed);
    if (firmware == profiles::Firmware::fluid_nc) {
      controller_->with_sim([](virt::CncSim& sim) {
        sim.take_output();
        sim.set_banner(std::string(virt::CncSim::kFluidNcBanner));
        sim.write_banner();
      });
    }
    link_ = vue::testing::start_link(controller_->transport(), profile_, Station::factory());
    ASSERT_TRUE(link_);
    states_.emplace(*link_);
    ASSERT_TRUE(states_->wait_for(
        [this](const json::Value& s) { return s["link"] == "connected" && states_->has_event("settings"); }, 10s,
        "settings read"));
    if (!homing) return;
    ASSERT_TRUE(accepted("home"));
    ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["state"] == "idle" && s["home"] == true; }, 20s,
                                  "homed"));
  }

  // A console line, as typed.
  ::testing::AssertionResult console(std::string_view line) {
    const auto sent = run(*link_, "command", nlohmann::json{{"line", line}}.dump());
    if (!sent) return ::testing::AssertionFailure() << line << ": " << sent.error();
    return settle([](const virt::CncSim&) { return true; }, line);
  }

  // A command that must be accepted.
  ::testing::AssertionResult accepted(std::string_view name, std::string_view arguments = "{}") {
    const auto answer = run(*link_, name, arguments);
    if (!answer) return ::testing::AssertionFailure() << name << ": " << answer.error();
    return ::testing::AssertionSuccess();
  }

  std::uint64_t ask(std::string_view action) {
    const auto answer = run(*link_, "ask", nlohmann::json{{"action", action}}.dump());
    EXPECT_TRUE(answer) << text_of(answer);
    return answer ? (*answer)["id"].get<std::uint64_t>() : 0;
  }

  // Polls the link (the station's runs advance with it) until the machine
  // stands idle with nothing left to do, the link has read its position
  // since, and `done` holds.
  ::testing::AssertionResult settle(const std::function<bool(const virt::CncSim&)>& done, std::string_view what) {
    return states_->wait_for(
        [&](const json::Value& s) {
          const bool still = s["state"] == "idle" && controller_->with_sim([&](virt::CncSim& sim) {
            return sim.state == virt::CncState::Idle && sim.planner.empty() && sim.rx.empty() && done(sim);
          });
          if (!still) return false;
          const auto read = link_->position_snapshot();
          return read && read->ready;
        },
        20s, what);
  }

  // A corner probed with every step by itself, from (-150, -120, -10), up
  // to the end of its Z step: the state refreshes stop once the run waits
  // for its X step, and the machine is read back where the Z step left it,
  // 1.5 mm over the stock's top.
  ::testing::AssertionResult between_corner_steps() {
    if (auto moved = console("G53 G0 X-150 Y-120 Z-10"); !moved) return moved;
    for (const auto& [name, arguments] :
         {std::pair<std::string_view, std::string>{"probe_prepare", R"({"block": )" + std::string(kCornerBlock) +
                                                                        R"(, "axes": ["z", "x"], "tool_diameter": 6})"},
          {"probe_all", "{}"}}) {
      if (auto answer = accepted(name, arguments); !answer) return answer;
    }
    if (auto z = states_->wait_for(
            [](const json::Value& s) { return s["probe"]["phase"] == "ready" && s["probe"]["next"] == "x"; }, 10s,
            "the Z step done");
        !z) {
      return z;
    }
    if (!read_back(*link_)) return ::testing::AssertionFailure() << "the machine not read back";
    if (!at(position(), {-150, -120, -26})) return ::testing::AssertionFailure() << "not over the stock";
    return ::testing::AssertionSuccess();
  }

  void made_up_lines_keep_the_units(const UnitsOrder& order);

  virt::Vec3 position() {
    return controller_->with_sim([](virt::CncSim& sim) { return sim.position; });
  }
  std::uint64_t trace_end() {
    return controller_->with_sim([](virt::CncSim& sim) { return sim.trace.end_index(); });
  }
  // The lowest Z the machine went through since the trace ended at `traced`.
  double lowest_since(std::uint64_t traced) {
    return controller_->with_sim([&](virt::CncSim& sim) {
      double z = sim.position[2];
      for (const auto& segment : sim.trace.since(traced).segments) z = std::min({z, segment.from[2], segment.to[2]});
      return z;
    });
  }
  // The lines written since `mark` (a size of what was written).
  std::vector<std::string> written_since(std::size_t mark) {
    return written_lines(controller_->written().substr(mark));
  }

  vemro::testing::LanguageScope english_{"en"};
  // The profile's tool setter, which a test may change before start().
  profiles::ToolSetter setter_{.position = {-250, -40}};
  profiles::DeviceProfile profile_;
  std::unique_ptr<link::testing::SimController> controller_;
  std::shared_ptr<link::Link> link_;
  std::optional<StateLog> states_;
};

// Every line that the station, its probing runs and the driver make up is
// read in millimetres and its feed per minute, and the machine goes where
// the command says, however the user left the controller; and the
// controller is left in the units, feed mode and distance mode it was in,
// so that what the user types next, or a job written for inches, reads as
// it did.
void StationOnMachine::made_up_lines_keep_the_units(const UnitsOrder& order) {
  start(20);
  const double tol = order.tolerance;
  const auto g54 = [](const virt::CncSim& sim) { return sim.wcs_offsets[0]; };
  struct Case {
    std::string_view name;
    std::vector<std::string_view> before;  // console lines, in millimetres
    std::function<void()> run;
    std::function<bool(const virt::CncSim&)> done;  // where the machine must end
  };
  std::optional<nlohmann::json> reference;
  const Case cases[] = {
      {"saved position",
       {},
       [&] { ASSERT_TRUE(accepted("go_to_position", R"({"x": -150, "y": -120, "z": -10, "feed": 3000})")); },
       [&](const virt::CncSim& sim) {
         return at(sim.position, {-150, -120, -10}, tol);
       }},
      {"go-to",
       {},
       [&] {
         ASSERT_TRUE(accepted("go_to", R"({"x": -100, "y": -90, "machine": true, "feed": 3000, "z_feed": 1000})"));
       },
       [&](const virt::CncSim& sim) { return near(sim.position[0], -100, tol) && near(sim.position[1], -90, tol); }},
      {"work zero",
       {"G21 G53 G0 X-150 Y-120 Z-10"},
       [&] { ASSERT_TRUE(accepted("zero", R"({"x": true, "y": true, "z": true})")); },
       [&](const virt::CncSim& sim) {
         return at(g54(sim), {-150, -120, -10}, tol);
       }},
      {"Z touch-off",
       {"G21 G53 G0 X-150 Y-120 Z-10"},
       [&] { ASSERT_TRUE(accepted("probe_z", R"({"travel": 25, "feed": 300, "thickness": 0, "retract": 5})")); },
       [&](const virt::CncSim& sim) { return near(g54(sim)[2], -27.5, tol) && near(sim.position[2], -22.5, tol); }},
      {"Z touch-off in one pass",
       {"G21 G53 G0 X-150 Y-120 Z-10"},
       [&] {
         ASSERT_TRUE(accepted("probe_z", R"({"travel": 25, "feed": 300, "slow_feed": null, "thickness": 10,
                                             "retract": 5})"));
       },
       [&](const virt::CncSim& sim) { return near(g54(sim)[2], -37.5, tol) && near(sim.position[2], -22.5, tol); }},
      {"touch block",
       {"G21 G53 G0 X-150 Y-120 Z-10"},
       [&] {
         ASSERT_TRUE(accepted("probe_prepare", R"({"block": {}, "axes": ["z"]})"));
         ASSERT_TRUE(accepted("probe_all"));
       },
       // The block's 15 mm lie on the stock; the run ends back at its start.
       [&](const virt::CncSim& sim) {
         return near(g54(sim)[2], -42.5, tol) && at(sim.position, {-150, -120, -10}, tol);
       }},
      {"position check",
       {"G21 G53 G0 X-100 Y-100 Z-5"},
       [&] {
         ASSERT_TRUE(reference);
         ASSERT_TRUE(accepted("position_check", nlohmann::json{{"reference", *reference}}.dump()));
         ASSERT_TRUE(accepted("position_start", nlohmann::json{{"confirmation", ask("probing")}}.dump()));
       },
       // Up, over the reference point and down to it in machine millimetres,
       // then the same contact.
       [&](const virt::CncSim& sim) {
         return at(sim.position, {-150, -120, -10}, tol) && states_->last()["position"]["phase"] == "done";
       }},
      {"levelling grid",
       {"G21 G10 L2 P1 X-150 Y-120 Z-27.5", "G21 G53 G0 X-150 Y-120 Z-20"},
       [&] {
         ASSERT_TRUE(accepted("grid_prepare",
                              R"({"spec": {"origin": [0, 0], "size": [20, 20], "points": [2, 2], "clearance": 5,
                                      "depth": 2, "feed": 200}})"));
         ASSERT_TRUE(accepted("grid_start", nlohmann::json{{"confirmation", ask("probing")}}.dump()));
       },
       // The last point is (0, 20), probed on the stock's top.
       [&](const virt::CncSim& sim) {
         return at(sim.position, {-150, -100, -22.5}, tol) && states_->last()["grid"]["phase"] == "done";
       }},
      {"tool setter",
       {"G21 G53 G0 X-150 Y-120 Z-5"},
       [&] { ASSERT_TRUE(accepted("tool_length_measure", R"({"new_tool": false})")); },
       // Over the sensor at the travel height, its top found.
       [&](const virt::CncSim& sim) {
         return at(sim.position, {-250, -40, -1}, tol) && near(states_->last()["tool_length"]["reference"], -20, tol);
       }},
  };

  // The reference of the position check, taken in millimetres.
  ASSERT_TRUE(console("G21 G53 G0 X-150 Y-120 Z-10"));
  ASSERT_TRUE(accepted("position_reference", R"({"block": {}, "axes": ["z"]})"));
  ASSERT_TRUE(accepted("position_start", nlohmann::json{{"confirmation", ask("probing")}}.dump()));
  ASSERT_TRUE(
      settle([&](const virt::CncSim&) { return states_->last()["position"]["phase"] == "done"; }, "the reference"));
  reference = states_->last()["position"]["reference"];

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto line : c.before) ASSERT_TRUE(console(line));
    ASSERT_TRUE(console(order.line));
    ASSERT_EQ(controller_->with_sim([](virt::CncSim& sim) { return !sim.metric; }), order.inches);
    ASSERT_EQ(controller_->with_sim([](virt::CncSim& sim) { return sim.inverse_time; }), order.inverse_time);
    ASSERT_EQ(controller_->with_sim([](virt::CncSim& sim) { return !sim.absolute; }), order.incremental);
    const std::size_t mark = controller_->written().size();

    c.run();
    ASSERT_TRUE(settle(
        [&](const virt::CncSim& sim) {
          return sim.metric != order.inches && sim.inverse_time == order.inverse_time &&
                 sim.absolute != order.incremental && c.done(sim);
        },
        "the end of the moves"));

    machine::testing::UnitAudit audit(order.inches);
    machine::testing::FeedModeAudit feeds(order.inverse_time);
    machine::testing::DistanceAudit distances(order.incremental);
    std::size_t lengths = 0;
    for (const auto& line : written_since(mark)) {
      audit.line(line);
      feeds.line(line);
      distances.line(line);
      if (machine::testing::line_lengths(line).length) ++lengths;
    }
    EXPECT_GT(lengths, 0u);
    EXPECT_EQ(audit.read_in_inches(), std::vector<std::string>{});
    EXPECT_EQ(audit.inches(), order.inches);
    EXPECT_EQ(feeds.read_in_inverse_time(), std::vector<std::string>{});
    EXPECT_EQ(feeds.inverse_time(), order.inverse_time);
    EXPECT_EQ(distances.unstated(), std::vector<std::string>{});
    EXPECT_EQ(distances.incremental(), order.incremental);
    ASSERT_TRUE(console(order.undo));
  }
}

// FluidNC homing X and Y towards negative at mpos_mm 0 and Z towards
// positive at mpos_mm 20: X runs over [0, 300], Z over [-25, 20]. A position
// check goes back to its reference there, and a tool measure crosses to the
// sensor, under that top of Z. Before, a reference taken at X 150 was
// refused as outside the travel, and both crossed at machine Z -1, 21 mm
// under the top and under the sensor's top.
TEST_F(StationOnMachine, PositionChecksAndToolMeasuresCrossUnderTheTopWhereTheControllerPutsZ) {
  setter_.position = {250, 40};
  start(20, true, profiles::Firmware::fluid_nc, [](virt::SimSetup& setup) { setup.grbl.homing_mpos = {0, 0, 20}; });
  ASSERT_TRUE(at(position(), {0, 0, 20}));
  const double top = 20 - 1;  // under the top by the pull-off, $27

  ASSERT_TRUE(console("G21 G53 G0 X150 Y120 Z10"));
  ASSERT_TRUE(accepted("position_reference", R"({"block": {}, "axes": ["z"]})"));
  ASSERT_TRUE(accepted("position_start", nlohmann::json{{"confirmation", ask("probing")}}.dump()));
  ASSERT_TRUE(
      settle([&](const virt::CncSim&) { return states_->last()["position"]["phase"] == "done"; }, "the reference"));
  const nlohmann::json reference = states_->last()["position"]["reference"];

  ASSERT_TRUE(console("G21 G53 G0 X100 Y60 Z5"));
  std::size_t mark = controller_->written().size();
  ASSERT_TRUE(accepted("position_check", nlohmann::json{{"reference", reference}}.dump()));
  ASSERT_TRUE(accepted("position_start", nlohmann::json{{"confirmation", ask("probing")}}.dump()));
  ASSERT_TRUE(settle(
      [&](const virt::CncSim& sim) {
        return at(sim.position, {150, 120, 10}) && states_->last()["position"]["phase"] == "done";
      },
      "the check"));
  const auto check = written_since(mark);
  ASSERT_GE(check.size(), 3u);
  EXPECT_EQ(std::vector(check.begin(), check.begin() + 3),
            (std::vector<std::string>{fmt::format("G21 G94 G53 G0 Z{}", top), "G21 G94 G53 G0 X150 Y120",
                                      "G21 G94 G53 G0 Z10"}));
  EXPECT_EQ(states_->last()["position"]["report"]["lost"], false) << states_->last()["position"].dump();

  mark = controller_->written().size();
  ASSERT_TRUE(accepted("tool_length_measure", R"({"new_tool": false})"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return at(sim.position, {250, 40, 19}); }, "the measure"));
  const auto measure = written_since(mark);
  ASSERT_FALSE(measure.empty());
  EXPECT_EQ(measure.front(), fmt::format("G21 G94 G53 G0 Z{}", top));
  // The contact of the GRBL board's measure (machine Z -20), 21 mm higher:
  // FluidNC puts the pulled-off Z at 20, GRBL at -1.
  EXPECT_TRUE(near(states_->last()["tool_length"]["reference"], -20 + 21, 1e-3))
      << states_->last()["tool_length"].dump();
}

// Seen before: the position check's return "G53 G0 Z-1" went down to Z
// -25.4 mm, past the stock's top.
TEST_F(StationOnMachine, MadeUpLinesRunInMillimetresOnAControllerLeftInInches) {
  made_up_lines_keep_the_units({"G20", true, "G21"});
}

// A line that the controller refuses leaves its units as they were. Seen
// before: the refused line's G20 was taken for the controller's units, and
// a "G20" went after the next command's lines, into a controller that was
// in millimetres.
TEST_F(StationOnMachine, MadeUpLinesLeaveAControllerInMillimetresAfterARefusedLineThatSelectsInches) {
  made_up_lines_keep_the_units({"G20 G1 X1 F0", false, "G21"});
}

// Seen before on the genuine firmware: a G93 left on made a touch-off's
// slow probe (F20) run at some 380 mm/min instead of 45, the controller
// stayed in G93 after it, and the next touch-off overshot.
TEST_F(StationOnMachine, MadeUpLinesRunInFeedPerMinuteOnAControllerLeftInInverseTime) {
  made_up_lines_keep_the_units({"G93", false, "G94", 1e-3, true});
}

// Seen before on the genuine firmware: "$G" showed G90 after a Z probing
// or a touch-block run, where the user had typed G91, and the user's next
// "G0 Z5" went to work Z 5 instead of 5 mm up.
TEST_F(StationOnMachine, MadeUpLinesLeaveAControllerInIncrementalDistance) {
  made_up_lines_keep_the_units({"G91", false, "G90", 1e-3, false, true});
}

TEST_F(StationOnMachine, MadeUpLinesLeaveAControllerInInchesAndIncrementalDistance) {
  made_up_lines_keep_the_units({"G20 G91", true, "G21 G90", 1e-3, false, true});
}

// A run whose probing move fails (alarm 5) leaves the controller in the
// incremental distance of that move's line: the line after it, which gives
// the user's absolute distance back, is refused in alarm. The homing that
// follows puts the controller back in absolute distance, and that G90
// stays: the next console move goes where it says. Seen while building:
// sent as a line of a run, the G90 got the G91 it found after it, once the
// driver had seen the machine idle since the alarm.
TEST_F(StationOnMachine, AFailedTouchBlockRunLeavesAbsoluteDistanceAfterTheHoming) {
  start(20);
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  // 5 mm of search, the stock's top 17.5 mm under the tool.
  ASSERT_TRUE(accepted("probe_prepare", R"({"block": {"search": [0, 0, 5]}, "axes": ["z"]})"));
  ASSERT_TRUE(accepted("probe_all"));
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["state"] == "alarm"; }, 10s, "alarm 5"));
  ASSERT_TRUE(controller_->with_sim([](virt::CncSim& sim) { return !sim.absolute; }));

  ASSERT_TRUE(console("$X"));
  ASSERT_TRUE(accepted("home"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return sim.homed[2]; }, "homed"));
  ASSERT_TRUE(console("G0 Z-12"));
  EXPECT_TRUE(controller_->with_sim([](virt::CncSim& sim) { return sim.absolute; }));
  EXPECT_NEAR(position()[2], -12, 1e-3);
}

// A controller that reports in inches ($13=1) is read in inches: the
// positions that the commands start from are right. Seen before: "$13=1"
// typed at the console left the hub reading inches as millimetres.
TEST_F(StationOnMachine, MadeUpLinesGoWhereTheySayOnAControllerThatReportsInInches) {
  made_up_lines_keep_the_units({"$13=1", false, "$13=0", 0.03});
}

// A user's lines (a macro, the default macros included) go as written and
// in order, with nothing between them: their own unit words hold. Seen
// before: "G21", "G91 G0 X5", "G90" run on a controller in inches went out
// with a "G20" after the "G21", and X moved 127 mm.
TEST_F(StationOnMachine, AMacroGoesAsWrittenInTheUnitsItSelects) {
  start(20);
  const std::vector<profiles::Macro> defaults = macros::default_macros();
  struct Case {
    std::string_view name;
    std::string commands;
    std::vector<std::string_view> before;           // console lines, in millimetres
    std::function<bool(const virt::CncSim&)> done;  // where the machine must end
  };
  const Case cases[] = {
      {"its units on a line of their own",
       "G21\nG91 G0 X5\nG90",
       {"G21 G53 G0 X-150 Y-120 Z-10"},
       [](const virt::CncSim& sim) {
         return at(sim.position, {-145, -120, -10}) && sim.absolute;
       }},
      {"top of travel",
       defaults[0].commands,
       {"G21 G53 G0 X-150 Y-120 Z-10"},
       [](const virt::CncSim& sim) {
         return at(sim.position, {-150, -120, -1});
       }},
      {"back to work zero",
       defaults[1].commands,
       {"G21 G53 G0 X-150 Y-120 Z-10", "G10 L20 P1 X0 Y0 Z0", "G21 G53 G0 X-100 Y-100 Z-10"},
       [](const virt::CncSim& sim) {
         return at(sim.position, {-150, -120, -1});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto line : c.before) ASSERT_TRUE(console(line));
    ASSERT_TRUE(console("G20"));
    const std::size_t mark = controller_->written().size();
    const profiles::Macro macro{"m", c.commands, std::nullopt};

    ASSERT_TRUE(accepted("run_macro", nlohmann::json{{"name", "m"}, {"commands", c.commands}}.dump()));
    ASSERT_TRUE(settle([&](const virt::CncSim& sim) { return sim.metric && c.done(sim); }, "the end of the moves"));
    EXPECT_EQ(written_since(mark), macros::command_lines(macro));
  }
}

// A cancel while a probing move goes down stops the machine as a job's
// controlled stop does: a feed hold, then a controller reset once it stands
// still. The move went on to its full depth before (an alarm 5 for a
// G38.2, or 20 mm under the clearance for the grid's G38.3). A controller
// left in inches and incremental distance is put back in them after the
// reset: the user's next "G0 Z0.1" goes 0.1 inch up. Seen before on the
// genuine firmware: the reset left G90, and a user's "G0 Z5" went down
// through the probe plate. A cancel with nothing under way sends nothing.
TEST_F(StationOnMachine, ACancelStopsTheProbeThatGoesDown) {
  start(1, false);
  struct Case {
    std::string_view name;
    std::string_view prepare;  // the command and its arguments
    std::string prepare_arguments;
    std::string_view start;
    std::string_view cancel;
    const char* state;  // the run's key in the station state
  };
  const Case cases[] = {
      {"touch block", "probe_prepare", R"({"block": {}, "axes": ["z"]})", "probe_all", "probe_cancel", "probe"},
      {"levelling grid", "grid_prepare",
       R"({"spec": {"origin": [0, 0], "size": [10, 10], "points": [2, 2], "clearance": 1, "depth": 20,
                    "feed": 100}})",
       "grid_start", "grid_cancel", "grid"},
      {"position reference", "position_reference", R"({"block": {}, "axes": ["z"]})", "position_start",
       "position_cancel", "position"},
  };
  // The work zero where the tool stands, nothing within 20 mm under it.
  ASSERT_TRUE(console("G10 L20 P1 X0 Y0 Z0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double top = position()[2];
    ASSERT_TRUE(accepted(c.prepare, c.prepare_arguments));
    std::size_t mark = controller_->written().size();
    const auto cancelled = run(*link_, c.cancel);
    ASSERT_TRUE(cancelled) << cancelled.error();
    EXPECT_EQ((*cancelled)["phase"], "ready");
    for (const auto& line : written_since(mark)) ADD_FAILURE() << "sent " << line;
    EXPECT_EQ(controller_->written().find('!', mark), std::string::npos);

    ASSERT_TRUE(console("G20 G91"));
    const std::string confirmation = nlohmann::json{{"confirmation", ask("probing")}}.dump();
    ASSERT_TRUE(accepted(c.start, c.start == std::string_view("probe_all") ? "{}" : confirmation));
    ASSERT_TRUE(states_->wait_for(
        [&](const json::Value&) {
          return controller_->with_sim([&](virt::CncSim& sim) { return sim.cycle && sim.position[2] < top - 1; });
        },
        10s, "the probe going down"));
    const std::uint64_t traced = trace_end();
    mark = controller_->written().size();
    ASSERT_TRUE(accepted(c.cancel));
    ASSERT_TRUE(settle([](const virt::CncSim& sim) { return !sim.metric && !sim.absolute; },
                       "stopped, back in inches and incremental distance"));
    ASSERT_TRUE(
        states_->wait_for([&](const json::Value& s) { return s["state"] == "idle" && s[c.state]["phase"] == "failed"; },
                          10s, "the run cancelled"));
    EXPECT_EQ(states_->last()[c.state]["message"], "probing cancelled");
    EXPECT_TRUE(states_->has_console("stopping the motion: feed hold, then reset"));
    // A feed hold, then the reset once the machine stood still: no alarm.
    const std::string sent = controller_->written().substr(mark);
    ASSERT_NE(sent.find('!'), std::string::npos);
    EXPECT_NE(sent.find('\x18', sent.find('!')), std::string::npos);
    EXPECT_GT(lowest_since(traced), top - 5) << "the probe went on down";
    EXPECT_EQ(states_->last()["state"], "idle");
    const double stopped = position()[2];
    ASSERT_TRUE(console("G0 Z0.1"));
    ASSERT_TRUE(settle([&](const virt::CncSim& sim) { return std::abs(sim.position[2] - (stopped + 2.54)) < 1e-3; },
                       "0.1 inch up"));
    // Back up for the next run.
    ASSERT_TRUE(console("G21 G90 G0 Z0"));
  }
}

// The driver's own probing, a Z probing on a plate or a tool measure on the
// tool setter, counts as probing under way as a run of the station does:
// probe_cancel and probe_clear stop it the same way, a feed hold then a
// reset once the machine stands still. Before, they answered success while
// the probe went on down (20 mm under the plate's start here, or to the
// sensor's top 19 mm under the travel height).
TEST_F(StationOnMachine, AProbeCancelStopsTheZProbingAndTheToolMeasure) {
  // Slow probing moves, so that the cancel comes while they go down.
  setter_.fast_feed = 10;
  setter_.precise_feed = 5;
  start(20);
  struct Case {
    std::string_view name;
    std::vector<std::string_view> before;  // console lines
    std::string_view start;
    std::string_view arguments;
    std::string_view cancel;
  };
  const std::string_view probe_z = R"({"travel": 20, "feed": 10, "thickness": 0})";
  const Case cases[] = {
      {"Z probing", {"G53 G0 X-150 Y-120 Z-5", "G10 L20 P1 Z0"}, "probe_z", probe_z, "probe_cancel"},
      {"Z probing, cleared", {"G53 G0 X-150 Y-120 Z-5", "G10 L20 P1 Z0"}, "probe_z", probe_z, "probe_clear"},
      {"tool measure", {"G53 G0 X-250 Y-40 Z-5"}, "tool_length_measure", R"({"new_tool": false})", "probe_cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto line : c.before) ASSERT_TRUE(console(line));
    ASSERT_TRUE(accepted(c.start, c.arguments));
    ASSERT_TRUE(states_->wait_for(
        [&](const json::Value&) {
          return controller_->with_sim([&](virt::CncSim& sim) { return sim.cycle && sim.position[2] < -7; });
        },
        10s, "the probe going down"));
    const std::uint64_t traced = trace_end();
    const std::size_t mark = controller_->written().size();
    ASSERT_TRUE(accepted(c.cancel));
    ASSERT_TRUE(settle([](const virt::CncSim&) { return true; }, "stopped"));
    EXPECT_GT(lowest_since(traced), -12) << "the probe went on down";
    const auto driver = link_->driver_probing();
    ASSERT_TRUE(driver);
    EXPECT_FALSE(*driver);
    // A feed hold, then the reset once the machine stood still: no alarm.
    const std::string sent = controller_->written().substr(mark);
    ASSERT_NE(sent.find('!'), std::string::npos);
    EXPECT_NE(sent.find('\x18', sent.find('!')), std::string::npos);
    EXPECT_EQ(states_->last()["state"], "idle");
  }
  EXPECT_TRUE(states_->has_console("stopping the motion: feed hold, then reset"));
  EXPECT_TRUE(states_->has_console("tool length measurement interrupted"));
}

// A probing run goes back to the point where it was prepared: its side
// steps return over it and its end rises to its height. A start from
// anywhere else, after a jog, is refused until the run is prepared again;
// and so is the next step of a run that the machine left since the last
// one.
TEST_F(StationOnMachine, AProbingRunStartsOnlyWhereItWasPrepared) {
  start(20, false);
  const std::string corner_block(kCornerBlock);
  const std::string moved = "error: the machine has moved since the probing was prepared: prepare it again";
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  ASSERT_TRUE(accepted("probe_prepare", R"({"block": {}, "axes": ["z"]})"));
  ASSERT_TRUE(console("G53 G0 X-145"));
  std::size_t mark = controller_->written().size();
  EXPECT_EQ(text_of(run(*link_, "probe_all")), moved);
  EXPECT_EQ(text_of(run(*link_, "probe_next")), moved);
  EXPECT_TRUE(written_since(mark).empty());
  EXPECT_TRUE(at(position(), {-145, -120, -10}));

  // Prepared again where it stands, the run goes down to the stock and
  // comes back to that point.
  ASSERT_TRUE(accepted("probe_prepare", R"({"block": {}, "axes": ["z"]})"));
  ASSERT_TRUE(accepted("probe_all"));
  ASSERT_TRUE(settle([&](const virt::CncSim&) { return states_->last()["probe"]["phase"] == "done"; }, "probed"));
  EXPECT_TRUE(at(position(), {-145, -120, -10}));

  // A corner: after its Z step the tool waits over the start point, 1.5 mm
  // above the block; moved from there, the X step is refused.
  ASSERT_TRUE(
      accepted("probe_prepare", R"({"block": )" + corner_block + R"(, "axes": ["z", "x"], "tool_diameter": 6})"));
  ASSERT_TRUE(accepted("probe_next"));
  ASSERT_TRUE(settle([&](const virt::CncSim&) { return states_->last()["probe"]["next"] == "x"; }, "Z probed"));
  EXPECT_TRUE(at(position(), {-145, -120, -26}));
  ASSERT_TRUE(console("G91 G0 Z2"));
  ASSERT_TRUE(console("G90"));
  mark = controller_->written().size();
  EXPECT_EQ(text_of(run(*link_, "probe_next")), moved);
  EXPECT_TRUE(written_since(mark).empty());

  // A position reference is taken where it was prepared, too.
  ASSERT_TRUE(accepted("position_reference", R"({"block": {}, "axes": ["z"]})"));
  ASSERT_TRUE(console("G53 G0 Y-110"));
  mark = controller_->written().size();
  EXPECT_EQ(text_of(run(*link_, "position_start", nlohmann::json{{"confirmation", ask("probing")}}.dump())), moved);
  EXPECT_TRUE(written_since(mark).empty());
}

// A run of every step goes on to its next step only from where the last
// one left the machine, as a start by hand: moved in between (at the
// controller itself, since the hub refuses moves by hand while the run is
// under way), the run fails at its next step and sends nothing more.
// Before, the X step of a corner began where the machine had been moved,
// its moves relative to that.
TEST_F(StationOnMachine, ARunOfEveryStepGoesOnOnlyWhereItsLastStepLeftTheMachine) {
  start(20);
  // No state refresh from here: the X step cannot start before the move.
  ASSERT_TRUE(between_corner_steps());
  const std::size_t mark = controller_->written().size();
  const virt::Vec3 moved = controller_->with_sim([](virt::CncSim& sim) {
    sim.position[1] += 10;
    sim.planned_end = sim.position;
    return sim.position;
  });
  // The hub learns of such a move only from the controller's next report.
  const auto seen = [&] {
    const auto read = link_->position_snapshot();
    return read && read->machine_position && std::abs((*read->machine_position)[1] - moved[1]) < 0.01;
  };
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       !seen() && std::chrono::steady_clock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(seen());

  ASSERT_TRUE(settle([&](const virt::CncSim&) { return states_->last()["probe"]["phase"] == "failed"; }, "failed"));
  EXPECT_EQ(states_->last()["probe"]["message"],
            "probing interrupted: the machine has moved since the probing was prepared: prepare it again");
  for (const auto& line : written_since(mark)) EXPECT_TRUE(line.starts_with('$')) << "sent " << line;
  EXPECT_TRUE(at(position(), moved));
}

// Without a job, a pause holds the machine, and nothing moves it by hand
// until the resume: a jog, a go-to, a saved position, a macro, a console
// move, a homing or a Z probing is refused with the hold's reason and
// nothing is sent, not even the coolant start that a macro has before its
// move. The resume then moves nothing. Before, a console "G91 G0 X5" typed
// in the hold was answered 200 and ran at the resume.
TEST_F(StationOnMachine, NothingMovesTheMachineByHandWhileItIsHeld) {
  start(20);
  const virt::Vec3 before = position();
  ASSERT_TRUE(accepted("pause"));
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["state"] == "hold"; }, 5s, "the hold"));
  const std::string held =
      "error: command refused: the machine is not idle (" + states_->last()["grbl_state"].get<std::string>() + ")";
  const std::vector<std::pair<std::string_view, std::string>> by_hand = {
      {"jog", R"({"dx": 5, "dy": 0, "dz": 0, "feed": 1000})"},
      {"jog_continuous", R"({"axis": 0, "positive": true, "feed": 1000})"},
      {"go_to", R"({"x": -140, "y": -120, "machine": true, "feed": 3000, "z_feed": 1000})"},
      {"go_to_position", R"({"x": -140, "y": -120, "z": -10, "feed": 3000})"},
      {"run_macro", R"({"name": "right", "commands": "M8\nG91 G0 X5\nG90"})"},
      {"command", R"({"line": "G91 G0 X5"})"},
      {"command", R"({"line": "g0x-140 ; there"})"},
      {"command", R"({"line": "$J=G91 X5 F1000"})"},
      {"command", R"({"line": "$H"})"},
      {"home", "{}"},
      {"probe_z", R"({"travel": 20, "feed": 10, "thickness": 0})"},
  };
  const std::size_t mark = controller_->written().size();
  for (const auto& [name, arguments] : by_hand) EXPECT_EQ(text_of(run(*link_, name, arguments)), held) << name;
  for (const auto& line : written_since(mark)) ADD_FAILURE() << "sent " << line;

  ASSERT_TRUE(accepted("resume", nlohmann::json{{"confirmation", ask("resume_job")}}.dump()));
  ASSERT_TRUE(settle([](const virt::CncSim&) { return true; }, "the hold left"));
  EXPECT_TRUE(at(position(), before));
}

// While probing is under way, the driver's Z probing or a run of the
// station between two of its steps, nothing moves the machine by hand: a
// jog, a go-to, a macro or a console line that moves is refused with the
// station's busy text, and the run's next step starts where the last one
// left the machine. Before, a jog between two steps moved the machine and
// the next step's relative moves started from there.
TEST_F(StationOnMachine, NothingMovesTheMachineByHandWhileProbingIsUnderWay) {
  start(20);
  const std::string busy = "error: probing is already in progress";
  const std::vector<std::pair<std::string_view, std::string>> by_hand = {
      {"jog", R"({"dx": 5, "dy": 0, "dz": 0, "feed": 1000})"},
      {"jog_continuous", R"({"axis": 0, "positive": true, "feed": 1000})"},
      {"go_to", R"({"x": -140, "y": -120, "machine": true, "feed": 3000, "z_feed": 1000})"},
      {"go_to_position", R"({"x": -140, "y": -120, "z": -10, "feed": 3000})"},
      {"run_macro", R"({"name": "right", "commands": "G91 G0 X5\nG90"})"},
      {"command", R"({"line": "G91 G0 X5"})"},
      {"command", R"({"line": "$J=G91 X5 F1000"})"},
      {"command", R"({"line": "$H"})"},
      {"home", "{}"},
      {"home", R"({"axis": "x"})"},
      {"start_job", R"({"file": "a.nc", "gcode": "G0 X5\n", "confirmation": 1})"},
      {"sd_run", R"({"name": "a.nc", "confirmation": 1})"},
  };
  const auto refused_by_hand = [&] {
    const std::size_t mark = controller_->written().size();
    for (const auto& [name, arguments] : by_hand) EXPECT_EQ(text_of(run(*link_, name, arguments)), busy) << name;
    for (const auto& line : written_since(mark)) ADD_FAILURE() << "sent " << line;
  };

  // The driver's Z probing, going down slowly.
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  ASSERT_TRUE(console("G10 L20 P1 Z0"));
  ASSERT_TRUE(accepted("probe_z", R"({"travel": 20, "feed": 10, "thickness": 0})"));
  ASSERT_TRUE(states_->wait_for(
      [&](const json::Value&) {
        return controller_->with_sim([](virt::CncSim& sim) { return sim.cycle.has_value(); });
      },
      5s, "the probe going down"));
  {
    SCOPED_TRACE("Z probing");
    refused_by_hand();
  }
  // A feed hold and the cancels stay.
  ASSERT_TRUE(accepted("command", R"({"line": "!"})"));
  ASSERT_TRUE(accepted("probe_cancel"));
  ASSERT_TRUE(settle([](const virt::CncSim&) { return true; }, "stopped"));

  // No state refresh from here: the X step waits while the test moves by
  // hand.
  ASSERT_TRUE(between_corner_steps());
  {
    SCOPED_TRACE("between the steps of a run");
    refused_by_hand();
    EXPECT_TRUE(at(position(), {-150, -120, -26}));
  }
  // The X step moves 15 mm away from the block and 6.5 mm down from where
  // the Z step left the tool. The simulated block has no side face: the
  // tool is then in the stock, and the controller refuses the X probe
  // (alarm 4) where it stands.
  ASSERT_TRUE(
      states_->wait_for([](const json::Value& s) { return s["probe"]["phase"] == "failed"; }, 10s, "the X step"));
  EXPECT_TRUE(at(position(), {-165, -120, -32.5}));
}

// Moves that the hub makes up from a user's numbers stay within the travel
// of the homed machine (300 x 300 x 50 mm, X and Y up to 0, Z up to the
// pull-off under its switch, or up to 0 for jogs): a saved position, a step jog, a tool measure
// over a sensor placed beyond it, a Z touch-off searching deeper than the
// travel, a levelling grid longer than the stock and the approach of a
// probing step are refused with the go-to's words, and the machine stays
// where it was.
// Before, the saved position and the jog rapid X into its limit switch.
TEST_F(StationOnMachine, MovesMadeUpFromAUsersNumbersStayWithinTheTravel) {
  setter_.position = {-350, -40};
  start(20);
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  // A levelling grid over the stock's top, 200 mm long from X -150.
  ASSERT_TRUE(console("G10 L2 P1 X-150 Y-120 Z-27.5"));
  ASSERT_TRUE(accepted("grid_prepare", R"({"spec": {"origin": [0, 0], "size": [200, 20], "points": [2, 2],
                                                   "clearance": 5, "depth": 2, "feed": 200}})"));
  const auto outside = [](std::string_view axis, std::string_view value, std::string_view bottom,
                          std::string_view top) {
    return fmt::format("error: {} outside the machine travel: {} mm in machine coordinates, allowed from {} to {}",
                       axis, value, bottom, top);
  };
  struct Case {
    std::string_view command;
    std::string arguments;
    std::string refusal;
  };
  const Case cases[] = {
      {"go_to_position", R"({"x": 150, "y": -50})", outside("X", "150", "-300", "0")},
      {"go_to_position", R"({"x": -150, "y": -350, "z": -10})", outside("Y", "-350", "-300", "0")},
      {"go_to_position", R"({"x": -150, "y": -120, "z": -60})", outside("Z", "-60", "-50", "-1")},
      {"jog", R"({"dx": 400, "dy": 0, "dz": 0, "feed": 1000})", outside("X", "250", "-300", "0")},
      {"jog", R"({"dx": 0, "dy": -200, "dz": 0, "feed": 1000})", outside("Y", "-320", "-300", "0")},
      {"jog", R"({"dx": 0, "dy": 0, "dz": 10.5, "feed": 1000})", outside("Z", "0.5", "-50", "0")},
      {"tool_length_measure", R"({"new_tool": false})", outside("X", "-350", "-300", "0")},
      {"probe_z", R"({"travel": 60, "feed": 100, "thickness": 0})", outside("Z", "-70", "-50", "-1")},
      {"grid_start", nlohmann::json{{"confirmation", ask("probing")}}.dump(), outside("X", "50", "-300", "0")},
  };
  const std::size_t mark = controller_->written().size();
  for (const Case& c : cases) EXPECT_EQ(text_of(run(*link_, c.command, c.arguments)), c.refusal) << c.arguments;
  for (const auto& line : written_since(mark)) ADD_FAILURE() << "sent " << line;
  EXPECT_TRUE(at(position(), {-150, -120, -10}));

  // Within the travel, the same commands go.
  ASSERT_TRUE(accepted("jog", R"({"dx": 140, "dy": 0, "dz": 0, "feed": 3000})"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return at(sim.position, {-10, -120, -10}); }, "the jog"));
  ASSERT_TRUE(accepted("go_to_position", R"({"x": -290, "y": -120, "z": -10, "feed": 3000})"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return at(sim.position, {-290, -120, -10}); }, "the saved one"));

  // A corner probed from 10 mm before the end of X: its Z step goes, but the
  // X step, which would first move 15 mm away from the block, does not.
  ASSERT_TRUE(accepted("probe_prepare",
                       R"({"block": )" + std::string(kCornerBlock) + R"(, "axes": ["z", "x"], "tool_diameter": 6})"));
  ASSERT_TRUE(accepted("probe_all"));
  ASSERT_TRUE(settle([&](const virt::CncSim&) { return states_->last()["probe"]["phase"] == "failed"; }, "failed"));
  EXPECT_EQ(
      states_->last()["probe"]["message"],
      "probing interrupted: X outside the machine travel: -305 mm in machine coordinates, allowed from -300 to 0");
  EXPECT_TRUE(at(position(), {-290, -120, -26}));
  EXPECT_NE(controller_->with_sim([](virt::CncSim& sim) { return sim.state; }), virt::CncState::Alarm);
}

// Step jogs and continuous jogs share one travel: a continuous jog up
// parks Z 0.5 mm under the top of its travel, and one towards the end of X
// 0.5 mm short of it; from there a step jog of 0.1 mm back into the travel
// is accepted and moves the machine. Before, the step down from the top of
// Z was refused: "Z outside the machine travel: -0.6 mm in machine
// coordinates, allowed from -50 to -1".
TEST_F(StationOnMachine, AStepJogGoesBackIntoTheTravelFromWhereAContinuousJogParked) {
  start(20);
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  ASSERT_TRUE(accepted("jog_continuous", R"({"axis": 2, "positive": true, "feed": 3000})"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return at(sim.position, {-150, -120, -0.5}); }, "the top of Z"));
  ASSERT_TRUE(accepted("jog", R"({"dx": 0, "dy": 0, "dz": -0.1, "feed": 1000})"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return at(sim.position, {-150, -120, -0.6}); }, "0.1 mm down"));

  ASSERT_TRUE(accepted("jog_continuous", R"({"axis": 0, "positive": false, "feed": 3000})"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return at(sim.position, {-299.5, -120, -0.6}); }, "the X end"));
  ASSERT_TRUE(accepted("jog", R"({"dx": 0.1, "dy": 0, "dz": 0, "feed": 1000})"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return at(sim.position, {-299.4, -120, -0.6}); }, "0.1 mm back"));

  // Past the travel, a step jog is still refused, and nothing moves.
  EXPECT_EQ(text_of(run(*link_, "jog", R"({"dx": -0.7, "dy": 0, "dz": 0, "feed": 1000})")),
            "error: X outside the machine travel: -300.1 mm in machine coordinates, allowed from -300 to 0");
  EXPECT_EQ(text_of(run(*link_, "jog", R"({"dx": 0, "dy": 0, "dz": 0.7, "feed": 1000})")),
            "error: Z outside the machine travel: 0.1 mm in machine coordinates, allowed from -50 to 0");
  EXPECT_TRUE(at(position(), {-299.4, -120, -0.6}));
}

// While probing is under way, no console line changes how the run's next
// lines are read, and nothing starts the spindle or coolant under the
// probe: each is refused with the busy text, the run goes where it says
// and ends with the spindle and coolant off. A stop of either still goes.
// Before, a "G90" while the Z probe went down sent the step's relative
// retract to a work coordinate, and the slow probe missed.
TEST_F(StationOnMachine, NoConsoleLineChangesAProbingRunUnderWay) {
  start(20);
  const std::string busy = "error: probing is already in progress";
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  ASSERT_TRUE(accepted("probe_prepare", R"({"block": {"fast_feed": 30, "precise_feed": 10}, "axes": ["z"]})"));
  const std::uint64_t spindle = ask("spindle_command");
  const std::uint64_t spindle_on = ask("spindle_on");
  ASSERT_TRUE(accepted("probe_all"));
  ASSERT_TRUE(states_->wait_for(
      [&](const json::Value&) {
        return controller_->with_sim([](virt::CncSim& sim) { return sim.cycle.has_value(); });
      },
      5s, "the probe going down"));

  const std::vector<std::pair<std::string_view, std::string>> refused = {
      {"command", R"({"line": "G90"})"},
      {"command", R"({"line": "g91"})"},
      {"command", R"({"line": "G20"})"},
      {"command", R"({"line": "G21 G90"})"},
      {"command", R"({"line": "G18"})"},
      {"command", R"({"line": "G55"})"},
      {"command", R"({"line": "G59.1"})"},
      {"command", R"({"line": "G92 Z0"})"},
      {"command", R"({"line": "G10 L20 P1 Z0"})"},
      {"command", R"({"line": "G43.1 Z2"})"},
      {"command", R"({"line": "G49"})"},
      {"command", R"({"line": "M7"})"},
      {"command", R"({"line": "M8"})"},
      {"command_confirmed", nlohmann::json{{"line", "M3 S3000"}, {"confirmation", spindle}}.dump()},
      {"command_confirmed", nlohmann::json{{"line", "M4 S3000"}, {"confirmation", spindle}}.dump()},
      {"spindle_on", nlohmann::json{{"rpm", 3000}, {"confirmation", spindle_on}}.dump()},
      {"coolant", "{}"},
      {"coolant", R"({"mist": true})"},
  };
  const std::size_t mark = controller_->written().size();
  for (const auto& [name, arguments] : refused) EXPECT_EQ(text_of(run(*link_, name, arguments)), busy) << arguments;
  for (const auto& line : written_since(mark)) ADD_FAILURE() << "sent " << line;
  EXPECT_TRUE(accepted("command", R"({"line": "M5"})"));
  EXPECT_TRUE(accepted("command", R"({"line": "M9"})"));

  // The block's 15 mm lie on the stock; the run ends back at its start.
  ASSERT_TRUE(settle([&](const virt::CncSim&) { return states_->last()["probe"]["phase"] != "running"; }, "the run"));
  EXPECT_EQ(states_->last()["probe"]["phase"], "done") << states_->last()["probe"]["message"];
  controller_->with_sim([](virt::CncSim& sim) {
    EXPECT_NEAR(sim.wcs_offsets[0][2], -42.5, 1e-3);
    EXPECT_TRUE(at(sim.position, {-150, -120, -10}));
    EXPECT_EQ(sim.spindle_speed(), 0);
    EXPECT_FALSE(sim.flood || sim.mist);
    EXPECT_TRUE(sim.metric);
  });
}

// While the driver's Z probing goes down, only what cannot change the probe
// reaches the controller: the spindle and coolant off, the controller's
// queries and the stops. Every other console line or command is refused
// with the busy text and not sent; the probe ends where it should, at its
// own feed, and leaves the controller's modes as they were. Seen before:
// G93 (the slow probe then ran at an inverse-time feed and G93 stayed on),
// $C (check mode: the run hung, and the state stayed "check" after
// probe_cancel), G94, G61, M0, M6, S5000 and F10 all went.
TEST_F(StationOnMachine, OnlyWhatCannotChangeTheProbeGoesWhileAZProbingRuns) {
  start(20);
  const std::string busy = "error: probing is already in progress";
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  ASSERT_TRUE(console("G10 L20 P1 Z0"));
  const std::uint64_t resume = ask("resume_job");
  ASSERT_TRUE(accepted("probe_z", R"({"travel": 20, "feed": 10, "slow_feed": null, "thickness": 0})"));
  ASSERT_TRUE(states_->wait_for(
      [&](const json::Value&) {
        return controller_->with_sim([](virt::CncSim& sim) { return sim.cycle.has_value(); });
      },
      5s, "the probe going down"));

  struct Refused {
    std::string_view command;
    std::string arguments;
  };
  const auto line = [](std::string_view text) { return nlohmann::json{{"line", text}}.dump(); };
  const Refused refused[] = {
      {"command", line("G93")},
      {"command", line("G94")},
      {"command", line("G61")},
      {"command", line("M0")},
      {"command", line("$C")},
      {"command", line("M6")},
      {"command", line("S5000")},
      {"command", line("F10")},
      {"command", line("G4 P0")},
      {"command", line("$X")},
      {"command", line("$110=100")},
      {"zero", R"({"z": true})"},
      {"unlock", "{}"},
      {"override", R"({"name": "feed_plus_10"})"},
      {"tool_table_set", R"({"number": 1, "z": 0})"},
  };
  std::size_t mark = controller_->written().size();
  for (const auto& r : refused) EXPECT_EQ(text_of(run(*link_, r.command, r.arguments)), busy) << r.arguments;
  // Not even a real-time byte: an override would change the probe's speed.
  EXPECT_EQ(controller_->written().substr(mark).find_first_not_of('?'), std::string::npos)
      << written_since(mark).size() << " lines written";

  // What goes: the spindle and coolant off, the queries, a feed hold and
  // the cycle start after it.
  for (const auto text : {"M5", "M9", "M5 M9", "?", "$G", "$#", "$$", "$I"})
    EXPECT_TRUE(accepted("command", line(text)));
  EXPECT_TRUE(accepted("spindle_off"));
  EXPECT_TRUE(accepted("settings_read"));
  EXPECT_TRUE(accepted("pause"));
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["state"] == "hold"; }, 5s, "held"));
  EXPECT_TRUE(accepted("resume", nlohmann::json{{"confirmation", resume}}.dump()));
  for (const auto& sent : written_since(mark)) {
    EXPECT_TRUE(sent == "M5" || sent == "M9" || sent == "M5 M9" || sent.starts_with('$')) << "sent " << sent;
  }

  // The probe goes on at its own feed, to the stock's top, and leaves the
  // controller in feed per minute, out of check mode.
  const auto probe_feed = [&] {
    return controller_->with_sim([](virt::CncSim& sim) {
      return !sim.planner.empty() && sim.planner.front().is_probe() ? sim.planner.front().feed : -1.0;
    });
  };
  ASSERT_TRUE(states_->wait_for([&](const json::Value&) { return probe_feed() >= 0; }, 5s, "the probe going on"));
  EXPECT_EQ(probe_feed(), 10);
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return near(sim.wcs_offsets[0][2], -27.5); }, "the touch-off"));
  controller_->with_sim([](virt::CncSim& sim) {
    EXPECT_FALSE(sim.inverse_time);
    EXPECT_NE(sim.state, virt::CncState::Check);
    EXPECT_TRUE(sim.metric);
  });
}

// A G93 left on by the user does not change the probe's speed: each probing
// line selects feed per minute itself (G94), and G93 is put back after the
// run. Seen before on the genuine firmware: the slow probe at F20 ran at
// some 380 mm/min, $G showed G93 after the run, and the next touch-off
// overshot.
TEST_F(StationOnMachine, AnInverseTimeLeftOnChangesNoProbingSpeed) {
  start(20);
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  ASSERT_TRUE(console("G93"));
  ASSERT_TRUE(controller_->with_sim([](virt::CncSim& sim) { return sim.inverse_time; }));
  const std::size_t mark = controller_->written().size();

  // Each probing move as the controller plans it: its feed, mm/min.
  std::vector<double> probe_feeds;
  const auto note_probe = [&] {
    controller_->with_sim([&](virt::CncSim& sim) {
      if (sim.planner.empty() || !sim.planner.front().is_probe()) return;
      if (probe_feeds.empty() || probe_feeds.back() != sim.planner.front().feed) {
        probe_feeds.push_back(sim.planner.front().feed);
      }
    });
  };
  ASSERT_TRUE(accepted("probe_z", R"({"travel": 25, "feed": 100, "slow_feed": 20, "backoff": 2, "thickness": 0,
                                      "retract": 5})"));
  ASSERT_TRUE(states_->wait_for(
      [&](const json::Value& s) {
        note_probe();
        return s["state"] == "idle" && controller_->with_sim([](virt::CncSim& sim) {
          return sim.state == virt::CncState::Idle && sim.planner.empty() && near(sim.wcs_offsets[0][2], -27.5);
        });
      },
      20s, "the touch-off"));
  ASSERT_TRUE(settle([](const virt::CncSim& sim) { return near(sim.position[2], -22.5) && sim.inverse_time; },
                     "back up, in G93"));
  EXPECT_EQ(probe_feeds, (std::vector<double>{100, 20}));

  const auto sent = written_since(mark);
  std::vector<std::string> probing;
  for (const auto& line : sent) {
    if (line.find("G38") != std::string::npos) probing.push_back(line);
  }
  EXPECT_EQ(probing, (std::vector<std::string>{"G21 G90 G94 G38.2 Z-35 F100", "G21 G90 G94 G38.2 Z-29.5 F20"}));
  // G93 back after the run's last move, and so the hub reads it.
  const auto put_back = std::find(sent.rbegin(), sent.rend(), "G93");
  ASSERT_NE(put_back, sent.rend());
  EXPECT_EQ(std::find_if(sent.rbegin(), put_back, [](const std::string& l) { return l.starts_with("G21"); }), put_back);
  EXPECT_EQ(link_->call<bool>([](link::Session& s) -> std::expected<bool, link::LinkError> {
    return s.machine().controller_inverse_time();
  }),
            true);
}

// While one device's console line waits behind a slow macro (a command
// that starts something answers once its first line has gone, and is
// refused after 5 s), the others go on: another device's pause and
// spindle_off are answered at once, and the state follows the machine as
// it moves. Seen before: pause and spindle_off answered only at 5.13 s, and
// the status showed the machine idle at a frozen position while the
// macro's moves ran.
TEST_F(StationOnMachine, NoCommandWaitsBehindACommandWhoseLineWaits) {
  start(20);
  ASSERT_TRUE(console("G53 G0 X-150 Y-120 Z-10"));
  // 30 moves of 15 mm, back and forth at a slow feed, some 1.5 s each here:
  // the controller holds 23 of them (15 planned, 8 in its receive buffer),
  // and the others wait their turn in the hub for some 10 s.
  std::string moves;
  for (int i = 0; i < 30; ++i) moves += i % 2 == 0 ? "G53 G1 X-165 F6\n" : "G53 G1 X-150\n";
  moves.pop_back();
  ASSERT_TRUE(accepted("run_macro", nlohmann::json{{"name", "slow"}, {"commands", moves}}.dump()));
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["state"] == "run"; }, 5s, "the macro moving"));

  // A console line from one device, behind the macro's lines; once it waits
  // in the hub, another device's command (or the state) is answered at
  // once. Each check has a line of its own waiting: before, each command
  // behind the first such line waited for it to be given up.
  const auto behind_the_macro = [&](std::string line) {
    auto waiting = std::async(std::launch::async, [this, line] {
      return run(*link_, "command", nlohmann::json{{"line", line}}.dump());
    });
    EXPECT_TRUE(link::testing::waits_in_hub(*link_, line, 5s)) << line << " never queued";
    return waiting;
  };
  // Answered while that line still waits.
  const auto answered_at_once = [&](std::string_view command, auto& line) {
    EXPECT_TRUE(accepted(command));
    EXPECT_EQ(line.wait_for(0s), std::future_status::timeout) << command << ": the line no longer waits";
  };
  const auto asked = std::chrono::steady_clock::now();
  auto first = behind_the_macro("G53 G0 Z-11");
  answered_at_once("spindle_off", first);
  // The state goes on following the machine meanwhile.
  auto second = behind_the_macro("G53 G0 Z-12");
  std::vector<double> seen_x;
  EXPECT_TRUE(states_->wait_for(
      [&](const json::Value& s) {
        if (s["machine"].is_array() && (seen_x.empty() || s["machine"][0].get<double>() != seen_x.back())) {
          seen_x.push_back(s["machine"][0].get<double>());
        }
        return seen_x.size() >= 3 && s["state"] == "run";
      },
      5s, "the position moving"));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout) << "the position: the line no longer waits";
  auto third = behind_the_macro("G53 G0 Z-13");
  answered_at_once("pause", third);
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the console line no longer waits";
  ASSERT_TRUE(states_->wait_for([](const json::Value& s) { return s["state"] == "hold"; }, 5s, "held"));

  // The lines behind the macro are given up after their 5 s, and never
  // sent.
  EXPECT_EQ(text_of(first.get()),
            "error: line “G53 G0 Z-11” not sent: the controller did not take the lines before it within 5 s");
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(text_of(second.get()),
            "error: line “G53 G0 Z-12” not sent: the controller did not take the lines before it within 5 s");
  EXPECT_EQ(text_of(third.get()),
            "error: line “G53 G0 Z-13” not sent: the controller did not take the lines before it within 5 s");
  for (const auto line : {"G53 G0 Z-11", "G53 G0 Z-12", "G53 G0 Z-13"}) {
    EXPECT_EQ(controller_->written().find(line), std::string::npos);
  }
  EXPECT_TRUE(accepted("emergency_stop"));
}

// Two probing runs waiting at once would take the same probe report: the
// second one writes a work offset from the first one's contact. Every
// command that starts a probing motion is refused while a run of the
// station, the driver's Z probing or a tool measurement is under way,
// between the steps of a run of every step too. A scripted controller
// answers each probing move when the test says, so that each moment is
// reached for sure.
TEST(StationRuns, NoProbingMotionStartsWhileAnotherRunIsUnderWay) {
  vemro::testing::LanguageScope english("en");
  const std::string busy = "error: probing is already in progress";
  link::testing::ScriptedController controller;
  const auto report = [&](std::string_view state, double z) {
    controller.set_report(fmt::format("{}|MPos:-150.000,-120.000,{:.3f}|FS:0,0|WCO:0.000,0.000,0.000", state, z));
  };
  report("Idle", -10);
  profiles::DeviceProfile profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  profiles::ToolSetter setter;
  setter.position = {-250, -40};
  profile.tool_setter = setter;
  auto link = vue::testing::start_link(controller.transport(), profile, Station::factory());
  ASSERT_TRUE(link);
  StateLog states(*link);
  ASSERT_TRUE(states.wait_connected());
  const auto accepted = [&](std::string_view name, std::string_view arguments = "{}") {
    const auto answer = run(*link, name, arguments);
    EXPECT_TRUE(answer) << name << ": " << answer.error();
    return answer.has_value();
  };
  const auto confirmed = [&] {
    const auto asked = run(*link, "ask", R"({"action": "probing"})");
    return nlohmann::json{{"confirmation", asked ? (*asked)["id"].get<std::uint64_t>() : 0}}.dump();
  };
  ASSERT_TRUE(accepted("home"));
  ASSERT_TRUE(states.wait_for([](const json::Value& s) { return s["home"] == true; }, 5s, "homed"));
  ASSERT_TRUE(read_back(*link));
  // A grid and a position reference wait, prepared, for their start.
  ASSERT_TRUE(accepted("grid_prepare",
                       R"({"spec": {"origin": [0, 0], "size": [10, 10], "points": [2, 2], "clearance": 5,
                                    "depth": 2, "feed": 100}})"));
  ASSERT_TRUE(accepted("position_reference", R"({"block": {}, "axes": ["z"]})"));

  // A corner, Z then X, every step by itself. The Z step's contacts come
  // while the machine still reports moving: the X step waits for it.
  ASSERT_TRUE(accepted("probe_prepare", R"({"block": {}, "axes": ["z", "x"], "tool_diameter": 6})"));
  controller.set_answer("G21 G91 G94 G38.2 Z-25 F150", "[PRB:-150.000,-120.000,-27.500:1]\r\nok\r\n");
  controller.set_answer("G21 G91 G94 G38.2 Z-3.5 F25", "[PRB:-150.000,-120.000,-27.600:1]\r\nok\r\n");
  controller.set_answer("G21 G91 G94 G38.2 X15 F150", "[PRB:-140.300,-120.000,-33.100:1]\r\nok\r\n");
  controller.set_answer("G21 G91 G94 G38.2 X3.5 F25", "[PRB:-140.000,-120.000,-33.100:1]\r\nok\r\n");
  controller.hold_answers(true);
  ASSERT_TRUE(accepted("probe_all"));
  report("Run", -20);
  // No answer came yet: the station's tick has nothing to act on.
  ASSERT_TRUE(states.wait_for([](const json::Value& s) { return s["state"] == "run"; }, 5s, "moving"));
  controller.hold_answers(false);
  ASSERT_TRUE(
      states.wait_for([](const json::Value& s) { return s["probe"]["phase"] == "ready" && s["probe"]["next"] == "x"; },
                      5s, "the Z step done"));
  report("Idle", -26.1);
  ASSERT_TRUE(read_back(*link));

  // Between the two steps.
  std::size_t mark = controller.received().size();
  struct Refused {
    std::string_view command;
    std::string arguments;
  };
  const std::vector<Refused> between = {
      {"probe_z", R"({"travel": 10, "thickness": 0})"},
      {"tool_length_measure", R"({"new_tool": false})"},
      {"tool_table_measure", R"({"number": 1})"},
      {"grid_start", confirmed()},
      {"position_start", confirmed()},
      {"probe_next", "{}"},
  };
  for (const auto& r : between) EXPECT_EQ(text_of(run(*link, r.command, r.arguments)), busy) << r.command;
  EXPECT_EQ(controller.received().find("G38", mark), std::string::npos);

  // The X step waits for its report; the driver's Z probing must not take
  // that report as its own contact and write a Z zero from it.
  controller.hold_answers(true);
  ASSERT_TRUE(states.wait_for([](const json::Value& s) { return s["probe"]["running"] == "x"; }, 5s, "the X step"));
  for (const auto& r : between) EXPECT_EQ(text_of(run(*link, r.command, r.arguments)), busy) << r.command;
  controller.hold_answers(false);
  ASSERT_TRUE(states.wait_for([](const json::Value& s) { return s["probe"]["phase"] == "done"; }, 5s, "the corner"));
  ASSERT_TRUE(controller.wait_received([&](std::string_view r) { return r.find("G4 P0\n$#\n", mark) != r.npos; }));
  // Nothing went out but the X step and the corner it found from its own
  // contacts (X -140 + 3 + 5, Z -27.6 - 15), each move of the step in
  // incremental distance with the absolute distance given back after it.
  // Before, the Z probing took the X step's report as its contact and went
  // on from there.
  EXPECT_EQ(written_lines(controller.received().substr(mark)),
            (std::vector<std::string>{"G21 G91 G94 G1 X-15 F500", "G90", "G21 G91 G94 G1 Z-6.5 F500", "G90",
                                      "G21 G91 G94 G38.2 X15 F150", "G90", "G21 G91 G94 G0 X-1.5", "G90",
                                      "G21 G91 G94 G38.2 X3.5 F25", "G90", "G21 G91 G94 G0 X-1.5", "G90",
                                      "G21 G91 G94 G0 Z6.5", "G90", "G90", "G21 G94 G53 G0 X-150 Y-120",
                                      "G21 G94 G10 L2 P1 X-132 Z-42.6", "$#", "G21 G94 G53 G0 Z-10", "G4 P0", "$#"}));

  // A tool measurement under way: no run of the station starts either.
  ASSERT_TRUE(accepted("probe_prepare", R"({"block": {}, "axes": ["z"]})"));
  controller.hold_answers(true);
  ASSERT_TRUE(accepted("tool_length_measure", R"({"new_tool": false})"));
  // Its own probing line, written with the lines before it, may still be
  // on its way.
  ASSERT_TRUE(
      controller.wait_received([](std::string_view r) { return r.ends_with("G21 G91 G94 G38.2 Z-40 F150\nG90\n"); }));
  mark = controller.received().size();
  for (const std::string_view command : {"probe_all", "probe_next"}) {
    EXPECT_EQ(text_of(run(*link, command)), busy) << command;
  }
  EXPECT_EQ(text_of(run(*link, "grid_start", confirmed())), busy);
  EXPECT_EQ(text_of(run(*link, "position_start", confirmed())), busy);
  EXPECT_EQ(controller.received().find("G38", mark), std::string::npos);
  controller.hold_answers(false);
}

// A board that reports no travel (Marlin here, homed): a saved position is
// refused as a go-to is, and nothing moves. It went over "the top of the
// travel" at machine Z -0.5, which on a board whose coordinates rise from
// its zero lies at the bottom.
TEST(StationOnBoards, ASavedPositionNeedsATravelTheBoardReports) {
  const vemro::testing::LanguageScope english("en");
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::marlin);
  profile.id = "atelier";
  auto link = link::Link::connect(profile, {link::ConnectChoice::Virtual{0}}, std::nullopt,
                                  {Station::factory(), virt::simulated_machine_for, &bridge::for_firmware, {}, {}});
  ASSERT_TRUE(link) << link.error();
  StateLog states(**link);
  ASSERT_TRUE(states.wait_for([](const json::Value& s) { return s["link"] == "connected" && s["state"] == "idle"; },
                              10s, "connected"));
  ASSERT_TRUE(run(**link, "home"));
  ASSERT_TRUE(
      states.wait_for([](const json::Value& s) { return s["state"] == "idle" && s["home"] == true; }, 10s, "homed"));
  ASSERT_TRUE(read_back(**link));
  const auto before = (*link)->position_snapshot()->machine_position;
  const std::string refusal =
      "error: machine travel unknown: Marlin does not report it, so the move cannot be checked: jog the machine "
      "instead";
  EXPECT_EQ(text_of(run(**link, "go_to_position", R"({"x": -150, "y": -120, "z": -10})")), refusal);
  EXPECT_EQ(text_of(run(**link, "go_to", R"({"x": 10, "y": 10, "feed": 1000})")), refusal);
  ASSERT_TRUE(read_back(**link));
  EXPECT_EQ((*link)->position_snapshot()->machine_position, before);
}

}  // namespace
}  // namespace vemro::station
