#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "protocol/machine_command.hpp"
#include "protocol/number_ranges.hpp"

// The readers of a command's arguments. Each takes the command's arguments
// value and the key it reads, and gives its value or the one refusal text of
// command reading for that key; the reasons of lower readers never reach a
// client. A key is looked up only in an object: in any other arguments
// value every key is absent.
namespace vemro::vue {

template <class T>
using Read = std::expected<T, std::string>;

// "machine command: missing or invalid value ({key})", in the language of
// the moment.
std::string missing_or_invalid(std::string_view key);

// "unreadable no-go zones", in the language of the moment.
std::string unreadable_zones();

// The value under `key`, or null when absent.
const nlohmann::json* find_arg(const nlohmann::json& arguments, std::string_view key);

// Scalars. A number is any JSON number, finite, as a double; an unsigned is
// an integer written without fraction, exponent or sign (7, never 7.0); a
// flag is true only for the boolean true, and never refused.
Read<double> arg_number(const nlohmann::json& arguments, std::string_view key);
Read<std::uint64_t> arg_unsigned(const nlohmann::json& arguments, std::string_view key);
Read<std::string> arg_text(const nlohmann::json& arguments, std::string_view key);
// Absent or null: none.
Read<std::optional<double>> arg_optional_number(const nlohmann::json& arguments, std::string_view key);
Read<std::optional<std::string>> arg_optional_text(const nlohmann::json& arguments, std::string_view key);
bool arg_flag(const nlohmann::json& arguments, std::string_view key);
// Numbers that a machine must be able to use: a number outside `range`, or
// not finite, is refused with out_of_range() for the key; a value of
// another kind as the readers above refuse it.
Read<double> arg_number_in(const nlohmann::json& arguments, std::string_view key, const NumberRange& range);
Read<std::optional<double>> arg_optional_number_in(const nlohmann::json& arguments, std::string_view key,
                                                   const NumberRange& range);
// `value` when `range` holds it, else the refusal for `key`.
Read<double> check_range(std::string_view key, double value, const NumberRange& range);

// "file", a job's name, trimmed: refused when it holds more than
// kMaxJobNameBytes, since every status and view repeats it.
Read<std::string> arg_job_name(const nlohmann::json& arguments);

// "axes": an array of "x", "y", "z" (or {"y": null}); repeats kept.
Read<std::vector<profiles::Axis>> arg_axes(const nlohmann::json& arguments);
// "block": a touch block whose twelve numbers are finite, its offsets and
// xy_depth positions, its search, approach feed and precise distance no
// larger than a machine's (its feeds and back-off have the block's own
// checks); with "z_only" true its X and Y parts (offsets, searches,
// xy_depth) are cleared.
Read<profiles::ProbeBlock> arg_probe_block(const nlohmann::json& arguments);
// "number": 1 to 999.
Read<std::uint32_t> arg_tool_number(const nlohmann::json& arguments);
// "points"[n]: [x, y], positions, further elements ignored.
Read<Point2> arg_point(const nlohmann::json& arguments, std::size_t n);
// "tools": absent or null give none; else an array of tool entries, each
// with a diameter no larger than a machine's and a cutting time and length
// within their ranges.
Read<std::vector<JobToolEntry>> arg_job_tools(const nlohmann::json& arguments);
Read<JobToolEntry> read_job_tool(const nlohmann::json& element);
// The dry run's options: tools, executed, material_top, project_zones, and
// zone_tool_diameter when it is a number above 0 (anything else ignored).
Read<JobCheckOptions> arg_job_check_options(const nlohmann::json& arguments);
// "heights": absent or null give none; an object needs all three: two
// positions and a plunge feed no faster than a machine's.
Read<std::optional<JobHeights>> arg_heights(const nlohmann::json& arguments);
// The object under "values": "$110", " 110 " or "+110" name setting 110;
// a number value gives its JSON text, a string its trimmed text. Of two
// keys naming one setting the later in key order wins.
Read<SettingValues> arg_setting_values(const nlohmann::json& values);
Read<std::pair<std::uint32_t, std::string>> read_setting_value(std::string_view key, const nlohmann::json& value);
// "spec": a grid whose origin is a position and whose size is no larger
// than a machine's (the grid's own checks bound the rest).
Read<profiles::GridSpec> arg_grid_spec(const nlohmann::json& arguments);
// `key` ("zones" or "project_zones"): absent or null give none; an array of
// zones, each normalised, a zone that cannot be dropped without a word. A
// refusal is unreadable_zones().
Read<std::optional<std::vector<profiles::KeepOutZone>>> arg_zones(const nlohmann::json& arguments,
                                                                  std::string_view key);
// The records under "reference", "piece", "measures" and "profile": the
// caller has found the value. A reference's start and corner are positions,
// its block a touch block as above; a piece's feeds, spindle speed and safe
// height are no larger than a machine's (its own checks bound the rest, and
// those of the measures).
Read<profiles::PositionReference> arg_position_reference(const nlohmann::json& value);
Read<profiles::CalibrationPiece> arg_calibration_piece(const nlohmann::json& value);
Read<profiles::CalibrationMeasures> arg_calibration_measures(const nlohmann::json& value);
Read<profiles::DeviceProfile> arg_profile(const nlohmann::json& value);
// A console line as it may go: one that erases controller settings is
// refused with the driver's text, and one that holds a control character
// (a line break would carry a second line past that screen) with the error
// for "line". The line is kept as received.
Read<std::string> screen_console_line(std::string line);
// The speed of a simulated machine: 0 or above.
Read<double> check_speed(double speed);

}  // namespace vemro::vue
