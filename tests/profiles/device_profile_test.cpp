/*
 * Pins the values a new device profile starts with and how the store finds the active one.
 * for_firmware gives the defaults of a firmware, defaults is the GRBL case, and builtin_3018
 * changes a few fields on top of that. Names, notes and macros are written in the language in
 * force when the profile is built, so each test opens a LanguageScope before building the profiles
 * whose texts it compares. DeviceStore then picks a profile by comparing ids.
 */
#include "profiles/device_profile.hpp"

#include <gtest/gtest.h>

#include "support/language_scope.hpp"

namespace vemro::profiles {
namespace {

using vemro::testing::LanguageScope;

// The two flags after the speed are dtr and hardware_flow. They are spelled out so that a change
// of the defaults of Connection::Serial makes the rows below fail.
Connection serial(std::uint32_t baud) { return {Connection::Serial{std::nullopt, baud, true, false}}; }

TEST(DeviceProfileDefaults, EveryFirmwareFollowsItsRow) {
  // Holds what varies between firmwares; values common to all of them are checked in the loop. The
  // jog column serves twice, because jog_enabled must match is_driven: a firmware that cannot be
  // driven must not offer jogging.
  struct Row {
    Firmware firmware;
    std::string_view name;
    Connection connection;
    double s_max;
    std::string_view extension;
    bool negative_space;
    bool jog;
    ToolChange tool_change;
  };
  // The first five rows alone use negative machine coordinates. The S scale is 10000 except for
  // GRBL M3 at 1000 and Marlin at 255, so a profile moved to another firmware without adjusting
  // s_max would send speeds on the wrong scale.
  const Row kRows[] = {
      {Firmware::grbl, "GRBL", serial(115200), 10000, "nc", true, true, ToolChange::pause_m0},
      {Firmware::grbl_m3, "GRBL M3", serial(115200), 1000, "nc", true, true, ToolChange::pause_m0},
      {Firmware::grbl_hal, "grblHAL", serial(115200), 10000, "nc", true, true, ToolChange::m6},
      {Firmware::grbl_stm, "GRBL STM", serial(115200), 10000, "nc", true, true, ToolChange::pause_m0},
      {Firmware::fluid_nc, "FluidNC", serial(115200), 10000, "nc", true, true, ToolChange::m6},
      {Firmware::smoothieware, "Smoothieware", serial(115200), 10000, "nc", false, true, ToolChange::pause_m0},
      {Firmware::marlin, "Marlin", serial(250000), 255, "gcode", false, true, ToolChange::pause_m0},
      {Firmware::duet_rrf, "Duet / RepRapFirmware", {Connection::Http{}}, 10000, "gcode", false, true, ToolChange::m6},
      {Firmware::linux_cnc, "LinuxCNC", {Connection::None{}}, 10000, "ngc", false, false, ToolChange::m6},
      {Firmware::mach3, "Mach3", {Connection::None{}}, 10000, "tap", false, false, ToolChange::m6},
      {Firmware::mach4, "Mach4", {Connection::None{}}, 10000, "tap", false, false, ToolChange::m6},
      {Firmware::uccnc, "UCCNC", {Connection::None{}}, 10000, "tap", false, false, ToolChange::m6},
      {Firmware::masso, "Masso", {Connection::None{}}, 10000, "nc", false, false, ToolChange::m6},
      {Firmware::centroid, "Centroid", {Connection::None{}}, 10000, "nc", false, false, ToolChange::m6},
      {Firmware::generic, "Generic", {Connection::None{}}, 10000, "nc", false, false, ToolChange::m6},
  };
  // Makes a firmware added to the enumeration fail here until it has its own row. Only the sizes
  // are compared, so a row listed twice in place of another would go unnoticed.
  ASSERT_EQ(std::size(kRows), enum_names<Firmware>().size());
  // Covers the whole loop, including the call to default_macros, so that both sides of that
  // comparison are named in the same language.
  LanguageScope english("en");
  for (const Row& row : kRows) {
    const DeviceProfile p = DeviceProfile::for_firmware(row.firmware);
    // Names the firmware in the failure message, since the same checks run for each row.
    SCOPED_TRACE(json_name(row.firmware));
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(p.firmware, row.firmware);
    EXPECT_EQ(p.connection, row.connection);
    EXPECT_EQ(p.s_max, row.s_max);
    EXPECT_EQ(p.file_extension, row.extension);
    EXPECT_EQ(p.negative_machine_space, row.negative_space);
    EXPECT_EQ(p.jog_enabled, row.jog);
    EXPECT_EQ(is_driven(row.firmware), row.jog);
    EXPECT_EQ(p.tool_change, row.tool_change);

    // The fields that every firmware shares.
    EXPECT_EQ(p.id, "");
    EXPECT_EQ(p.units, DeviceUnits::millimeters);
    EXPECT_EQ(p.work_area, (std::array<double, 3>{300, 300, 50}));
    EXPECT_EQ(p.machine_zero, MachineZero::front_left);
    EXPECT_FALSE(p.ignore_zero_detection);
    EXPECT_TRUE(p.status_polling);
    EXPECT_EQ(p.spindle_rpm_max, std::nullopt);
    EXPECT_EQ(p.transfer_mode, TransferMode::buffered);
    EXPECT_FALSE(p.manual_spindle);
    EXPECT_EQ(p.spindle_warmup, 3.0);
    EXPECT_TRUE(p.post.is_default());
    EXPECT_EQ(p.max_rate, (std::array<double, 3>{1000, 1000, 600}));
    EXPECT_EQ(p.acceleration, (std::array<double, 3>{50, 50, 50}));
    EXPECT_EQ(p.probe.offset, (std::array<double, 3>{0, 0, 20}));
    EXPECT_EQ(p.probe.search, (std::array<double, 3>{0, 0, 25}));
    EXPECT_EQ(p.probe.xy_depth, 0.0);
    EXPECT_EQ(p.probe.approach_feed, 500.0);
    EXPECT_EQ(p.probe.fast_feed, 150.0);
    EXPECT_EQ(p.probe.precise_feed, 25.0);
    EXPECT_EQ(p.probe.precise_distance, 3.5);
    EXPECT_EQ(p.probe.backoff, 1.5);
    EXPECT_EQ(p.tool_setter, std::nullopt);
    EXPECT_EQ(p.accessories, Accessories{});
    EXPECT_EQ(p.simulation, SimulationTuning{});
    EXPECT_TRUE(p.positions.empty());
    EXPECT_EQ(p.macros, macros::default_macros());
    EXPECT_TRUE(p.keep_out.empty());
    EXPECT_EQ(p.notes, "");
    EXPECT_TRUE(p.job_checklist.empty());
    EXPECT_FALSE(p.auto_home);
  }
  // Both sides are built inside the English scope above; in different languages their macro names
  // would differ.
  EXPECT_EQ(DeviceProfile::defaults(), DeviceProfile::for_firmware(Firmware::grbl));
}

TEST(DeviceProfileDefaults, MacroNamesFollowTheLanguageOfTheCall) {
  // The scope ends with the lambda, before the English one below begins, while the profile lives
  // on. Its macro name must still be French afterwards, which shows that the text is stored at
  // construction and not translated again when read.
  DeviceProfile french = [] {
    LanguageScope fr("fr");
    return DeviceProfile::defaults();
  }();
  LanguageScope en("en");
  EXPECT_EQ(french.macros[0].name, "Haut de la course");
  EXPECT_EQ(DeviceProfile::defaults().macros[0].name, "Top of travel");
}

TEST(DeviceProfileDefaults, Builtin3018InBothLanguages) {
  struct Case {
    std::string_view language, name, notes;
  };
  constexpr Case kCases[] = {
      {"en", "3018 CNC (GRBL 1.1)",
       "Generic profile for 3018-type CNCs (Genmitsu, Sainsmart, FoxAlien…): check the travel and spindle speed "
       "($30) of your model."},
      {"fr", "CNC 3018 (GRBL 1.1)",
       "Profil générique des CNC de type 3018 (Genmitsu, Sainsmart, FoxAlien…) : vérifiez la course et la vitesse "
       "de broche ($30) de votre modèle."},
  };
  for (const Case& c : kCases) {
    LanguageScope language(c.language);
    DeviceProfile p = DeviceProfile::builtin_3018();
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.notes, c.notes);
    EXPECT_EQ(p.work_area, (std::array<double, 3>{300, 180, 45}));
    // Everything else is the GRBL default of the same language.
    DeviceProfile expected = DeviceProfile::defaults();
    // Copies over the three fields already checked above, so the final comparison can fail only on
    // a field that builtin_3018 was not meant to change.
    expected.name = p.name;
    expected.notes = p.notes;
    expected.work_area = p.work_area;
    EXPECT_EQ(p, expected);
  }
}

TEST(DeviceStore, ActiveProfileIsTheFirstExactMatch) {
  DeviceStore store;
  // The id "b" is given twice on purpose. The names, numbered from the size of the list before
  // each insertion, tell the two apart when a failure is printed.
  for (std::string_view id : {"a", "b", "b"}) {
    DeviceProfile p;
    p.id = id;
    p.name = "profile " + std::to_string(store.devices.size());
    store.devices.push_back(p);
  }
  EXPECT_EQ(store.active_profile(), nullptr);  // no `active`, even with profiles
  store.active = "b";
  ASSERT_NE(store.active_profile(), nullptr);
  // Compares addresses: the result must be the first "b" at index 1, and an element of the store
  // itself rather than a copy. Such a pointer no longer holds once devices grows and reallocates,
  // so it is asked for only after the last insertion.
  EXPECT_EQ(store.active_profile(), &store.devices[1]);
  // Ids are case-sensitive, and an unknown one gives a null pointer with no fallback to the first
  // profile, so callers have to test the result.
  store.active = "B";
  EXPECT_EQ(store.active_profile(), nullptr);
  store.active = "";
  EXPECT_EQ(store.active_profile(), nullptr);
}

}  // namespace
}  // namespace vemro::profiles
