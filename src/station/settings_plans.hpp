#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "link/station_operations.hpp"
#include "machine/controller_settings.hpp"
#include "profiles/settings_dump.hpp"

// Controller settings written in two steps: a plan compares the wanted
// values with what the controller reported and is kept under a number; a
// later write with that number sends it. Plans are kept per link, the
// newest 8.
namespace vemro::station {

struct SettingsWritePlan {
  std::uint64_t id = 0;
  std::vector<machine::SettingWrite> writes;  // in increasing setting number
  bool vendor = false;                        // made with the manufacturer's settings unlocked
};

class SettingsPlans {
 public:
  static constexpr std::size_t kKept = 8;

  // Plans the wanted values against the controller's settings and keeps the
  // plan; answers {"id", "vendor", "writes": [...]}. Refused when no
  // setting was read, or when nothing is left to write: a wanted value
  // equal to the controller's (as a number), not a valid value, or, without
  // `vendor`, a manufacturer's setting. A setting that the controller did
  // not report may still be written.
  std::expected<nlohmann::json, std::string> plan(const link::SettingsAndDescriptions& controller,
                                                  const grbl_settings::SettingsMap& wanted, bool vendor);

  // Takes the plan out; none when it was never given, pushed out, written
  // or forgotten.
  std::optional<SettingsWritePlan> take(std::uint64_t id);
  // Drops every plan with that id.
  void forget(std::uint64_t id);

 private:
  std::deque<SettingsWritePlan> plans_;  // oldest first
  std::uint64_t counter_ = 0;            // the last id given
};

// Refuses a plan made without the manufacturer's settings unlocked that
// holds one of them; none when it may be written.
std::optional<std::string> refuse_plan_write(const SettingsWritePlan& plan);

// {"rows": [{"setting": "$N", "name", "unit", "value", "vendor"}, ...],
// "ready"}: the controller's settings with its own descriptions (the
// driver's labels where it gave none).
nlohmann::json settings_rows_json(const link::SettingsAndDescriptions& controller, bool ready);

// "settings not read yet: wait for the machine to answer".
std::string settings_not_read_text();
// "writes missing, expired or already done: prepare them again".
std::string plan_missing_text();

}  // namespace vemro::station
