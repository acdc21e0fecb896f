#include "link/raw_line_check.hpp"

#include "machine/machine.hpp"

namespace vemro::station {

std::optional<std::string> check_raw_lines_for_zones(const machine::Machine& machine,
                                                     std::span<const std::string> lines) {
  // The driver runs this check before it queues manual lines; the station's
  // lines get the very same one.
  return machine::lines_zone_refusal(lines, machine.lines_refusal_basis());
}

}  // namespace vemro::station
