/*
 * Checks how a device profile turns into link options, and which state folders and files those
 * options name for a real and a simulated machine. One test runs a table of profiles through
 * from_profile and compares the speeds, work area and fixed defaults that come out. The other
 * gives the same profile and state root to LinkOptions::for_machine and data_folder::for_machine,
 * whose answers differ on the counters of a simulated machine. Paths are compared as values; the
 * tests read no file.
 */
#include "link/link_options.hpp"

#include <gtest/gtest.h>

#include "link/data_folder.hpp"
#include "profiles/device_profile.hpp"

namespace vemro::link {
namespace {

namespace fs = std::filesystem;

TEST(LinkOptions, FromAProfile) {
  struct Case {
    double s_max;
    std::optional<double> rpm_max;
    std::array<double, 3> work_area;
    std::optional<double> spindle_maximum;
    std::optional<double> conversion_rpm;
    bool work_area_known;
  };
  // Without an rpm_max, s_max 255 converts at 10000 rpm and s_max 24000 at 24000; with one,
  // rpm_max wins, so s_max 1000 converts at 12000. An s_max of 0 leaves both the maximum and the
  // conversion unset. A single axis at 0 or below makes the whole work area unknown.
  const Case kCases[] = {
      {255, std::nullopt, {300, 300, 50}, 255, 10000, true},
      {24000, std::nullopt, {300, 0, 50}, 24000, 24000, false},
      {0, std::nullopt, {300, 300, 50}, std::nullopt, std::nullopt, true},
      {1000, 12000.0, {300, 300, -1}, 1000, 12000, false},
  };
  for (const auto& c : kCases) {
    auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
    profile.name = "Atelier";
    profile.s_max = c.s_max;
    profile.spindle_rpm_max = c.rpm_max;
    profile.work_area = c.work_area;
    const auto options = LinkOptions::from_profile(profile);
    EXPECT_EQ(options.spindle_maximum, c.spindle_maximum) << c.s_max;
    // Stops the test on a mismatch, because the next check dereferences spindle_scaling.
    ASSERT_EQ(options.machine.spindle_scaling.has_value(), c.conversion_rpm.has_value()) << c.s_max;
    if (c.conversion_rpm) {
      EXPECT_EQ(options.machine.spindle_scaling->max_rpm, *c.conversion_rpm);
    }
    EXPECT_EQ(options.work_area.has_value(), c.work_area_known) << c.s_max;
    EXPECT_EQ(options.name, "Atelier");
    EXPECT_EQ(options.jog_heartbeat_limit_ms, 500u);
    EXPECT_EQ(options.closing_grace_ms, 5000u);
    EXPECT_TRUE(options.audit_facts());
    EXPECT_FALSE(options.has_positions);
  }
  EXPECT_FALSE(LinkOptions{}.audit_facts());
}

TEST(LinkOptions, DataFoldersOfARealAndASimulatedMachine) {
  auto profile = profiles::DeviceProfile::for_firmware(profiles::Firmware::grbl);
  // The space and the slash both become "-" in file names; a slash kept would add a folder level.
  profile.id = "Ma CNC/1";
  profile.name = "Atelier";
  const fs::path state = "/state";
  const auto real = LinkOptions::for_machine(profile, false, state);
  const auto simulated = LinkOptions::for_machine(profile, true, state);
  EXPECT_EQ(real.journal_folder, state / "journal");
  EXPECT_EQ(real.settings_folder, state / "Réglages des contrôleurs" / "Ma-CNC-1");
  EXPECT_EQ(real.counters_file, state / "Compteurs" / "Ma-CNC-1.json");
  EXPECT_EQ(simulated.settings_folder, state / "Réglages des contrôleurs" / "Ma-CNC-1-cnc-virtuelle");
  EXPECT_FALSE(simulated.counters_file);  // a simulated machine counts no time
  EXPECT_EQ(simulated.name, "Atelier (CNC virtuelle)");

  const auto real_folders = data_folder::for_machine(state, profile, false);
  const auto simulated_folders = data_folder::for_machine(state, profile, true);
  EXPECT_EQ(real_folders.interrupted, state / "Jobs interrompus" / "Ma-CNC-1");
  EXPECT_EQ(simulated_folders.interrupted, state / "Jobs interrompus" / "Ma-CNC-1-cnc-virtuelle");
  // data_folder names the same counters file for both machines, so it is LinkOptions::for_machine
  // that leaves it out for the simulated one.
  EXPECT_EQ(simulated_folders.counters_file, real_folders.counters_file);

  // Without a state root no path is set at all; one set path is enough to fail the joined check.
  const auto none = LinkOptions::for_machine(profile, false, std::nullopt);
  EXPECT_FALSE(none.journal_folder || none.settings_folder || none.counters_file);
  const auto no_folders = data_folder::for_machine(std::nullopt, profile, false);
  EXPECT_FALSE(no_folders.settings || no_folders.interrupted || no_folders.counters_file || no_folders.journal);
}

}  // namespace
}  // namespace vemro::link
