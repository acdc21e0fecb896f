#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checks/keepout_verdict.hpp"
#include "profiles/keep_out_zone.hpp"

// What the link shows of the commands' state in a machine's view.
namespace vemro::machine {

// Whether one axis can be homed alone.
enum class SingleAxisHoming : std::uint8_t { No = 0, Yes = 1, Unknown = 2 };

// Which coolant output a vacuum is wired to.
enum class VacuumChannel : std::uint8_t { Flood = 0, Mist = 1, None = 2 };

// The vacuum as clients see it.
enum class VacuumState : std::uint8_t { Off = 0, On = 1, NoCommand = 2 };

// The keep-out zones as they stand now, for the clients' display.
struct KeepOutStatus {
  bool offset_known = false;
  // The Z of the work offset: the height that project zone tops count from.
  double reference_z = 0;
  std::vector<std::pair<profiles::KeepOutZone, keepout::ZoneKind>> active;  // zones that are on
  std::vector<std::string> off;                                             // labels of the zones that are off
  std::vector<std::string> doubts;                                          // why the zones cannot all be checked now
  std::vector<std::string> unconfirmed;  // labels of zones whose top cannot be placed
  std::uint64_t enabled = 0;             // zones on, machine and project together
  bool operator==(const KeepOutStatus&) const = default;
};

}  // namespace vemro::machine
