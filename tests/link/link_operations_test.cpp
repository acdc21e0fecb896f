// Every operation of a link, once, against the simulated GRBL controller:
// what the controller receives, or the refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "link/link.hpp"
#include "link_harness.hpp"
#include "sim_transport.hpp"
#include "support/language_scope.hpp"

namespace vemro::link {
namespace {

using namespace std::chrono_literals;
using machine::CommandError;
using machine::ConfirmAction;
using testing::quick_setup;
using testing::SimController;
using testing::start_link;
using testing::StatusLog;
using Done = std::expected<void, LinkError>;

// The answer of a query, checked by `check`, as a Done.
template <class T, class Check>
Done checked(std::expected<T, LinkError> answer, Check check) {
  if (!answer) return std::unexpected(answer.error());
  check(*answer);
  return {};
}
template <class T>
Done done(std::expected<T, LinkError> answer) {
  return checked(std::move(answer), [](const T&) {});
}

std::uint64_t token_for(Link& link, ConfirmAction action) {
  const auto prompt = link.ask_confirmation(action);
  EXPECT_TRUE(prompt);
  return prompt ? prompt->token : 0;
}

// Nothing waits or moves: the next command meets an idle machine.
bool wait_settled(Link& link) {
  for (const auto limit = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < limit;) {
    if (const auto snapshot = link.position_snapshot(); snapshot && snapshot->ready) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

bool wait_state(Link& link, machine::GrblState::Kind kind) {
  for (const auto limit = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < limit;) {
    if (const auto state = link.machine_state(); state && state->kind == kind) return true;
    std::this_thread::sleep_for(2ms);
  }
  return false;
}

profiles::KeepOutZone clamp_zone() {
  profiles::KeepOutZone zone;
  zone.name = "clamp";
  zone.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{-60, -60, 20, 20}};
  return zone;
}

struct Case {
  std::string_view name;
  std::function<Done(Link&)> run;
  std::string_view sent;  // what the controller then receives
  std::optional<CommandError::Kind> refused;
  machine::GrblState::Kind before;  // waited for first; Idle: settled
};

using Run = std::function<Done(Link&)>;
using Kind = machine::GrblState::Kind;
// An operation that succeeds, and the bytes that the controller then gets.
Case sends(std::string_view name, Run run, std::string_view bytes = {}, Kind before = machine::GrblState::Idle) {
  return {name, std::move(run), bytes, std::nullopt, before};
}
Case refuses(std::string_view name, Run run, CommandError::Kind refusal) {
  return {name, std::move(run), {}, refusal, machine::GrblState::Idle};
}

TEST(LinkOperations, EachOperationReachesTheControllerOrIsRefused) {
  vemro::testing::LanguageScope english("en");
  const auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  SimController controller(quick_setup(profile));
  auto link = start_link(controller.transport(), profile);
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());

  ProbeZParams bad_probe;
  bad_probe.travel = 10;
  bad_probe.feed = 0;
  ProfileOptionsUpdate with_vacuum;
  with_vacuum.vacuum_lines = machine::LinePair{{"M7"}, {"M9"}};
  const std::vector<std::string> measuring = {"G0 Z0"};

  const Case cases[] = {
      // Queries of an idle GRBL controller that needs no homing.
      sends("active_work_system", [](Link& l) { return checked(l.active_work_system(), [](auto s) { EXPECT_EQ(s, 0); }); }),
      sends("max_travel", [](Link& l) { return checked(l.max_travel(), [](const auto& t) { EXPECT_TRUE(t.has_value()); }); }),
      sends("probe_start_position", [](Link& l) {
         return checked(l.probe_start_position(), [](const ProbeStartPosition& p) {
           EXPECT_TRUE(p.machine_position.has_value());
           EXPECT_EQ(p.work_system, 0);
         });
       }),
      sends("machine_state", [](Link& l) {
         return checked(l.machine_state(), [](auto s) { EXPECT_EQ(s.kind, machine::GrblState::Idle); });
       }),
      sends("pull_off_for_tool_length", [](Link& l) { return done(l.pull_off_for_tool_length()); }),
      sends("pull_off_for_tool_table", [](Link& l) { return done(l.pull_off_for_tool_table()); }),
      sends("homing_status", [](Link& l) {
         return checked(l.homing_status(), [](const HomingStatus& h) {
           EXPECT_FALSE(h.homing_enabled);
           EXPECT_FALSE(h.homed);
         });
       }),
      sends("homing_enabled", [](Link& l) { return done(l.homing_enabled()); }),
      sends("position_context", [](Link& l) {
         return checked(l.position_context(), [](const PositionView& p) { EXPECT_TRUE(p.work_offset); });
       }),
      sends("reference_context", [](Link& l) { return checked(l.reference_context(), [](const ReferenceContext& r) { EXPECT_TRUE(r.travel); }); }),
      sends("card_and_homing_facts", [](Link& l) {
         return checked(l.card_and_homing_facts(), [](const CardAndHomingFacts& f) {
           EXPECT_FALSE(f.sd_card);
           EXPECT_FALSE(f.homing_enabled);
           EXPECT_TRUE(f.travel_known);
         });
       }),
      sends("controller_settings", [](Link& l) {
         return checked(l.controller_settings(), [](const auto& s) { EXPECT_EQ(s.value(22), "0"); });
       }),
      sends("controller_settings_for_checks", [](Link& l) { return checked(l.controller_settings_for_checks(), [](const auto& s) { EXPECT_FALSE(s.empty()); }); }),
      sends("settings_with_descriptions", [](Link& l) {
         return checked(l.settings_with_descriptions(),
                        [](const SettingsAndDescriptions& s) { EXPECT_FALSE(s.settings.empty()); });
       }),
      sends("settings_rows", [](Link& l) { return done(l.settings_rows()); }),
      sends("stream_settings", [](Link& l) {
         return checked(l.stream_settings(), [](const JobStreamSettings& s) {
           EXPECT_TRUE(s.tool_changes);
           EXPECT_TRUE(s.optional_stops);
           EXPECT_EQ(s.planner_blocks, 16u);  // "[OPT:" and "Bf:" tell 15
         });
       }),
      sends("plan_go_to", [](Link& l) {
         return checked(l.plan_go_to({-5.0, std::nullopt, std::nullopt, true, 1000, 500}), [](const GoToAnswer& a) {
           ASSERT_FALSE(a);
           EXPECT_EQ(a.error(), "move unavailable without homing ($22=0): the machine travel cannot be checked");
         });
       }),
      sends("check_macro_lines", [](Link& l) { return checked(l.check_macro_lines({"$F=a.nc"}), [](const auto& r) { EXPECT_FALSE(r); }); }),
      sends("check_run_macro_lines", [](Link& l) { return done(l.check_run_macro_lines({"G0 X1"})); }),
      sends("check_go_to_lines", [](Link& l) { return done(l.check_go_to_lines({"G0 X1"})); }),
      // Console lines, jogs and the moves' commands.
      sends("send_command", [](Link& l) { return l.send_command("G0 X-2"); }, "G0 X-2\n"),
      refuses("send_command, spindle", [](Link& l) { return l.send_command("M3 S1000"); }, CommandError::ConfirmationRequired),
      sends("send_command_confirmed", [](Link& l) { return l.send_command_confirmed("M3 S100", token_for(l, ConfirmAction::SpindleCommand),
                                                     ConfirmAction::SpindleCommand); }, "M3 S100\n"),
      sends("spindle_coolant_off", [](Link& l) { return l.spindle_coolant_off(); }, "M5\nM9\n"),
      sends("send_line", [](Link& l) { return l.send_line("G0 X-1"); }, "G0 X-1\n"),
      refuses("send_line_confirmed", [](Link& l) { return l.send_line_confirmed("M4 S200", 7, ConfirmAction::SpindleCommand); }, CommandError::ConfirmationMissing),
      sends("jog_step", [](Link& l) { return l.jog_step({-1, 0, 0, 500}); }, "$J=G91 G21 X-1 F500\n"),
      refuses("jog_continuous, axis 3", [](Link& l) { return l.jog_continuous(3, true, 500); }, CommandError::InvalidValue),
      sends("cancel_jog", [](Link& l) { return l.cancel_jog(); }, "\x85"),
      // Homing is off on this machine ($22=0): refused before anything goes.
      refuses("home", [](Link& l) { return l.home(); }, CommandError::Text),
      refuses("home_axis", [](Link& l) { return l.home_axis(0); }, CommandError::Text),
      sends("reset_and_unlock", [](Link& l) { return l.reset_and_unlock(); }, "$X\n"),
      sends("set_work_zero", [](Link& l) { return l.set_work_zero(false, false, true, machine::kActiveWorkSystem); }, "G10 L20 P1 Z0\n$#\n"),
      refuses("set_work_zero, no axis", [](Link& l) { return l.set_work_zero(false, false, false, 0); }, CommandError::InvalidValue),
      refuses("probe_z", [&](Link& l) { return l.probe_z(bad_probe); }, CommandError::InvalidValue),
      sends("spindle_on", [](Link& l) { return l.spindle_on(1000, 2, token_for(l, ConfirmAction::SpindleOn), ConfirmAction::SpindleOn); }, "M4 S1000\n"),
      sends("toggle_coolant, flood", [](Link& l) { return l.toggle_coolant(0); }, "\xA0"),
      sends("toggle_coolant, mist", [](Link& l) { return l.toggle_coolant(1); }, "\xA1"),
      refuses("vacuum", [](Link& l) { return l.vacuum(true); }, CommandError::Unsupported),
      sends("apply_profile_options", [&](Link& l) { return l.apply_profile_options(with_vacuum); }),
      sends("vacuum, from the new options", [](Link& l) { return l.vacuum(true); }, "M7\n"),
      sends("override_step", [](Link& l) { return l.override_step(machine::OverrideStep::SpindleMinus1); }, "\x9D"),
      refuses("answer_message_box", [](Link& l) { return l.answer_message_box(1, false); }, CommandError::Text),
      refuses("abort_job", [](Link& l) { return l.abort_job(); }, CommandError::NoJob),
      sends("set_synchronous_sending", [](Link& l) { return l.set_synchronous_sending(true); }),
      sends("set_verbose", [](Link& l) { return l.set_verbose(true); }),
      sends("ask_confirmation", [](Link& l) {
         return checked(l.ask_confirmation(ConfirmAction::Probing), [](const machine::ConfirmationPrompt& p) {
           EXPECT_NE(p.token, 0u);
           EXPECT_EQ(p.action, ConfirmAction::Probing);
           EXPECT_FALSE(p.prompt.empty());
         });
       }),
      // The station's commands.
      sends("request_parameters", [](Link& l) { return l.request_parameters(); }, "$#\n"),
      sends("request_settings", [](Link& l) { return l.request_settings(); }, "$$\n"),
      sends("write_settings", [](Link& l) { return l.write_settings({{110, " 900 "}}); }, "$110=900\n$$\n"),
      refuses("write_settings, none", [](Link& l) { return l.write_settings({}); }, CommandError::InvalidValue),
      refuses("erase_controller_data", [](Link& l) { return l.erase_controller_data(machine::EraseKind::Settings, 7, ConfirmAction::ResetController); }, CommandError::ConfirmationMissing),
      sends("consume_grid_confirmation", [](Link& l) { return l.consume_grid_confirmation(token_for(l, ConfirmAction::Probing), ConfirmAction::Probing); }),
      refuses("consume_position_confirmation, wrong action", [](Link& l) {
         return l.consume_position_confirmation(token_for(l, ConfirmAction::StartJob), ConfirmAction::StartJob);
       }, CommandError::ConfirmationMissing),
      refuses("go_to_position", [](Link& l) { return l.go_to_position({-5.0, std::nullopt, std::nullopt, true, 1000, 500}); }, CommandError::Text),
      refuses("list_sd_files", [](Link& l) { return l.list_sd_files(); }, CommandError::Unsupported),
      refuses("run_sd_file", [](Link& l) { return l.run_sd_file("a.nc", 7, ConfirmAction::StartJob); }, CommandError::Unsupported),
      refuses("measure_tool_length", [&](Link& l) { return l.measure_tool_length(measuring, false); }, CommandError::Text),
      refuses("measure_tool_for_table", [&](Link& l) { return l.measure_tool_for_table(measuring, 1); }, CommandError::Unsupported),
      refuses("set_tool_table_entry", [](Link& l) { return l.set_tool_table_entry(1, 0.5); }, CommandError::Unsupported),
      sends("set_project_zones", [](Link& l) { return l.set_project_zones({clamp_zone()}, true, 3); }),
      sends("check_raw_lines, a zone on", [](Link& l) { return checked(l.check_raw_lines({"$F=a.nc"}), [](const auto& r) { EXPECT_TRUE(r); }); }),
      sends("set_profile_zones", [](Link& l) { return l.set_profile_zones({clamp_zone()}); }),
      sends("project zones off", [](Link& l) { return l.set_project_zones({}, false, 0); }),
      refuses("jog into a machine zone", [](Link& l) { return l.jog_step({-50, -50, 0, 500}); }, CommandError::Text),
      sends("machine zones off", [](Link& l) { return l.set_profile_zones({}); }),
      // Jobs, pauses and resets.
      sends("preflight", [](Link& l) {
         return checked(l.preflight("G21 G90\nG0 X-3\n", {}),
                        [](const preflight::PreflightReport& r) { EXPECT_TRUE(r.ok()); });
       }),
      sends("start_job", [](Link& l) {
         return done(l.start_job(JobStartRequest{"piece.nc", "G21 G90\nG0 X-4\n", token_for(l, ConfirmAction::StartJob),
                                                 ConfirmAction::StartJob, {}, std::nullopt, {}, {}}));
       }, "G0 X-4\n"),
      refuses("start_job, unconfirmed", [](Link& l) {
         return done(l.start_job(JobStartRequest{"piece.nc", "G0 X-5\n", 7, ConfirmAction::StartJob, {}, {}, {}, {}}));
       }, CommandError::ConfirmationMissing),
      sends("pause_job", [](Link& l) { return l.pause_job(machine::PauseMode::Hold); }, "!"),
      sends("resume_job", [](Link& l) { return l.resume_job(token_for(l, ConfirmAction::ResumeJob), ConfirmAction::ResumeJob); }, "~", machine::GrblState::Hold),
      sends("jog_continuous", [](Link& l) { return l.jog_continuous(1, false, 500); }, "$J=G91 G21 Y-"),
      sends("soft_reset", [](Link& l) { return l.soft_reset(); }, "\x18", machine::GrblState::Jog),
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before == machine::GrblState::Idle) {
      ASSERT_TRUE(wait_settled(*link)) << log.console_text(8);
    } else {
      ASSERT_TRUE(wait_state(*link, c.before)) << log.console_text(8);
    }
    const std::size_t mark = controller.written().size();
    const Done result = c.run(*link);
    if (c.refused) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, LinkError::Refused);
      EXPECT_EQ(int{result.error().refusal.kind}, int{*c.refused}) << result.error().message();
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    if (!c.sent.empty()) {
      EXPECT_TRUE(controller.wait_written(
          [&](const std::string& written) { return written.find(c.sent, mark) != std::string::npos; }, 2s))
          << "sent: " << controller.written().substr(mark);
    }
  }
}

// A probing move that starts in contact raises its alarm; the controller
// still answers the line, so that after an unlock and a "G21" the hub's own
// lines (a work zero) and the console's go on, and a job runs.
TEST(LinkOperations, AProbingMoveThatStartsInContactHoldsNothingBack) {
  vemro::testing::LanguageScope english("en");
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  profile.work_area[2] = 45;  // the stock's top at machine Z -24.75
  SimController controller(quick_setup(profile));
  auto link = start_link(controller.transport(), profile);
  StatusLog log(*link);
  ASSERT_TRUE(log.wait_connected());

  ASSERT_TRUE(link->send_command("G53 G0 Z-26"));
  ASSERT_TRUE(wait_settled(*link)) << log.console_text(8);
  ASSERT_TRUE(link->send_command("G38.2 Z-30 F100"));
  ASSERT_TRUE(wait_state(*link, machine::GrblState::Alarm)) << log.console_text(8);
  EXPECT_TRUE(log.wait_for([&](const LinkStatus&) { return log.count_machine_events<machine::event::Alarm>() > 0; },
                           2s, "alarm 4"));
  const double x_before = controller.with_sim([](virt::CncSim& sim) { return sim.position[0]; });
  ASSERT_TRUE(link->send_command("$X"));
  ASSERT_TRUE(wait_state(*link, machine::GrblState::Idle)) << log.console_text(8);
  ASSERT_TRUE(link->send_command("G21"));
  ASSERT_TRUE(link->set_work_zero(true, false, false, machine::kActiveWorkSystem));
  ASSERT_TRUE(link->send_command("G91 G0 X1"));
  ASSERT_TRUE(wait_settled(*link)) << log.console_text(8);
  controller.with_sim([&](virt::CncSim& sim) {
    EXPECT_NEAR(sim.wcs_offsets[0][0], x_before, 1e-9);  // the work zero where X stood
    EXPECT_NEAR(sim.position[0], x_before + 1, 1e-9);    // then X moved 1 mm
  });
  log.poll();
  EXPECT_EQ(log.count_machine_events<machine::event::Error>(), 0u) << log.console_text(8);

  const auto started = testing::start_job(*link, "G21 G90 G0 Z0\nG1 X-1 F3000\nX-2\n");
  ASSERT_TRUE(started) << started.error().message();
  const auto ended = [&] {
    return std::find_if(log.events().begin(), log.events().end(), [](const LinkEvent& e) {
      const auto* m = std::get_if<link_event::Machine>(&e);
      return m && std::holds_alternative<machine::event::JobEnded>(m->event);
    });
  };
  ASSERT_TRUE(log.wait_for([&](const LinkStatus&) { return ended() != log.events().end(); }, 10s, "the job's end"));
  EXPECT_TRUE(std::get<machine::event::JobEnded>(std::get<link_event::Machine>(*ended()).event).completed);
  controller.with_sim([&](virt::CncSim& sim) { EXPECT_NEAR(sim.position[0], x_before - 2, 1e-9); });
}

}  // namespace
}  // namespace vemro::link
