// Spindle, coolant and vacuum, overrides, the tool table, card files,
// erasing controller data, message boxes, queries and project zones.
#include <string>

#include <gtest/gtest.h>

#include "machine/job_harness.hpp"
#include "machine/machine.hpp"
#include "machine/machine_harness.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// Issues operator commands outside job streaming and checks the exact bytes that leave, or the
// refusal and that nothing leaves. Scripted reports first put the machine in a state, then
// commands run either as script steps or directly on the machine, which keeps what the script left
// behind. Commands that need a confirmation go through helpers that ask for a token and use it at
// once, because a token counts for one action. Several tests read the machine's own record before
// the controller answers, since it changes as soon as the command is accepted.
std::expected<void, CommandError> spindle_on(Machine& m, double speed, std::uint8_t direction = 1) {
  const auto prompt = m.ask_confirmation(ConfirmAction::SpindleOn);
  return m.spindle_on(speed, direction, prompt.token, ConfirmAction::SpindleOn);
}

// A file run from the card is confirmed like a job start, so it takes that action's token.
std::expected<void, CommandError> run_sd_file(Machine& m, std::string_view name) {
  const auto prompt = m.ask_confirmation(ConfirmAction::StartJob);
  return m.run_sd_file(name, prompt.token, ConfirmAction::StartJob);
}

// Each kind of erasing takes the same confirmation, the one for resetting the controller.
std::expected<void, CommandError> erase(Machine& m, EraseKind kind) {
  const auto prompt = m.ask_confirmation(ConfirmAction::ResetController);
  return m.erase_controller_data(kind, prompt.token, ConfirmAction::ResetController);
}

// The top speed of 24000 rpm corresponds to S1000, so one unit of S is 24 rpm.
MachineOptions scaled_spindle() {
  MachineOptions options;
  options.spindle_scaling = SpindleScaling{24000, 1000};
  return options;
}

// 12000 rpm becomes 12000 * 1000 / 24000 = S500. A speed a rounding error above 24000 is still
// taken and goes out as S1000, while 24001 is refused. Direction 1 gives M3 and direction 2 gives
// M4.
TEST(SpindleOn, ScalesTheSpeedToTheControllersRange) {
  FakeController c(scaled_spindle());
  Machine& m = c.machine();
  c.run({
      feed(0, idle_at("0,0,0")),
      act([](Machine& m) { EXPECT_TRUE(spindle_on(m, 12000)); }),
      sent("M3 S500\n"),
      feed(1, "ok\n"),
      act([](Machine& m) { EXPECT_TRUE(spindle_on(m, 24000.0000000001, 2)); }),
      sent("M4 S1000\n"),
  });
  EXPECT_EQ(spindle_on(m, 24001).error().text(), "speed beyond that of the spindle: 24000 rpm at most");
  EXPECT_EQ(spindle_on(m, 12000, 0), refused(CommandError::InvalidValue));
  EXPECT_EQ(spindle_on(m, 12000, 3), refused(CommandError::InvalidValue));
  EXPECT_EQ(spindle_on(m, 0), refused(CommandError::InvalidValue));
  // The way back: 500 * 24000 / 1000 = 12000.
  EXPECT_EQ(m.spindle_rpm_from_s(500), 12000);
  // The refusal carries the state and its sub-state, here the 0 of "Hold:0".
  c.run({skip_notices(), feed(2, "<Hold:0|MPos:0,0,0>\n")});
  EXPECT_EQ(spindle_on(m, 12000), std::unexpected(CommandError::not_idle({GrblState::Hold, 0})));
}

TEST(SpindleOn, NeedsItsOwnConfirmation) {
  FakeController c;
  Machine& m = c.machine();
  c.run({feed(0, idle_at("0,0,0"))});
  const auto prompt = m.ask_confirmation(ConfirmAction::SpindleCommand);
  // The token and the action passed with it agree, but that is not enough: starting the spindle
  // demands its own action, so a confirmation given for another spindle command does not count.
  EXPECT_EQ(m.spindle_on(12000, 1, prompt.token, ConfirmAction::SpindleCommand),
            refused(CommandError::ConfirmationMissing));
  c.run({
      notice(kNoticeWarning, "command refused: confirmation missing, expired or already used"),
      nothing_sent(),
  });
}

// Stopping must work where starting is refused, so it needs neither an idle machine nor a
// confirmation.
TEST(SpindleOff, GoesWhileTheMachineIsHeld) {
  FakeController c;
  c.run({
      feed(0, "<Hold:0|MPos:0,0,0>\n"),
      act([](Machine& m) { EXPECT_TRUE(m.spindle_coolant_off()); }),
      sent("M5\nM9\n"),
  });
}

// These go out as single bytes with no line end, and are accepted before the controller has
// reported any state.
TEST(RealTimeCommands, OverridesAndTheTwoCoolantToggles) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      act([](Machine& m) {
        EXPECT_TRUE(m.push_override(OverrideStep::FeedPlus10));
        EXPECT_TRUE(m.push_override(OverrideStep::SpindleReset));
        EXPECT_TRUE(m.push_accessory_toggle(0));
        EXPECT_TRUE(m.push_accessory_toggle(1));
      }),
      sent("\x91\x99\xA0\xA1"),
  });
  // Any other number would be another real-time command (0xA2 and up).
  EXPECT_EQ(m.push_accessory_toggle(2), refused(CommandError::InvalidValue));
  // 0xA0 + 0x5F = 0xFF, the last value a byte can hold; the range check must stop it before the
  // sum is made into a command.
  EXPECT_EQ(m.push_accessory_toggle(0x5F), refused(CommandError::InvalidValue));
  c.run({nothing_sent()});
}

TEST(Vacuum, SendsItsLinesAndKeepsItsState) {
  FakeController none;
  EXPECT_EQ(none.machine().vacuum(true), refused(CommandError::Unsupported));
  EXPECT_EQ(none.machine().vacuum_state(), VacuumState::NoCommand);

  MachineOptions options;
  // The blanks around the first line are trimmed when it is sent.
  options.vacuum_lines = LinePair{{" M64 P0 ", "G4 P0.5"}, {"M65 P0"}};
  FakeController c(options);
  Machine& m = c.machine();
  // M64 drives no coolant output, so no report can tell the vacuum's state and the last accepted
  // command stands for it.
  EXPECT_EQ(m.vacuum_channel(), VacuumChannel::None);
  c.run({
      feed(0, idle_at("0,0,0")),
      act([](Machine& m) { EXPECT_TRUE(m.vacuum(true)); }),
      sent("M64 P0\nG4 P0.5\n"),
  });
  // On before either line is answered.
  EXPECT_EQ(m.vacuum_state(), VacuumState::On);
  c.run({
      feed(1, "ok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.vacuum(false)); }),
      sent("M65 P0\n"),
  });
  EXPECT_EQ(m.vacuum_state(), VacuumState::Off);
}

// With M8 and M9 as its lines the vacuum is the flood output, so its state comes from the
// accessory field of the report. No vacuum command is given here, yet F reads as on; M alone is
// mist, which reads as off.
TEST(Vacuum, OnACoolantOutputReadsTheReport) {
  MachineOptions options;
  options.vacuum_lines = LinePair{{"M8"}, {"M9"}};
  FakeController c(options);
  Machine& m = c.machine();
  EXPECT_EQ(m.vacuum_channel(), VacuumChannel::Flood);
  c.run({feed(0, "<Idle|MPos:0,0,0|A:F>\n")});
  EXPECT_EQ(m.vacuum_state(), VacuumState::On);
  c.run({feed(1, "<Idle|MPos:0,0,0|A:M>\n")});
  EXPECT_EQ(m.vacuum_state(), VacuumState::Off);
}

TEST(Vacuum, RefusesLinesThatWouldStartTheSpindleOrAreProtected) {
  MachineOptions options;
  // The first line of the pair is harmless, but the second would start the spindle: the pair is
  // checked as a whole before any of it is sent.
  options.vacuum_lines = LinePair{{"M8", "M3 S100"}, {"$RST=*"}};
  FakeController c(options);
  Machine& m = c.machine();
  c.run({feed(0, idle_at("0,0,0"))});
  EXPECT_EQ(m.vacuum(true).error().text(), "the vacuum command would start the spindle: fix it in the machine profile");
  EXPECT_EQ(m.vacuum(false).error().text(),
            "“$RST=*” erases controller settings: use “Reset” in the machine settings, which asks for "
            "confirmation.");
  c.run({nothing_sent()});
  // A refused command leaves the recorded state alone.
  EXPECT_EQ(m.vacuum_state(), VacuumState::Off);
}

TEST(ToolTable, WritesOneEntryOfTheReportedTable) {
  FakeController c;
  Machine& m = c.machine();
  // Refused until the controller has reported a tool table.
  EXPECT_EQ(m.set_tool_table_entry(1, -3), refused(CommandError::Unsupported));
  c.run({feed(0, idle_at("0,0,0") + "[T:1|0,0,-12.5|0]\n[T:2|0,0,-20|0]\n")});
  EXPECT_EQ(m.tool_table(), (std::vector<std::pair<std::uint32_t, double>>{{1, -12.5}, {2, -20}}));
  // Tools 0, 1000 and 3 are not in the reported table. Tool 1 is, so its two cases fail on the
  // length: 500.5 is too long, though -500 is accepted below, and a NaN needs care because every
  // ordered comparison with it is false.
  for (const auto& [tool, z] : std::vector<std::pair<std::uint32_t, double>>{
           {0, 1}, {1000, 1}, {3, 1}, {1, 500.5}, {1, std::numeric_limits<double>::quiet_NaN()}}) {
    EXPECT_EQ(m.set_tool_table_entry(tool, z), refused(CommandError::InvalidValue)) << tool << " " << z;
  }
  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.set_tool_table_entry(2, -500)); }),
      sent("G21 G94 G10 L1 P2 Z-500\n$#\n"),
  });
  // The local table takes the new length at once; the "$#" sent after the write reads back what
  // the controller holds.
  EXPECT_EQ(m.tool_table().back(), (std::pair<std::uint32_t, double>{2, -500}));
  c.run({
      feed(1, "ok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(m.send_command("G20")); }),
      sent("G20\n"),
      feed(2, "ok\n"),
      // The entry stays in millimetres whatever units the controller is in;
      // the inches it was in come back after it.
      act([](Machine& m) { EXPECT_TRUE(m.set_tool_table_entry(1, 25.4)); }),
      sent("G21 G94 G10 L1 P1 Z25.4\nG20\n$#\n"),
  });
}

TEST(CardFile, RunsOnControllersThatHaveOne) {
  FakeController grbl;
  grbl.run({feed(0, idle_at("0,0,0"))});
  EXPECT_EQ(run_sd_file(grbl.machine(), "a.nc"), refused(CommandError::Unsupported));
  // An options report that does not list SD changes nothing; the next one does, and the file then
  // runs with its name trimmed.
  grbl.run({feed(1, "[NEWOPT:ENUMS]\n")});
  EXPECT_EQ(run_sd_file(grbl.machine(), "a.nc"), refused(CommandError::Unsupported));
  grbl.run({
      feed(2, "[NEWOPT:SD]\n"),
      act([](Machine& m) { EXPECT_TRUE(run_sd_file(m, " /sd/a.nc ")); }),
      sent("$F=/sd/a.nc\n"),
  });

  // FluidNC takes another command, with the path given from the card's root: "/sd/a.nc" goes out
  // as "/a.nc".
  FakeController fluid;
  fluid.run({
      feed(0, idle_at("0,0,0") + "[VER:3.7 FluidNC v3.7.8:]\n"),
      skip_notices(),
      act([](Machine& m) { EXPECT_TRUE(run_sd_file(m, "/sd/a.nc")); }),
      notice(kNoticeInfo, "machining file /sd/a.nc from the controller's SD card"),
      sent("$SD/Run=/a.nc\n"),
  });
}

TEST(CardFile, NamesThatWouldChangeTheStreamAreRefused) {
  FakeController c;
  Machine& m = c.machine();
  // A controller with a card, so that the refusals below come from the names and not from a
  // missing feature.
  c.run({feed(0, idle_at("0,0,0") + "[VER:3.7 FluidNC v3.7.8:]\n")});
  // A newline would end the line and send the rest as a command of its own, 0x18 is a soft reset
  // and "?" a status request. The two long names are refused for their length, and the last is
  // empty once trimmed.
  for (const std::string& name : {std::string("a\nM3 S1000.nc"), std::string("a\x18.nc"), std::string(256, 'a'),
                                  std::string(129, 'a'), std::string("a?.nc"), std::string("  ")}) {
    EXPECT_EQ(run_sd_file(m, name), refused(CommandError::InvalidValue)) << escaped(name);
  }
  c.run({nothing_sent()});
}

TEST(CardFile, IsRefusedUnderAPausedJobAndWithZonesOn) {
  MachineOptions options;
  profiles::KeepOutZone zone;
  zone.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{-50, -50, 10, 10}};
  options.zones = {zone};
  FakeController c(options);
  Machine& m = c.machine();
  c.run({feed(0, idle_at("0,0,10") + "[VER:3.7 FluidNC v3.7.8:]\n")});
  EXPECT_EQ(run_sd_file(m, "a.nc").error().text(),
            "No-go zones cannot be checked: the controller would play a file from its card, which Vemro cannot "
            "read. Send the G-code from Vemro, or turn the zones off.");
  // Turns the zones off, so that the next refusal can come from the job alone.
  m.set_options(MachineOptions{});
  ASSERT_TRUE(start_and_park(m, "M0\nX1\n", idle_at("0,0,10")));
  // A paused job still counts as running.
  EXPECT_EQ(run_sd_file(m, "a.nc"), refused(CommandError::JobRunning));
}

TEST(EraseControllerData, ReadsBackAndForgetsErasedWorkZeros) {
  FakeController c;
  Machine& m = c.machine();
  // Erasing is allowed in alarm, unlike setting a work zero.
  c.run({feed(0, "<Alarm|MPos:0,0,0>\n")});
  EXPECT_EQ(m.set_work_zero({0.0, 0.0, 0.0, 0}), refused(CommandError::Alarm));
  // A typed G10 is let through in alarm where the dedicated call is not, and it marks the three
  // axes as having a work zero.
  ASSERT_TRUE(m.send_command("G10 L20 P1 X0 Y0 Z0"));
  c.run({
      sent("G10 L20 P1 X0 Y0 Z0\n$#\n"),
      feed(1, "ok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(erase(m, EraseKind::Settings)); }),
      sent("$RST=$\n$$\n$#\n"),
  });
  // Erasing the settings keeps the work zeros; erasing the parameters, further down, drops them
  // without waiting for the answer.
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{true, true, true}));
  c.run({
      feed(2, "ok\nok\nok\n"),
      act([](Machine& m) { EXPECT_TRUE(erase(m, EraseKind::Parameters)); }),
      sent("$RST=#\n$$\n$#\n"),
  });
  EXPECT_EQ(m.work_zero_set(), (std::array<bool, 3>{false, false, false}));
  // A fresh token for another action does not permit erasing, even when that action is passed
  // along with it.
  const auto spindle = m.ask_confirmation(ConfirmAction::SpindleOn);
  EXPECT_EQ(m.erase_controller_data(EraseKind::Everything, spindle.token, ConfirmAction::SpindleOn),
            refused(CommandError::ConfirmationMissing));
}

TEST(AnswerMessageBox, OnlyThePendingBoxIsAnswered) {
  FakeController c;
  Machine& m = c.machine();
  const std::string gone =
      "this controller message is no longer waiting for an answer: it was already answered or replaced";
  // No box has come yet; a wrong sequence number gets the same message further down.
  EXPECT_EQ(m.answer_message_box(3, false).error().text(), gone);
  c.run({feed(0, R"([BOX:{"seq":3,"mode":2,"title":"Tool","message":"Insert T2"}])"
                 "\n")});
  const auto wrong = m.answer_message_box(4, false);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), gone);
  {
    // The same refusal follows the language in force when its text is asked for.
    ScopedLanguage french("fr");
    EXPECT_EQ(m.answer_message_box(4, false).error().text(),
              "ce message du contrôleur n'attend plus de réponse : il a déjà reçu une réponse ou a été remplacé");
  }
  c.run({
      act([](Machine& m) { EXPECT_TRUE(m.answer_message_box(3, true)); }),
      sent("M292 P1 S3\n"),
  });
  // The box is dropped as soon as the answer is sent, so it cannot be answered twice.
  EXPECT_FALSE(m.message_box());
}

TEST(Queries, ReadParametersAndSettings) {
  FakeController c;
  Machine& m = c.machine();
  c.run({
      act([](Machine& m) {
        // Queries need no state report beforehand and, unlike typed commands, leave no notice.
        EXPECT_TRUE(m.request_parameters());
        EXPECT_TRUE(m.request_settings());
      }),
      sent("$#\n$$\n"),
      no_notices(),
  });
  // From the reset on the controller counts as restarting, and queries are refused.
  m.reset_controller();
  EXPECT_EQ(m.request_settings(), refused(CommandError::Restarting));
}

TEST(ProjectZones, AreOnWithAToolDiameterAndValidShapes) {
  FakeController c;
  Machine& m = c.machine();
  profiles::KeepOutZone good;
  good.name = "Clamp";
  good.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{0, 0, 10, 10}};
  profiles::KeepOutZone flat = good;
  // A width of zero makes the shape invalid.
  flat.shape = profiles::ZoneShape{profiles::ZoneShape::Rect{0, 0, 0, 10}};
  profiles::KeepOutZone off = good;
  off.name = "Spare";
  off.enabled = false;
  const std::vector<profiles::KeepOutZone> zones = {good, flat, off};
  // The result tells whether the zones are on: not with a tool diameter of 0, nor when they are
  // not asked for.
  EXPECT_FALSE(m.set_project_zones(zones, true, 0));
  EXPECT_FALSE(m.set_project_zones(zones, false, 6));
  EXPECT_TRUE(m.set_project_zones(zones, true, 6));
  // The flat zone is dropped, while the disabled one is kept and merely not counted as enabled.
  EXPECT_EQ(m.snapshot().project_zones.size(), 2u);
  EXPECT_EQ(m.enabled_zone_count(), 1u);

  const KeepOutStatus status = m.keep_out_status();
  EXPECT_EQ(status.enabled, 1u);
  ASSERT_EQ(status.active.size(), 1u);
  EXPECT_EQ(status.active.front().first.name, "Clamp");
  EXPECT_EQ(status.off, (std::vector<std::string>{"Spare"}));
  EXPECT_FALSE(status.doubts.empty());  // neither homed nor a work zero set
  // Without zones the status stays at its defaults: a machine that is not homed raises no doubts
  // when there is nothing to check.
  EXPECT_EQ(KeepOutStatus{}, FakeController().machine().keep_out_status());
}

}  // namespace
}  // namespace vemro::machine
