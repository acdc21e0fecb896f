#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/link_status.hpp"
#include "protocol/machine_command.hpp"

// The machine's state as clients read it, and the rows of the lists that
// the state and the station's answers hold.
namespace vemro::vue {

// The state object of a status copy: link, controller state and positions,
// job, alarm, message box, tool change and tool length, keep-out summary,
// and the console lines, events and `incidents` that came since the
// previous copy. Numbers that are not finite read null. The station adds
// its own keys afterwards.
nlohmann::json state_json(const LinkStatus& status, std::vector<nlohmann::json> incidents);

// Whether the machine moves in that controller state: Run, Jog, Home,
// Hold:1 (still decelerating), Door:2 and Door:3 (parking, restoring).
bool is_moving(const machine::GrblState& state);

// [{"kind": "sent" | "received" | "info" | "error", "text"}, ...].
nlohmann::json console_rows(std::span<const machine::Notice> lines);
// The "kind" of a console row of that notice level.
std::string_view console_kind(std::uint8_t level);
// [{"number", "z"}, ...] in the table's order.
nlohmann::json tool_table_rows(std::span<const std::pair<std::uint32_t, double>> table);

// One write of a settings write plan.
struct SettingWrite {
  std::uint32_t setting = 0;
  std::string name;  // the controller's description; empty when it gave none
  std::string unit;
  std::optional<std::string> before;  // none when that setting was not read
  std::string after;
  bool operator==(const SettingWrite&) const = default;
};

// [{"setting", "name", "unit", "before", "after", "vendor"}, ...]; vendor
// is true for the manufacturer's settings.
nlohmann::json settings_write_rows(std::span<const SettingWrite> writes);
// [{"setting", "value"}, ...] in setting order.
nlohmann::json setting_value_rows(const SettingValues& values);
// [{"number", "name", "diameter"}, ...].
nlohmann::json job_tool_rows(std::span<const JobToolEntry> tools);

}  // namespace vemro::vue
