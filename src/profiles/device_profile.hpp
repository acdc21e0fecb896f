#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/connection.hpp"
#include "profiles/enum_names.hpp"
#include "profiles/keep_out_zone.hpp"
#include "profiles/macros.hpp"
#include "profiles/output_records.hpp"
#include "profiles/probe_records.hpp"
#include "profiles/saved_position.hpp"

namespace vemro::profiles {

// The controller firmware of a machine, in the order of its JSON names.
enum class Firmware : std::uint8_t {
  grbl,
  grbl_m3,
  grbl_hal,
  grbl_stm,
  fluid_nc,
  smoothieware,
  marlin,
  duet_rrf,
  linux_cnc,
  mach3,
  mach4,
  uccnc,
  masso,
  centroid,
  generic,
};
template <>
struct EnumNames<Firmware> {
  static constexpr std::array<std::string_view, 15> names = {
      "grbl",      "grbl_m3", "grbl_hal", "grbl_stm", "fluid_nc", "smoothieware", "marlin",  "duet_rrf",
      "linux_cnc", "mach3",   "mach4",    "uccnc",    "masso",    "centroid",     "generic",
  };
};

// The name of a profile made for the firmware, e.g. "Duet / RepRapFirmware".
std::string_view display_name(Firmware firmware);

// Whether the hub drives a machine with this firmware: the GRBL family,
// Smoothieware and Marlin through their translators, Duet boards over their
// HTTP interface. The others run their G-code from their own software.
constexpr bool is_driven(Firmware firmware) {
  switch (firmware) {
    case Firmware::grbl:
    case Firmware::grbl_m3:
    case Firmware::grbl_hal:
    case Firmware::grbl_stm:
    case Firmware::fluid_nc:
    case Firmware::smoothieware:
    case Firmware::marlin:
    case Firmware::duet_rrf: return true;
    case Firmware::linux_cnc:
    case Firmware::mach3:
    case Firmware::mach4:
    case Firmware::uccnc:
    case Firmware::masso:
    case Firmware::centroid:
    case Firmware::generic: return false;
  }
  return false;
}

// Corner of the work area where machine zero lies.
enum class MachineZero : std::uint8_t { front_left, front_right, rear_left, rear_right };
template <>
struct EnumNames<MachineZero> {
  static constexpr std::array<std::string_view, 4> names = {"front_left", "front_right", "rear_left", "rear_right"};
};

// The machine's length unit (profile lengths are millimetres regardless).
enum class DeviceUnits : std::uint8_t { millimeters, inches };
template <>
struct EnumNames<DeviceUnits> {
  static constexpr std::array<std::string_view, 2> names = {"millimeters", "inches"};
};

// How job lines are sent: ahead while the controller's buffer has room, or
// one at a time after each reply.
enum class TransferMode : std::uint8_t { buffered, synchronous };
template <>
struct EnumNames<TransferMode> {
  static constexpr std::array<std::string_view, 2> names = {"buffered", "synchronous"};
};

// How a tool change in a job is handled: `m6` leaves it to the controller,
// the other two to the hub.
enum class ToolChange : std::uint8_t { ignore, pause_m0, m6 };
template <>
struct EnumNames<ToolChange> {
  static constexpr std::array<std::string_view, 3> names = {"ignore", "pause_m0", "m6"};
};

// One machine's configuration. Fields are in declaration order, which is
// also the order of the JSON array form. A default-constructed profile holds
// the GRBL default's values but no macros; use defaults() or for_firmware()
// for a complete profile.
struct DeviceProfile {
  std::string id;                                            // 0: identifier within a store
  std::string name = "GRBL";                                 // 1
  Firmware firmware = Firmware::grbl;                        // 2
  Connection connection{Connection::Serial{}};               // 3
  DeviceUnits units = DeviceUnits::millimeters;              // 4
  std::array<double, 3> work_area = {300.0, 300.0, 50.0};    // 5: travel, mm
  MachineZero machine_zero = MachineZero::front_left;        // 6
  bool ignore_zero_detection = false;                        // 7
  bool negative_machine_space = true;                        // 8
  bool jog_enabled = true;                                   // 9
  bool status_polling = true;                                // 10
  double s_max = 10000.0;                                    // 11: largest S word ($30)
  std::optional<double> spindle_rpm_max;                     // 12: rev/min at s_max
  TransferMode transfer_mode = TransferMode::buffered;       // 13
  std::string file_extension = "nc";                         // 14: without the dot
  bool manual_spindle = false;                               // 15
  double spindle_warmup = 3.0;                               // 16: seconds
  ToolChange tool_change = ToolChange::pause_m0;             // 17
  PostSettings post;                                         // 18
  std::array<double, 3> max_rate = {1000.0, 1000.0, 600.0};  // 19: mm/min ($110-$112)
  std::array<double, 3> acceleration = {50.0, 50.0, 50.0};   // 20: mm/s² ($120-$122)
  ProbeBlock probe = z_plate();                              // 21
  std::optional<ToolSetter> tool_setter;                     // 22
  Accessories accessories;                                   // 23
  SimulationTuning simulation;                               // 24
  std::vector<SavedPosition> positions;                      // 25
  std::vector<Macro> macros;                                 // 26
  std::vector<KeepOutZone> keep_out;                         // 27: machine coordinates
  std::string notes;                                         // 28
  std::vector<std::string> job_checklist;                    // 29
  bool auto_home = false;                                    // 30

  // The default profile of a firmware; its macro names follow the language
  // of the moment.
  static DeviceProfile for_firmware(Firmware firmware);
  // The GRBL default: the source of every field a profile JSON leaves out.
  static DeviceProfile defaults() { return for_firmware(Firmware::grbl); }
  // The profile the hub falls back on when none was given or stored.
  static DeviceProfile builtin_3018();

  // The probe block of a new profile: a 20 mm Z plate.
  static ProbeBlock z_plate();

  bool operator==(const DeviceProfile&) const = default;
};

// Several profiles with the identifier of the active one (a store file's
// content).
struct DeviceStore {
  std::vector<DeviceProfile> devices;
  std::optional<std::string> active;
  std::vector<std::string> excluded_ports;

  // The first profile whose id equals `active` byte for byte; none when
  // `active` is absent or names no profile.
  const DeviceProfile* active_profile() const;

  bool operator==(const DeviceStore&) const = default;
};

}  // namespace vemro::profiles
