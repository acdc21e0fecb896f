/*
 * Turns the JSON arguments of commands into checked C++ values, or into a refusal text held as the
 * error of a Read. A typical record is looked up by find_arg, built by a codec reader, then held
 * to its ranges by check_fields or check_block. The first failure ends the reading, so a caller
 * gets a whole value or one reason, not a partly filled record. A value of the wrong kind gives
 * the general text of missing_or_invalid, while a number outside its range gives a text about that
 * range. Nothing is kept between calls.
 */
#include "protocol/command_args.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <span>

#include <nlohmann/json.hpp>

#include "base/read_number.hpp"
#include "codec/station_payloads.hpp"
#include "i18n/text.hpp"
#include "i18n/trim.hpp"
#include "json/value.hpp"
#include "machine/command_error.hpp"
#include "machine/commands_screen.hpp"
#include "profiles/keep_out_zone.hpp"
#include "profiles/profile_ranges.hpp"
#include "profiles/profile_reader.hpp"
#include "records/interrupted_job.hpp"

namespace vemro::vue {

namespace {

using Value = nlohmann::json;

// The result converts to a Read of any type, so each reader can return it as it is. A missing key
// and a value of the wrong kind end in the same text.
std::unexpected<std::string> refuse(std::string_view key) { return std::unexpected(missing_or_invalid(key)); }

// A record under `key`, read by a reader whose reasons the client never sees.
template <class T>
Read<T> read_record(const Value* value, std::string_view key, json::Result<T> (*read)(const Value&)) {
  // A null pointer stands for a missing key, which lets callers pass the result of find_arg
  // straight in.
  if (value == nullptr) return refuse(key);
  auto record = read(*value);
  if (!record) return refuse(key);
  return std::move(*record);
}

// A finite number of any form, as a double.
std::optional<double> finite_number(const Value& value) {
  // The kind is tested first because get<double>() throws on a string or an object. Integers pass
  // too, and one beyond 2^53 may be rounded by the conversion.
  if (!value.is_number()) return std::nullopt;
  const double number = value.get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

bool absent_or_null(const Value* value) { return value == nullptr || value->is_null(); }

// A finite number not below 0 (a negative zero is 0), or none.
std::optional<double> non_negative(const Value& value) {
  const auto number = finite_number(value);
  if (!number || *number < 0) return std::nullopt;
  // -0.0 passes the test above, since it is not below 0. Adding 0.0 turns it into 0.0 and leaves
  // other numbers as they were.
  return *number + 0.0;
}

using profiles::one;

// A number's range refusal, told as a command's invalid value.
Read<void> within_ranges(std::optional<std::string> wrong) {
  // No text means that no number was out of range, so an empty optional becomes success.
  if (!wrong) return {};
  return std::unexpected(machine::CommandError::invalid_value(std::move(*wrong)).text());
}

// The refusal of the first number that lies outside its range, in the
// record under `record`: "block.search", say.
Read<void> check_fields(std::string_view record, std::initializer_list<profiles::Bounded> fields) {
  return within_ranges(profiles::first_out_of_range(record, fields));
}

// The numbers of a touch block that its own checks leave unbounded.
Read<void> check_block(const profiles::ProbeBlock& block, std::string_view record) {
  return within_ranges(profiles::block_out_of_range(block, record));
}

// A zone's coordinates, sizes and heights within a machine's reach, as
// every position a command carries: the zones' own cleaning would clamp
// them into a shape nobody drew.
Read<void> check_zone(const profiles::KeepOutZone& zone, std::string_view key) {
  using profiles::ZoneShape;
  // Starts as a success; the branch for the zone's shape replaces it with its own result.
  Read<void> checked;
  // as() gives null when the zone has another shape. The last branch dereferences the polygon
  // without a test, so a new kind of shape needs its own branch before it.
  if (const auto* rect = zone.shape.as<ZoneShape::Rect>()) {
    checked = check_fields(key, {{"x", one(rect->x), kPosition},
                                 {"y", one(rect->y), kPosition},
                                 {"width", one(rect->width), kPosition},
                                 {"height", one(rect->height), kPosition}});
  } else if (const auto* circle = zone.shape.as<ZoneShape::Circle>()) {
    checked = check_fields(key, {{"x", one(circle->x), kPosition},
                                 {"y", one(circle->y), kPosition},
                                 {"radius", one(circle->radius), kPosition}});
  } else {
    // An outline with more points than a check measures is refused rather
    // than left out, which would protect nothing without a word.
    if (zone.shape.as<ZoneShape::Polygon>()->points.size() > profiles::kMaxPolygonPoints) {
      return std::unexpected(machine::CommandError::invalid_value(
                                 i18n::format("{}.points : {} points au plus", "{}.points: at most {} points", key,
                                              profiles::kMaxPolygonPoints))
                                 .text());
    }
    // The points are laid out flat so that one span covers them: (1, 2) and (3, 4) become 1, 2, 3,
    // 4. The vector must outlive the check, which only views it.
    std::vector<double> points;
    for (const profiles::Point& p : zone.shape.as<ZoneShape::Polygon>()->points)
      points.insert(points.end(), {p.x, p.y});
    checked = check_fields(key, {{"points", points, kPosition}});
  }
  // Returning here keeps the shape's refusal; going on would replace it with the result for the
  // heights and margin.
  if (!checked) return checked;
  // An absent height gives an empty span, which holds no number to refuse. The parameter is a
  // reference so that the span views the zone's own number; a copy would be gone when the lambda
  // returns.
  const auto some = [](const std::optional<double>& v) { return v ? one(*v) : std::span<const double>(); };
  return check_fields(key, {{"top", some(zone.top), kPosition},
                            {"top_reference", some(zone.top_reference), kPosition},
                            {"margin", one(zone.margin), kLength.top_only()}});
}

}  // namespace

std::string missing_or_invalid(std::string_view key) {
  return i18n::format("ordre de la machine : valeur manquante ou invalide ({})",
                      "machine command: missing or invalid value ({})", key);
}

std::string unreadable_zones() { return i18n::text_string("zones interdites illisibles", "unreadable no-go zones"); }

const Value* find_arg(const Value& arguments, std::string_view key) {
  if (!arguments.is_object()) return nullptr;
  const auto found = arguments.find(key);
  // The pointer leads into `arguments`, so it is good only while that value lives and stays
  // unchanged.
  return found == arguments.end() ? nullptr : &*found;
}

Read<double> arg_number(const Value& arguments, std::string_view key) {
  const Value* value = find_arg(arguments, key);
  if (value == nullptr) return refuse(key);
  if (const auto number = finite_number(*value)) return *number;
  return refuse(key);
}

Read<std::uint64_t> arg_unsigned(const Value& arguments, std::string_view key) {
  const Value* value = find_arg(arguments, key);
  // The library's parser stores 7 as unsigned, -7 as signed and 7.0 as floating point, so this
  // test alone refuses the last two. A Value built in C++ from a signed int is refused as well,
  // even when it is positive.
  if (value == nullptr || !value->is_number_unsigned()) return refuse(key);
  return value->get<std::uint64_t>();
}

Read<std::string> arg_text(const Value& arguments, std::string_view key) {
  const Value* value = find_arg(arguments, key);
  if (value == nullptr || !value->is_string()) return refuse(key);
  return value->get<std::string>();
}

Read<std::string> arg_job_name(const Value& arguments) {
  auto file = arg_text(arguments, "file");
  if (!file) return file;
  // The limit applies after trimming, so blanks around the name do not count, and it counts bytes:
  // an accented letter in UTF-8 takes two or more. There is no lower limit, so an empty name is
  // returned as it is. `name` views `file`, hence the new string at the end.
  const std::string_view name = i18n::trim(*file);
  if (name.size() > station::kMaxJobNameBytes) {
    return std::unexpected(
        machine::CommandError::invalid_value(i18n::format("file, le nom du job, doit tenir en {} octets au plus",
                                                          "file, the job's name, must hold at most {} bytes",
                                                          station::kMaxJobNameBytes))
            .text());
  }
  return std::string(name);
}

Read<std::optional<double>> arg_optional_number(const Value& arguments, std::string_view key) {
  const Value* value = find_arg(arguments, key);
  // Null counts as left out, but a string or a boolean goes on to be refused, so a mistyped value
  // is not silently taken for a missing one.
  if (absent_or_null(value)) return std::optional<double>();
  if (const auto number = finite_number(*value)) return number;
  return refuse(key);
}

Read<double> check_range(std::string_view key, double value, const NumberRange& range) {
  // The comparison is left to the range, so the value comes back unchanged or not at all; it is
  // not clamped.
  if (!range.holds(value)) return std::unexpected(out_of_range(key, range));
  return value;
}

// A number of any form, finite or not, goes to its range; any other value
// reads as the plain readers read it.
Read<double> arg_number_in(const Value& arguments, std::string_view key, const NumberRange& range) {
  const Value* value = find_arg(arguments, key);
  // Handing over to arg_number here only serves to produce its refusal, since the value is missing
  // or not a number. An infinite number stays in this function and gets the range's text instead.
  if (value == nullptr || !value->is_number()) return arg_number(arguments, key);
  return check_range(key, value->get<double>(), range);
}

Read<std::optional<double>> arg_optional_number_in(const Value& arguments, std::string_view key,
                                                   const NumberRange& range) {
  const Value* value = find_arg(arguments, key);
  // Here the hand-over can also succeed: an absent or null value comes back as none, without
  // meeting the range.
  if (value == nullptr || !value->is_number()) return arg_optional_number(arguments, key);
  auto number = check_range(key, value->get<double>(), range);
  if (!number) return std::unexpected(std::move(number.error()));
  return *number;
}

Read<std::optional<std::string>> arg_optional_text(const Value& arguments, std::string_view key) {
  const Value* value = find_arg(arguments, key);
  if (absent_or_null(value)) return std::optional<std::string>();
  if (!value->is_string()) return refuse(key);
  return value->get<std::string>();
}

bool arg_flag(const Value& arguments, std::string_view key) {
  const Value* value = find_arg(arguments, key);
  // Text such as "true" and the number 1 both read as false, as does a missing key.
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

Read<std::vector<profiles::Axis>> arg_axes(const Value& arguments) {
  const Value* value = find_arg(arguments, "axes");
  if (value == nullptr || !value->is_array()) return refuse("axes");
  std::vector<profiles::Axis> axes;
  axes.reserve(value->size());
  for (const Value& element : *value) {
    // One unreadable element refuses the whole list, rather than leaving an axis out. An empty
    // array is accepted and gives an empty list.
    const auto axis = codec::axis_from_value(element);
    if (!axis) return refuse("axes");
    axes.push_back(*axis);
  }
  return axes;
}

Read<profiles::ProbeBlock> arg_probe_block(const Value& arguments) {
  auto block = read_record(find_arg(arguments, "block"), "block", codec::probe_block_from_value);
  if (!block) return block;
  const double singles[] = {block->approach_feed, block->xy_depth,         block->fast_feed,
                            block->precise_feed,  block->precise_distance, block->backoff};
  const auto finite = [](double v) { return std::isfinite(v); };
  // Tested before check_block, so a number that is not finite gets the general text for "block"
  // and not one about a range.
  if (!std::ranges::all_of(block->offset, finite) || !std::ranges::all_of(block->search, finite) ||
      !std::ranges::all_of(singles, finite)) {
    return refuse("block");
  }
  if (const auto checked = check_block(*block, "block"); !checked) return std::unexpected(checked.error());
  // Clearing comes after the checks, so an X or Y number out of range is refused even when
  // "z_only" would have set it to 0. The third offset and search, the feeds, the precise distance
  // and the back-off stay as sent.
  if (arg_flag(arguments, "z_only")) {
    block->offset[0] = block->offset[1] = 0;
    block->search[0] = block->search[1] = 0;
    block->xy_depth = 0;
  }
  return *block;
}

Read<std::uint32_t> arg_tool_number(const Value& arguments) {
  const auto number = arg_unsigned(arguments, "number");
  // The failed read is tested first, since `*number` may be used only when there is a value. The
  // upper limit also makes the narrowing cast below exact.
  if (!number || *number < 1 || *number > 999) return refuse("number");
  return static_cast<std::uint32_t>(*number);
}

Read<Point2> arg_point(const Value& arguments, std::size_t n) {
  const Value* points = find_arg(arguments, "points");
  // `n` counts from 0, so two points answer to 0 and 1, and 2 is refused. This test must come
  // before the indexing below, which does no check of its own on a const array.
  if (points == nullptr || !points->is_array() || points->size() <= n) return refuse("points");
  const Value& point = (*points)[n];
  if (!point.is_array() || point.size() < 2) return refuse("points");
  const auto x = finite_number(point[0]);
  const auto y = finite_number(point[1]);
  if (!x || !y) return refuse("points");
  if (!kPosition.holds(*x) || !kPosition.holds(*y)) return std::unexpected(out_of_range("points", kPosition));
  return Point2{*x, *y};
}

Read<JobToolEntry> read_job_tool(const Value& element) {
  if (!element.is_object()) return refuse("tools");
  JobToolEntry entry;
  const Value* number = find_arg(element, "number");
  // The limit is tested on 64 bits before the cast, which would otherwise wrap 4294967296 to 0.
  // Unlike arg_tool_number, this reader lets through 0 and numbers above 999.
  if (number == nullptr || !number->is_number_unsigned() ||
      number->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return refuse("tools");
  }
  entry.number = static_cast<std::uint32_t>(number->get<std::uint64_t>());
  if (const Value* name = find_arg(element, "name"); !absent_or_null(name)) {
    if (!name->is_string()) return refuse("tools");
    entry.name = name->get<std::string>();
  }
  const Value* diameter = find_arg(element, "diameter");
  // The diameter is required: missing, null and non-numeric values all end as none here and are
  // refused.
  const auto diameter_value = diameter == nullptr ? std::nullopt : finite_number(*diameter);
  if (!diameter_value) return refuse("tools");
  entry.diameter = *diameter_value;
  // Each key is paired with the address of the field it fills. An absent or null amount leaves the
  // field as JobToolEntry sets it up, while a negative one refuses the entry.
  for (auto [key, field] : {std::pair{"cut_time", &entry.cut_time}, std::pair{"cut_length", &entry.cut_length}}) {
    const Value* value = find_arg(element, key);
    if (absent_or_null(value)) continue;
    const auto amount = non_negative(*value);
    if (!amount) return refuse("tools");
    *field = *amount;
  }
  // The upper bounds come last, once the kinds are known to be right, and also cover amounts that
  // kept their initial value.
  const auto checked = check_fields("tools", {{"diameter", one(entry.diameter), kLength.top_only()},
                                              {"cut_time", one(entry.cut_time), kDuration},
                                              {"cut_length", one(entry.cut_length), kPathLength}});
  if (!checked) return std::unexpected(checked.error());
  return entry;
}

Read<std::vector<JobToolEntry>> arg_job_tools(const Value& arguments) {
  const Value* value = find_arg(arguments, "tools");
  if (absent_or_null(value)) return std::vector<JobToolEntry>();
  if (!value->is_array()) return refuse("tools");
  std::vector<JobToolEntry> tools;
  tools.reserve(value->size());
  for (const Value& element : *value) {
    // The first bad entry refuses the whole list with its own text, so the caller never works from
    // a list with a tool left out.
    auto tool = read_job_tool(element);
    if (!tool) return std::unexpected(std::move(tool.error()));
    tools.push_back(std::move(*tool));
  }
  return tools;
}

Read<JobCheckOptions> arg_job_check_options(const Value& arguments) {
  JobCheckOptions options;
  auto tools = arg_job_tools(arguments);
  if (!tools) return std::unexpected(std::move(tools.error()));
  // Only the number and the diameter go on. The name and the cutting amounts are still read and
  // checked, so a negative "cut_time" refuses the options although nothing here uses it.
  for (const JobToolEntry& tool : *tools) options.tools.push_back({tool.number, tool.diameter});
  auto executed = arg_optional_text(arguments, "executed");
  if (!executed) return std::unexpected(std::move(executed.error()));
  options.executed = std::move(*executed);
  auto material_top = arg_optional_number_in(arguments, "material_top", kPosition);
  if (!material_top) return std::unexpected(std::move(material_top.error()));
  options.material_top = *material_top;
  auto zones = arg_zones(arguments, "project_zones");
  if (!zones) return std::unexpected(std::move(zones.error()));
  options.project_zones = std::move(*zones);
  if (const Value* diameter = find_arg(arguments, "zone_tool_diameter"); diameter != nullptr) {
    // A string, 0 or -3 leaves the option unset without a refusal. Only a finite number above 0
    // goes on to the range check, and that one can refuse the command.
    if (const auto d = finite_number(*diameter); d && *d > 0) {
      const auto checked = check_range("zone_tool_diameter", *d, kLength.top_only());
      if (!checked) return std::unexpected(checked.error());
      options.zone_tool_diameter = *d;
    }
  }
  return options;
}

Read<std::optional<JobHeights>> arg_heights(const Value& arguments) {
  const Value* value = find_arg(arguments, "heights");
  if (absent_or_null(value)) return std::optional<JobHeights>();
  if (!value->is_object()) return refuse("heights");
  JobHeights heights;
  // One loop fills all three fields. A key that is missing, null or not a number refuses the whole
  // object, so heights filled only in part are not returned.
  for (auto [key, field] : {std::pair{"safe_z", &heights.safe_z}, std::pair{"material_top", &heights.material_top},
                            std::pair{"plunge_feed", &heights.plunge_feed}}) {
    const Value* number = find_arg(*value, key);
    const auto finite = number == nullptr ? std::nullopt : finite_number(*number);
    if (!finite) return refuse("heights");
    *field = *finite;
  }
  const auto checked = check_fields("heights", {{"safe_z", one(heights.safe_z), kPosition},
                                                {"material_top", one(heights.material_top), kPosition},
                                                {"plunge_feed", one(heights.plunge_feed), kFeed.top_only()}});
  if (!checked) return std::unexpected(checked.error());
  return heights;
}

Read<std::pair<std::uint32_t, std::string>> read_setting_value(std::string_view key, const Value& value) {
  // Blanks go first, or the "$" of " $110" would not be at the start and would stay. `digits` only
  // views `key`, which must live until the number is read.
  std::string_view digits = i18n::trim(key);
  while (digits.starts_with('$')) digits.remove_prefix(1);
  const auto number = base::read_unsigned<std::uint32_t>(digits);
  if (!number) return refuse("values");
  // A number is kept as text, as a string is, so both kinds fit the same map. Booleans, null,
  // arrays and objects fall through to the refusal, which names "values" and not the setting.
  if (value.is_number()) return std::pair{*number, json::to_compact(value)};
  if (value.is_string()) return std::pair{*number, std::string(i18n::trim(value.get_ref<const std::string&>()))};
  return refuse("values");
}

Read<SettingValues> arg_setting_values(const Value& values) {
  if (!values.is_object()) return refuse("values");
  SettingValues map;
  // The library walks an object's keys in byte order, where "$110" comes before "110". For
  // {"$110": 500, "110": 800} the second entry therefore overwrites the first, and setting 110
  // becomes 800; a plain insert would keep 500.
  for (const auto& [key, value] : values.items()) {
    auto entry = read_setting_value(key, value);
    if (!entry) return std::unexpected(std::move(entry.error()));
    map.insert_or_assign(entry->first, std::move(entry->second));
  }
  return map;
}

Read<profiles::GridSpec> arg_grid_spec(const Value& arguments) {
  auto spec = read_record(find_arg(arguments, "spec"), "spec", codec::grid_spec_from_value);
  if (!spec) return spec;
  // The spans view the origin and size inside `spec`, which stays alive and unmoved until the
  // check is done.
  const auto checked =
      check_fields("spec", {{"origin", spec->origin, kPosition}, {"size", spec->size, kLength.top_only()}});
  if (!checked) return std::unexpected(checked.error());
  return spec;
}

Read<std::optional<std::vector<profiles::KeepOutZone>>> arg_zones(const Value& arguments, std::string_view key) {
  const Value* value = find_arg(arguments, key);
  // None and an empty list are different answers: a missing key gives an optional without a value,
  // whereas the return at the end always gives one that holds a list.
  if (absent_or_null(value)) return std::optional<std::vector<profiles::KeepOutZone>>();
  if (!value->is_array()) return std::unexpected(unreadable_zones());
  auto zones = codec::keep_out_zones_from_value(*value);
  if (!zones) return std::unexpected(unreadable_zones());
  // This must run before usable_zones, which may change the numbers; checked afterwards, a
  // coordinate out of reach could already look valid. A refusal here gives the range's text and
  // names `key`.
  for (const profiles::KeepOutZone& zone : *zones) {
    if (auto checked = check_zone(zone, key); !checked) return std::unexpected(std::move(checked.error()));
  }
  // Only the cleaned zones are taken from the result; whatever else it holds is not passed on.
  return profiles::usable_zones(*zones).zones;
}

Read<profiles::PositionReference> arg_position_reference(const Value& value) {
  // The address of a reference is never null, so "missing" cannot arise here and a refusal means
  // that the reader rejected the record.
  auto reference = read_record(&value, "reference", codec::position_reference_from_value);
  if (!reference) return reference;
  std::vector<double> corner;
  // An axis of the corner may be unset. Only the set ones are gathered, so the list can be shorter
  // than the corner, or empty when none is set.
  for (const auto& axis : reference->corner) {
    if (axis) corner.push_back(*axis);
  }
  auto checked = check_fields("reference", {{"start", reference->start, kPosition}});
  // Each later check runs only if the earlier ones passed, so the first refusal is the one kept.
  // The longer record name lets the text tell the block's numbers from the reference's own.
  if (checked) checked = check_block(reference->block, "reference.block");
  if (checked) {
    checked = check_fields("reference", {{"tool_diameter", one(reference->tool_diameter), kLength.top_only()},
                                         {"corner", corner, kPosition}});
  }
  if (!checked) return std::unexpected(checked.error());
  return reference;
}

Read<profiles::CalibrationPiece> arg_calibration_piece(const Value& value) {
  auto piece = read_record(&value, "piece", codec::calibration_piece_from_value);
  if (!piece) return piece;
  // As for the other records, the range check works on the piece already read, and the first
  // number out of range decides the text.
  const auto checked = check_fields("piece", {{"feed", one(piece->feed), kFeed.top_only()},
                                              {"plunge_feed", one(piece->plunge_feed), kFeed.top_only()},
                                              {"spindle_rpm", one(piece->spindle_rpm), kSpindleSpeed.top_only()},
                                              {"safe_z", one(piece->safe_z), kLength.top_only()}});
  if (!checked) return std::unexpected(checked.error());
  return piece;
}

Read<profiles::CalibrationMeasures> arg_calibration_measures(const Value& value) {
  // No range is checked at this level; what the reader accepts is returned unchanged.
  return read_record(&value, "measures", codec::calibration_measures_from_value);
}

Read<profiles::DeviceProfile> arg_profile(const Value& value) {
  return read_record(&value, "profile", profiles::profile_from_json_value);
}

Read<std::string> screen_console_line(std::string line) {
  // Cuts the line at the first ";" for the test below. Without one, find gives npos and substr
  // keeps the whole line.
  const std::string_view screened = std::string_view(line).substr(0, line.find(';'));
  // The test works on the compacted text, but the refusal is decided on the full line, and a line
  // that passes it goes on to the checks below.
  if (driver::commands::compact(screened).starts_with("$RST=")) {
    if (auto refused = driver::commands::refuse_protected_lines(line); !refused) {
      return std::unexpected(std::move(refused.error()));
    }
  }
  // A value here is the refusal text itself, so an empty optional means that the line goes on.
  // Coming before the control character test, it gives its own text to a line that would fail
  // both.
  if (auto realtime = driver::commands::realtime_command_in_line(line)) return std::unexpected(std::move(*realtime));
  // A tab is a blank to the controller.
  const auto control = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; };
  // The characters are taken as unsigned because a plain char may be signed: the bytes of "é" in
  // UTF-8 would then be negative, fall below 0x20 and be refused as control characters.
  if (std::ranges::any_of(line, control)) return refuse("line");
  return line;
}

Read<double> check_speed(double speed) {
  // Written as a negation so that NaN is refused too: each comparison with NaN is false, and
  // `speed < 0` would let it through.
  if (!(speed >= 0)) return refuse("speed");
  return speed;
}

}  // namespace vemro::vue
