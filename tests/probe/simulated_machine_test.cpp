// The probing runs against the simulated GRBL controller, through the real
// driver: the lines the plans write must move the simulated machine onto
// its stock and its tool setter, and the work offsets the runs write must
// come back in the controller's parameters. The owner's part here is the
// one a machine link plays: it hands the driver's events to the run and
// sends what the run asks.

#include <functional>

#include <gtest/gtest.h>

#include "probe/grid_session.hpp"
#include "probe/probe_session.hpp"
#include "probe/tool_setter.hpp"
#include "profiles/device_profile.hpp"
#include "virtual/driver_pair.hpp"

namespace vemro::probe {
namespace {

using virt::testing::DriverPair;
namespace event = machine::event;

// GRBL's default profile: 300 x 300 x 50 mm, homed at (-299, -299, -1);
// the simulated stock's top lies at machine Z -27.5.
constexpr double kStockTop = -27.5;
constexpr std::uint64_t kRunMs = 5 * 60 * 1000;

std::optional<RunEvent> run_event_of(const machine::MachineEvent& event) {
  if (const auto* probe = std::get_if<event::ProbeResult>(&event)) {
    return run_event::ProbeReport{probe->position, probe->success};
  }
  if (std::holds_alternative<event::ControllerGreeted>(event)) return run_event::ControllerReset{};
  if (const auto* alarm = std::get_if<event::Alarm>(&event)) return run_event::Alarm{alarm->code, alarm->text};
  if (const auto* error = std::get_if<event::Error>(&event)) return run_event::Error{error->code, error->text};
  return std::nullopt;
}

class Owner {
 public:
  // Events from before the owner was made are not the run's.
  explicit Owner(DriverPair& pair) : pair_(pair), seen_(pair.events().size()) {}

  template <class Run>
  void pump(Run& run) {
    while (const auto request = run.next(0)) {
      auto sent = request->kind == LinkRequest::Kind::SendLine ? pair_.machine().send_command(request->line)
                                                               : pair_.machine().request_parameters();
      if (sent) {
        run.sent();
      } else {
        run.refused(sent.error().text());
      }
    }
  }

  // Turns until the run is over, its events handed over as they come.
  template <class Run>
  ::testing::AssertionResult finish(Run& run) {
    pump(run);
    return pair_.run_until(
        [&] {
          for (const auto& events = pair_.events(); seen_ < events.size(); ++seen_) {
            if (const auto event = run_event_of(events[seen_])) run.on_event(*event);
            pump(run);
          }
          return run.phase() == ProbePhase::Done || run.phase() == ProbePhase::Failed;
        },
        kRunMs, "the end of the run");
  }

  // The controller's G54 offset once it has answered "$#".
  std::optional<Xyz> g54() {
    if (!pair_.wait_idle() || !pair_.run_until([&] { return !pair_.machine().offsets_changed(); }, 2000)) {
      return std::nullopt;
    }
    return pair_.machine().offsets().work_systems[0];
  }

 private:
  DriverPair& pair_;
  std::size_t seen_;
};

::testing::AssertionResult homed_at(DriverPair& pair, std::string_view move) {
  if (auto connected = pair.connect(); !connected) return connected;
  if (!pair.machine().home(std::nullopt)) return ::testing::AssertionFailure() << "homing refused";
  if (auto idle = pair.wait_idle(); !idle) return idle;
  if (!pair.machine().send_command(move)) return ::testing::AssertionFailure() << move << " refused";
  return pair.wait_idle();
}

void expect_near(const std::optional<Xyz>& actual, const Xyz& expected) {
  ASSERT_TRUE(actual);
  for (std::size_t axis = 0; axis < 3; ++axis) EXPECT_NEAR((*actual)[axis], expected[axis], 1e-3) << axis;
}

TEST(SimulatedMachine, ZTouchOffWritesTheWorkZero) {
  DriverPair pair;
  ASSERT_TRUE(homed_at(pair, "G53 G0 X-150 Y-120 Z-20"));
  const ProbeBlock plate = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl).probe;
  const auto plan = cycle_gcode(plate, std::vector{Axis::z}, 0, *pair.machine_position(), {0, 0}, 1);
  ASSERT_TRUE(plan);

  ProbeSession session(*plan);
  Owner owner(pair);
  ASSERT_EQ(session.request_start(true), true);
  ASSERT_TRUE(session.start(pair.status().state, pair.machine_position(), 0));
  ASSERT_TRUE(owner.finish(session));
  ASSERT_EQ(session.phase(), ProbePhase::Done) << session.message();

  // The plate's 20 mm lie on the stock: the work zero is under it.
  EXPECT_NEAR(*session.outcome()->values[2], kStockTop - 20, 1e-3);
  const auto g54 = owner.g54();
  ASSERT_TRUE(g54);
  EXPECT_NEAR((*g54)[2], kStockTop - 20, 1e-3);
  EXPECT_TRUE(virt::testing::near(pair.machine_position(), {-150, -120, -20}, 1e-3));
  EXPECT_FALSE(session.relative());
}

// GRBL's default profile with a tool setter at (-250, -40).
profiles::DeviceProfile with_tool_setter() {
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  profiles::ToolSetter setter;
  setter.position = {-250, -40};
  profile.tool_setter = setter;
  return profile;
}

TEST(SimulatedMachine, ToolSetterMeasurementTouchesTheSensor) {
  const auto profile = with_tool_setter();
  const profiles::ToolSetter& setter = *profile.tool_setter;
  DriverPair pair(profile);
  ASSERT_TRUE(homed_at(pair, "G53 G0 X-150 Y-120 Z-5"));

  // $27 is 1 mm: the tool travels 1 mm under the switches.
  const auto lines = measure_gcode(setter, lift_height(1), 0);
  ASSERT_TRUE(lines);
  ASSERT_TRUE(pair.machine().measure_tool_length(*lines, false));
  ASSERT_TRUE(pair.run_until([&] { return pair.machine().tool_setter().reference_contact_z.has_value(); }, kRunMs,
                             "the measurement"));
  ASSERT_TRUE(pair.wait_idle());

  // The sensor's top is 20 mm under the machine's top.
  EXPECT_NEAR(*pair.machine().tool_setter().reference_contact_z, -20, 1e-3);
  const auto probes = pair.events_of<event::ProbeResult>();
  ASSERT_EQ(probes.size(), 2u);
  for (const auto& probe : probes) {
    EXPECT_TRUE(probe.success);
    EXPECT_NEAR(probe.position[0], -250, 1e-3);
    EXPECT_NEAR(probe.position[1], -40, 1e-3);
  }
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty());
  EXPECT_TRUE(virt::testing::near(pair.machine_position(), {-250, -40, -1}, 1e-3));
}

// A measurement line that the controller refuses ends the measurement;
// the lines sent after it still run, and its probing move would go down
// where the refused line did not take the tool, to its full depth. The
// driver stops the machine as a job's controlled stop does: a feed hold,
// then a controller reset once it stands still.
TEST(SimulatedMachine, ARefusedMeasurementLineStopsTheProbeThatFollows) {
  DriverPair pair(with_tool_setter());
  ASSERT_TRUE(homed_at(pair, "G53 G0 X-150 Y-120 Z-5"));
  const std::size_t greetings = pair.events_of<event::ControllerGreeted>().size();

  // The move over the sensor has no feed: error 22, and the tool stays over
  // the stock.
  const std::vector<std::string> lines = {"G21 G53 G0 Z-1",     "G21 G53 G1 X-250 Y-40", "G91",
                                          "G21 G38.2 Z-40 F20", "G21 G0 Z1.5",           "G90"};
  ASSERT_TRUE(pair.machine().measure_tool_length(lines, false));
  ASSERT_TRUE(pair.run_until([&] { return !pair.events_of<event::Error>().empty(); }, kRunMs, "the refusal"));
  ASSERT_TRUE(pair.wait_idle());

  const auto stopped = pair.machine_position();
  ASSERT_TRUE(stopped);
  EXPECT_NEAR((*stopped)[0], -150, 1e-3);
  EXPECT_GT((*stopped)[2], -5) << "the probe went down";
  EXPECT_TRUE(pair.events_of<event::ProbeResult>().empty());
  EXPECT_TRUE(pair.events_of<event::Alarm>().empty());
  EXPECT_EQ(pair.events_of<event::ControllerGreeted>().size(), greetings + 1) << "no reset";
  EXPECT_FALSE(pair.machine().tool_setter().sequence_active);
}

TEST(SimulatedMachine, ThreeByThreeGridOverFlatStock) {
  DriverPair pair;
  ASSERT_TRUE(homed_at(pair, "G53 G0 X-150 Y-120 Z-20"));
  Owner owner(pair);
  // The work zero on the stock's top.
  ASSERT_TRUE(pair.machine().send_command("G10 L2 P1 X-150 Y-120 Z-27.5"));
  const auto wco = owner.g54();
  expect_near(wco, {-150, -120, kStockTop});

  leveling::GridSpec spec;
  spec.origin = {0, 0};
  spec.size = {40, 30};
  spec.points = {3, 3};
  spec.clearance = 5;
  spec.depth = 2;
  spec.feed = 200;
  GridSession session(*leveling::probe_plan(spec));
  ASSERT_TRUE(session.check_session());
  ASSERT_TRUE(GridSession::check_machine(pair.status().state, pair.status().spindle_speed, wco));
  session.start(*wco, 0);
  ASSERT_TRUE(owner.finish(session));
  ASSERT_EQ(session.phase(), ProbePhase::Done) << session.message();

  ASSERT_TRUE(session.map());
  ASSERT_EQ(session.map()->z.size(), 9u);
  for (double z : session.map()->z) EXPECT_NEAR(z, 0, 1e-3);
  EXPECT_EQ(session.map()->wco, wco);
  // The third row runs forwards again: the tool ends at the clearance over
  // the far corner.
  ASSERT_TRUE(pair.wait_idle());
  EXPECT_TRUE(virt::testing::near(pair.work_position(), {40, 30, 5}, 1e-3));
  EXPECT_EQ(pair.events_of<event::ProbeResult>().size(), 9u);
}

}  // namespace
}  // namespace vemro::probe
