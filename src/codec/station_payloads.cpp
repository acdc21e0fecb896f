/*
 * Describes station records once each and uses the descriptions to turn JSON values into structs
 * and, for some of them, structs back into JSON. The public functions are thin: each hands a
 * description to json::read_value or json::to_value. Grid specs, position references, probe blocks
 * and axes go both ways, while calibration pieces, calibration measures and keep-out zones are
 * only read. Changing a key in a two-way description changes what is accepted and what is written
 * together.
 */
#include "codec/station_payloads.hpp"

#include "json/record.hpp"
#include "json/value.hpp"
#include "profiles/profile_reader.hpp"

namespace vemro::codec {
namespace {

using json::field;
using json::required;
using profiles::Axis;
using profiles::CalibrationMeasures;
using profiles::CalibrationPiece;
using profiles::GridSpec;
using profiles::PositionReference;

// Built from the profile's own list of axis names, so the names accepted here follow that list.
json::Enumeration<Axis> axis_kind() { return json::enumeration<Axis>(profiles::enum_names<Axis>()); }

// The order of the fields is part of the format, because a record may also come as an array: its
// third element is read as points. Reordering them would silently give such arrays another
// meaning.
const json::Record<GridSpec>& grid_spec_record() {
  using G = GridSpec;
  // A function-local static is built on the first call, safely even when threads race for it, and
  // the reference returned stays valid afterwards.
  static const json::Record<G> record("GridSpec", field("origin", &G::origin), field("size", &G::size),
                                      field("points", &G::points), field("clearance", &G::clearance),
                                      field("depth", &G::depth), field("feed", &G::feed));
  return record;
}

// Every key is declared with required, unlike in the other records here. The block and axes
// entries also pass a description of their own, which says how the nested block and the axis names
// are read.
const json::Record<PositionReference>& position_reference_record() {
  using P = PositionReference;
  static const json::Record<P> record("PositionReference", required("start", &P::start),
                                      required("block", &P::block, profiles::probe_block_record()),
                                      required("axes", &P::axes, axis_kind()),
                                      required("tool_diameter", &P::tool_diameter), required("corner", &P::corner));
  return record;
}

const json::Record<CalibrationPiece>& calibration_piece_record() {
  using C = CalibrationPiece;
  // Nine fields, read by position in the array form: boss is first and safe_z last, so a new field
  // belongs at the end.
  static const json::Record<C> record(
      "CalibrationPiece", field("boss", &C::boss), field("pocket", &C::pocket), field("depth", &C::depth),
      field("tool_diameter", &C::tool_diameter), field("stepdown", &C::stepdown), field("feed", &C::feed),
      field("plunge_feed", &C::plunge_feed), field("spindle_rpm", &C::spindle_rpm), field("safe_z", &C::safe_z));
  return record;
}

// A pair given as null is refused; only the depth takes null as a whole.
const json::Record<CalibrationMeasures>& calibration_measures_record() {
  using M = CalibrationMeasures;
  // In the array form the order is outer, inner, diagonals, depth.
  static const json::Record<M> record("CalibrationMeasures", field("outer", &M::outer), field("inner", &M::inner),
                                      field("diagonals", &M::diagonals), field("depth", &M::depth));
  return record;
}

}  // namespace

json::Result<GridSpec> grid_spec_from_value(const json::Value& value) {
  return json::read_value(value, grid_spec_record());
}

json::Result<PositionReference> position_reference_from_value(const json::Value& value) {
  return json::read_value(value, position_reference_record());
}

json::Result<CalibrationPiece> calibration_piece_from_value(const json::Value& value) {
  return json::read_value(value, calibration_piece_record());
}

json::Result<CalibrationMeasures> calibration_measures_from_value(const json::Value& value) {
  return json::read_value(value, calibration_measures_record());
}

json::Result<profiles::ProbeBlock> probe_block_from_value(const json::Value& value) {
  return json::read_value(value, profiles::probe_block_record());
}

// Lifts the description of one zone to a whole vector, so each element is read by the same rules
// as a single zone.
json::Result<std::vector<profiles::KeepOutZone>> keep_out_zones_from_value(const json::Value& value) {
  return json::read_value(value, json::fit_kind<std::vector<profiles::KeepOutZone>>(profiles::keep_out_zone_record()));
}

json::Result<Axis> axis_from_value(const json::Value& value) { return json::read_value(value, axis_kind()); }

// Wraps the bare name in a JSON string so that it meets the same table and gives the same errors
// as an axis inside a command.
json::Result<Axis> axis_from_name(std::string_view name) { return axis_from_value(json::Value(std::string(name))); }

json::Value to_value(const GridSpec& spec) { return json::to_value(grid_spec_record(), spec); }

json::Value to_value(const PositionReference& reference) {
  return json::to_value(position_reference_record(), reference);
}

json::Value to_value(const profiles::ProbeBlock& block) {
  return json::to_value(profiles::probe_block_record(), block);
}

json::Value to_value(Axis axis) { return json::Value(std::string(profiles::json_name(axis))); }

// Keeps the order and any duplicates of the span. Starting from an explicit array makes an empty
// span give [] rather than null.
json::Value axes_to_value(std::span<const Axis> axes) {
  json::Value list = json::Value::array();
  for (Axis axis : axes) list.push_back(to_value(axis));
  return list;
}

}  // namespace vemro::codec
