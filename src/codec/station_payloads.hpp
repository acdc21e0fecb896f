#pragma once

#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/error.hpp"
#include "profiles/keep_out_zone.hpp"
#include "profiles/probe_records.hpp"
#include "profiles/station_payloads.hpp"

// The records that client commands carry to the link, read from the
// command's parsed value, and the ones the station writes back into its
// state. Every record is an object (unknown keys skipped) or an array of
// its fields in declaration order; the first error ends a read, and its
// kind (json::ErrorKind) and message say what was found and expected.
// Callers show clients their own message, never these.
namespace vemro::codec {

json::Result<profiles::GridSpec> grid_spec_from_value(const nlohmann::json& value);
json::Result<profiles::PositionReference> position_reference_from_value(const nlohmann::json& value);
json::Result<profiles::CalibrationPiece> calibration_piece_from_value(const nlohmann::json& value);
json::Result<profiles::CalibrationMeasures> calibration_measures_from_value(const nlohmann::json& value);
// A touch block, with the block's own defaults for absent keys.
json::Result<profiles::ProbeBlock> probe_block_from_value(const nlohmann::json& value);
// An array of keep-out zones, as they stand (not normalised).
json::Result<std::vector<profiles::KeepOutZone>> keep_out_zones_from_value(const nlohmann::json& value);
// "x", "y" or "z", or an object whose one key is such a name, valued null.
json::Result<profiles::Axis> axis_from_value(const nlohmann::json& value);
json::Result<profiles::Axis> axis_from_name(std::string_view name);

// Written into value trees (keys sorted), non-finite numbers as null.
nlohmann::json to_value(const profiles::GridSpec& spec);
nlohmann::json to_value(const profiles::PositionReference& reference);
nlohmann::json to_value(const profiles::ProbeBlock& block);
nlohmann::json to_value(profiles::Axis axis);
nlohmann::json axes_to_value(std::span<const profiles::Axis> axes);

}  // namespace vemro::codec
