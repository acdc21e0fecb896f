/*
 * Checks how accessory requests become what goes to the controller: S values and spindle lines,
 * single real-time bytes, and lines for card files, the tool table and message boxes. A spindle
 * speed takes two steps: spindle_s_value checks and scales it, then spindle_line writes the
 * result. Input that cannot be used comes back as a CommandError in place of a value. Lines meant
 * for the vacuum are screened as a list, and a pair of them is matched against the coolant
 * outputs.
 */
#include "machine/commands_accessories.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"

namespace vemro::driver::commands {
namespace {

using machine::CommandError;
using machine::ControllerKind;
using machine::OverrideStep;
using machine::SpindleScaling;
using machine::VacuumChannel;
using machine::testing::ScopedLanguage;

TEST(SpindleSpeed, ScalesToTheControllersRange) {
  ScopedLanguage english("en");
  // The S value is the speed times 1000 / 24000: 12000 rpm gives S500, and spindle_rpm_from_s goes
  // back the same way, 500 * 24000 / 1000 = 12000.
  const std::optional<SpindleScaling> scaling = SpindleScaling{24000, 1000};
  EXPECT_EQ(spindle_s_value(12000, scaling), 500);
  // A hair above the maximum, as floating-point arithmetic may leave, is taken as the maximum and
  // gives S1000, while one whole rpm above it is refused.
  EXPECT_EQ(spindle_s_value(24000.0000000001, scaling), 1000);
  EXPECT_EQ(spindle_s_value(1001, scaling), 41.7);  // 41.708 in tenths
  EXPECT_EQ(spindle_s_value(24001, scaling).error().text(), "speed beyond that of the spindle: 24000 rpm at most");
  // Without a scaling the speed itself is the S value, and the way back leaves it unchanged too.
  EXPECT_EQ(spindle_s_value(12000, std::nullopt), 12000);
  EXPECT_EQ(spindle_s_value(12000, SpindleScaling{0, 1000}), 12000);  // unusable scaling
  EXPECT_EQ(spindle_rpm_from_s(500, scaling), 12000);
  EXPECT_EQ(spindle_rpm_from_s(500, std::nullopt), 500);
  // The first argument picks the direction: 1 writes M3 and 2 writes M4.
  EXPECT_EQ(spindle_line(1, 500), "M3 S500");
  EXPECT_EQ(spindle_line(2, 41.7), "M4 S41.7");
}

// The result must be above zero both before and after scaling and rounding, since a small positive
// speed can still end as S0.
TEST(SpindleSpeed, RefusesWhatIsNotASpeed) {
  const auto invalid = std::unexpected(CommandError(CommandError::InvalidValue));
  const std::optional<SpindleScaling> scaling = SpindleScaling{24000, 1000};
  EXPECT_EQ(spindle_s_value(0, std::nullopt), invalid);
  EXPECT_EQ(spindle_s_value(-1, std::nullopt), invalid);
  EXPECT_EQ(spindle_s_value(std::numeric_limits<double>::quiet_NaN(), std::nullopt), invalid);
  EXPECT_EQ(spindle_s_value(INFINITY, std::nullopt), invalid);
  EXPECT_EQ(spindle_s_value(1, scaling), invalid);  // 0.04 rounds to S0
}

TEST(SpindleSpeed, RefusalInFrench) {
  ScopedLanguage french("fr");
  // The maximum is written with its decimals, so a limit of 24000.5 is not shown as 24000.
  EXPECT_EQ(spindle_s_value(30000, SpindleScaling{24000.5, 1000}).error().text(),
            "vitesse au-delà de celle de la broche : 24000.5 tr/min au plus");
}

TEST(RealTimeBytes, OverridesAndAccessoryToggles) {
  EXPECT_EQ(override_byte(OverrideStep::FeedReset), 0x90);
  EXPECT_EQ(override_byte(OverrideStep::RapidQuarter), 0x97);
  EXPECT_EQ(override_byte(OverrideStep::SpindleReset), 0x99);
  EXPECT_EQ(override_byte(OverrideStep::SpindleMinus1), 0x9D);
  EXPECT_EQ(accessory_toggle_byte(0), 0xA0);
  EXPECT_EQ(accessory_toggle_byte(1), 0xA1);
  // Only 0 and 1 name an accessory. Adding any other number to 0xA0 would give some other byte:
  // 0x5F would give 0xFF, and 0xFF would wrap round to 0x9F.
  for (const std::uint8_t other : {2, 3, 0x5F, 0xFF}) {
    EXPECT_EQ(accessory_toggle_byte(other), std::unexpected(CommandError(CommandError::InvalidValue))) << int(other);
  }
}

TEST(CommandLines, CardFilesToolTableAndMessageBoxes) {
  // For FluidNC the leading "/sd" goes only when it is a whole folder name: "/sd/a.nc" becomes
  // "/a.nc", but "/sda.nc" is a file whose name starts alike and stays whole. The other kinds get
  // the path as given.
  EXPECT_EQ(card_file_run_line(ControllerKind::FluidNc, "/sd/a.nc"), "$SD/Run=/a.nc");
  EXPECT_EQ(card_file_run_line(ControllerKind::FluidNc, "/sda.nc"), "$SD/Run=/sda.nc");
  EXPECT_EQ(card_file_run_line(ControllerKind::GrblHal, "/sd/a.nc"), "$F=/sd/a.nc");
  EXPECT_EQ(card_file_run_line(ControllerKind::Smoothieware, "a.nc"), "$F=a.nc");
  // The line sets G21 itself, so the Z length is read in millimetres whatever unit was in force
  // before.
  EXPECT_EQ(tool_table_line(3, -12.5), "G21 G94 G10 L1 P3 Z-12.5");
  EXPECT_EQ(tool_table_line(3, 25.4), "G21 G94 G10 L1 P3 Z25.4");
  EXPECT_EQ(message_box_answer_line(7, false), "M292 P0 S7");
  // This is the largest 64-bit unsigned value: the box number must be written digit for digit,
  // which a signed or floating type on the way would spoil.
  EXPECT_EQ(message_box_answer_line(18446744073709551615u, true), "M292 P1 S18446744073709551615");
}

TEST(MessageBox, AnswerToABoxThatIsGoneHasItsOwnText) {
  {
    ScopedLanguage english("en");
    EXPECT_EQ(message_box_gone().text(),
              "this controller message is no longer waiting for an answer: it was already answered or "
              "replaced");
  }
  ScopedLanguage french("fr");
  EXPECT_EQ(message_box_gone().text(),
            "ce message du contrôleur n'attend plus de réponse : il a déjà reçu une réponse ou a été remplacé");
}

TEST(AccessoryLines, RefuseLinesThatAreNotPlainCommands) {
  ScopedLanguage english("en");
  const std::vector<std::string> fine = {"M8", " M64 P0 ", "$110=5000"};
  EXPECT_TRUE(check_accessory_lines(fine));
  struct Case {
    std::vector<std::string> lines;
    std::string refusal;
  };
  // One bad line refuses the whole list, even after a good M8. A line is bad when it starts the
  // spindle, is empty, is 256 characters long, holds a control character or writes a startup line.
  const Case cases[] = {
      {{"M8", "M3 S1000"}, "the vacuum command would start the spindle: fix it in the machine profile"},
      {{"M8", std::string(256, 'G')}, "invalid value"},
      {{"M8", "M7\x01"}, "invalid value"},
      {{""}, "invalid value"},
      {{"$N0=M8"},
       "“$N0=M8” changes the controller startup lines, run at every reset: do it from the "
       "console."},
  };
  for (const auto& c : cases) {
    const auto result = check_accessory_lines(c.lines);
    // Stops the test here if the list passed, because error() may not be read from a result that
    // holds no error.
    ASSERT_FALSE(result) << c.refusal;
    EXPECT_EQ(result.error().text(), c.refusal);
  }
}

// The vacuum counts as a coolant output only when its on side is a lone M7 or M8, in either case
// of letter. A second line such as a G4 pause gives None, as do an M64 output and a missing pair.
TEST(AccessoryLines, VacuumOnACoolantOutput) {
  using Pair = machine::LinePair;
  EXPECT_EQ(vacuum_channel(Pair{{"m7"}, {"M9"}}), VacuumChannel::Mist);
  EXPECT_EQ(vacuum_channel(Pair{{"M8"}, {"M9"}}), VacuumChannel::Flood);
  EXPECT_EQ(vacuum_channel(Pair{{"M8", "G4 P1"}, {"M9"}}), VacuumChannel::None);
  EXPECT_EQ(vacuum_channel(Pair{{"M64 P0"}, {"M65 P0"}}), VacuumChannel::None);
  EXPECT_EQ(vacuum_channel(std::nullopt), VacuumChannel::None);
}

}  // namespace
}  // namespace vemro::driver::commands
