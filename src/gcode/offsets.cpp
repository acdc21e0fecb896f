/*
 * Turns bracketed parameter lines into stored offsets and a record of what was read.
 * parse_parameter_line strips the brackets, splits the name from the value at the first colon and
 * picks a reader by name. The readers write to the caller's WorkOffsets after their numbers have
 * been read, so a line that fails leaves earlier values in place. Lengths are multiplied by the
 * unit factor on the way in.
 */
#include "gcode/offsets.hpp"

#include "base/read_number.hpp"
#include "gcode/read_number.hpp"
#include "i18n/trim.hpp"

namespace vemro::machine::offsets {
namespace {

ParameterLine of_kind(ParameterLine::Kind kind) {
  ParameterLine line;
  line.kind = kind;
  return line;
}

// "[T:<tool>|<offsets>|<radius>]". Controllers give the offsets of every
// axis (X, Y, Z...); the table keeps Z, the third number. A single number is
// taken as Z itself.
std::optional<ParameterLine> read_tool(WorkOffsets& offsets, std::string_view value, double factor) {
  const size_t bar = value.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  const auto tool = base::read_unsigned<std::uint32_t>(i18n::trim(value.substr(0, bar)));
  if (!tool) return std::nullopt;
  std::string_view lengths = value.substr(bar + 1);
  // Drops the radius part; when there is no second bar, find gives npos and substr keeps the rest.
  lengths = lengths.substr(0, lengths.find('|'));
  const FloatList list = read_float_list(lengths);
  if (list.count == 0) return std::nullopt;
  // For "3|0,0,-2|0" with factor 25.4, tool 3 is stored as -50.8; a repeated tool number
  // overwrites its entry.
  offsets.tool_table[*tool] = (list.count >= 3 ? list.first[2] : list.first[0]) * factor;
  ParameterLine result = of_kind(ParameterLine::ToolTableEntry);
  result.tool = *tool;
  return result;
}

// "[PRB:<x>,<y>,<z>:<flag>]"
std::optional<ParameterLine> read_probe(WorkOffsets& offsets, std::string_view value, double factor) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto position = read_axes(value.substr(0, colon), factor);
  if (!position) return std::nullopt;
  // A flag other than "1" counts as a failed probe, which is stored all the same.
  const ProbeResult probe{*position, i18n::trim(value.substr(colon + 1)) == "1"};
  offsets.probe = probe;
  ParameterLine result = of_kind(ParameterLine::Probe);
  result.probe = probe;
  return result;
}

std::optional<ParameterLine> store_axes(std::optional<Axes>& slot, std::string_view value, double factor,
                                        ParameterLine result) {
  const auto axes = read_axes(value, factor);
  if (!axes) return std::nullopt;
  slot = axes;
  return result;
}

}  // namespace

std::optional<ParameterLine> parse_parameter_line(WorkOffsets& offsets, std::string_view line, double unit_factor) {
  if (line.size() < 2 || !line.starts_with('[') || !line.ends_with(']')) return std::nullopt;
  const std::string_view inner = line.substr(1, line.size() - 2);
  // Splitting at the first colon leaves the flag of a PRB line in the value: "0,0,-5:1".
  const size_t colon = inner.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = inner.substr(0, colon);
  const std::string_view value = inner.substr(colon + 1);

  // "G54" gives index 0 and "G59" index 5, the bounds of work_systems; the length test keeps
  // "G59.1" out.
  if (name.size() == 3 && name.starts_with("G5") && name[2] >= '4' && name[2] <= '9') {
    const auto index = static_cast<uint8_t>(name[2] - '4');
    ParameterLine result = of_kind(ParameterLine::WorkSystem);
    result.work_system = index;
    return store_axes(offsets.work_systems[index], value, unit_factor, result);
  }
  if (name == "G28") return store_axes(offsets.g28, value, unit_factor, of_kind(ParameterLine::G28));
  if (name == "G30") return store_axes(offsets.g30, value, unit_factor, of_kind(ParameterLine::G30));
  if (name == "G92") return store_axes(offsets.g92, value, unit_factor, of_kind(ParameterLine::G92));
  if (name == "TLO") {
    const FloatList list = read_float_list(value);
    if (list.count == 0) return std::nullopt;
    // The last number is the length, so "-2" and "0,0,-2" store the same value.
    offsets.tool_length_offset = list.last * unit_factor;
    return of_kind(ParameterLine::ToolLengthOffset);
  }
  if (name == "PRB") return read_probe(offsets, value, unit_factor);
  if (name == "T") return read_tool(offsets, value, unit_factor);
  return std::nullopt;
}

}  // namespace vemro::machine::offsets
