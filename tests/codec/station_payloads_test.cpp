/*
 * Checks how JSON trees become the typed values a station exchanges: profiles, grid specs,
 * position references, calibration data, axes, touch blocks and keep-out zones. Each test parses
 * literal text into a tree, hands it to a reader and compares the result with a value built by
 * hand; some also write the value back. Refusals go through one shared helper that compares the
 * kind and exact message of the error. Across the readers, an object may come as a map of keys or
 * as an array in field order.
 */
#include "codec/station_payloads.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "json/value.hpp"
#include "profiles/profile_reader.hpp"
#include "support/language_scope.hpp"

namespace vemro::codec {
namespace {

using json::ErrorKind;
using profiles::Axis;
using profiles::DeviceProfile;

// Bad test text is reported as a failure, but a null value is still returned, so the caller goes
// on without dereferencing a failed parse.
json::Value tree(std::string_view text) {
  auto value = json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

// What a failed read says: "" when it reads.
struct Refusal {
  std::string_view text;
  ErrorKind kind;
  std::string_view message;
};

// Takes a reader that returns either a value or an error with kind, message and positioned. The
// ASSERT leaves this helper alone: the remaining rows are skipped, but the calling test runs on.
template <class Read>
void expect_refusals(Read read, std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    auto r = read(tree(c.text));
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    // A tree no longer knows lines and columns, so its errors must not claim a position, unlike
    // those for a PUT body.
    EXPECT_FALSE(r.error().positioned) << c.text;
  }
}

// The link reads client profiles as the machine file's tree is read.
TEST(LinkProfileReader, DefaultsAndFirstErrorInKeyOrder) {
  vemro::testing::LanguageScope english("en");
  // An array gives the fields in order and may stop early, so an empty one leaves them at their
  // defaults just as an empty object does.
  for (std::string_view empty : {"{}", "[]"}) {
    EXPECT_EQ(profiles::profile_from_json_value(tree(empty)), DeviceProfile::defaults()) << empty;
  }
  // Keys are case-sensitive: "Name" is unknown and ignored, so the name stays GRBL. Setting the
  // firmware alone also doesn't bring in that firmware's defaults; connection and s_max keep the
  // general ones.
  auto marlin = profiles::profile_from_json_value(tree(R"({"firmware": "marlin", "Name": "x"})"));
  ASSERT_TRUE(marlin);
  EXPECT_EQ(marlin->firmware, profiles::Firmware::marlin);
  EXPECT_EQ(marlin->name, "GRBL");
  EXPECT_EQ(marlin->connection, DeviceProfile::defaults().connection);
  EXPECT_EQ(marlin->s_max, 10000.0);

  // Every one of the 31 fields, then one element too many.
  const std::string long_array =
      R"(["", "GRBL", "grbl", ["none"], "millimeters", [1, 2, 3], "front_left", false, true, true,
          true, 1, null, "buffered", "nc", false, 3, "m6", {}, [1, 2, 3], [1, 2, 3], [], null, [],
          [], [], [], [], "", [], false, 32])";
  // Cuts at the last comma, which removes ", 32]", and closes the array again, leaving 31
  // elements. The uncut text is used below as the refusal for one too many.
  auto full = profiles::profile_from_json_value(tree(long_array.substr(0, long_array.rfind(',')) + "]"));
  ASSERT_TRUE(full) << full.error().text();
  // A tagged value may be an array as well, with the tag as its first element.
  EXPECT_EQ(full->connection, profiles::Connection{profiles::Connection::None{}});
  // The default profile has macros, so an empty list here shows that a given [] replaces them.
  EXPECT_TRUE(full->macros.empty());
  // The tree holds its keys sorted, and the first bad one is reported: acceleration precedes
  // auto_home, so the error is about the 5 although the 1 is wrong too. Kinds differ by cause:
  // 23.0 has the wrong type for a u16, while 70000 is an integer above its maximum of 65535. For
  // ["tcp", "a"] the length is 1, as the tag isn't counted.
  const Refusal kCases[] = {
      {R"({"connection": {"type": "tcp", "host": "a", "port": 23.0}})", ErrorKind::invalid_type,
       "invalid type: floating point `23.0`, expected u16"},
      {R"({"connection": {"type": "tcp", "host": "a", "port": 70000}})", ErrorKind::invalid_value,
       "invalid value: integer `70000`, expected u16"},
      {R"({"connection": {"type": "tcp", "port": "23"}})", ErrorKind::invalid_type,
       "invalid type: string \"23\", expected u16"},
      {R"({"connection": {"type": "http", "host": "a"}})", ErrorKind::missing_field, "missing field `password`"},
      {R"({"connection": ["tcp", "a"]})", ErrorKind::invalid_length,
       "invalid length 1, expected struct variant Connection::Tcp with 2 elements"},
      {R"({"auto_home": 1, "acceleration": 5})", ErrorKind::invalid_type,
       "invalid type: integer `5`, expected an array of length 3"},
      {R"({"units": "MILLIMETERS"})", ErrorKind::unknown_variant,
       "unknown variant `MILLIMETERS`, expected `millimeters` or `inches`"},
      {R"({"units": {"inches": null, "millimeters": null}})", ErrorKind::invalid_value,
       "invalid value: map, expected map with a single key"},
      {R"({"work_area": [300, 200, 50, 1]})", ErrorKind::invalid_length,
       "invalid length 4, expected fewer elements in array"},
      {R"({"keep_out": [{}, {"shape": {"kind": "square"}}]})", ErrorKind::unknown_variant,
       "unknown variant `square`, expected one of `rect`, `circle`, `polygon`"},
      {R"({"macros": [["Top of travel"]]})", ErrorKind::invalid_length,
       "invalid length 1, expected struct Macro with 3 elements"},
      {long_array, ErrorKind::invalid_length, "invalid length 32, expected fewer elements in array"},
      {R"("profile")", ErrorKind::invalid_type, "invalid type: string \"profile\", expected struct DeviceProfile"},
  };
  expect_refusals([](const json::Value& v) { return profiles::profile_from_json_value(v); }, kCases);

  // No typed number is infinite, however the tree was made.
  json::Value infinite = json::Value::object();
  // Put straight into the tree, so the text parser that refuses 1e400 has no part in it.
  infinite["s_max"] = INFINITY;
  EXPECT_FALSE(profiles::profile_from_json_value(infinite));
}

TEST(StationPayloads, GridSpec) {
  EXPECT_EQ(grid_spec_from_value(tree("{}")), profiles::GridSpec{});
  profiles::GridSpec shifted;
  shifted.origin = {10, 10};
  // The outer array is the spec and its first element the origin; the fields after it keep their
  // defaults.
  EXPECT_EQ(grid_spec_from_value(tree("[[10, 10]]")), shifted);
  // Points are integers and print without a fraction, whereas the other numbers are doubles and
  // get ".0". Keys come out sorted, not in the field order that the array form uses.
  EXPECT_EQ(json::to_compact(to_value(profiles::GridSpec{})),
            R"({"clearance":3.0,"depth":2.0,"feed":60.0,"origin":[0.0,0.0],"points":[5,4],)"
            R"("size":[100.0,60.0]})");
  // A fraction is a wrong type for a count, but -1 is an integer out of range, so the kinds
  // differ. The last row has seven elements for six fields.
  const Refusal kCases[] = {
      {R"({"points": [5.5, 4]})", ErrorKind::invalid_type, "invalid type: floating point `5.5`, expected u32"},
      {R"({"points": [5]})", ErrorKind::invalid_length, "invalid length 1, expected an array of length 2"},
      {R"({"points": [-1, 4]})", ErrorKind::invalid_value, "invalid value: integer `-1`, expected u32"},
      {R"([[0, 0], [1, 1], [2, 2], 3, 4, 5, 6])", ErrorKind::invalid_length,
       "invalid length 7, expected fewer elements in array"},
  };
  expect_refusals(grid_spec_from_value, kCases);
}

TEST(StationPayloads, PositionReference) {
  // An axis may be a plain name or a map with that name as its single key and null as its value;
  // the list shows both. The unknown key extra is ignored.
  const std::string_view text =
      R"({"start": [1, 2, 3], "block": {}, "axes": ["z", {"x": null}], "tool_diameter": 6,
          "corner": [1.5, null, null], "extra": true})";
  auto reference = position_reference_from_value(tree(text));
  ASSERT_TRUE(reference) << reference.error().text();
  EXPECT_EQ(reference->start, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(reference->block, profiles::ProbeBlock{});
  // The order sent is kept: z stays before x.
  EXPECT_EQ(reference->axes, (std::vector<Axis>{Axis::z, Axis::x}));
  EXPECT_EQ(reference->corner, (std::array<std::optional<double>, 3>{1.5, std::nullopt, std::nullopt}));
  // Compared before the NaN is set below, because NaN is not equal to itself and the comparison
  // would then fail.
  EXPECT_EQ(position_reference_from_value(to_value(*reference)), reference);

  reference->tool_diameter = std::nan("");
  // An unset corner entry and a NaN diameter both print as null, and the empty block has been
  // filled with its defaults.
  EXPECT_EQ(json::to_compact(to_value(*reference)),
            R"({"axes":["z","x"],"block":{"approach_feed":500.0,"backoff":1.5,"fast_feed":150.0,)"
            R"("offset":[5.0,5.0,15.0],"precise_distance":3.5,"precise_feed":25.0,)"
            R"("search":[15.0,15.0,25.0],"xy_depth":5.0},"corner":[1.5,null,null],)"
            R"("start":[1.0,2.0,3.0],"tool_diameter":null})");

  // Unlike a grid spec, a position reference has no defaults of its own: leaving out corner is an
  // error, and the array form needs its five elements. An empty block is accepted, but null in its
  // place is not.
  const Refusal kCases[] = {
      {R"({"start": [0, 0, 0], "block": {}, "axes": [], "tool_diameter": 3})", ErrorKind::missing_field,
       "missing field `corner`"},
      {R"({"start": [0, 0, 0], "block": {}, "axes": ["x", "Z"], "tool_diameter": 3,
           "corner": [null, null, null]})",
       ErrorKind::unknown_variant, "unknown variant `Z`, expected one of `x`, `y`, `z`"},
      {R"([[0, 0, 0], {}, [], 3])", ErrorKind::invalid_length,
       "invalid length 4, expected struct PositionReference with 5 elements"},
      {R"({"start": [0, 0, 0], "block": null, "axes": [], "tool_diameter": 3,
           "corner": [null, null, null]})",
       ErrorKind::invalid_type, "invalid type: null, expected struct ProbeBlock"},
  };
  expect_refusals(position_reference_from_value, kCases);
}

TEST(StationPayloads, CalibrationPieceAndMeasures) {
  EXPECT_EQ(calibration_piece_from_value(tree(R"({"unknown": [1]})")), profiles::CalibrationPiece{});
  profiles::CalibrationPiece piece;
  piece.boss = 50;
  piece.tool_diameter = 6;
  // Integers and fractions both read as doubles, so 50 and 6.0 are equally valid.
  EXPECT_EQ(calibration_piece_from_value(tree(R"({"boss": 50, "tool_diameter": 6.0})")), piece);

  // For an optional number null and a missing key mean the same: not measured.
  EXPECT_EQ(calibration_measures_from_value(tree(R"({"depth": null})")), profiles::CalibrationMeasures{});
  auto measures = calibration_measures_from_value(tree(R"({"outer": [40.2, null], "depth": 1.9})"));
  ASSERT_TRUE(measures);
  EXPECT_EQ(measures->outer, (std::array<std::optional<double>, 2>{40.2, std::nullopt}));
  EXPECT_EQ(measures->inner, (std::array<std::optional<double>, 2>{}));
  EXPECT_EQ(measures->depth, 1.9);
  // In outer the two entries may be null, but the array itself may not. An absent key leaves both
  // entries empty.
  const Refusal kCases[] = {
      {R"({"outer": null})", ErrorKind::invalid_type, "invalid type: null, expected an array of length 2"},
      {R"({"inner": [1, 2, 3]})", ErrorKind::invalid_length, "invalid length 3, expected fewer elements in array"},
      {R"({"depth": "2"})", ErrorKind::invalid_type, "invalid type: string \"2\", expected f64"},
  };
  expect_refusals(calibration_measures_from_value, kCases);
}

TEST(StationPayloads, AxesBlocksAndZones) {
  EXPECT_EQ(axis_from_name("y"), Axis::y);
  // Names must match exactly; an upper-case axis is refused, not folded to lower case.
  auto upper = axis_from_name("X");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message, "unknown variant `X`, expected one of `x`, `y`, `z`");
  EXPECT_EQ(axis_from_value(tree(R"({"z": null})")), Axis::z);
  EXPECT_EQ(json::to_compact(axes_to_value(std::vector<Axis>{Axis::x, Axis::z})), R"(["x","z"])");

  // A touch block takes its own defaults, not the profile's Z plate.
  profiles::ProbeBlock block;
  block.fast_feed = 300;
  EXPECT_EQ(probe_block_from_value(tree(R"({"fast_feed": 300})")), block);
  EXPECT_EQ(probe_block_from_value(to_value(block)), block);

  // The second zone is in array form, name first, and its shape is too: tag, x, y, radius. The
  // reader checks types and not ranges, so the radius of -5 is kept as sent.
  auto zones = keep_out_zones_from_value(tree(R"([{}, ["vice", ["circle", 0, 0, -5]]])"));
  ASSERT_TRUE(zones);
  // Stops the test before the indexing below if a zone is missing.
  ASSERT_EQ(zones->size(), 2u);
  EXPECT_EQ((*zones)[0], profiles::KeepOutZone{});
  EXPECT_EQ((*zones)[1].shape, (profiles::ZoneShape{profiles::ZoneShape::Circle{0, 0, -5}}));
  EXPECT_EQ(keep_out_zones_from_value(tree("[]")), std::vector<profiles::KeepOutZone>{});
  // One bad zone refuses the whole list, even after a good one. Null is not taken as an empty
  // list, though [] is.
  const Refusal kCases[] = {
      {R"([{}, {"shape": {"kind": "square"}}])", ErrorKind::unknown_variant,
       "unknown variant `square`, expected one of `rect`, `circle`, `polygon`"},
      {"null", ErrorKind::invalid_type, "invalid type: null, expected a sequence"},
  };
  expect_refusals(keep_out_zones_from_value, kCases);
}

}  // namespace
}  // namespace vemro::codec
