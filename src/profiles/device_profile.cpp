/*
 * Builds complete profiles from a firmware and finds the active one in a store. for_firmware
 * starts from the field initialisers of DeviceProfile and overwrites what depends on the firmware,
 * mostly through the small lookups of the anonymous namespace. builtin_3018 goes through
 * defaults(), hence through for_firmware with grbl, then replaces the name, notes and work area.
 * Neither of them sets an id, which is what active_profile searches by.
 */
#include "profiles/device_profile.hpp"

#include "i18n/text.hpp"

namespace vemro::profiles {
namespace {

// Indexed by the enum value, so the order must match Firmware. With a name too few, the array
// would still compile and end in an empty view.
constexpr std::array<std::string_view, 15> kDisplayNames = {
    "GRBL",     "GRBL M3", "grblHAL", "GRBL STM", "FluidNC", "Smoothieware", "Marlin",  "Duet / RepRapFirmware",
    "LinuxCNC", "Mach3",   "Mach4",   "UCCNC",    "Masso",   "Centroid",     "Generic",
};

Connection default_connection(Firmware firmware) {
  switch (firmware) {
    case Firmware::grbl:
    case Firmware::grbl_m3:
    case Firmware::grbl_hal:
    case Firmware::grbl_stm:
    case Firmware::fluid_nc:
    case Firmware::smoothieware:
      return {Connection::Serial{.port = std::nullopt, .baud = 115200, .dtr = true, .hardware_flow = false}};
    case Firmware::marlin:
      return {Connection::Serial{.port = std::nullopt, .baud = 250000, .dtr = true, .hardware_flow = false}};
    case Firmware::duet_rrf: return {Connection::Http{}};
    default: return {Connection::None{}};
  }
}

double default_s_max(Firmware firmware) {
  switch (firmware) {
    case Firmware::grbl_m3: return 1000.0;
    case Firmware::marlin: return 255.0;
    default: return 10000.0;
  }
}

std::string_view default_extension(Firmware firmware) {
  switch (firmware) {
    case Firmware::marlin:
    case Firmware::duet_rrf: return "gcode";
    case Firmware::linux_cnc: return "ngc";
    case Firmware::mach3:
    case Firmware::mach4:
    case Firmware::uccnc: return "tap";
    default: return "nc";
  }
}

// The controllers that handle M6 themselves; the hub handles the others'.
bool controller_handles_m6(Firmware firmware) {
  // Relies on the declaration order: duet_rrf is 7, so it and every later value, generic included,
  // count as handling M6. marlin, at 6, does not and gets pause_m0.
  return firmware == Firmware::grbl_hal || firmware == Firmware::fluid_nc ||
         static_cast<int>(firmware) >= static_cast<int>(Firmware::duet_rrf);
}

}  // namespace

std::string_view display_name(Firmware firmware) { return kDisplayNames[static_cast<std::size_t>(firmware)]; }

ProbeBlock DeviceProfile::z_plate() {
  ProbeBlock plate;
  plate.offset = {0.0, 0.0, 20.0};
  plate.search = {0.0, 0.0, 25.0};
  plate.xy_depth = 0.0;
  return plate;
}

DeviceProfile DeviceProfile::for_firmware(Firmware firmware) {
  DeviceProfile profile;
  profile.name = std::string(display_name(firmware));
  profile.firmware = firmware;
  profile.connection = default_connection(firmware);
  // True for the values 0 to 4, grbl to fluid_nc. A firmware inserted before smoothieware would
  // shift this bound.
  profile.negative_machine_space = static_cast<int>(firmware) < 5;
  profile.jog_enabled = is_driven(firmware);
  profile.s_max = default_s_max(firmware);
  profile.file_extension = std::string(default_extension(firmware));
  profile.tool_change = controller_handles_m6(firmware) ? ToolChange::m6 : ToolChange::pause_m0;
  profile.macros = macros::default_macros();
  return profile;
}

DeviceProfile DeviceProfile::builtin_3018() {
  DeviceProfile profile = defaults();
  profile.name = i18n::text("CNC 3018 (GRBL 1.1)", "3018 CNC (GRBL 1.1)");
  profile.notes = i18n::text(
      "Profil générique des CNC de type 3018 (Genmitsu, Sainsmart, FoxAlien…) : vérifiez la course et la "
      "vitesse de broche ($30) de votre modèle.",
      "Generic profile for 3018-type CNCs (Genmitsu, Sainsmart, FoxAlien…): check the travel and spindle "
      "speed ($30) of your model.");
  profile.work_area = {300.0, 180.0, 45.0};
  return profile;
}

// The result points into `devices`, so changes to that vector can leave it dangling.
const DeviceProfile* DeviceStore::active_profile() const {
  if (!active) return nullptr;
  for (const DeviceProfile& profile : devices) {
    if (profile.id == *active) return &profile;
  }
  return nullptr;
}

}  // namespace vemro::profiles
