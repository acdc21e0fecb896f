/*
 * Follows the controller's numbered settings from reading to writing. GrblSettings keeps each
 * value as the text received and derives typed reads, a backup and display rows from it.
 * writable_rows picks the wanted changes that may be written, and audit compares the settings with
 * the machine profile and returns findings in a fixed order. The last tests drive a Machine
 * through write_settings, with FakeController playing scripted answers, up to the reading back
 * that ends the writes.
 */
#include "machine/controller_settings.hpp"

#include <gtest/gtest.h>

#include "machine/machine_harness.hpp"
#include "machine/settings_audit.hpp"

namespace vemro::machine {
namespace {

using namespace testing;

// Goes through insert_line, so the values are trimmed and replaced just as those read from a
// controller are.
GrblSettings settings_of(std::initializer_list<std::pair<std::uint32_t, std::string_view>> values) {
  GrblSettings settings;
  for (const auto& [number, value] : values) settings.insert_line(number, value);
  return settings;
}

TEST(GrblSettings, KeepsTheLastTrimmedValue) {
  GrblSettings settings;
  settings.insert_line(130, "300.000");
  settings.insert_line(130, " 310 ");
  EXPECT_EQ(settings.value(130), "310");
  EXPECT_FALSE(settings.value(131));
}

TEST(GrblSettings, TypedReads) {
  // Travel is given for the three axes together or not at all: a 0 in $131 voids the valid X and Z
  // as well.
  EXPECT_FALSE(settings_of({{130, "300"}, {131, "0"}, {132, "50"}}).travel());
  EXPECT_EQ(settings_of({{130, "300"}, {131, "200"}, {132, "50"}}).travel(), (Axes{300, 200, 50}));

  struct Case {
    std::string_view value;
    bool on;
  };
  // Any finite number other than 0 counts as on, -1 included. Text that is not a number and an
  // infinite value count as off.
  const Case cases[] = {{"1.0", true}, {"0.0", false}, {"abc", false}, {"-1", true}, {"inf", false}};
  for (const auto& c : cases) EXPECT_EQ(settings_of({{32, c.value}}).laser_mode(), c.on) << c.value;

  EXPECT_EQ(settings_of({{30, "24000"}}).spindle_max(), 24000);
  // A maximum of 0 is reported as none, so no caller divides by it or compares with it.
  EXPECT_FALSE(settings_of({{30, "0"}}).spindle_max());
  // The pull-off is returned with its sign, with no check of its range.
  EXPECT_EQ(settings_of({{27, "-1.5"}}).homing_pull_off(), -1.5);
  EXPECT_TRUE(settings_of({{13, "1"}}).report_inches());
  EXPECT_TRUE(settings_of({{5, "1e3"}}).is_number(5));
  EXPECT_FALSE(settings_of({{5, "x"}}).is_number(5));
}

TEST(GrblSettings, BackupTextAndRows) {
  ScopedLanguage english("en");
  // Inserted out of order on purpose: the backup, the lines and the rows all come out by rising
  // number. Values keep their spelling, so 5000.000 is not shortened, and $200, which has no
  // description, gets no comment in the backup and its own number as label in the rows.
  const auto settings = settings_of({{200, "7"}, {30, "24000"}, {110, "5000.000"}});
  EXPECT_EQ(settings.to_text("Router, 2024-05-01"),
            "; Router, 2024-05-01\n"
            "$30=24000 ; Maximum spindle speed (rpm)\n"
            "$110=5000.000 ; Max rate, X (mm/min)\n"
            "$200=7\n");
  EXPECT_EQ(settings.setting_lines(), (std::vector<std::string>{"$30=24000", "$110=5000.000", "$200=7"}));

  const auto rows = settings.rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (SettingRow{"Maximum spindle speed", "rpm", "24000", 30, false}));
  // The last field marks a manufacturer setting, true for $200 and false for $30.
  EXPECT_EQ(rows[2], (SettingRow{"$200", "", "7", 200, true}));

  ScopedLanguage french("fr");
  EXPECT_EQ(grbl_settings::describe(32)->label, "Mode laser (à désactiver sur une fraiseuse)");
  EXPECT_EQ(grbl_settings::describe(31)->unit, "tr/min");
}

TEST(GrblSettings, WritableRowsNeedBothValuesAValidOneAndAUserSetting) {
  using grbl_settings::SettingChange;
  // Each row holds the number, a text not used here, the value read and the value wanted. Without
  // a value read there is nothing to compare with, so such a row is not written.
  const std::vector<SettingChange> rows = {
      {110, "", "5000", " 6000 "},
      {111, "", std::nullopt, "6000"},        // not read from the controller
      {112, "", "5000", std::nullopt},        // nothing wanted
      {120, "", "50", "fast"},                // not a number
      {121, "", "50", std::string(33, '1')},  // too long
      {100, "", "80", "81"},                  // manufacturer setting
      {130, "", "300", "1e3"},
  };
  // The flag lets manufacturer settings through: $100 appears only in the second result. The order
  // of the rows is kept, not sorted by number, and the wanted text is trimmed but not rewritten,
  // so "1e3" stays as typed.
  EXPECT_EQ(writable_rows(rows, false), (std::vector<SettingWrite>{{110, "6000"}, {130, "1e3"}}));
  EXPECT_EQ(writable_rows(rows, true), (std::vector<SettingWrite>{{110, "6000"}, {100, "81"}, {130, "1e3"}}));
}

// The profile the audit is held against: a 24000 rpm spindle, travels of 300, 300 and 80 mm, and
// machine coordinates below 0.
const ProfileFacts kRouter{24000.0, Axes{300, 300, 80}, true};

TEST(SettingsAudit, FindingsAndTheirTexts) {
  ScopedLanguage english("en");
  // Without a profile the audit finds nothing at all, not even laser mode, which would be blocking
  // with one.
  EXPECT_TRUE(audit(settings_of({{32, "1"}}), std::nullopt).empty());
  // Small differences pass: 24000.4 against 24000 rpm, and 305 against 300 mm. The cases below go
  // just beyond, with 24001 rpm and 307 mm.
  EXPECT_TRUE(audit(settings_of({{30, "24000.4"}, {130, "305"}, {131, "300"}, {132, "80"}}), kRouter).empty());

  auto findings = audit(settings_of({{30, "24001"}}), kRouter);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].message,
            "Controller maximum spindle speed ($30 = 24001) differs from the profile (24000 RPM): S "
            "values would be misread. Align the profile with the machine.");
  EXPECT_EQ(findings[0].setting, 30u);
  EXPECT_EQ(findings[0].severity, StationFinding::Warning);
  EXPECT_TRUE(findings[0].align_profile);
  // A disagreement with the profile offers to align the profile and proposes no value to write to
  // the controller.
  EXPECT_FALSE(findings[0].fix);

  findings = audit(settings_of({{130, "307"}, {131, "300"}, {132, "80"}}), kRouter);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].message,
            "Controller X travel (307 mm) differs from the profile (300 mm): travel checks would be "
            "wrong. Align the profile with the machine.");
  EXPECT_EQ(findings[0].setting, 130u);

  // A missing $22 counts as off for the soft limits check, but homing itself is reported only when
  // $22 has been read as 0.
  findings = audit(settings_of({{20, "1"}}), kRouter);
  ASSERT_EQ(findings.size(), 1u);  // no homing finding while $22 is missing
  EXPECT_EQ(findings[0].message,
            "Soft limits enabled ($20=1) without homing ($22=0): GRBL rejects this. Enable $22 or "
            "disable $20.");
  EXPECT_EQ(findings[0].setting, 20u);
  EXPECT_FALSE(findings[0].align_profile);
}

// The profile's negative_machine_space against where the controller puts
// X and Y: agreeing, nothing; otherwise named in conflict, after the travel.
TEST(SettingsAudit, TheProfilesMachineSpaceAgreesOrIsNamedInConflict) {
  ScopedLanguage english("en");
  const auto settings = settings_of({{130, "300"}, {131, "300"}, {132, "80"}});
  const MachineSpace below_zero{{{-300, 0}, {-300, 0}, {-80, 0}}};
  const MachineSpace from_zero_up{{{0, 300}, {0, 300}, {-80, 0}}};
  ProfileFacts positive = kRouter;
  // The same router with the opposite claim, so each machine space can be tried against both
  // profiles.
  positive.negative_machine_space = false;
  EXPECT_TRUE(audit(settings, kRouter, below_zero).empty());
  EXPECT_TRUE(audit(settings, positive, from_zero_up).empty());
  EXPECT_TRUE(audit(settings, kRouter, std::nullopt).empty());  // not told yet: nothing to compare

  auto findings = audit(settings, kRouter, from_zero_up);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].message,
            "The profile puts the machine coordinates below 0 (negative_machine_space), but the controller puts X "
            "0..300, Y 0..300: in conflict, the centre finder would check the wrong side. Align the profile with "
            "the machine.");
  EXPECT_EQ(findings[0].setting, 23u);
  EXPECT_TRUE(findings[0].align_profile);
  EXPECT_EQ(audit(settings, positive, below_zero).size(), 1u);
  // X runs up from 0 and Y down from it, so neither profile agrees: the claim has to hold for both
  // axes. Z lies below 0 in all three spaces and is not part of the comparison, or the positive
  // profile could not have passed above.
  const MachineSpace mixed{{{0, 300}, {-300, 0}, {-80, 0}}};
  EXPECT_EQ(audit(settings, kRouter, mixed).size(), 1u);
  EXPECT_EQ(audit(settings, positive, mixed).size(), 1u);
  ScopedLanguage french("fr");
  EXPECT_EQ(audit(settings, positive, below_zero)[0].message,
            "Le profil place les coordonnées machine au-dessus de 0 (negative_machine_space à false), mais le "
            "contrôleur met X -300..0, Y -300..0 : en conflit, le centreur vérifierait le mauvais côté. Alignez le "
            "profil sur la machine.");
}

TEST(SettingsAudit, AllFindingsInOrder) {
  ScopedLanguage french("fr");
  // The findings come in the order of the audit, whatever the order given here: laser, spindle,
  // travels, homing, soft limits. Y matches the profile and is skipped, which leaves six.
  const auto findings =
      audit(settings_of({{32, "1"}, {30, "12000"}, {20, "1"}, {22, "0"}, {130, "400"}, {131, "300"}, {132, "100.5"}}),
            kRouter);
  ASSERT_EQ(findings.size(), 6u);
  EXPECT_EQ(findings[0].message,
            "Mode laser actif ($32=1) : la broche serait coupée à chaque déplacement rapide et GRBL "
            "n'attendrait pas qu'elle ait pris sa vitesse. Réglez $32=0 pour fraiser.");
  EXPECT_EQ(findings[0].severity, StationFinding::Blocking);
  // Laser mode is the finding that carries a ready write, $32 set to 0.
  EXPECT_EQ(findings[0].fix, (SettingFix{32, "0"}));
  EXPECT_EQ(findings[1].setting, 30u);
  EXPECT_EQ(findings[2].setting, 130u);
  // The travel of 100.5 mm is shown as 101: the text rounds to whole millimetres while the
  // comparison uses the value read.
  EXPECT_EQ(findings[3].message,
            "Course Z du contrôleur (101 mm) différente du profil (80 mm) : contrôle des courses "
            "faussé. Alignez le profil sur la machine.");
  EXPECT_EQ(findings[4].message,
            "Retour à l'origine désactivé ($22=0) : le zéro machine et les positions enregistrées ne "
            "sont pas fiables.");
  EXPECT_EQ(findings[5].setting, 20u);
}

TEST(WriteSettings, QueuesTheWritesThenReadsThemBack) {
  FakeController c;
  const std::vector<SettingWrite> writes = {{110, " 5000 "}, {111, "1e3"}};
  // Writing is allowed in the Alarm state, unlike Hold further down. The values are trimmed on the
  // way, each line is announced as sent, and the closing "$$" asks for all settings again so that
  // what is shown is what the controller holds.
  c.run({
      feed(0, "<Alarm|MPos:0,0,0>\n"),
      act([&](Machine& m) { EXPECT_TRUE(m.write_settings(writes)); }),
      notice(kNoticeSent, "$110=5000"),
      notice(kNoticeSent, "$111=1e3"),
      sent("$110=5000\n$111=1e3\n$$\n"),
  });
}

// A write the controller refuses line by line (a FluidNC board keeps its
// numbered settings in its configuration file) ends with the settings it
// did not write named together, once they are read back.
TEST(WriteSettings, TheEndNamesTheSettingsNotWritten) {
  FakeController c;
  const std::vector<SettingWrite> writes = {{100, "80"}, {30, "12000"}, {110, "5000"}};
  // The answers are matched to the lines in the order sent: error for $100, ok for $30, error for
  // $110, and the last ok closes the "$$". Only then does the summary name $100 and $110 as 2 of
  // 3. The same writes are then queued again and answered with four ok, three for the settings and
  // one for "$$".
  c.run({
      feed(0, "<Idle|MPos:0,0,0>\n"),
      act([&](Machine& m) { EXPECT_TRUE(m.write_settings(writes)); }),
      skip_notices(),
      sent("$100=80\n$30=12000\n$110=5000\n$$\n"),
      feed(1, "error:162\nok\nerror:162\n$30=12000\nok\n"),
      notice(kNoticeWarning,
             "error 162: FluidNC keeps this setting in its configuration file: change it there (config.yaml), then "
             "restart the board (line “$100=80”)"),
      notice(kNoticeWarning,
             "error 162: FluidNC keeps this setting in its configuration file: change it there (config.yaml), then "
             "restart the board (line “$110=5000”)"),
      notice(kNoticeWarning, "2 of 3 settings not written by the controller: $100, $110 (see the errors)"),
      skip_notices(),
      act([&](Machine& m) { EXPECT_TRUE(m.write_settings(writes)); }),
      skip_notices(),
      sent("$100=80\n$30=12000\n$110=5000\n$$\n"),
      feed(2, "ok\nok\nok\nok\n"),
      skip_notices(),
      no_notices(),
  });
}

TEST(WriteSettings, Refusals) {
  FakeController c;
  auto& m = c.machine();
  const std::vector<SettingWrite> good = {{110, "5000"}};
  EXPECT_EQ(m.write_settings({}).error().kind, CommandError::InvalidValue);
  // One bad value refuses the whole list, so the good $110 before it is not written alone. The
  // limit lies below 33 characters, as for writable_rows, and a value that is only blanks is empty
  // once trimmed.
  const std::vector<SettingWrite> too_long = {{110, "5000"}, {111, std::string(33, '1')}};
  EXPECT_EQ(m.write_settings(too_long).error().kind, CommandError::InvalidValue);
  const std::vector<SettingWrite> empty_value = {{110, " "}};
  EXPECT_EQ(m.write_settings(empty_value).error().kind, CommandError::InvalidValue);

  m.feed_bytes("<Hold:0|MPos:0,0,0>\n", 0);
  const auto held = m.write_settings(good);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().text(), "command refused: the machine is not idle (Hold:0)");
  // A refusal must leave nothing queued, or the writes would go out later, once the machine is
  // idle again.
  EXPECT_TRUE(m.pending().empty());

  m.soft_reset(0x18);
  // The last state reported is still Hold, yet the refusal now speaks of the restart: that check
  // comes before the one for an idle machine.
  EXPECT_EQ(m.write_settings(good).error().kind, CommandError::Restarting);
}

}  // namespace
}  // namespace vemro::machine
