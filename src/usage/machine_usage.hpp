#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One machine's usage counter: its running totals, its maintenance
// reminders and its tool-wear limits, as its counter file holds them.
// Totals are in seconds; intervals and task readings in hours.
namespace vemro::usage {

// Which total a maintenance interval is counted on.
enum class Basis : std::uint8_t { Machine, Spindle };

std::string_view basis_name(Basis basis);  // "machine", "spindle"

struct MaintenanceTask {
  std::string name;
  double every_h = 50;  // interval between two services
  Basis basis = Basis::Machine;
  double done_at_h = 0;  // the basis total, in hours, when last done
  std::string done_on;   // YYYY-MM-DD, empty when never

  // Lubrication (50 h), belts (200 h) on machine time and bearings (500 h)
  // on spindle time, named in the language of the moment.
  static std::vector<MaintenanceTask> defaults();

  // The task as a client may set it: the name trimmed of white space and
  // cut to 80 characters, every_h within [0, 100000] and done_at_h within
  // [0, 10000000] (not finite: 0). None when every_h is not above 0 or the
  // name is empty.
  static std::optional<MaintenanceTask> sanitize(MaintenanceTask task);

  bool operator==(const MaintenanceTask&) const = default;
};

// A wear threshold, for the tool with this number and this name together.
struct ToolLimit {
  std::uint32_t number = 0;
  std::string name;       // compared byte for byte
  double limit_h = 0;     // cutting hours after which the tool is due
  double baseline_s = 0;  // the tool's cutting total at its last replacement
  std::string done_on;    // date of the last replacement, or empty

  bool operator==(const ToolLimit&) const = default;
};

struct MachineUsage {
  double machine_s = 0;
  double spindle_s = 0;
  std::string since;                   // the date from which this counter counts
  std::vector<MaintenanceTask> tasks;  // in the client's order
  std::vector<ToolLimit> tool_limits;  // in the order first set

  // A counter starting today: zero totals, the default tasks, no limits.
  static MachineUsage fresh(std::string_view today);

  // The total that `basis` counts, in hours.
  double total_hours(Basis basis) const;

  bool operator==(const MachineUsage&) const = default;
};

// Bounds of the values that clients set.
inline constexpr double kMaxEveryH = 100000;
inline constexpr double kMaxDoneAtH = 10000000;
inline constexpr std::size_t kMaxTaskNameChars = 80;

// x within [low, high]; a value that is not finite becomes 0.
double clamp_finite(double x, double low, double high);

}  // namespace vemro::usage
